// The retry queue on a manual clock: when an item becomes due, how pushing
// again and re-queueing change its wait, the order of due items, and that a
// caller walking the due items does not hold other threads back.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "qferrow/engine/blocklist_queue.h"
#include "support/manual_clock.h"

namespace qferrow {
namespace {

using testing::ManualClock;

QStringList paths(const std::vector<BlocklistItem>& items)
{
    QStringList out;
    for (const BlocklistItem& item : items)
        out << item.path();
    return out;
}

// One step of a story: advance the clock, then push, repush what the last
// get() gave, or get() and compare.
struct Step
{
    double advance;
    enum { Push, Repush, Get } action;
    QString path; // Push
    QStringList due; // Get
};

struct Story
{
    const char* name;
    int delay;
    std::vector<Step> steps;
};

class BlocklistStories : public ::testing::TestWithParam<Story>
{
};

TEST_P(BlocklistStories, ItemsAreDueWhenTheirWaitHasPassed)
{
    const Story& story = GetParam();
    ManualClock clock;
    BlocklistQueue queue(story.delay, clock);
    std::vector<BlocklistItem> last;
    int index = 0;
    for (const Step& step : story.steps) {
        clock.advance(step.advance);
        switch (step.action) {
        case Step::Push:
            queue.push(step.path);
            break;
        case Step::Repush:
            for (const BlocklistItem& item : last)
                queue.repush(item);
            break;
        case Step::Get:
            last = queue.get();
            EXPECT_EQ(paths(last), step.due) << story.name << ", step " << index;
            break;
        }
        ++index;
    }
}

const std::vector<Story> stories = {
    // Pushed at 0.5 s: due once the whole seconds reach 31, 30.5 s later.
    // (Quarters of seconds: sums the clock holds exactly.)
    { "due between 30 and 31 s after a push", 30,
        { { 0.5, Step::Push, "a", {} }, { 29.25, Step::Get, {}, {} }, { 0.5, Step::Get, {}, {} },
            { 0.5, Step::Get, {}, {} }, { 0.25, Step::Get, {}, { "a" } },
            { 100, Step::Get, {}, {} } } },
    { "a second push waits the full delay again", 30,
        { { 0, Step::Push, "a", {} }, { 20, Step::Push, "a", {} }, { 11, Step::Get, {}, {} },
            { 19, Step::Get, {}, {} }, { 1, Step::Get, {}, { "a" } } } },
    { "waiting items stay while others are due", 30,
        { { 0, Step::Push, "early", {} }, { 10, Step::Push, "late", {} },
            { 21, Step::Get, {}, { "early" } }, { 0, Step::Get, {}, {} },
            { 10, Step::Get, {}, { "late" } } } },
    { "a delay of 0 is due once a whole second has passed", 0,
        { { 0.25, Step::Push, "a", {} }, { 0, Step::Get, {}, {} }, { 0.5, Step::Get, {}, {} },
            { 0.25, Step::Get, {}, { "a" } } } },
    // A repushed item waits its count times its interval: 60 s, then 90 s.
    { "each repush waits longer", 30,
        { { 0, Step::Push, "a", {} }, { 31, Step::Get, {}, { "a" } }, { 0, Step::Repush, {}, {} },
            { 60, Step::Get, {}, {} }, { 1, Step::Get, {}, { "a" } }, { 0, Step::Repush, {}, {} },
            { 90, Step::Get, {}, {} }, { 1, Step::Get, {}, { "a" } } } },
    // "b" pushed again keeps its place; "c" came last.
    { "due items come in the order their paths were first queued", 30,
        { { 0, Step::Push, "b", {} }, { 0, Step::Push, "a", {} }, { 0, Step::Push, "c", {} },
            { 0, Step::Push, "b", {} }, { 31, Step::Get, {}, { "b", "a", "c" } } } },
};

INSTANTIATE_TEST_SUITE_P(Retry, BlocklistStories, ::testing::ValuesIn(stories),
    [](const ::testing::TestParamInfo<Story>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(BlocklistQueue, PushingAgainStartsTheCountAnew)
{
    ManualClock clock;
    BlocklistQueue queue(30, clock);
    queue.push("a");
    clock.advance(31);
    std::vector<BlocklistItem> due = queue.get();
    ASSERT_EQ(due.size(), 1u);
    queue.repush(due.front());
    clock.advance(61);
    due = queue.get();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due.front().count(), 2);

    queue.push("a");
    queue.push("a");
    clock.advance(31);
    due = queue.get();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due.front().count(), 1);
    EXPECT_TRUE(queue.empty());
}

TEST(BlocklistQueue, RepushWithoutGrowingWaitsTheDelay)
{
    ManualClock clock;
    BlocklistQueue queue(30, clock);
    queue.push("a");
    clock.advance(31);
    queue.repush(queue.get().front(), false);
    clock.advance(30);
    EXPECT_TRUE(queue.get().empty());
    clock.advance(1);
    EXPECT_EQ(paths(queue.get()), QStringList { "a" });
}

TEST(BlocklistQueue, ThePushOfAnotherThreadDoesNotWaitForTheWalk)
{
    ManualClock clock;
    BlocklistQueue queue(0, clock);
    queue.push("a");
    queue.push("b");
    clock.advance(1);
    const std::vector<BlocklistItem> due = queue.get();
    ASSERT_EQ(due.size(), 2u);
    for (const BlocklistItem& item : due) {
        // The walk is still going on: another thread queues meanwhile.
        auto pushed = std::async(std::launch::async, [&] { queue.push(item.path() + "2"); });
        ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_EQ(queue.size(), 2);
}

} // namespace
} // namespace qferrow

// The table shared between threads: readers never see a value with another
// write's setter, and racing writers still respect the ranks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "qferrow/options.h"

using namespace qferrow;

namespace {

const Setter RISING[] = { Setter::Server, Setter::Local, Setter::Cli, Setter::Manual };

Options::Environment dev_build()
{
    Options::Environment env;
    env.frozen = false;
    return env;
}

// Each write stores a value that names its own setter.
bool consistent(const Options::Entry& e)
{
    if (e.name == QLatin1String("locale"))
        return e.setter == Setter::Default ? e.value == Value("en")
                                           : e.value == Value(setter_name(e.setter));
    if (e.name == QLatin1String("delay"))
        return e.setter == Setter::Default ? e.value == Value(30)
                                           : e.value == Value(100 + static_cast<int>(e.setter));
    return true;
}

} // namespace

TEST(OptionsConcurrency, ReadersNeverSeeATornValueAndSetter)
{
    std::shared_ptr<Options> current = std::make_shared<Options>(dev_build());
    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 };
    std::atomic<long> reads { 0 };

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const std::shared_ptr<Options> opts = std::atomic_load(&current);
                for (const char* name : { "locale", "delay" }) {
                    if (!consistent(*opts->entry(name)))
                        ++torn;
                }
                for (const auto& e : opts->entries())
                    if (!consistent(e))
                        ++torn;
                ++reads;
            }
        });
    }

    for (int round = 0; round < 300; ++round) {
        auto opts = std::make_shared<Options>(dev_build());
        std::atomic_store(&current, opts);
        for (Setter s : RISING) {
            opts->set("locale", setter_name(s), s);
            opts->set("delay", 100 + static_cast<int>(s), s);
        }
        // Equal values re-stored by the user.
        opts->set("locale", "manual", Setter::Manual);
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST(OptionsConcurrency, RacingWritersRespectTheRanks)
{
    for (int round = 0; round < 20; ++round) {
        Options opts(dev_build());
        std::atomic<int> callbacks { 0 };
        opts.set_callback("delay", [&](const Value&, Setter) { ++callbacks; });
        constexpr int N = 200;
        std::thread server([&] {
            for (int i = 0; i < N; ++i)
                opts.set("delay", i, Setter::Server, Options::Source::lenient());
        });
        std::thread user([&] {
            for (int i = 0; i < N; ++i)
                opts.set("delay", 1000 + i, Setter::Manual);
        });
        server.join();
        user.join();
        const auto entry = *opts.entry("delay");
        EXPECT_EQ(entry.setter, Setter::Manual);
        EXPECT_EQ(entry.value, Value(1000 + N - 1));
        // Every user write stores; server writes only until the user's first.
        EXPECT_GE(callbacks.load(), N);
    }
}

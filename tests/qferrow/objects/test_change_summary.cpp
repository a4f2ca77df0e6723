// The change summary reader: the server's answer as text, read the way the
// remote watcher reads it (JSON of the HTTP layer, then the summary, then each
// change's item). Bad answers give a clear error or a sane summary.
#include <cctype>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <QFile>

#include <gtest/gtest.h>

#include "qferrow/engine/watcher/change_summary.h"
#include "qferrow/exceptions.h"
#include "quarmo/http.h"
#include "source_dirs.h"

using namespace qferrow;

namespace {

// A complete, valid server item, shared so that a case can hold one without spelling it out. The
// checks rely on its name, a.txt.
const char* const ITEM = R"({"id":"defaultFileSystemItemFactory#default#abc",
    "parentId":"defaultSyncRootFolderItemFactory#default#root","path":"/org/root/abc",
    "name":"a.txt","folder":false,"digest":"0cc175b9c0f1b6a831c399e269772661"})";

// Lets a case put the item inside a larger JSON text: `before` ends where a value is expected and
// `after` closes what is still open.
QByteArray with_item(const char* before, const char* after)
{
    return QByteArray(before) + ITEM + after;
}

// An input that the fuzz target found, kept as it was found.
QByteArray found_input(const char* name)
{
    // The input is read while CASES is being built, before any test runs. If the file can't be
    // opened, the text is empty.
    QFile file(
        QStringLiteral(QFERROW_TESTS_DIR "/qferrow/objects/fixtures/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "cannot read " << name;
    return file.readAll();
}

ChangeSummary read(const QByteArray& text)
{
    const auto answer = quarmo::json_of(text);
    if (!answer)
        throw std::runtime_error("not JSON: " + text.toStdString());
    return read_change_summary(*answer);
}

struct Case
{
    // Also becomes part of the test's name, so two names must still differ after each character
    // other than a letter or digit is turned into an underscore.
    const char* name;
    QByteArray text;
    const char* error; // the start of the error's text, or null for a summary
    // Called only when `error` is null, and must hold a function then.
    std::function<void(const ChangeSummary&)> check;
};

// GoogleTest finds this overload by the argument's type and prints the name on failure; otherwise
// it would dump the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// Fills the last field of the cases that expect an error, where it is never called.
void no_check(const ChangeSummary&) { }

const Case CASES[] = {
    { "normal",
        with_item(
            R"({"activeSynchronizationRootDefinitions":"default:root","syncDate":1765850000000,
            "upperBound":42,"hasTooManyChanges":false,"fileSystemChanges":[
            {"fileSystemItemId":"defaultFileSystemItemFactory#default#gone","eventId":"deleted",
             "fileSystemItem":null,"eventDate":10},
            {"fileSystemItemId":"defaultFileSystemItemFactory#default#abc",
             "eventId":"documentModified","eventDate":20,"fileSystemItem":)",
            "}]}"),
        nullptr,
        [](const ChangeSummary& s) {
            EXPECT_EQ(s.root_definitions, "default:root");
            EXPECT_EQ(s.sync_date, 1765850000000);
            EXPECT_EQ(s.upper_bound, 42);
            EXPECT_FALSE(s.too_many_changes);
            ASSERT_EQ(s.changes.size(), 2);
            // The server sent the dates 10 and 20 in that order; sorting by descending date puts
            // the second change first.
            EXPECT_EQ(s.changes[0].event_id, "documentModified"); // most recent first
            ASSERT_TRUE(s.changes[0].read_item());
            EXPECT_EQ(s.changes[0].read_item()->name, "a.txt");
            EXPECT_EQ(s.changes[1].item_id, "defaultFileSystemItemFactory#default#gone");
            // A deletion carries a null item, which reads as no item and not as an error.
            EXPECT_FALSE(s.changes[1].read_item());
        } },
    { "equal dates keep the server's order",
        R"({"activeSynchronizationRootDefinitions":"","fileSystemChanges":[
            {"fileSystemItemId":"a","eventDate":5},{"fileSystemItemId":"b","eventDate":7},
            {"fileSystemItemId":"c","eventDate":5},{"fileSystemItemId":"d"}]})",
        nullptr,
        [](const ChangeSummary& s) {
            ASSERT_EQ(s.changes.size(), 4);
            // Only b, dated 7, moves ahead. The sort is stable, so a and c, both dated 5, stay as
            // sent, and d, which has no date, goes last.
            EXPECT_EQ(s.changes[0].item_id, "b");
            EXPECT_EQ(s.changes[1].item_id, "a");
            EXPECT_EQ(s.changes[2].item_id, "c");
            EXPECT_EQ(s.changes[3].item_id, "d");
        } },
    { "too many changes", R"({"activeSynchronizationRootDefinitions":"","hasTooManyChanges":true})",
        nullptr,
        [](const ChangeSummary& s) {
            EXPECT_TRUE(s.too_many_changes);
            // A missing bound reads as 0; only the root definitions are required.
            EXPECT_EQ(s.upper_bound, 0);
            EXPECT_TRUE(s.changes.isEmpty());
        } },
    { "a list", "[]", "Change summary is not a valid dictionary.", no_check },
    { "a lone text", R"("summary")", "Change summary is not a valid dictionary.", no_check },
    { "null", "null", "Change summary is not a valid dictionary.", no_check },
    { "no root definitions", R"({"syncDate":1,"upperBound":2,"fileSystemChanges":[]})",
        "Change summary is missing the root definitions", no_check },
    { "wrong types",
        R"({"activeSynchronizationRootDefinitions":["default:root"],"syncDate":"1765850000000",
            "upperBound":true,"hasTooManyChanges":"yes","fileSystemChanges":[1,"x",[],null,
            {"fileSystemItemId":5,"eventId":{"a":1},"eventDate":"later","fileSystemItem":[1]}]})",
        nullptr,
        [](const ChangeSummary& s) {
            // The key has to be present, but a value of the wrong type counts as an empty text.
            // The case before this one, without the key, is an error.
            EXPECT_EQ(s.root_definitions, "");
            // A number sent as text is still read as a number.
            EXPECT_EQ(s.sync_date, 1765850000000);
            // JSON true counts as the number 1 here.
            EXPECT_EQ(s.upper_bound, 1);
            // Only a real boolean turns the flag on; the text "yes" does not.
            EXPECT_FALSE(s.too_many_changes);
            ASSERT_EQ(s.changes.size(), 5); // counted, and skipped when applied: no id
            for (const RemoteChange& change : s.changes) {
                EXPECT_EQ(change.item_id, "");
                EXPECT_FALSE(change.read_item());
            }
        } },
    { "fileSystemChanges not a list",
        R"({"activeSynchronizationRootDefinitions":"","fileSystemChanges":{"a":1}})", nullptr,
        [](const ChangeSummary& s) { EXPECT_TRUE(s.changes.isEmpty()); } },
    { "nested nulls",
        R"({"activeSynchronizationRootDefinitions":null,"syncDate":null,"upperBound":null,
            "hasTooManyChanges":null,"fileSystemChanges":[null,{"fileSystemItemId":null,
            "eventId":null,"eventDate":null,"fileSystemItem":null},{"fileSystemItemId":"c",
            "fileSystemItem":{"id":"c","parentId":null,"path":"/c","name":"c",
            "lockInfo":{"owner":null,"created":null},"digest":null}}]})",
        nullptr,
        [](const ChangeSummary& s) {
            EXPECT_EQ(s.sync_date, 0);
            EXPECT_EQ(s.upper_bound, 0);
            ASSERT_EQ(s.changes.size(), 3);
            // None of the three changes has a usable date, so they keep the server's order and c
            // is still at index 2.
            const RemoteChange& c = s.changes[2];
            ASSERT_TRUE(c.read_item());
            // Null fields inside an item read as absent, and the item itself stays valid.
            EXPECT_FALSE(c.read_item()->parent_uid);
            EXPECT_FALSE(c.read_item()->lock_owner);
        } },
    // A bound no 64-bit integer holds would move the next lower bound anywhere.
    { "huge sync date", R"({"activeSynchronizationRootDefinitions":"","syncDate":1e300})",
        "Change summary has an invalid syncDate", no_check },
    { "upper bound past the 64-bit range",
        R"({"activeSynchronizationRootDefinitions":"","upperBound":9223372036854775808})",
        "Change summary has an invalid upperBound", no_check },
    { "upper bound below the 64-bit range",
        R"({"activeSynchronizationRootDefinitions":"","upperBound":-1e19})",
        "Change summary has an invalid upperBound", no_check },
    // Found by fuzz_change_summary: a sync date of 1.8e46 converted to an
    // integer was undefined behaviour.
    { "found huge sync date", found_input("change_summary_crash_90bd6e43.json"),
        "Change summary has an invalid syncDate", no_check },
    { "bounds at the ends of the range",
        R"({"activeSynchronizationRootDefinitions":"","syncDate":-9223372036854775808,
            "upperBound":9223372036854774784,"fileSystemChanges":[
            {"fileSystemItemId":"a","eventDate":-1e308},{"fileSystemItemId":"b","eventDate":1e308}]})",
        nullptr,
        [](const ChangeSummary& s) {
            // The lowest bound is exactly -2^63, which a double can hold, so it must be accepted
            // and not caught by the range check.
            EXPECT_EQ(s.sync_date, std::numeric_limits<qint64>::min());
            // This is 2^63 - 1024, the largest double below 2^63. The next one up is 2^63 itself,
            // which the earlier case rejects.
            EXPECT_EQ(s.upper_bound, 9223372036854774784);
            ASSERT_EQ(s.changes.size(), 2);
            // Event dates are not held to the 64-bit range as the bounds are: 1e308 and -1e308 are
            // both accepted and only decide the order.
            EXPECT_EQ(s.changes[0].item_id, "b");
        } },
    { "a bound as a text that is no number",
        R"({"activeSynchronizationRootDefinitions":"","upperBound":"99999999999999999999"})",
        nullptr, [](const ChangeSummary& s) { EXPECT_EQ(s.upper_bound, 0); } },
};

class ChangeSummaryReading : public ::testing::TestWithParam<Case>
{
};

TEST_P(ChangeSummaryReading, GivesAClearErrorOrASaneSummary)
{
    const Case& c = GetParam();
    if (c.error) {
        try {
            read(c.text);
            // Reached only if the read succeeded. An exception of another type is not caught here
            // and fails the test too.
            FAIL() << "no error";
        } catch (const ValueError& error) {
            // Only the start is compared, which leaves the reader free to add details such as the
            // offending value.
            EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(QLatin1String(c.error)))
                << error.what();
        }
        return;
    }
    const ChangeSummary summary = read(c.text);
    c.check(summary);
}

INSTANTIATE_TEST_SUITE_P(Answers, ChangeSummaryReading, ::testing::ValuesIn(CASES),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        // For example, "a list" becomes a_list, since GoogleTest accepts only letters, digits and
        // underscores here. The cast matters because isalnum() is undefined for negative char
        // values.
        for (const char* p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// An item that is no server item fails only when its change is applied, with
// the record reader's error.
TEST(ChangeSummaryItems, AMappingThatIsNoItemFailsWhenRead)
{
    const ChangeSummary summary = read(R"({"activeSynchronizationRootDefinitions":"",
        "fileSystemChanges":[{"fileSystemItemId":"a","fileSystemItem":{"id":1,"name":"x"}}]})");
    // The item's id is a number and its other fields are missing, yet the summary is read without
    // complaint and the change is counted. One bad item therefore does not cost the whole answer.
    ASSERT_EQ(summary.changes.size(), 1);
    EXPECT_THROW(summary.changes[0].read_item(), FerrowError);
}

} // namespace

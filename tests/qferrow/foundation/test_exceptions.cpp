/*
 * Checks the library's error types from the side of code that catches them: which base handlers
 * match each thrown error, and what text and fields it carries. The first test walks a table of
 * throwing lambdas, runs each through `classify`, and compares the resulting flags with the
 * expected ones. The second builds errors directly, without throwing, and reads their message,
 * error number, transfer id or mimetype.
 */
#include <functional>

#include <gtest/gtest.h>

#include "qferrow/exceptions.h"

using namespace qferrow;

namespace {

// Which handler kinds catch a thrown error.
struct Caught {
    // The order of these flags is the order of the braces in the table below, so a new flag
    // belongs at the end or every row shifts.
    bool os = false, value = false, ferrow = false, paused = false, cancelled = false;
};

// Calls `raise` once per handler kind, because one try with several catch clauses would stop at
// the first match and hide the others. `DownloadPaused` thus sets both `ferrow` and `paused`. The
// closing `catch (...)` swallows errors of other kinds, leaving that flag false.
Caught classify(const std::function<void()>& raise)
{
    Caught c;
    try { raise(); } catch (const OSError&) { c.os = true; } catch (...) { }
    try { raise(); } catch (const ValueError&) { c.value = true; } catch (...) { }
    try { raise(); } catch (const FerrowError&) { c.ferrow = true; } catch (...) { }
    try { raise(); } catch (const TransferPaused&) { c.paused = true; } catch (...) { }
    try { raise(); } catch (const TransferCancelled&) { c.cancelled = true; } catch (...) { }
    return c;
}

struct Row {
    const char* name;
    std::function<void()> raise;
    Caught expected;
};

} // namespace

TEST(ErrorTree, WhichBaseCatchesWhich)
{
    const Row rows[] = {
        // name                        raise                                                os     value  ferrow paused cancelled
        { "NotFound", [] { throw NotFound("gone"); }, { true, false, false, false, false } },
        { "NoAssociatedSoftware", [] { throw NoAssociatedSoftware("/tmp/a.pdf"); }, { true, false, false, false, false } },
        { "ParentNotSynced", [] { throw ParentNotSynced("/a/b", "/a"); }, { false, true, false, false, false } },
        { "UnknownDigest", [] { throw UnknownDigest("xyz"); }, { false, true, false, false, false } },
        { "UnknownPairState", [] { throw UnknownPairState("a", "b"); }, { false, true, false, false, false } },
        { "DuplicationDisabledError", [] { throw DuplicationDisabledError("dup"); }, { false, true, false, false, false } },
        { "DownloadPaused", [] { throw DownloadPaused(3); }, { false, false, true, true, false } },
        { "UploadPaused", [] { throw UploadPaused(4); }, { false, false, true, true, false } },
        { "UploadCancelled", [] { throw UploadCancelled(5); }, { false, false, true, false, true } },
        { "ThreadInterrupt", [] { throw ThreadInterrupt(); }, { false, false, true, false, false } },
        { "PairInterrupt", [] { throw PairInterrupt(); }, { false, false, true, false, false } },
        { "InvalidSSLCertificate", [] { throw InvalidSSLCertificate(); }, { false, false, true, false, false } },
        { "RootAlreadyBind", [] { throw RootAlreadyBindWithDifferentAccount("bob", "http://x/"); }, { false, false, true, false, false } },
    };
    // The row's name is added to each check, since all rows share the same five lines.
    for (const auto& row : rows) {
        const Caught got = classify(row.raise);
        EXPECT_EQ(got.os, row.expected.os) << row.name;
        EXPECT_EQ(got.value, row.expected.value) << row.name;
        EXPECT_EQ(got.ferrow, row.expected.ferrow) << row.name;
        EXPECT_EQ(got.paused, row.expected.paused) << row.name;
        EXPECT_EQ(got.cancelled, row.expected.cancelled) << row.name;
    }
}

TEST(ErrorTree, TextsQuoteTheirFields)
{
    // The quote inside the name must come out with a backslash before it, as the text itself puts
    // the name in single quotes.
    EXPECT_STREQ(DocumentAlreadyLocked("o'neil").what(), "Document already locked by 'o\\'neil'");
    EXPECT_STREQ(ParentNotSynced("a/b", "a").what(),
                 "Parent folder of 'a/b', 'a' is not bound to a remote folder");
    // The second value looks like a placeholder on purpose: it must reach the text unchanged.
    EXPECT_STREQ(UnknownPairState("created", "%2").what(),
                 "Unknown pair state for 'created' and '%2'");
    EXPECT_STREQ(MissingXattrSupport("/mnt/fat").what(),
                 "'/mnt/fat' is located on a filesystem that does not support extended attributes.");
    EXPECT_STREQ(ScrollDescendantsError("{}").what(), "ScrollDescendants returned a bad value: '{}'");
    EXPECT_STREQ(NotFound("no such doc").what(), "no such doc");
    EXPECT_EQ(NotFound("x").errnum(), ENOENT);
    // Without an argument the transfer id is -1.
    EXPECT_EQ(UploadCancelled().transfer_id(), -1);
    EXPECT_EQ(DownloadPaused(42).transfer_id(), 42);

    const NoAssociatedSoftware no_app("/home/u/report.pdf");
    EXPECT_EQ(no_app.mimetype(), "application/pdf");
    // The message names only the last path component, while the mimetype follows from the `.pdf`
    // ending.
    EXPECT_NE(std::string(no_app.what()).find("open the file report.pdf."), std::string::npos);
    EXPECT_NE(std::string(no_app.what()).find("mimetype 'application/pdf' and retry."), std::string::npos);
}

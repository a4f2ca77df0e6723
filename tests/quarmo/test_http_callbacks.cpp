// Errors raised by the caller's code inside libcurl's callbacks end the
// transfer and reach the caller as they were raised.
#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

constexpr qint64 MiB = 1024 * 1024;

struct Stop
{
    int at;
};

struct Callbacks : ::testing::Test
{
    Callbacks()
    {
        const QString uid
            = s.server.create_file(QString(WORKSPACES) + "/ws/f.bin", QByteArray(8 * MiB, 'q'));
        download.url = s.server.url() + "files/default/" + uid + "/file:content/f.bin";
        download.headers.set(
            "Authorization", "Basic " + QByteArray("Administrator:Administrator").toBase64());
    }

    // The session still works: nothing was left half-done in the handle pool.
    void expect_usable()
    {
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(perform(download).status(), 200);
        EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);
    }

    Session s;
    HttpRequest download;
};

TEST_F(Callbacks, BodySinkErrorIsRaisedAgain)
{
    qint64 received = 0;
    download.sink = [&](const char*, qint64 size) {
        received += size;
        if (received > MiB)
            throw Stop { 1 };
    };
    try {
        perform(download);
        FAIL() << "not stopped";
    } catch (const Stop& stop) {
        EXPECT_EQ(stop.at, 1);
    }
    EXPECT_LT(received, 2 * MiB); // stopped at once, not at the end
    download.sink = nullptr;
    expect_usable();
}

TEST_F(Callbacks, ProgressErrorIsRaisedAgain)
{
    download.on_progress = [](const TransferProgress& progress) {
        if (progress.downloaded > 0)
            throw Stop { 2 };
    };
    try {
        perform(download);
        FAIL() << "not stopped";
    } catch (const Stop& stop) {
        EXPECT_EQ(stop.at, 2);
    }
    download.on_progress = nullptr;
    expect_usable();
}

TEST_F(Callbacks, BodySourceErrorIsRaisedAgain)
{
    RequestOptions upload;
    upload.source = BodySource {};
    qint64 sent = 0;
    upload.source->size = 4 * MiB;
    upload.source->read = [&](char* buffer, qint64 max) -> qint64 {
        if (sent >= MiB)
            throw Stop { 3 };
        memset(buffer, 'u', static_cast<size_t>(max));
        sent += max;
        return max;
    };
    try {
        s.quarmo.client().request("POST", "site/automation/Document.Fetch", upload);
        FAIL() << "not stopped";
    } catch (const Stop& stop) {
        EXPECT_EQ(stop.at, 3);
    }
    expect_usable();
}

// A small source is read before the request goes out, with its headers in
// one packet: its bytes arrive all the same, and its errors are raised as a
// large source's are.
TEST_F(Callbacks, SmallBodySourceSentWithItsHeaders)
{
    enum class Gives { All, Raises, Fails };
    for (const Gives gives : { Gives::All, Gives::Raises, Gives::Fails }) {
        SCOPED_TRACE(int(gives));
        const QByteArray content = QByteArray("small body ").repeated(300);
        qint64 sent = 0;
        RequestOptions upload;
        upload.raise_for_status = false;
        upload.source = BodySource {};
        upload.source->size = content.size();
        upload.source->read = [&](char* buffer, qint64 max) -> qint64 {
            if (gives == Gives::Raises)
                throw Stop { 4 };
            if (gives == Gives::Fails)
                return -1;
            // In small pieces: the whole body is gathered before sending.
            const qint64 n = std::min<qint64>({ max, 1000, content.size() - sent });
            memcpy(buffer, content.constData() + sent, static_cast<size_t>(n));
            sent += n;
            return n;
        };
        s.server.clear_requests();
        try {
            s.quarmo.client().request("POST", "site/automation/Document.Fetch", upload);
            ASSERT_EQ(gives, Gives::All);
            const auto requests = s.server.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].body, content);
        } catch (const Stop& stop) {
            EXPECT_EQ(gives, Gives::Raises);
            EXPECT_EQ(stop.at, 4);
        } catch (const ConnectionError&) {
            EXPECT_EQ(gives, Gives::Fails);
        }
    }
    expect_usable();
}

TEST_F(Callbacks, StreamedAnswerDroppedMidwayFreesItsConnection)
{
    for (int i = 0; i < 40; ++i) {
        RequestOptions options;
        options.stream = true;
        Response response
            = s.quarmo.client().request("GET", download.url.mid(s.server.url().size()), options);
        ASSERT_EQ(response.read(MiB).size(), MiB);
        // Dropped here with 7 MiB unread.
    }
    expect_usable();
}

} // namespace
} // namespace quarmo::testing

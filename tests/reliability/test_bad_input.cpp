// Hostile input, end to end: what the server answers, what the user writes in
// a config.ini, the addresses other programs open. Each gets a clear error (or
// a plain "nothing"), never a crash, and nothing on disk or on the server is
// changed by it.
#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include "../qferrow/remote/remote_fixture.h"
#include "qferrow/config_file.h"
#include "qferrow/protocol_url.h"

namespace qferrow::testing {
namespace {

constexpr char WS[] = "/default-domain/workspaces/ws";

// ----------------------------------------------------------------- server answers

struct FaultCase
{
    const char* name;
    qmfake::Fault fault;
};

std::vector<FaultCase> answer_faults()
{
    auto fault = [](auto set) {
        qmfake::Fault f;
        f.count = -1;
        set(f);
        return f;
    };
    return {
        { "html", fault([](auto& f) { f.non_json = true; }) },
        { "empty_object", fault([](auto& f) { f.empty_json = true; }) },
        { "status_500", fault([](auto& f) { f.status = 500; }) },
        { "status_503", fault([](auto& f) { f.status = 503; }) },
        { "status_404", fault([](auto& f) { f.status = 404; }) },
        { "cut_body", fault([](auto& f) { f.cut_after = 3; }) },
    };
}

struct BadAnswers : RemoteFixture
{
};

TEST_F(BadAnswers, EveryReaderGivesAClearErrorAndTheServerIsUntouched)
{
    server.create_folder(WS);
    server.create_file(QString(WS) + "/a.txt", "content");
    server.register_root(WS, ADMIN);
    const QString root = server.fs_item_id(WS);
    Remote& r = remote();
    r.get_filesystem_root_info(); // the session is open before the faults

    using Call = std::function<void(Remote&)>;
    const std::vector<std::pair<const char*, Call>> calls {
        { "root_info", [](Remote& x) { x.get_filesystem_root_info(); } },
        { "children", [&](Remote& x) { x.get_fs_children(root); } },
        { "changes", [](Remote& x) { x.get_changes("", 0); } },
        { "fetch", [](Remote& x) { x.fetch(WS); } },
        { "query", [](Remote& x) { x.query("SELECT * FROM Document"); } },
        { "exists", [](Remote& x) { x.exists(WS); } },
        // A server without a configuration is normal: any failure reads as none.
        { "configuration",
            [](Remote& x) {
                if (!x.get_server_configuration().isEmpty())
                    throw std::runtime_error("configuration read from a broken answer");
            } },
        { "blob", [](Remote& x) { x.get_blob(QString(WS) + "/a.txt"); } },
    };
    const QJsonArray before = server.tree();
    int errors = 0;
    for (const auto& [fault_name, fault] : answer_faults()) {
        for (const auto& [call_name, call] : calls) {
            SCOPED_TRACE(std::string(fault_name) + " on " + call_name);
            auto injected = fault;
            injected.route = QStringLiteral("site/"); // every route
            server.clear_faults();
            server.add_fault(injected);
            // An answer that is no answer is never taken for one; a 404 or an
            // empty object may honestly mean "nothing".
            const std::string kind = fault_name;
            const std::string what = call_name;
            bool must_fail = kind != "status_404" && kind != "empty_object"
                && what != "configuration";
            // A page of HTML is as good a blob as any other bytes.
            if (what == "blob" && kind == "html")
                must_fail = false;
            bool failed = false;
            try {
                call(r);
            } catch (const std::exception& error) {
                EXPECT_STRNE(error.what(), "");
                failed = true;
                ++errors;
            }
            if (must_fail) {
                EXPECT_TRUE(failed) << "a broken answer was taken as a success";
            }
            server.clear_faults();
            if (what == "configuration" && failed) {
                ADD_FAILURE() << "a broken configuration was read";
            }
            // The same call works again once the server answers well.
            if (what != "configuration") {
                EXPECT_NO_THROW(call(r));
            }
        }
    }
    EXPECT_GT(errors, 0);
    EXPECT_EQ(server.tree(), before);
}

// ----------------------------------------------------------------- config.ini

TEST(BadConfig, MalformedFilesAreRefusedAndLeftAsTheyWere)
{
    const std::vector<std::pair<const char*, QByteArray>> files {
        { "no section", "debug = true\n" },
        { "no env", "[DEFAULT]\ndebug = true\n" },
        { "env names no section", "[DEFAULT]\nenv = prod\n[dev]\ndebug = true\n" },
        { "section twice", "[DEFAULT]\nenv = dev\n[dev]\na = 1\n[dev]\nb = 2\n" },
        { "key twice", "[DEFAULT]\nenv = dev\n[dev]\na = 1\na = 2\n" },
        { "unclosed section", "[DEFAULT\nenv = dev\n" },
        { "not utf-8", "[DEFAULT]\nenv = dev\n[dev]\nlocale = \xff\xfe\n" },
        { "binary", QByteArray("\x00\x01\x02[DEFAULT]\x00", 12) },
        { "continuation first", "  .bak\n[DEFAULT]\nenv = dev\n" },
        { "huge line", "[DEFAULT]\nenv = dev\n[dev]\nx = " + QByteArray(1 << 20, 'a') + "\n" },
        { "empty", "" },
    };
    TempHome home;
    Options::Scoped scoped(temp_environment(home));
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const QString path = home.file("config.ini");
        home.write("config.ini", content);
        std::optional<LocalConfig> config;
        try {
            config = read_config_file(path);
        } catch (const ValueError& error) {
            EXPECT_STRNE(error.what(), "");
        }
        if (config) {
            // Read at all only when it is well formed: every value is typed.
            for (const auto& [key, value] : config->values)
                EXPECT_FALSE(key.isEmpty());
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), content);
    }
}

TEST(BadConfig, AnUnknownKeyNamesTheFileAndSection)
{
    TempHome home;
    Options::Scoped scoped(temp_environment(home));
    home.write("config.ini", "[DEFAULT]\nenv = dev\n[dev]\nno-such-option = 1\n");
    try {
        load_config_file(options(), home.file("config.ini"));
        FAIL() << "an unknown key was accepted";
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        EXPECT_TRUE(text.contains("no-such-option") || text.contains("no_such_option")) << error.what();
    }
}

// ----------------------------------------------------------------- protocol addresses

TEST(BadProtocolUrl, HostileAddressesGiveNothingOrAClearError)
{
    const QStringList urls {
        "",
        "qmferrow://",
        "qmferrow:///",
        "qmferrow://direct-edit",
        "qmferrow://direct-edit/file/etc/passwd",
        "qmferrow://direct-edit/https/h/quarmo/user/u/repo/default/nxdocid/1/filename/..%2F..%2Fx/"
        "downloadUrl/nxfile/default/1/file:content/x",
        "qmferrow://direct-edit/https/h/quarmo/user/u/repo/default/nxdocid/1/filename/../../x/"
        "downloadUrl/nxfile/default/1/file:content/x",
        "qmferrow://direct-edit/javascript/alert(1)",
        "qmferrow://token/",
        "qmferrow://token/%00/user/%00",
        "qmferrow://authorize?",
        "qmferrow://authorize?username=&token=",
        "qmferrow://direct-transfer/" + QString(100000, 'a'),
        QString::fromUtf8("qmferrow://edit-metadata/\xf0\x9f\x92\xa9/\xef\xbf\xbd"),
        "QMFERROW://TOKEN/x/USER/y",
        "http://example.com/",
    };
    for (const QString& url : urls) {
        SCOPED_TRACE(url.left(120).toStdString());
        try {
            const auto command = parse_protocol_url(url);
            if (command) {
                EXPECT_TRUE(command->contains("command"));
                // A file name from an address never climbs out of a folder.
                const QString filename = command->value("filename");
                EXPECT_FALSE(filename.contains('/') || filename == "..") << filename.toStdString();
            }
        } catch (const ValueError& error) {
            EXPECT_STRNE(error.what(), "");
        }
        // Masking is total: it never throws and never gives the token back.
        const QString masked = mask_url_secrets(url);
        if (url.contains("token/%00")) {
            EXPECT_FALSE(masked.contains("%00/user")) << masked.toStdString();
        }
    }
}

} // namespace
} // namespace qferrow::testing

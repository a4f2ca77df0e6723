// The proxy setting: the four kinds and their mappings, the system's
// environment variables, PAC scripts from a file and from an address (shared
// by threads), storage in the manager database, and validation through a
// loopback forward proxy.
#include <atomic>
#include <mutex>
#include <thread>

#include <QTcpServer>

#include <gmock/gmock.h>

#include "loopback.h"
#include "qferrow/client/proxy.h"
#include "qferrow/crypto.h"
#include "qferrow/dao/manager.h"
#include "remote_fixture.h"
#include "support/log_capture.h"

namespace qferrow::testing {
namespace {

using ::testing::HasSubstr;

// Returns a port on which nothing listens: the system picks a free one for the probe, and the
// probe closes when the function returns. Connections to it are then refused at once, without
// waiting for a timeout.
int dead_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Builds a PAC script with two outcomes: an address containing "direct" gets DIRECT and the rest
// get the given answer. One script can so show that the requested address really reaches the
// function.
QString script(const QString& proxy)
{
    return QStringLiteral("function FindProxyForURL(url, host) {\n"
                          "  if (shExpMatch(url, '*direct*')) return 'DIRECT';\n"
                          "  return '%1';\n"
                          "}\n")
        .arg(proxy);
}

// The expected mapping when a single proxy serves both schemes.
quarmo::Proxies both(const QString& address)
{
    return { { "http", address }, { "https", address } };
}

// Proxy tests that need storage, the fake server or files in the temporary home.
struct Proxies : RemoteFixture
{
    Proxies()
        : manager(std::make_unique<dao::ManagerDAO>(home.file("manager.db")))
    {
        // The stored proxy address is encrypted with a key based on this id unless a caller gives
        // another base. Without either, saving fails, as the test of older keys shows.
        manager->update_config("device_id", QString::fromLatin1(DEVICE));
    }
    std::unique_ptr<dao::ManagerDAO> manager;
};

// ----------------------------------------------------------------- kinds

TEST(ProxyKinds, MappingsAndTextForms)
{
    // Both schemes are present with no value, which says "no proxy" outright. That differs from
    // the empty mapping the system setting gives when no variable is set.
    const quarmo::Proxies none = NoProxy().settings("http://x/");
    EXPECT_EQ(none, (quarmo::Proxies { { "http", std::nullopt }, { "https", std::nullopt } }));

    const struct
    {
        QString given;
        QString url;
    } manual[] = {
        { "proxy.example:3128", "http://proxy.example:3128" },
        { "https://proxy.example:3128", "https://proxy.example:3128" },
        { "socks5://p:1080", "socks5://p:1080" },
        { "", "http://" },
    };
    for (const auto& c : manual) {
        const ManualProxy proxy(c.given);
        EXPECT_EQ(proxy.url(), c.url);
        EXPECT_EQ(proxy.settings(), both(c.url));
        EXPECT_EQ(proxy.category(), "Manual");
    }

    // The mask has eight stars for a password of six letters, so the text form does not give away
    // its length.
    EXPECT_EQ(ManualProxy("http://bob:s3cret@p:3128").to_string(),
        "ManualProxy<url='http://bob:********@p:3128'>");
    EXPECT_EQ(ManualProxy("p:3128").to_string(), "ManualProxy<url='http://p:3128'>");
    EXPECT_EQ(NoProxy().to_string(), "NoProxy<>");
    EXPECT_EQ(SystemProxy().to_string(), "SystemProxy<>");
    EXPECT_EQ(AutomaticProxy("").to_string(), "AutomaticProxy<pac_url=''>");

    EXPECT_EQ(get_proxy("None")->category(), "None");
    EXPECT_EQ(get_proxy("System")->category(), "System");
    EXPECT_EQ(dynamic_cast<const ManualProxy&>(*get_proxy("Manual", "p:1")).url(), "http://p:1");
    // Written out instead of EXPECT_THROW because the message is checked as well as the type.
    try {
        get_proxy("Bogus");
        FAIL() << "no ValueError";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.text(), "No proxy associated to category Bogus");
    }
}

TEST(ProxyKinds, PacAnswers)
{
    // The first entry of a known type wins: "BOGUS x; PROXY q:8080" skips the unknown type and
    // gives q:8080. Case and extra blanks do not matter, and plain SOCKS is taken as version 5.
    const struct
    {
        QString answer;
        quarmo::Proxies proxies;
    } cases[] = {
        { "DIRECT", NoProxy().settings() },
        { "PROXY p:3128; DIRECT", both("http://p:3128") },
        { "  proxy   p:1 ", both("http://p:1") },
        { "HTTPS p:443", both("https://p:443") },
        { "SOCKS s:1080", both("socks5://s:1080") },
        { "SOCKS4 s:1080", both("socks4://s:1080") },
        { "BOGUS x; PROXY q:8080", both("http://q:8080") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxies_from_pac_answer(c.answer), c.proxies) << c.answer.toStdString();
    EXPECT_THROW(proxies_from_pac_answer(""), InvalidPac);
    // A type that needs an address but has none is refused, just like an empty answer.
    EXPECT_THROW(proxies_from_pac_answer("PROXY"), InvalidPac);
}

// Sets the variables for the test and puts the previous ones back.
class Environment
{
public:
    explicit Environment(const std::map<QString, QString>& values)
    {
        // All the variables are cleared, not only those under test, so that proxy settings of the
        // machine running the tests cannot leak into the results.
        for (const char* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" }) {
            // Only variables that were set are saved, so the destructor can leave the others
            // unset.
            if (qEnvironmentVariableIsSet(name))
                m_saved[name] = qgetenv(name);
            qunsetenv(name);
        }
        for (const auto& [name, value] : values)
            qputenv(name.toLatin1().constData(), value.toUtf8());
    }
    ~Environment()
    {
        // Clears first, because a variable the test introduced has no saved value that would
        // overwrite it.
        for (const char* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
            qunsetenv(name);
        for (const auto& [name, value] : m_saved)
            qputenv(name.c_str(), value);
    }

private:
    std::map<std::string, QByteArray> m_saved;
};

TEST(ProxyKinds, SystemProxyReadsTheEnvironment)
{
    // Lower case wins over upper case, but an empty lower-case variable counts as unset. all_proxy
    // fills in only the schemes without a variable of their own: with https_proxy also set, it
    // supplies http alone. The no_proxy list is passed on unchanged.
    const struct
    {
        std::map<QString, QString> environment;
        quarmo::Proxies proxies;
    } cases[] = {
        { {}, {} },
        { { { "http_proxy", "http://l:1" }, { "HTTP_PROXY", "http://u:1" } },
            { { "http", "http://l:1" } } },
        { { { "HTTP_PROXY", "http://u:1" }, { "HTTPS_PROXY", "http://u:2" } },
            { { "http", "http://u:1" }, { "https", "http://u:2" } } },
        { { { "http_proxy", "" }, { "HTTP_PROXY", "http://u:1" } }, { { "http", "http://u:1" } } },
        { { { "all_proxy", "socks5://a:1" }, { "https_proxy", "http://s:2" } },
            { { "http", "socks5://a:1" }, { "https", "http://s:2" } } },
        { { { "https_proxy", "http://s:2" }, { "NO_PROXY", "localhost,.corp" } },
            { { "https", "http://s:2" }, { "no_proxy", "localhost,.corp" } } },
    };
    for (const auto& c : cases) {
        // Lives for one round of the loop, so each case starts from a cleared environment.
        Environment environment(c.environment);
        EXPECT_EQ(system_proxy_settings(), c.proxies);
        EXPECT_EQ(SystemProxy().settings("http://x/"), c.proxies);
    }
}

// ----------------------------------------------------------------- PAC scripts

TEST_F(Proxies, PacScriptFromAFile)
{
    const QString file = home.write("proxy.pac", script("PROXY 127.0.0.1:3128").toUtf8());
    // Both spellings of a file address must work, with and without the two slashes.
    for (const QString& address : { "file://" + file, "file:" + file }) {
        AutomaticProxy proxy(address);
        EXPECT_EQ(proxy.pac_url(), address);
        EXPECT_EQ(proxy.settings("http://server.example/x"), both("http://127.0.0.1:3128"));
        // The path contains "direct", which takes the script's first branch.
        EXPECT_EQ(proxy.settings("http://server.example/direct"), NoProxy().settings());
    }
    // A missing file is reported by the constructor already, whereas a script that does not parse,
    // as below, fails only when settings() runs it.
    EXPECT_THROW(AutomaticProxy("file://" + home.file("missing.pac")), NotFound);
    EXPECT_THROW(get_proxy("Automatic", {}, "file://" + home.file("missing.pac")), NotFound);

    AutomaticProxy broken("file://" + home.write("broken.pac", "function ("));
    EXPECT_THROW(broken.settings("http://x/"), InvalidPac);
}

TEST_F(Proxies, PacScriptFromAnAddress)
{
    // One server plays both parts: it hands out the script, and the script names that same server
    // as the proxy.
    Loopback pac_server;
    // Set before the proxy object exists, since the server reads the script whenever it is
    // fetched.
    pac_server.pac = script("PROXY " + pac_server.address());
    AutomaticProxy proxy(pac_server.url() + "proxy.pac");
    EXPECT_EQ(proxy.settings(server.url()), both("http://" + pac_server.address()));

    // Through the proxy the script names.
    EXPECT_TRUE(validate_proxy(proxy, server.url()));
    // Exactly one entry: the validation request arrived with an absolute address, while fetching
    // the script was an ordinary request and is not recorded.
    EXPECT_THAT(pac_server.forwarded(), ::testing::ElementsAre(server.url()));

    // Only the PAC content types are taken.
    LogCapture log;
    // The same script served as text/html, so the content type alone causes the refusal.
    AutomaticProxy page(pac_server.url() + "page.pac");
    EXPECT_THROW(page.settings(server.url()), InvalidPac);
    // What settings() throws becomes a plain false and a log line in validate_proxy().
    EXPECT_FALSE(validate_proxy(page, server.url()));
    EXPECT_TRUE(log.contains("Invalid PAC URL or invalid data retrieved from the PAC URL."));
    EXPECT_FALSE(
        validate_proxy(AutomaticProxy(QStringLiteral("http://127.0.0.1:%1/x.pac").arg(dead_port())),
            server.url()));
}

TEST_F(Proxies, PacScriptsSharedByThreads)
{
    // Both objects are const and used by all the threads at once, so settings() must cope with
    // concurrent calls on one object as well as on different ones.
    const AutomaticProxy one("file://" + home.write("one.pac", script("PROXY one:1").toUtf8()));
    const AutomaticProxy two("file://" + home.write("two.pac", script("PROXY two:2").toUtf8()));
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Neighbouring threads start on different scripts: in round 0, threads 0 and 2 use
                // the first while 1 and 3 use the second. Each thread then alternates, so a result
                // leaking between scripts would show.
                const bool first = (i + t) % 2 == 0;
                const auto proxies = (first ? one : two).settings("http://h/x");
                // Adds one for each mismatch. The threads only count, and the check itself is made
                // on the main thread after the joins.
                wrong += proxies != both(first ? "http://one:1" : "http://two:2");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

// ----------------------------------------------------------------- storage

TEST_F(Proxies, StoredSetting)
{
    // With nothing stored, the system's setting is the default.
    EXPECT_EQ(load_proxy(*manager)->category(), "System");

    save_proxy(ManualProxy("bob:pw@p:3128"), *manager);
    const QString first = manager->get_config("proxy_url").value();
    // The address must not be readable in the database, as it may hold a password.
    EXPECT_FALSE(first.contains("p:3128"));
    EXPECT_EQ(manager->get_config("proxy_config"), "Manual");
    const auto loaded = load_proxy(*manager);
    EXPECT_EQ(dynamic_cast<const ManualProxy&>(*loaded).url(), "http://bob:pw@p:3128");
    save_proxy(ManualProxy("bob:pw@p:3128"), *manager);
    // Saving the same address twice gives different stored text, so stored values cannot be
    // compared to tell whether the setting changed.
    EXPECT_NE(manager->get_config("proxy_url").value(), first);

    // The key base given instead of the device id.
    save_proxy(ManualProxy("q:1"), *manager, QStringLiteral("base"));
    EXPECT_EQ(dynamic_cast<const ManualProxy&>(*load_proxy(*manager, "base")).url(), "http://q:1");
    // A wrong key reads nothing usable.
    EXPECT_EQ(dynamic_cast<const ManualProxy&>(*load_proxy(*manager)).url(), "http://");

    // Another category leaves the stored address.
    save_proxy(NoProxy(), *manager);
    EXPECT_EQ(load_proxy(*manager)->category(), "None");
    // Only the category changes, so the stored address is still there after the switch.
    EXPECT_TRUE(manager->get_config("proxy_url"));
    const QString pac = "file://" + home.write("p.pac", script("DIRECT").toUtf8());
    save_proxy(AutomaticProxy(pac), *manager);
    EXPECT_EQ(dynamic_cast<const AutomaticProxy&>(*load_proxy(*manager)).pac_url(), pac);

    manager->update_config("proxy_config", "Bogus");
    // An unknown stored category is an error and does not fall back to the default.
    EXPECT_THROW(load_proxy(*manager), ValueError);
}

TEST_F(Proxies, OlderSettingsAndOlderKeys)
{
    // The same derivation that load_proxy() uses by default, so values encrypted here by hand can
    // be read by it.
    const QString key = proxy_key(QString::fromLatin1(DEVICE));
    manager->update_config("proxy_config", "Manual");
    manager->update_config("proxy_type", "https");
    manager->update_config("proxy_server", "p.example");
    manager->update_config("proxy_port", "8443");
    manager->update_config("proxy_username", "bob");
    manager->update_config(
        "proxy_password", QString::fromLatin1(encrypt(QStringLiteral("pw"), key)));
    EXPECT_EQ(dynamic_cast<const ManualProxy&>(*load_proxy(*manager)).url(),
        "https://bob:pw@p.example:8443");
    // Reading the separate settings does not convert them into a stored address.
    EXPECT_FALSE(manager->get_config("proxy_url"));

    // An address written with the older key alone is read, then stored again.
    const QString legacy = QString::fromLatin1(encrypt_legacy("http://old:1", key.toUtf8()));
    manager->update_config("proxy_url", legacy);
    // This load also rewrites the stored value, which the next checks read back.
    EXPECT_EQ(dynamic_cast<const ManualProxy&>(*load_proxy(*manager)).url(), "http://old:1");
    const QString again = manager->get_config("proxy_url").value();
    EXPECT_NE(again, legacy);
    // The flag is false when the current form of the key opened the text, so the address has moved
    // off the older one.
    EXPECT_FALSE(decrypt(again, key)->old_key);

    // Without any key base nothing is written.
    auto bare = std::make_unique<dao::ManagerDAO>(home.file("bare.db"));
    // This database has no device id and no key base is given, so there is nothing to derive a key
    // from.
    EXPECT_THROW(save_proxy(ManualProxy("p:1"), *bare), ValueError);
    // The failure must come before the first write, or the category would be stored without its
    // address.
    EXPECT_FALSE(bare->get_config("proxy_config"));
}

// Under a wrong key the tagged form fails its check and the older, untagged
// one reads as noise: noise that happens to be text is no address either.
TEST_F(Proxies, AWrongKeyNeverReadsAsAnAddress)
{
    int read = 0;
    // Each save produces new encrypted text, so every round gives the wrong key different noise to
    // decode. A single round would seldom meet noise that passes for text, hence the many
    // repetitions.
    for (int i = 0; i < 2000; ++i) {
        save_proxy(ManualProxy("q:1"), *manager, QStringLiteral("base"));
        const auto loaded = load_proxy(*manager);
        // Counts the rounds in which something other than the empty address came out.
        read += dynamic_cast<const ManualProxy&>(*loaded).url() != QLatin1String("http://");
    }
    EXPECT_EQ(read, 0);
    // The last saved value still opens with its own key, so the failures above come from the key
    // and not from damaged storage.
    EXPECT_EQ(dynamic_cast<const ManualProxy&>(*load_proxy(*manager, "base")).url(), "http://q:1");
}

// ----------------------------------------------------------------- validation

TEST_F(Proxies, ValidationThroughAForwardProxy)
{
    // Relaying is off by default, so the loopback answers by itself and the fake server is not
    // contacted.
    Loopback forward;
    EXPECT_TRUE(validate_proxy(ManualProxy(forward.address()), server.url() + "nothing/here"));
    // The full address, path included, shows that the request went through the proxy.
    EXPECT_THAT(forward.forwarded(), ::testing::ElementsAre(server.url() + "nothing/here"));

    // Any answer counts, a 404 too.
    server.clear_requests();
    EXPECT_TRUE(validate_proxy(NoProxy(), server.url() + "nothing/here"));
    // Validation sends a single request, with no second attempt after the 404.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front().status, 404);
    EXPECT_EQ(server.requests().front().header("User-Agent"), user_agent());

    LogCapture log;
    // A refused connection to the proxy gives false, and the log carries the certificate hint in
    // this case too.
    EXPECT_FALSE(
        validate_proxy(ManualProxy(QStringLiteral("127.0.0.1:%1").arg(dead_port())), server.url()));
    EXPECT_TRUE(log.contains("Ensure the 'ca_bundle' option is correct."));
}

} // namespace
} // namespace qferrow::testing

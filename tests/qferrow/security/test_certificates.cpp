// TLS trust: the verification value, the combined CA bundle, the client
// certificate and the description of certificates, from files, texts and a
// live HTTPS server.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <gmock/gmock.h>

#include "fakeserver/fake_server.h"
#include "fakeserver/tls.h"
#include "qferrow/certificates.h"
#include "qferrow/config_file.h"
#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "qferrow/options/log_capture.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"
#include "support/temp_home.h"

using namespace qferrow;
using qferrow::testing::LogCapture;
using qferrow::testing::TempHome;

namespace {

// A file that cannot be opened reads as empty bytes.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns bare file names, not paths, of whatever matches the naming pattern of the combined
// bundles.
QStringList bundles_in(const QString& folder)
{
    return QDir(folder).entryList({ "qferrow_*.pem" }, QDir::Files);
}

// Gives each test its own home, freshly made TLS files and its own options, so that neither the
// bundles nor the settings of one test reach another. The order of the members matters: the
// options are built from the home, so the home has to be declared before them.
class Trust : public ::testing::Test
{
protected:
    Trust()
        : tls(qmfake::TlsMaterial::make())
        , scoped(environment(home))
    { }
    // Static because the constructor calls it while the members are still being initialised. Both
    // folders lie inside the temporary home, which keeps the options away from those of the user
    // running the tests.
    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        env.executable_dir = home.file("bin");
        return env;
    }
    QString app_home() { return scoped->get_text("qmferrow_home"); }
    QByteArray public_list() const { return read(public_ca_list_path()); }
    // The public list joined to what follows it on a line of its own.
    QByteArray after_public_list(const QByteArray& rest) const
    {
        // A line break is added only where one is missing: "abc" gives "abc\n" before the rest,
        // while an empty list gives the rest alone.
        QByteArray content = public_list();
        if (!content.isEmpty() && !content.endsWith('\n'))
            content += '\n';
        return content + rest;
    }

    TempHome home;
    std::unique_ptr<qmfake::TlsMaterial> tls;
    Options::Scoped scoped;
};

} // namespace

TEST_F(Trust, VerificationValueFromTheOptions)
{
    // The cases in order: without a bundle the default verification applies, turning verification
    // off wins over a bundle that exists, and a path without a file falls back to the default, not
    // to no verification.
    EXPECT_EQ(requests_verify(std::nullopt, false), quarmo::Verify(true));
    EXPECT_EQ(requests_verify(tls->ca_cert, true), quarmo::Verify(false));
    EXPECT_EQ(requests_verify(home.file("gone.pem"), false), quarmo::Verify(true));
    // No valid certificate in the file: the system's store.
    EXPECT_EQ(
        requests_verify(home.write("junk.pem", "not a certificate"), false), quarmo::Verify(true));

    const quarmo::Verify verify = requests_verify(tls->ca_cert, false);
    ASSERT_TRUE(verify.ca_bundle());
    // The combined bundle is written to the application's home, not beside the certificate it was
    // made from.
    EXPECT_EQ(QFileInfo(*verify.ca_bundle()).absolutePath(), app_home());
    EXPECT_EQ(read(*verify.ca_bundle()), after_public_list(read(tls->ca_cert)));
}

TEST_F(Trust, AFolderGivesOneBundleOfItsValidFilesReusedWhileUnchanged)
{
    LogCapture logs;
    const QString folder = home.file("certs");
    // A subfolder among the files: it must not disturb the reading of the folder and leaves no
    // trace in the bundle.
    QDir().mkpath(folder + "/sub");
    QFile::copy(tls->ca_cert, folder + "/a-ca.pem");
    home.write("certs/b-notes.txt", "just text\n");
    // This name matches the pattern of the bundles, so making the new one has to remove it.
    home.write(".quarmo-ferrow/qferrow_0000.pem", "an old bundle");

    const quarmo::Verify first = requests_verify(folder, false);
    ASSERT_TRUE(first.ca_bundle());
    const QString bundle = *first.ca_bundle();
    EXPECT_EQ(read(bundle), after_public_list(read(tls->ca_cert)));
    // The bundle is named after the SHA-256 of its content. The same certificates therefore lead
    // to the same name and can reuse the file, and a change in them leads to another name.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(read(bundle), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(QFileInfo(bundle).fileName(), "qferrow_" + digest + ".pem");
    EXPECT_EQ(bundles_in(app_home()), QStringList({ QFileInfo(bundle).fileName() }));
    EXPECT_TRUE(logs.infos().contains("Skipped invalid certificate " + folder + "/b-notes.txt"));
    EXPECT_TRUE(
        logs.infos().contains("Removed obsolete certificate " + app_home() + "/qferrow_0000.pem"));

    // The time of the last change is kept to show that the second call reuses the file instead of
    // writing the same bytes again.
    const QDateTime written = QFileInfo(bundle).lastModified();
    logs.clear();
    EXPECT_EQ(requests_verify(folder, false), first);
    EXPECT_EQ(QFileInfo(bundle).lastModified(), written);
    EXPECT_TRUE(logs.infos().contains("Will use the final certificate from " + bundle));

    // A changed file gives a new bundle, which replaces the old one.
    QFile::copy(tls->client_cert, folder + "/c-client.pem");
    const quarmo::Verify second = requests_verify(folder, false);
    ASSERT_TRUE(second.ca_bundle());
    EXPECT_NE(*second.ca_bundle(), bundle);
    // One bundle is left although two were made: the older one was removed when its successor was
    // written.
    EXPECT_EQ(bundles_in(app_home()).size(), 1);
}

TEST_F(Trust, ACertificateWithoutAFinalLineBreakDoesNotHideTheNextOne)
{
    // Joined without a line break, the END line of this certificate and the BEGIN line of the next
    // would form one line, and a PEM reader would miss the second certificate.
    QByteArray ca = read(tls->ca_cert).trimmed(); // no final "\n"
    const QString first = home.write("certs/1.pem", ca);
    const QString second = home.write("certs/2.pem", read(tls->client_cert));
    // The paths are passed in reverse, yet 1.pem comes first in the result: the files are joined
    // in sorted order, so the order of the arguments does not change the bundle.
    const auto bundle = concat_all_certificates({ second, first });
    ASSERT_TRUE(bundle);
    EXPECT_EQ(read(*bundle), after_public_list(ca + "\n" + read(tls->client_cert)));
}

TEST_F(Trust, FilesPastFiveMebibytesAreLeftOut)
{
    LogCapture logs;
    const QByteArray ca = read(tls->ca_cert);
    const QString small = home.write("certs/a.pem", ca);
    // Valid (its first certificate decodes) but too big to fit.
    const QString big = home.write("certs/b.pem",
        read(tls->client_cert) + QByteArray(MAX_CA_BUNDLE_SIZE - public_list().size(), '#'));
    // The filler in b.pem alone equals the room that the public list leaves, so with its
    // certificate and a.pem it cannot fit. This last file is small, but it comes after the one
    // that overflows.
    const QString last = home.write("certs/c.pem", read(tls->client_cert));
    const auto bundle = concat_all_certificates({ last, big, small });
    ASSERT_TRUE(bundle);
    // Only a.pem is in. Joining stops at the first file that does not fit, so c.pem is left out as
    // well, which gives the 1 processed and 2 left of the warning.
    EXPECT_EQ(read(*bundle), after_public_list(ca));
    EXPECT_TRUE(logs.warnings().contains(
        "No all certificate where processed due to the maximum file size (5 MiB). "
        "1 files were processed, 2 were left."));

    // With no valid certificate among the files there is no bundle at all, not one made of the
    // public list alone.
    EXPECT_FALSE(concat_all_certificates({ home.write("x.pem", "x"), home.file("none.pem") }));
    EXPECT_TRUE(logs.warnings().contains("No valid certificate found."));
}

TEST_F(Trust, ABundleGivenDirectlyIsUsedAsItIs)
{
    const QString given = home.file("elsewhere/qferrow_given.pem");
    // No file exists at this path, and it still comes back unchanged, without a bundle being made
    // in the application's home.
    EXPECT_EQ(get_final_certificate(given), given); // not even read
    EXPECT_EQ(bundles_in(app_home()), QStringList());
}

TEST_F(Trust, TheConfigFileCanOnlyTurnVerificationOff)
{
    LogCapture logs;
    scoped->assign("ca_bundle", tls->ca_cert);
    // There is no config.ini yet. The failed reading is logged once and the bundle from the
    // options still applies.
    const quarmo::Verify with_bundle = get_verify();
    ASSERT_TRUE(with_bundle.ca_bundle());
    EXPECT_TRUE(logs.infos().filter("Exception when trying to read config file: ").size() == 1);

    const QString ini = home.file(".quarmo-ferrow/config.ini");
    // "env" in the default section names the section to read. The key is recognised with dashes,
    // dots or underscores and in either case, as the three spellings below show. A value of False
    // leaves the bundle in use.
    home.write(
        ".quarmo-ferrow/config.ini", "[DEFAULT]\nenv = prod\n[prod]\nSSL-No-Verify = False\n");
    EXPECT_EQ(get_verify(), with_bundle);
    home.write(".quarmo-ferrow/config.ini", "[DEFAULT]\nenv = prod\n[prod]\nssl.no_verify = on\n");
    EXPECT_EQ(get_verify(), quarmo::Verify(false));
    // Inherited from the default section as well.
    home.write(".quarmo-ferrow/config.ini", "[DEFAULT]\nenv = prod\nssl_no_verify = 1\n[prod]\n");
    EXPECT_EQ(get_verify(), quarmo::Verify(false));

    logs.clear();
    // Without "env" no section is chosen, so the True under [prod] has no effect. An "env" that
    // names a missing section ends the same way. Both count as failed readings, hence the two
    // messages, and verification stays on.
    home.write(".quarmo-ferrow/config.ini", "[DEFAULT]\n[prod]\nssl_no_verify = True\n");
    EXPECT_EQ(get_verify(), with_bundle);
    home.write(".quarmo-ferrow/config.ini", "[DEFAULT]\nenv = missing\n");
    EXPECT_EQ(get_verify(), with_bundle);
    EXPECT_EQ(logs.infos().filter("Exception when trying to read config file: ").size(), 2);

    // The option alone settles the matter. The file is removed so that an attempt to read it would
    // leave a message, and there is none.
    scoped->assign("ssl_no_verify", true);
    QFile::remove(ini);
    logs.clear();
    EXPECT_EQ(get_verify(), quarmo::Verify(false));
    EXPECT_TRUE(logs.infos().filter("Exception when trying").isEmpty()); // nothing read
}

TEST_F(Trust, TheClientCertificateNeedsBothFilesAndVerification)
{
    // The pair is built up step by step: nothing, the certificate alone, then both files. Only the
    // last gives a result, and turning verification off takes it away again.
    EXPECT_FALSE(client_certificate());
    scoped->assign("cert_file", tls->client_cert);
    EXPECT_FALSE(client_certificate());
    scoped->assign("cert_key_file", tls->client_key);
    const auto pair = client_certificate();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->cert_file, tls->client_cert);
    EXPECT_EQ(pair->key_file, tls->client_key);
    scoped->assign("ssl_no_verify", true);
    EXPECT_FALSE(client_certificate());
}

TEST_F(Trust, DetailsOfAFileAndOfTheSameText)
{
    CertificateSource from_file;
    from_file.cert_file = tls->server_cert;
    const QVariantMap details = get_certificate_details(from_file);
    // The names are nested: a list of parts, each a list of [name, value] pairs. That is why two
    // toList() calls are needed to reach a single pair.
    const QVariantList subject = details.value("subject").toList();
    ASSERT_EQ(subject.size(), 2);
    EXPECT_EQ(subject[0].toList()[0].toList(), QVariantList({ "organizationName", "qmfake" }));
    EXPECT_EQ(subject[1].toList()[0].toList(), QVariantList({ "commonName", "127.0.0.1" }));
    EXPECT_EQ(details.value("issuer").toList()[1].toList()[0].toList(),
        QVariantList({ "commonName", "qmfake test CA" }));
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]+$")
                    .match(details.value("serialNumber").toString())
                    .hasMatch());
    // A day below ten is padded with a space, not a zero, so "Jan  5 09:04:03 2024 GMT" matches.
    const QRegularExpression openssl_time(
        "^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} GMT$");
    EXPECT_TRUE(openssl_time.match(details.value("notBefore").toString()).hasMatch());
    EXPECT_TRUE(openssl_time.match(details.value("notAfter").toString()).hasMatch());
    EXPECT_EQ(details.value("caIssuers").toList(), QVariantList());
    EXPECT_EQ(details.value("version").toInt(), 3);
    EXPECT_EQ(details.value("subjectAltName").toList(),
        QVariantList(
            { QVariantList({ "IP Address", "127.0.0.1" }), QVariantList({ "DNS", "localhost" }) }));

    CertificateSource from_text;
    from_text.cert_data = read(tls->server_cert);
    // The entire map is compared, so reading from text must neither lose nor add a field.
    EXPECT_EQ(get_certificate_details(from_text), details);
}

TEST_F(Trust, UnreadableCertificatesGiveTheDefaults)
{
    LogCapture logs;
    // The version and the alternative names are absent here. As whole maps are compared, a result
    // with either key would fail.
    const QVariantMap defaults { { "subject", QVariantList() }, { "issuer", QVariantList() },
        { "caIssuers", QVariantList() }, { "serialNumber", "N/A" }, { "notBefore", "N/A" },
        { "notAfter", "N/A" } };
    CertificateSource junk;
    // The text has the opening line of a PEM certificate but no usable body, so it is the decoding
    // that fails.
    junk.cert_file = home.write("junk.pem", "-----BEGIN CERTIFICATE-----\nnope\n");
    EXPECT_EQ(get_certificate_details(junk), defaults);
    // This is the second attempt to decode the file, after the details above, which accounts for
    // the two warnings.
    EXPECT_FALSE(is_valid_ssl_certificate(*junk.cert_file));
    EXPECT_EQ(logs.warnings().filter("Error while decoding the SSL certificate").size(), 2);

    // A file replaced under the same path is read again.
    QFile::remove(*junk.cert_file);
    // QFile::copy does not overwrite, so the old file had to be removed first. The path was judged
    // invalid just before: an answer remembered by path alone would still say so.
    QFile::copy(tls->ca_cert, *junk.cert_file);
    EXPECT_TRUE(is_valid_ssl_certificate(*junk.cert_file));

    // The server is started only to get a URL with a real port, then stopped, so that nothing
    // answers there.
    qmfake::FakeServer gone;
    const QString url = gone.url();
    gone.stop();
    EXPECT_EQ(get_certificate_details({ url, std::nullopt, std::nullopt }), defaults);
    EXPECT_EQ(logs.warnings().filter("Error while retrieving the SSL certificate").size(), 1);
}

TEST(ServerCertificate, IsFetchedFromThePortOfTheServerUrl)
{
    qmfake::Options options;
    options.https = true;
    qmfake::FakeServer server(options);
    CertificateSource from_file;
    from_file.cert_file = server.server_cert_path();
    const QVariantMap expected = get_certificate_details(from_file);
    ASSERT_FALSE(expected.value("subject").toList().isEmpty());

    // A path after the port must not matter, and the next case leaves out the scheme as well.
    const QString url = server.url() + "quarmo/";
    EXPECT_EQ(get_certificate_details({ url, std::nullopt, std::nullopt }), expected);
    EXPECT_EQ(get_certificate_details({ QStringLiteral("127.0.0.1:%1").arg(server.port()),
                  std::nullopt, std::nullopt }),
        expected);
    // Both sides are trimmed, so a difference in the final line break does not count.
    EXPECT_EQ(retrieve_ssl_certificate("127.0.0.1", server.port()).trimmed(),
        read(server.server_cert_path()).trimmed());
}

// A server the user chose to trust: by its public key, on its port only;
// the pin goes to config.ini and comes back from it.
TEST(PinnedServer, TrustedByItsKeyAloneAndNoOtherServerIs)
{
    TempHome home;
    Options::Environment env;
    env.home = home.path();
    env.executable_dir = home.file("bin");
    Options::Scoped scoped(env);
    qmfake::Options tls;
    tls.https = true;
    qmfake::FakeServer pinned(tls);
    qmfake::FakeServer other(tls);
    // The request asks for ordinary verification and says nothing of pins, so whether a server is
    // accepted depends on the options in force at that moment.
    const auto get = [](const QString& url) {
        quarmo::HttpRequest request;
        request.url = url + "ferrow_login.jsp";
        request.verify = requests_verify(std::nullopt, false);
        return quarmo::perform(request).status();
    };
    // The test server's certificate comes from no authority known to the default store, so without
    // a pin the connection is refused.
    EXPECT_THROW(get(pinned.url()), quarmo::SSLError);

    const QString pin = public_key_pin(read(pinned.server_cert_path()));
    // A SHA-256 digest has 32 bytes, which Base64 writes as 43 characters and one "=" of padding.
    EXPECT_TRUE(QRegularExpression("^sha256//[A-Za-z0-9+/]{43}=$").match(pin).hasMatch());
    EXPECT_THROW(public_key_pin("not a certificate"), RuntimeError);
    const QString key = QStringLiteral("127.0.0.1:%1").arg(pinned.port());
    const QStringList items = with_pinned_key({}, key, pin);
    // An item is the host and port, "=", then the pin. The pin ends in "=" itself, so only the
    // first one can separate the two.
    EXPECT_EQ(items, QStringList { key + "=" + pin });
    scoped->set("ssl_pinned_keys", Value::tuple(items), Setter::Manual);
    EXPECT_EQ(pinned_keys().value(key), pin);
    EXPECT_EQ(get(pinned.url()), 200);
    EXPECT_THROW(get(other.url()), quarmo::SSLError) << "verification stays on for the others";
    // Another server's key does not pass for that one.
    scoped->set("ssl_pinned_keys",
        Value::tuple(with_pinned_key(items, QStringLiteral("127.0.0.1:%1").arg(other.port()), pin)),
        Setter::Manual);
    // The address now has an entry, but the key this server presents is not the one in it. The
    // address and the key both have to match.
    EXPECT_THROW(get(other.url()), quarmo::SSLError);
    EXPECT_EQ(get(pinned.url()), 200);
    // A newer pin for a server replaces its older one.
    EXPECT_EQ(with_pinned_key(items, key, QString("sha256//%1=").arg(QString(43, 'A'))).size(), 1);

    // Written to config.ini and read back as the next run does.
    const QString written = save_config({ { "ssl_pinned_keys", scoped->get("ssl_pinned_keys") } });
    // A second set of options over the same home stands for the next run, while the first remains
    // available for comparison.
    Options::Scoped next(env);
    load_config_file(*next, written);
    EXPECT_EQ(next->get_list("ssl_pinned_keys"), scoped->get_list("ssl_pinned_keys"));
    // A value read from the file counts as set locally. The attempts below must change neither the
    // list nor this origin.
    EXPECT_EQ(next->entry("ssl_pinned_keys")->setter, Setter::Local);
    // Malformed pins are refused; the server may not set any.
    const QStringList kept = next->get_list("ssl_pinned_keys");
    // Whether the refusal is an exception or a silent one does not matter here, so the handler is
    // empty and the unchanged list is the check.
    try {
        next->set("ssl_pinned_keys", Value::tuple({ "127.0.0.1:1=md5//x" }), Setter::Manual);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(next->get_list("ssl_pinned_keys"), kept);
    // This pin is well formed, so it can only be turned down because of who sets it. The lenient
    // source lets the update go on past the refused value.
    next->update(QJsonObject { { "ssl_pinned_keys", QJsonArray { "127.0.0.1:2=" + pin } } },
        Setter::Server, Options::Source::lenient());
    EXPECT_EQ(next->get_list("ssl_pinned_keys"), kept);
    EXPECT_EQ(next->entry("ssl_pinned_keys")->setter, Setter::Local);
    // Connections kept open for reuse are closed while both servers still exist.
    quarmo::close_idle_connections();
}

// The application's part of the login flows: the login page opened in the
// browser (packaged builds) or the developer login dialog in its place, and
// the prompt about a server certificate that no known authority vouches for.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "qferrow/certificates.h"
#include "qferrow/client/proxy.h"
#include "qferrow/clock.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/application.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/protocol_url.h"
#include "quarmo/auth.h"
#include "quarmo/client.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

// Both flows run modal dialogs on the calling thread and hand back plain results. A login first
// registers its callback parameters with the API object. It then either leaves the browser to
// finish, or runs the dialog, which asks the server for a token itself and passes the token or the
// refusal to that same API object. The certificate prompt turns the parsed certificate into
// escaped HTML and returns the user's choice as a bool, leaving it to the caller to act on it.
const auto log = get_logger("qferrow.gui.application");

QString html_escaped(const QString& text)
{
    // Quotes are escaped along with <, > and &, so the result also fits inside a double-quoted
    // attribute such as the href built below.
    return text.toHtmlEscaped();
}

// "name: value" items of a subject or issuer (lists of [name, value] pairs
// per relative distinguished name), sorted.
QStringList name_items(const QVariant& names)
{
    // [[["CN", "x"]], [["O", "y"]]] gives "CN: x", "O: y". A missing field arrives as an invalid
    // QVariant, whose toList() is empty, so the result is an empty list, not an error.
    QStringList items;
    for (const QVariant& rdn : names.toList()) {
        for (const QVariant& pair : rdn.toList()) {
            const QVariantList parts = pair.toList();
            // An entry that is not exactly a name and a value is skipped, which keeps the at(1)
            // below within range.
            if (parts.size() == 2)
                items << parts.at(0).toString() + QStringLiteral(": ") + parts.at(1).toString();
        }
    }
    items.sort();
    return items;
}

// 0AB1C2 -> 0a:b1:c2
QString serial_text(const QString& serial)
{
    const QString lower = serial.toLower();
    QStringList pairs;
    // mid() stops at the end of the text, so an odd number of digits leaves a single one last:
    // "ABC" becomes "ab:c". An empty serial gives an empty text.
    for (int i = 0; i < lower.size(); i += 2)
        pairs << lower.mid(i, 2);
    return pairs.join(QLatin1Char(':'));
}

// The developer login: a user name and a password, in place of the
// browser that a development run has no URL scheme for.
class WebAuthenticationDialog : public QDialog
{
public:
    // `account`: the uid of the account to log in again, empty for a new one.
    WebAuthenticationDialog(
        Application& application, const QString& server_url, const QString& account)
        : m_application(application)
        , m_server_url(server_url)
    {
        setObjectName(QStringLiteral("webAuthenticationDialog"));
        setWindowTitle(application.translate(QStringLiteral("WEB_AUTHENTICATION_WINDOW_TITLE")));
        setWindowIcon(application.icon());
        auto* layout = new QVBoxLayout(this);
        const QString host = QUrl(server_url).host();
        // Prefills the field for test runs; an unset variable leaves it empty. A known account's
        // own user name replaces it below.
        QString user = qEnvironmentVariable("QMFERROW_TEST_USERNAME");
        QString header;
        // A uid that matches no engine is treated like a new account: the header shows the server
        // URL and the prefilled user stays.
        if (Engine* engine
            = account.isEmpty() ? nullptr : application.manager().get_engine(account)) {
            user = engine->remote_user();
            header = application.translate(QStringLiteral("RELOGIN_ACCOUNT"), { host, user });
        } else {
            header = application.translate(QStringLiteral("SERVER_URL")) + QStringLiteral(" ")
                + server_url;
        }
        auto* title = new QLabel(header);
        title->setObjectName(QStringLiteral("loginHeader"));
        // QLabel guesses the format by default; plain text keeps a URL or user name that looks
        // like markup from being rendered as such.
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        layout->addWidget(title);
        auto* form = new QFormLayout;
        m_username = new QLineEdit(user);
        m_username->setObjectName(QStringLiteral("username"));
        m_username->setAccessibleName(application.translate(QStringLiteral("USERNAME")));
        m_password = new QLineEdit(qEnvironmentVariable("QMFERROW_TEST_PASSWORD"));
        m_password->setObjectName(QStringLiteral("password"));
        m_password->setAccessibleName(application.translate(QStringLiteral("PASSWORD")));
        m_password->setEchoMode(QLineEdit::Password);
        form->addRow(application.translate(QStringLiteral("USERNAME")), m_username);
        form->addRow(application.translate(QStringLiteral("PASSWORD")), m_password);
        layout->addLayout(form);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        buttons->button(QDialogButtonBox::Ok)
            ->setText(application.translate(QStringLiteral("CONNECT")));
        buttons->button(QDialogButtonBox::Cancel)
            ->setText(application.translate(QStringLiteral("CANCEL")));
        // Cancel closes the dialog without contacting the server, so token and refusal both stay
        // empty.
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        // The request runs inside the click, and the dialog stays open until it returns. It then
        // closes as accepted whatever the outcome, so Accepted does not mean a token was obtained:
        // the caller has to look at token() and refusal().
        connect(buttons, &QDialogButtonBox::accepted, this, [this] {
            m_token = request_token();
            accept();
        });
        layout->addWidget(buttons);
        setMinimumWidth(360);
        (m_username->text().isEmpty() ? m_username : m_password)->setFocus();
    }

    QString username() const { return m_username->text(); }
    const QString& token() const { return m_token; }
    // Why the server gave no token, as a message key; empty when it gave one
    // or failed otherwise.
    const QString& refusal() const { return m_refusal; }

private:
    QString request_token()
    {
        m_refusal.clear();
        Manager& manager = m_application.manager();
        try {
            quarmo::ClientOptions settings;
            settings.app_name = QString::fromLatin1(APP_NAME);
            settings.version = manager.version();
            // The same certificate verification and client certificate settings as the
            // application's are applied here, so that a login meets the same TLS conditions.
            settings.verify = get_verify();
            settings.cert = client_certificate();
            quarmo::Client client(
                std::make_shared<quarmo::BasicAuth>(m_username->text(), m_password->text()),
                m_server_url, settings);
            // Proxy settings are worked out for this server's URL, and have to be set before the
            // request below. Without a configured proxy the client keeps its defaults.
            if (const auto proxy = manager.proxy())
                client.set_proxies(proxy->settings(m_server_url));
            return client.request_auth_token(manager.device_id(),
                QString::fromLatin1(TOKEN_PERMISSION), QString::fromLatin1(APP_NAME),
                current_os(true));
        } catch (const quarmo::Unauthorized& error) {
            log->warn("Connection error: {}", error.what());
            // This is the one failure that sets a key. Any other exception ends in the handler
            // below with both token and refusal empty, which is how the caller tells the two
            // apart.
            m_refusal = QStringLiteral("UNAUTHORIZED");
            return {};
        } catch (const std::exception& error) {
            log->warn("Connection error: {}", error.what());
            return {};
        }
    }

    Application& m_application;
    QString m_server_url;
    // Both fields are parented to the dialog through its layouts, so they live as long as it does
    // and username() still works after exec() has returned.
    QLineEdit* m_username;
    QLineEdit* m_password;
    QString m_token;
    QString m_refusal;
};

} // namespace

const Clock& Application::clock() const
{
    // Returned by reference: a clock given in the options has to outlive its users.
    return m_options.clock ? *m_options.clock : real_clock();
}

// The URL serves the browser route alone; the dialog takes its server and account from
// callback_params, where an absent "engine" gives an empty uid and so a new account.
void Application::open_authentication_dialog(const QString& url, const QVariantMap& callback_params)
{
    const bool packaged = options().get_bool(QStringLiteral("is_frozen"));
    // Comes before either route, so the API object knows the login's parameters by the time a
    // token or a refusal reaches it. The flag is true for the developer dialog.
    m_api->start_login(callback_params, !packaged);
    if (packaged) {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        try {
            // A failure to open the page is logged and not passed on, so the override cursor set
            // above is still restored; each set needs its matching restore.
            m_manager.osi().open_local_file(url);
        } catch (const std::exception& error) {
            // The login URL can carry secrets, hence the masking before it reaches the log.
            log->error(
                "Cannot open the login page {}: {}", u8(mask_url_secrets(url)), error.what());
        }
        QGuiApplication::restoreOverrideCursor();
        return;
    }

    WebAuthenticationDialog dialog(*this,
        callback_params.value(QStringLiteral("server_url")).toString(),
        callback_params.value(QStringLiteral("engine")).toString());
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Only a refusal with a message key goes this way. A failure without one, such as a lost
    // connection, continues to handle_token with an empty token.
    if (dialog.token().isEmpty() && !dialog.refusal().isEmpty()) {
        m_api->refuse_login(dialog.refusal());
        return;
    }
    m_api->handle_token(dialog.token(), dialog.username());
}

// Blocks in a modal dialog and returns true only when the box is ticked and OK pressed; Cancel,
// Escape or closing the window count as a refusal.
bool Application::accept_unofficial_ssl_cert(
    const QString& hostname, const std::optional<QByteArray>& pem)
{
    CertificateSource source;
    source.hostname = hostname;
    source.cert_data = pem;
    const QVariantMap cert = get_certificate_details(source);
    // Escapes after translating, so values put into the text, such as the host name, are escaped
    // with it. Markup inside a translation shows as text.
    const auto tr = [this](const char* key, const QStringList& values = {}) {
        return html_escaped(translate(QString::fromLatin1(key), values));
    };
    // Items are escaped here, so callers pass them raw. The style goes in as it is and should stay
    // a literal.
    const auto list = [](const QStringList& items, const char* style) {
        QString html = QStringLiteral("<ul style=\"%1\">").arg(QString::fromLatin1(style));
        for (const QString& item : items)
            html += QStringLiteral("<li>%1</li>").arg(html_escaped(item));
        return html + QStringLiteral("</ul>");
    };

    // Every value comes from the server: escaped, and only web addresses as links.
    QString message = QStringLiteral("<h2>%1</h2><p style=\"color:red\">%2</p><h2>%3</h2>")
                          .arg(tr("SSL_CANNOT_CONNECT", { hostname }), tr("SSL_HOSTNAME_ERROR"),
                              tr("SSL_CERTIFICATE"));
    QString subject = list(name_items(cert.value(QStringLiteral("subject"))), "");
    subject.chop(5); // "</ul>": the validity follows in the same list
    // arg() with two texts fills both places in one pass: a "%2" inside a server's value is not
    // taken for a placeholder.
    message += subject
        + QStringLiteral("<li style=\"margin-top:10px\">%1 <span style=\"font-family:monospace;"
                         "font-size:small\">%2</span></li>")
              .arg(tr("SSL_SERIAL_NUMBER"),
                  html_escaped(serial_text(cert.value(QStringLiteral("serialNumber")).toString())))
        + QStringLiteral("<li style=\"margin-top:10px\">%1 %2</li>")
              .arg(tr("SSL_DATE_FROM"),
                  html_escaped(cert.value(QStringLiteral("notBefore")).toString()))
        + QStringLiteral("<li>%1 %2</li></ul>")
              .arg(tr("SSL_DATE_EXPIRATION"),
                  html_escaped(cert.value(QStringLiteral("notAfter")).toString()));
    message += QStringLiteral("<h2>%1</h2>").arg(tr("SSL_ISSUER"))
        + list(name_items(cert.value(QStringLiteral("issuer"))), "list-style-type:square");
    // Without issuer addresses the heading is left out and the list below stays empty.
    const QVariantList addresses = cert.value(QStringLiteral("caIssuers")).toList();
    if (!addresses.isEmpty())
        message += QStringLiteral("<h2>%1</h2>").arg(tr("URL"));
    message += QStringLiteral("<ul>");
    for (const QVariant& value : addresses) {
        const QString address = value.toString();
        const QString scheme = QUrl(address).scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
            message += QStringLiteral("<li><a href=\"%1\">%1</a></li>").arg(html_escaped(address));
        else
            message += QStringLiteral("<li>%1</li>").arg(html_escaped(address));
    }
    message += QStringLiteral("</ul>");

    QDialog dialog;
    dialog.setObjectName(QStringLiteral("untrustedCertificateDialog"));
    dialog.setWindowTitle(translate(QStringLiteral("SSL_UNTRUSTED_CERT_TITLE")));
    dialog.setWindowIcon(m_icon);
    dialog.resize(600, 650);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QTextBrowser;
    text->setObjectName(QStringLiteral("certificateDetails"));
    // A click hands the link to the desktop's browser instead of loading it into this view, which
    // is why the schemes are filtered above.
    text->setOpenExternalLinks(true);
    text->setHtml(message);
    auto* trust = new QCheckBox(translate(QStringLiteral("SSL_TRUST_ANYWAY")));
    trust->setObjectName(QStringLiteral("trustAnyway"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    // Needed at the start, since toggled fires on a change only and the box begins unticked. From
    // then on OK follows the box both ways.
    ok->setEnabled(false);
    connect(trust, &QCheckBox::toggled, ok, &QPushButton::setEnabled);
    // Checks the box again, so acceptance does not rest on the button's enabled state alone.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&dialog, trust] {
        if (trust->isChecked())
            dialog.accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(text);
    layout->addWidget(trust);
    layout->addWidget(buttons);
    const bool accepted = dialog.exec() == QDialog::Accepted && trust->isChecked();
    log->info("The certificate of {} was {}", u8(hostname), accepted ? "accepted" : "refused");
    return accepted;
}

} // namespace qferrow

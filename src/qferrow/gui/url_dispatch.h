// The "qmferrow://" URLs that reach the running desktop application: from its
// own command line, from a second instance through the local listener, from
// the system's URL-open event and from QML. Each is parsed and dispatched to
// its action, one at a time: a URL that arrives while another one waits on a
// box or on the server's configuration is handled after it.
//
// The path of a context-menu URL ("access-online", "direct-transfer"...) is
// percent-encoded by whoever builds the URL and decoded here, once, whatever
// road the URL took.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace qferrow {

class Application;
class Engine;
class ProtocolUrlListener;

class UrlDispatcher : public QObject
{
    Q_OBJECT

public:
    explicit UrlDispatcher(Application& application);
    ~UrlDispatcher() override;

    // Opens the listener of this process; the application runs on without
    // one when it cannot listen (logged). Closed when the application quits.
    void init_listener();
    ProtocolUrlListener* listener() const { return m_listener.get(); }

    // Dispatches one URL: true when it was recognised and its action started
    // (or, while another URL is being handled, queued behind it).
    bool handle_url(const QString& url);

    // A Direct Transfer from a URL: of a local path, or into a server folder
    // when `from_web`. Every refusal is a warning box.
    void ctx_direct_transfer(const std::optional<QString>& path,
        const std::optional<QString>& folder_path = std::nullopt, bool from_web = false);

    // The account chooser over those accounts, in that order: the uid chosen
    // with OK, none when the chooser was cancelled or dismissed.
    std::optional<QString> select_account(const std::vector<std::shared_ptr<Engine>>& engines);

    // Whether `path` lies strictly below `folder`, both normalised and
    // compared by whole components ("…/Ferrow 2" is not below "…/Ferrow").
    static bool is_below(const QString& path, const QString& folder);
    // The local path carried by a URL: its path component, percent-decoded
    // with "+" read as a blank, made absolute and normalised.
    static QString url_local_path(const QString& filepath);
    // The form a local path takes in a URL, so that it comes back unchanged.
    static QString encode_local_path(const QString& path);

Q_SIGNALS:
    // The Direct Transfer folder dialog should open for that account (or,
    // when one is open, add the paths to its selection), with the server
    // folder preselected when `remote_folder` is not empty.
    void directTransferRequested(
        const QString& uid, const QStringList& paths, const QString& remote_folder);

private:
    bool dispatch(const QString& url);
    bool dispatch_edit(const QMap<QString, QString>& parsed);
    // The login's result to the bridge, when it takes one.
    bool hand_to_login(const QString& method, const QVariant& first, const QVariant& second = {});
    void refuse_transfer(const QString& key, const QStringList& values = {});

    Application& m_application;
    std::unique_ptr<ProtocolUrlListener> m_listener;
    QQueue<QString> m_waiting;
    bool m_busy = false;
};

} // namespace qferrow

// The desktop application in a temporary home, offscreen: a real manager (with
// or without an account bound to the fake server) and a real QML engine. Every
// Qt warning the process prints while a test runs is collected, and so is
// every QML warning that the application logs; a test expects none.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QString>
#include <QStringList>

#include "qferrow/gui/application.h"
#include "qferrow/notification.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/manager_test_access.h"
#include "support/wait_until.h"

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    for (const QString& line : list)
        *out << "\n    " << line.toStdString();
}

namespace qferrow::testing {

// Installed by the gui tests' main().
class QtMessages
{
public:
    static QtMessages& instance()
    {
        static QtMessages messages;
        return messages;
    }
    void add(const QString& message)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_messages << message;
    }
    QStringList take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        QStringList taken;
        taken.swap(m_messages);
        return taken;
    }

private:
    std::mutex m_mutex;
    QStringList m_messages;
};

// An actionable balloon notice whose action opens the conflicts window,
// sent through the service; its key.
inline QString send_balloon(DefaultNotificationService& service, const char* uid,
    const QString& title = QStringLiteral("Done"), const QString& description = {})
{
    Notification::Init init;
    init.uid = QString::fromLatin1(uid);
    init.flags
        = Notification::FLAG_BUBBLE | Notification::FLAG_ACTIONABLE | Notification::FLAG_UNIQUE;
    init.title = title;
    init.description = description;
    init.action = QStringLiteral("show_conflicts_resolution");
    init.action_args = { QStringLiteral("0123") };
    return service.send_notification(Notification(init)).uid;
}

class Desktop
{
public:
    // Without `consent_chosen`, the start shows the consent dialog, as on a
    // first start.
    explicit Desktop(
        bool with_account = false, qmfake::Options server_options = {}, bool consent_chosen = true)
        : m_fixture(std::make_unique<EngineFixture>(std::move(server_options)))
    {
        QtMessages::instance().take();
        ManagerTestAccess::set_metrics_chosen(m_fixture->manager(), consent_chosen);
        if (with_account)
            m_fixture->bind();
    }
    ~Desktop()
    {
        // As at a quit: the engines stop while the application still listens
        // (a stop pauses ongoing uploads, which the windows hear of).
        if (m_app) {
            for (const auto& engine : m_fixture->manager().engine_list()) {
                if (engine->is_started())
                    engine->stop();
            }
        }
        // The windows closed meanwhile (deleted on close) go with this
        // desktop, not in the next test's event loop with the account they
        // hold.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_app.reset();
        m_fixture.reset();
    }

    Application& start(ApplicationOptions options = {})
    {
        m_app = std::make_unique<Application>(m_fixture->manager(), std::move(options));
        if (auto* engine = m_app->app_engine())
            QObject::connect(engine, &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
                for (const QQmlError& warning : list)
                    m_engine_warnings << warning.toString();
            });
        return *m_app;
    }
    void stop_application() { m_app.reset(); }

    Application& app() const { return *m_app; }
    EngineFixture& fixture() const { return *m_fixture; }
    Manager& manager() const { return m_fixture->manager(); }

    // Every warning seen since the fixture was built: Qt's own, the QML
    // engine's, and those the application logged.
    // What the offscreen platform makes the tray say is expected: that it
    // has no tray (the application's line and Qt's own), and that it cannot
    // raise the popup.
    QStringList warnings()
    {
        QStringList all = QtMessages::instance().take() + m_engine_warnings;
        m_engine_warnings.clear();
        for (const auto& record : m_logs.records()) {
            if (record.logger.rfind("qferrow.gui", 0) == 0 && record.level >= spdlog::level::warn)
                all << QString::fromStdString(record.message);
        }
        return without_tray_lines(all);
    }
    // Qt's messages since the last look, without the expected ones.
    static QStringList qt_warnings() { return without_tray_lines(QtMessages::instance().take()); }
    static QStringList without_tray_lines(QStringList all)
    {
        all.removeAll(QString::fromLatin1(NO_TRAY_LINE));
        all.removeAll(QString::fromLatin1(QT_NO_TRAY_LINE));
        all.removeAll(QString::fromLatin1(QT_NO_RAISE_LINE));
        return all;
    }
    static constexpr char NO_TRAY_LINE[] = "There is no system tray available!";
    static constexpr char QT_NO_TRAY_LINE[]
        = "QObject::connect: No such signal "
          "QPlatformNativeInterface::systemTrayWindowChanged(QScreen*)";
    static constexpr char QT_NO_RAISE_LINE[] = "This plugin does not support raise()";

    // A named item of a window's QML.
    template <typename T = QObject>
    T* find(QWindow* window, const char* name) const
    {
        QObject* root = m_app->window_root(window);
        return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

private:
    LogCapture m_logs;
    std::unique_ptr<EngineFixture> m_fixture;
    std::unique_ptr<Application> m_app;
    QStringList m_engine_warnings;
};

} // namespace qferrow::testing

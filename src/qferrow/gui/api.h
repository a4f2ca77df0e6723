// The QML bridge: the one object ("api" in every QML context) through which
// the windows read data and ask for actions. No slot lets an error reach the
// QML: a slot that reports to the user sends a translation key through
// setMessage, the others log the failure and return their empty result.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace qferrow {

class Application;
class Manager;

class QMLFerrowApi : public QObject
{
    Q_OBJECT

public:
    explicit QMLFerrowApi(Application& application);
    ~QMLFerrowApi() override;

    Manager& manager() const { return m_manager; }
    Application& application() const { return m_application; }

    // What the pending browser or OAuth2 login does with its result.
    QVariantMap callback_params;
    // The text form of the task list last shown.
    QString last_task_list;
    bool engine_changed = false;
    bool hide_refresh_button = true;

public Q_SLOTS:
    // The updater installs that version.
    void app_update(const QString& version);

Q_SIGNALS:
    void openAuthenticationDialog(const QString& url, const QVariantMap& callback_params);
    // kind: "error" or "success"; relayed to the settings window.
    void setMessage(const QString& message, const QString& kind);

private:
    Application& m_application;
    Manager& m_manager;
};

} // namespace qferrow

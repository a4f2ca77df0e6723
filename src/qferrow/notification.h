// The notice record shown to the user: its level, texts, action and flag bits,
// and the key under which the notification service (and, for persistent
// notices, the manager database) keeps it. The notice kinds and the service
// that sends, triggers and discards them build on this record.
#pragma once

#include <optional>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace qferrow {

class Engine;
class Manager;

class Notification
{
public:
    static constexpr char LEVEL_INFO[] = "info";
    static constexpr char LEVEL_WARNING[] = "warning";
    static constexpr char LEVEL_ERROR[] = "danger";

    static constexpr int FLAG_DISCARD = 1;
    static constexpr int FLAG_UNIQUE = 2;
    static constexpr int FLAG_DISCARDABLE = 4;
    static constexpr int FLAG_VOLATILE = 8;
    static constexpr int FLAG_PERSISTENT = 16;
    static constexpr int FLAG_BUBBLE = 32;
    static constexpr int FLAG_SYSTRAY = 64;
    static constexpr int FLAG_ACTIONABLE = 128;
    static constexpr int FLAG_REMOVE_ON_DISCARD = 256;
    static constexpr int FLAG_DISCARD_ON_TRIGGER = 512;

    // What a notice is built from; every member may be left out.
    struct Init
    {
        std::optional<QString> uid; // base of the key
        std::optional<QString> uuid; // a stored key, taken as is when there is no base
        std::optional<QString> engine_uid; // the account the notice concerns
        QString level = QString::fromLatin1(LEVEL_INFO);
        int flags = 0;
        QString title;
        QString description;
        QString action; // bridge operation called on trigger
        QVariantList action_args;
    };

    Notification() = default;
    explicit Notification(const Init& init);

    // The base, "_" and the account uid when there is one, then "_" and the
    // current Unix second unless the notice is unique; a stored key otherwise.
    static QString make_uid(const Init& init, qint64 now_seconds);

    QString uid;
    std::optional<QString> engine_uid;
    QString level = QString::fromLatin1(LEVEL_INFO);
    int flags = 0;
    QString title;
    QString description;
    QString action;
    QVariantList action_args;

    bool is_discard() const { return flags & FLAG_DISCARD; }
    bool is_unique() const { return flags & FLAG_UNIQUE; }
    bool is_discardable() const { return flags & FLAG_DISCARDABLE; }
    bool is_persistent() const { return flags & FLAG_PERSISTENT; }
    bool is_bubble() const { return flags & FLAG_BUBBLE; }
    bool is_systray() const { return flags & FLAG_SYSTRAY; }
    bool is_actionable() const { return flags & FLAG_ACTIONABLE; }
    bool is_remove_on_discard() const { return flags & FLAG_REMOVE_ON_DISCARD; }
    bool is_discard_on_trigger() const { return flags & FLAG_DISCARD_ON_TRIGGER; }

    // What the notification list of the user interface shows.
    QVariantMap export_() const;
};

// Log form: level, title, uid and whether the notice is unique.
QString repr(const Notification& notification);

// The notification service. Only what the manager wires exists so far: it is
// built with the manager and hears of every account the manager loads or
// binds; sending, triggering and discarding come with the notice kinds.
class DefaultNotificationService : public QObject
{
    Q_OBJECT

public:
    explicit DefaultNotificationService(Manager& manager);

    // Connects to the manager's initEngine and newEngine.
    void init_signals();

public Q_SLOTS:
    void connect_engine(qferrow::Engine* engine);

private:
    Manager& m_manager;
};

} // namespace qferrow

Q_DECLARE_METATYPE(qferrow::Notification)

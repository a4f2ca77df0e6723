#include "qferrow/notification.h"

#include <QDateTime>

#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

bool given(const std::optional<QString>& text)
{
    return text && !text->isEmpty();
}

} // namespace

QString Notification::make_uid(const Init& init, qint64 now_seconds)
{
    if (given(init.uid)) {
        QString uid = *init.uid;
        if (given(init.engine_uid))
            uid += QLatin1Char('_') + *init.engine_uid;
        if (!(init.flags & FLAG_UNIQUE))
            uid += QLatin1Char('_') + QString::number(now_seconds);
        return uid;
    }
    if (given(init.uuid))
        return *init.uuid;
    return {};
}

Notification::Notification(const Init& init)
    : uid(make_uid(init, QDateTime::currentSecsSinceEpoch()))
    , engine_uid(init.engine_uid)
    , level(init.level)
    , flags(init.flags)
    , title(init.title)
    , description(init.description)
    , action(init.action)
    , action_args(init.action_args)
{ }

QVariantMap Notification::export_() const
{
    return {
        { QStringLiteral("level"), level },
        { QStringLiteral("uid"), uid },
        { QStringLiteral("title"), title },
        { QStringLiteral("description"), description },
        { QStringLiteral("discardable"), is_discardable() },
        { QStringLiteral("discard"), is_discard() },
        { QStringLiteral("systray"), is_systray() },
    };
}

QString repr(const Notification& n)
{
    return QStringLiteral("Notification(level=%1 title=%2 uid=%3 unique=%4)")
        .arg(repr(n.level), repr(n.title), repr(n.uid), repr(n.is_unique()));
}

// ----------------------------------------------------------------- service

DefaultNotificationService::DefaultNotificationService(Manager& manager)
    : m_manager(manager)
{ }

void DefaultNotificationService::init_signals()
{
    connect(&m_manager, &Manager::initEngine, this, &DefaultNotificationService::connect_engine);
    connect(&m_manager, &Manager::newEngine, this, &DefaultNotificationService::connect_engine);
}

void DefaultNotificationService::connect_engine(Engine* engine)
{
    Q_UNUSED(engine)
}

} // namespace qferrow

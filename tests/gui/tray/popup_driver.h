// Driving the tray popup and the conflicts window as a user does: clicks at
// the middle of their controls, rows found by the file they show, and an
// account bound over a server folder that synchronises for real.
#pragma once

#include <QDir>
#include <QFile>
#include <QMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "fakeserver/fake_server.h"
#include "gui/gui_fixture.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "support/engine_fixture.h"
#include "support/wait_until.h"

namespace qferrow::testing {

inline const QString POPUP_WS = QStringLiteral("/default-domain/workspaces/Projects");

// A press and release at the middle of the item, in its window, once the
// window has drawn a frame: a layout changed meanwhile (a control shown or
// hidden) places its items only then.
inline void click(QQuickItem* target)
{
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    if (QQuickWindow* window = target->window(); window && window->isVisible()) {
        QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
        window->update();
        drawn.wait(500);
    }
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, centre.toPoint());
}

// The items of that name below `item`, through the visual tree (a list's
// rows have no QObject parent to be found by).
inline void items_named(QQuickItem* item, const QString& name, QList<QQuickItem*>& found)
{
    if (item->objectName() == name)
        found << item;
    for (QQuickItem* child : item->childItems())
        items_named(child, name, found);
}

inline QList<QQuickItem*> items_named(QWindow* window, const char* name)
{
    QList<QQuickItem*> found;
    if (auto* quick = qobject_cast<QQuickWindow*>(window))
        items_named(quick->contentItem(), QString::fromLatin1(name), found);
    return found;
}

// The row of a window's list that shows that file.
inline QQuickItem* row_of(QWindow* window, const char* object_name, const QString& name)
{
    for (QQuickItem* item : items_named(window, object_name)) {
        if (item->property("fileName").toString() == name)
            return item;
    }
    return nullptr;
}

// A control inside a row.
inline QQuickItem* control_in(QQuickItem* row, const char* object_name)
{
    if (!row)
        return nullptr;
    QList<QQuickItem*> found;
    items_named(row, QString::fromLatin1(object_name), found);
    return found.isEmpty() ? nullptr : found.first();
}

// A click on a control of the row that shows that file, the row found once
// the window has drawn: a list refreshed meanwhile has replaced its rows,
// and a row found before would be out of the window by the click.
inline ::testing::AssertionResult click_in_row(
    QWindow* window, const char* rows, const QString& name, const char* control)
{
    if (auto* quick = qobject_cast<QQuickWindow*>(window); quick && quick->isVisible()) {
        QSignalSpy drawn(quick, &QQuickWindow::frameSwapped);
        quick->update();
        drawn.wait(500);
    }
    QQuickItem* target = nullptr;
    for (QQuickItem* row : items_named(window, rows)) {
        QQuickItem* found
            = row->property("fileName").toString() == name ? control_in(row, control) : nullptr;
        if (found && found->isVisible() && found->window() == window) {
            target = found;
            break;
        }
    }
    if (!target)
        return ::testing::AssertionFailure()
            << "no " << control << " shown in the row of " << name.toStdString();
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    return ::testing::AssertionSuccess();
}

// Whether the item is shown whole inside its window, where a click reaches it.
inline bool inside_window(QQuickItem* item)
{
    if (!item || !item->isVisible() || !item->window())
        return false;
    const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRectF window(0, 0, item->window()->width(), item->window()->height());
    return !place.isEmpty() && window.contains(place);
}

// The account bound with synchronisation on, over a server folder that
// holds `files`; the application is to be started.
struct SynchronisedAccount
{
    SynchronisedAccount(Desktop& desktop, const std::vector<std::pair<QString, QByteArray>>& files)
        : d(desktop)
    {
        // Before the binding: the engine builds its watchers then.
        options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
        options().set(QStringLiteral("sync_root_max_level"), 0, Setter::Manual);
        qmfake::FakeServer& server = d.fixture().remote_server();
        server.create_folder(POPUP_WS);
        server.register_root(POPUP_WS, QString::fromLatin1(EngineFixture::USER));
        for (const auto& [name, content] : files)
            refs.insert(name, server.create_file(POPUP_WS + QLatin1Char('/') + name, content));
        Engine& engine = d.fixture().bind();
        // As the manager's loading of an account does: its notices are heard.
        d.manager().notification_service().connect_engine(&engine);
    }
    ~SynchronisedAccount()
    {
        options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
    }
    QString local(const QString& name) const
    {
        return QDir(d.fixture().local_folder()).filePath(QStringLiteral("Projects/") + name);
    }
    // Once the file is down and the account idle.
    bool wait_down(const QString& path) const
    {
        return wait_until(
            [&] { return QFile::exists(path) && d.fixture().sync_until_idle(2000); }, 60000);
    }
    // The root down and the account idle.
    bool wait_ready() const { return wait_down(local({})); }
    static bool write(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        return file.write(content) == content.size();
    }

    Desktop& d;
    QMap<QString, QString> refs;
};

} // namespace qferrow::testing

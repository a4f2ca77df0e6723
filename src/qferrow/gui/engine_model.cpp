/*
 * Lists the bound accounts for the views and passes their signals on. The rows hold uids only;
 * data and get both go through attribute, which looks the engine up in the manager on each call.
 * addEngine connects an engine's signals to this model and removeEngine cuts them; the status
 * signals meet in relay_status, which turns them into one statusChanged carrying the engine.
 */
#include "qferrow/gui/engine_model.h"

#include "qferrow/engine/engine.h"
#include "qferrow/gui/application.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.engine_model");

// One table shared by roleNames, nameRoles and data. It has to come back by reference: data
// compares iterators from two calls, which is valid only within the same hash.
const QHash<int, QByteArray>& role_names()
{
    static const QHash<int, QByteArray> names {
        { EngineModel::UID_ROLE, "uid" },
        { EngineModel::TYPE_ROLE, "type" },
        { EngineModel::FOLDER_ROLE, "folder" },
        { EngineModel::URL_ROLE, "server_url" },
        { EngineModel::UI_ROLE, "wui" },
        { EngineModel::FORCE_UI_ROLE, "force_ui" },
        { EngineModel::ACCOUNT_ROLE, "remote_user" },
    };
    return names;
}

} // namespace

EngineModel::EngineModel(Application& application, QObject* parent)
    : EngineModel(application.manager(), parent)
{ }

EngineModel::EngineModel(Manager& manager, QObject* parent)
    : QAbstractListModel(parent)
    , m_manager(manager)
{
    // Queued to the application's status slot from the accounts' threads.
    qRegisterMetaType<qferrow::Engine*>("qferrow::Engine*");
}

void EngineModel::addEngine(const QString& uid)
{
    if (m_uids.contains(uid))
        return;
    // First and last are the same new row: with two uids listed, row 2. The row is added even when
    // the manager has no engine for the uid, and then reads as empty text.
    beginInsertRows({}, m_uids.size(), m_uids.size());
    m_uids.append(uid);
    endInsertRows();

    if (Engine* engine = m_manager.get_engine(uid)) {
        // Unique: an account added again, or its row added back, relays once.
        const auto unique = Qt::UniqueConnection;
        // relay_status takes no arguments, so whatever these signals carry is dropped; it finds
        // the engine through sender(). Qt can spot a duplicate because the slot is a member
        // function; unique connections do not work with lambdas.
        connect(engine, &Engine::invalidAuthentication, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::newConflict, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::newError, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::syncCompleted, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::syncResumed, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::syncStarted, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::syncSuspended, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::rootDeleted, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::rootMoved, this, &EngineModel::relay_status, unique);
        connect(engine, &Engine::uiChanged, this, &EngineModel::uiChanged, unique);
        connect(engine, &Engine::authChanged, this, &EngineModel::authChanged, unique);
    }
    Q_EMIT engineChanged();
    Q_EMIT engineAdded(uid);
}

void EngineModel::removeEngine(const QString& uid)
{
    const int row = m_uids.indexOf(uid);
    if (row < 0)
        return;
    // The row goes first, then the connections, and listeners are told last, when the uid is no
    // longer listed.
    removeRows(row, 1);
    // A row added back connects again.
    if (Engine* engine = m_manager.get_engine(uid))
        disconnect(engine, nullptr, this, nullptr);
    Q_EMIT engineRemoved(uid);
    Q_EMIT engineChanged();
}

bool EngineModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (parent.isValid() || row < 0 || count <= 0 || row + count > m_uids.size()) {
        log->debug("Cannot remove {} account rows from row {} of {}", count, row, m_uids.size());
        return false;
    }
    // Qt wants the last row included, while erase stops before its end: row 1 and count 2 announce
    // rows 1 to 2 and erase up to 3.
    beginRemoveRows({}, row, row + count - 1);
    m_uids.erase(m_uids.begin() + row, m_uids.begin() + row + count);
    endRemoveRows();
    return true;
}

void EngineModel::empty()
{
    // removeRows refuses a count of zero and logs it, so an empty list is left alone. The engines
    // stay connected, and the unique connections keep a later addEngine from doubling them.
    if (!m_uids.isEmpty())
        removeRows(0, m_uids.size());
}

int EngineModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_uids.size();
}

QHash<int, QByteArray> EngineModel::roleNames() const
{
    return role_names();
}

QHash<QByteArray, int> EngineModel::nameRoles() const
{
    QHash<QByteArray, int> roles;
    for (auto it = role_names().cbegin(); it != role_names().cend(); ++it)
        roles.insert(it.value(), it.key());
    return roles;
}

QVariant EngineModel::data(const QModelIndex& index, int role) const
{
    // Qt's own roles (size hint, font…) want values of their types, or none.
    if (role < Qt::UserRole)
        return {};
    const auto name = role_names().constFind(role);
    if (!index.isValid() || index.row() < 0 || index.row() >= m_uids.size()
        || name == role_names().constEnd())
        return QString();
    return attribute(m_uids.at(index.row()), *name);
}

QString EngineModel::get(int index, const QString& name) const
{
    if (index < 0 || index >= m_uids.size())
        return {};
    // Names that have no role, such as name and local_folder, work here too.
    return attribute(m_uids.at(index), name.toUtf8()).toString();
}

QVariant EngineModel::attribute(const QString& uid, const QByteArray& name) const
{
    const Engine* engine = m_manager.get_engine(uid);
    if (!engine)
        return QString();
    if (name == "uid")
        return engine->uid();
    if (name == "type")
        return Engine::type;
    if (name == "folder" || name == "local_folder")
        return engine->local_folder();
    if (name == "server_url")
        return engine->server_url();
    if (name == "wui")
        return engine->wui();
    // An unset value is an invalid variant; through get it becomes empty text.
    if (name == "force_ui")
        return engine->force_ui() ? QVariant(*engine->force_ui()) : QVariant();
    if (name == "remote_user")
        return engine->remote_user();
    if (name == "name")
        return engine->name();
    return QString();
}

void EngineModel::relay_status()
{
    // Queued from the account's threads: the sender may be gone by now, so it
    // is only compared, never followed, until the manager vouches for it.
    const QObject* from = sender();
    // An engine the manager has dropped matches nothing, and its late signal ends here.
    for (const auto& [uid, engine] : m_manager.engines()) {
        if (engine.get() == from) {
            Q_EMIT statusChanged(engine.get());
            return;
        }
    }
}

} // namespace qferrow

// Writes pair states the way the local and remote watchers do, for the
// engine's story tests until the watchers exist: a test changes the local
// folder or the server, then reports the change through the account
// database's own functions and lets the processors run.
//     WatcherStandIn watch(f);
//     f.remote_server().create_file(WS + "/a.txt", "x");
//     watch.remote_created(WS + "/a.txt");
//     f.sync_until_idle();
#pragma once

#include <optional>

#include <QString>

#include "fakeserver/fake_server.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/path_utils.h"
#include "support/engine_fixture.h"

namespace qferrow::testing {

class WatcherStandIn
{
public:
    WatcherStandIn(EngineFixture& fixture, QString user)
        : m_fixture(fixture)
        , m_user(std::move(user))
    { }

    Engine& engine() const { return m_fixture.engine(); }
    dao::EngineDAO& dao() const { return engine().dao(); }
    LocalClientMixin& local() const { return engine().local(); }
    Remote& remote() const { return *engine().remote(); }
    qmfake::FakeServer& server() const { return m_fixture.remote_server(); }

    std::optional<DocPair> pair(const QString& local_path) const
    {
        return dao().get_state_from_local(local_path);
    }
    std::optional<DocPair> pair_of(const QString& server_path) const
    {
        return dao().get_normal_state_from_remote(server().fs_item_id(server_path, m_user));
    }

    // ----- the server side (server paths)

    // Makes the server folder a synchronisation root of the user and
    // records it, with what it holds, below the top-level folder.
    void add_sync_root(const QString& path)
    {
        server().register_root(*server().uid_of(path), m_user);
        remote_created(path);
    }

    // A new server item, and everything below a folder.
    void remote_created(const QString& path) { insert_remote(remote().get_fs_info(id(path))); }

    // New content, name or place of a known server item (a uid: a renamed
    // item keeps its path on the server).
    void remote_modified(const QString& path)
    {
        const RemoteFileInfo info = remote().get_fs_info(id(path));
        DocPair row = *dao().get_normal_state_from_remote(info.uid);
        row.remote_state = QStringLiteral("modified");
        dao::RemoteUpdate update;
        update.force_update = true;
        // As the change summary has it: the item's own server path less its id.
        update.remote_parent_path = info.path.section(QLatin1Char('/'), 0, -2);
        dao().update_remote_state(row, info, update);
    }

    // A server item gone (to the trash or for good), by its fs item id.
    void remote_deleted(const QString& fs_item_id)
    {
        dao().delete_remote_state(*dao().get_normal_state_from_remote(fs_item_id));
    }
    QString id(const QString& path) const { return server().fs_item_id(path, m_user); }

    // ----- the local side (root-relative paths)

    void local_created(const QString& path)
    {
        const FileInfo info = local().get_info(path);
        dao().insert_local_state(info, ref_parent(path));
        if (info.folderish) {
            for (const FileInfo& child : local().get_children_info(path))
                local_created(child.path);
        }
    }

    void local_modified(const QString& path)
    {
        DocPair row = *pair(path);
        const FileInfo info = local().get_info(path);
        row.local_digest = info.get_digest();
        row.local_state = QStringLiteral("modified");
        dao().update_local_state(row, info);
    }

    void local_moved(const QString& from, const QString& to)
    {
        DocPair row = *pair(from);
        const FileInfo info = local().get_info(to);
        if (info.folderish)
            dao().replace_local_paths(from, to);
        row.local_state = QStringLiteral("moved");
        dao().update_local_state(row, info);
    }

    void local_deleted(const QString& path) { dao().delete_local_state(*pair(path)); }

private:
    void insert_remote(const RemoteFileInfo& info)
    {
        const DocPair parent = *dao().get_normal_state_from_remote(info.parent_uid.value_or(""));
        const QString remote_parent_path
            = parent.remote_parent_path.value_or(QString()) + QLatin1Char('/') + parent.remote_ref;
        dao().insert_remote_state(info, remote_parent_path,
            ref_join(parent.local_path, safe_filename(info.name)), parent.local_path);
        if (info.folderish) {
            for (const RemoteFileInfo& child : remote().get_fs_children(info.uid))
                insert_remote(child);
        }
    }

    EngineFixture& m_fixture;
    QString m_user;
};

} // namespace qferrow::testing

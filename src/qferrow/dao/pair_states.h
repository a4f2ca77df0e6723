// The state model of the pairs of an account database: the local, remote and
// pair states with their stored texts, and the table that derives a pair
// state from the two others. The pair state names the processor handler that
// works on the pair.
#pragma once

#include <optional>
#include <utility>

#include <QHash>
#include <QString>

namespace qferrow::dao {

// What the local side did since the last synchronisation.
enum class LocalState {
    UNKNOWN,
    CREATED,
    MODIFIED,
    MOVED,
    DELETED,
    SYNCHRONIZED,
    RESOLVED, // the user chose the local version of a conflict
    UNSYNCHRONIZED, // the user excluded the item
    DIRECT, // a Direct Transfer item
};

// What the server side did since the last synchronisation.
enum class RemoteState {
    UNKNOWN,
    CREATED,
    MODIFIED,
    MOVED,
    DELETED,
    SYNCHRONIZED,
    TODO, // a Direct Transfer item whose folder is not on the server yet
};

enum class PairState {
    UNKNOWN,
    SYNCHRONIZED,
    LOCALLY_CREATED,
    REMOTELY_CREATED,
    LOCALLY_MODIFIED,
    REMOTELY_MODIFIED,
    LOCALLY_MOVED,
    LOCALLY_MOVED_CREATED,
    LOCALLY_MOVED_REMOTELY_MODIFIED,
    LOCALLY_DELETED,
    REMOTELY_DELETED,
    DELETED,
    CONFLICTED,
    LOCALLY_RESOLVED,
    UNKNOWN_DELETED,
    DELETED_UNKNOWN,
    UNSYNCHRONIZED,
    DIRECT_TRANSFER,
    WAITING, // stored as the empty text: a Direct Transfer item waiting for its folder
    PARENT_REMOTELY_DELETED, // only written on the descendants of a remotely deleted folder
};

QString to_stored(LocalState state);
QString to_stored(RemoteState state);
QString to_stored(PairState state);
std::optional<LocalState> local_state_from(const QString& stored);
std::optional<RemoteState> remote_state_from(const QString& stored);
std::optional<PairState> pair_state_from(const QString& stored);

// (local state, remote state) -> pair state, all as stored texts; 42 entries.
using PairStateTable = QHash<std::pair<QString, QString>, QString>;
const PairStateTable& PAIR_STATES();

// The pair state of a combination; UnknownPairState when the table has none.
QString get_pair_state(const QString& local_state, const QString& remote_state);

} // namespace qferrow::dao

/*
 * Converts the three state enumerations to and from their stored texts and derives a pair state
 * from a local and a remote one. The to_stored() overloads are the single source of the texts: the
 * reverse lookups compare against them, and the derivation table is built through them. That table
 * is written with enumerators but keyed by texts, so get_pair_state() can take stored values
 * directly, without parsing them first. A new state therefore needs its text in to_stored(), its
 * place in the matching list of the reverse lookup and, if it can be derived, its rows in the
 * table.
 */
#include "qferrow/dao/pair_states.h"

#include <initializer_list>

#include "qferrow/exceptions.h"

namespace qferrow::dao {

// These texts are compared with stored values, so changing one makes rows already written under
// the old text unreadable to local_state_from(). The switch has no default, which lets a compiler
// warn when an enumerator is left out.
QString to_stored(LocalState state)
{
    switch (state) {
    case LocalState::UNKNOWN:
        return QStringLiteral("unknown");
    case LocalState::CREATED:
        return QStringLiteral("created");
    case LocalState::MODIFIED:
        return QStringLiteral("modified");
    case LocalState::MOVED:
        return QStringLiteral("moved");
    case LocalState::DELETED:
        return QStringLiteral("deleted");
    case LocalState::SYNCHRONIZED:
        return QStringLiteral("synchronized");
    case LocalState::RESOLVED:
        return QStringLiteral("resolved");
    case LocalState::UNSYNCHRONIZED:
        return QStringLiteral("unsynchronized");
    case LocalState::DIRECT:
        return QStringLiteral("direct");
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the result is
    // then a null string.
    return {};
}

// Several texts are the same as those of the local states, for instance "created" and "deleted". A
// text alone does not tell which side it belongs to, so the caller must pick the right overload
// and the right reverse lookup.
QString to_stored(RemoteState state)
{
    switch (state) {
    case RemoteState::UNKNOWN:
        return QStringLiteral("unknown");
    case RemoteState::CREATED:
        return QStringLiteral("created");
    case RemoteState::MODIFIED:
        return QStringLiteral("modified");
    case RemoteState::MOVED:
        return QStringLiteral("moved");
    case RemoteState::DELETED:
        return QStringLiteral("deleted");
    case RemoteState::SYNCHRONIZED:
        return QStringLiteral("synchronized");
    case RemoteState::TODO:
        return QStringLiteral("todo");
    }
    return {};
}

// The texts for the pair as a whole; they are the values of the derivation table, where the local
// and remote texts form the key.
QString to_stored(PairState state)
{
    switch (state) {
    case PairState::UNKNOWN:
        return QStringLiteral("unknown");
    case PairState::SYNCHRONIZED:
        return QStringLiteral("synchronized");
    case PairState::LOCALLY_CREATED:
        return QStringLiteral("locally_created");
    case PairState::REMOTELY_CREATED:
        return QStringLiteral("remotely_created");
    case PairState::LOCALLY_MODIFIED:
        return QStringLiteral("locally_modified");
    case PairState::REMOTELY_MODIFIED:
        return QStringLiteral("remotely_modified");
    case PairState::LOCALLY_MOVED:
        return QStringLiteral("locally_moved");
    case PairState::LOCALLY_MOVED_CREATED:
        return QStringLiteral("locally_moved_created");
    case PairState::LOCALLY_MOVED_REMOTELY_MODIFIED:
        return QStringLiteral("locally_moved_remotely_modified");
    case PairState::LOCALLY_DELETED:
        return QStringLiteral("locally_deleted");
    case PairState::REMOTELY_DELETED:
        return QStringLiteral("remotely_deleted");
    case PairState::DELETED:
        return QStringLiteral("deleted");
    case PairState::CONFLICTED:
        return QStringLiteral("conflicted");
    case PairState::LOCALLY_RESOLVED:
        return QStringLiteral("locally_resolved");
    case PairState::UNKNOWN_DELETED:
        return QStringLiteral("unknown_deleted");
    case PairState::DELETED_UNKNOWN:
        return QStringLiteral("deleted_unknown");
    case PairState::UNSYNCHRONIZED:
        return QStringLiteral("unsynchronized");
    case PairState::DIRECT_TRANSFER:
        return QStringLiteral("direct_transfer");
    case PairState::WAITING:
        return QString(QLatin1String(""));
    case PairState::PARENT_REMOTELY_DELETED:
        return QStringLiteral("parent_remotely_deleted");
    }
    return {};
}

namespace {

// Finds the state whose stored text equals the given one by trying each candidate. The comparison
// is exact and case-sensitive, so "Created" matches nothing and gives nullopt, while "created"
// gives the CREATED state of the list passed in.
template <typename State>
std::optional<State> from_stored(const QString& stored, std::initializer_list<State> states)
{
    for (const State state : states) {
        if (to_stored(state) == stored)
            return state;
    }
    return std::nullopt;
}

} // namespace

// The list must name every enumerator: one left out would still be written by to_stored() but come
// back as nullopt.
std::optional<LocalState> local_state_from(const QString& stored)
{
    using S = LocalState;
    return from_stored(stored,
        { S::UNKNOWN, S::CREATED, S::MODIFIED, S::MOVED, S::DELETED, S::SYNCHRONIZED, S::RESOLVED,
            S::UNSYNCHRONIZED, S::DIRECT });
}

std::optional<RemoteState> remote_state_from(const QString& stored)
{
    using S = RemoteState;
    return from_stored(stored,
        { S::UNKNOWN, S::CREATED, S::MODIFIED, S::MOVED, S::DELETED, S::SYNCHRONIZED, S::TODO });
}

// Includes PARENT_REMOTELY_DELETED, which the derivation table never yields but which can be read
// back from a row.
std::optional<PairState> pair_state_from(const QString& stored)
{
    using S = PairState;
    return from_stored(stored,
        { S::UNKNOWN, S::SYNCHRONIZED, S::LOCALLY_CREATED, S::REMOTELY_CREATED, S::LOCALLY_MODIFIED,
            S::REMOTELY_MODIFIED, S::LOCALLY_MOVED, S::LOCALLY_MOVED_CREATED,
            S::LOCALLY_MOVED_REMOTELY_MODIFIED, S::LOCALLY_DELETED, S::REMOTELY_DELETED, S::DELETED,
            S::CONFLICTED, S::LOCALLY_RESOLVED, S::UNKNOWN_DELETED, S::DELETED_UNKNOWN,
            S::UNSYNCHRONIZED, S::DIRECT_TRANSFER, S::WAITING, S::PARENT_REMOTELY_DELETED });
}

const PairStateTable& PAIR_STATES()
{
    // Built on the first call and constant afterwards; C++ makes the initialisation of a local
    // static safe when several threads arrive together.
    static const PairStateTable table = [] {
        using L = LocalState;
        using R = RemoteState;
        using P = PairState;
        struct Entry
        {
            L local;
            R remote;
            P pair;
        };
        const Entry entries[] = {
            { L::UNKNOWN, R::UNKNOWN, P::UNKNOWN },
            { L::UNKNOWN, R::CREATED, P::REMOTELY_CREATED },
            { L::UNKNOWN, R::MODIFIED, P::REMOTELY_MODIFIED },
            { L::UNKNOWN, R::DELETED, P::UNKNOWN_DELETED },
            { L::UNKNOWN, R::SYNCHRONIZED, P::SYNCHRONIZED },

            { L::CREATED, R::UNKNOWN, P::LOCALLY_CREATED },
            { L::CREATED, R::CREATED, P::CONFLICTED },
            { L::CREATED, R::MODIFIED, P::CONFLICTED },
            { L::CREATED, R::DELETED, P::LOCALLY_CREATED },
            { L::CREATED, R::SYNCHRONIZED, P::SYNCHRONIZED },

            { L::MODIFIED, R::UNKNOWN, P::LOCALLY_MODIFIED },
            { L::MODIFIED, R::CREATED, P::CONFLICTED },
            { L::MODIFIED, R::MODIFIED, P::CONFLICTED },
            { L::MODIFIED, R::DELETED, P::REMOTELY_DELETED },
            { L::MODIFIED, R::SYNCHRONIZED, P::LOCALLY_MODIFIED },

            { L::MOVED, R::UNKNOWN, P::CONFLICTED },
            { L::MOVED, R::CREATED, P::CONFLICTED },
            { L::MOVED, R::MODIFIED, P::LOCALLY_MOVED_REMOTELY_MODIFIED },
            { L::MOVED, R::MOVED, P::CONFLICTED },
            { L::MOVED, R::DELETED, P::LOCALLY_MOVED_CREATED },
            { L::MOVED, R::SYNCHRONIZED, P::LOCALLY_MOVED },

            { L::DELETED, R::UNKNOWN, P::DELETED_UNKNOWN },
            { L::DELETED, R::CREATED, P::REMOTELY_CREATED },
            { L::DELETED, R::MODIFIED, P::REMOTELY_CREATED },
            { L::DELETED, R::MOVED, P::REMOTELY_CREATED },
            { L::DELETED, R::DELETED, P::DELETED },
            { L::DELETED, R::SYNCHRONIZED, P::LOCALLY_DELETED },

            { L::SYNCHRONIZED, R::UNKNOWN, P::SYNCHRONIZED },
            { L::SYNCHRONIZED, R::MODIFIED, P::REMOTELY_MODIFIED },
            { L::SYNCHRONIZED, R::DELETED, P::REMOTELY_DELETED },
            { L::SYNCHRONIZED, R::SYNCHRONIZED, P::SYNCHRONIZED },

            { L::RESOLVED, R::UNKNOWN, P::LOCALLY_RESOLVED },
            { L::RESOLVED, R::MODIFIED, P::CONFLICTED },
            { L::RESOLVED, R::SYNCHRONIZED, P::SYNCHRONIZED },

            { L::UNSYNCHRONIZED, R::UNKNOWN, P::UNSYNCHRONIZED },
            { L::UNSYNCHRONIZED, R::CREATED, P::UNSYNCHRONIZED },
            { L::UNSYNCHRONIZED, R::MODIFIED, P::UNSYNCHRONIZED },
            { L::UNSYNCHRONIZED, R::MOVED, P::UNSYNCHRONIZED },
            { L::UNSYNCHRONIZED, R::DELETED, P::REMOTELY_DELETED },
            { L::UNSYNCHRONIZED, R::SYNCHRONIZED, P::UNSYNCHRONIZED },

            { L::DIRECT, R::UNKNOWN, P::DIRECT_TRANSFER },
            { L::DIRECT, R::TODO, P::WAITING },
        };
        PairStateTable built;
        // QHash::insert() replaces the value of an existing key, so a combination listed twice
        // would silently take its later row.
        for (const Entry& entry : entries)
            built.insert(
                { to_stored(entry.local), to_stored(entry.remote) }, to_stored(entry.pair));
        return built;
    }();
    return table;
}

// For "moved" and "deleted" the result is "locally_moved_created"; for "moved" and "synchronized"
// it is "locally_moved". The order of the arguments matters, as the key is an ordered pair.
QString get_pair_state(const QString& local_state, const QString& remote_state)
{
    // A misspelt or unknown text fails in the same way as a valid combination without a row: both
    // miss the key and raise with the two texts given.
    const auto it = PAIR_STATES().constFind({ local_state, remote_state });
    if (it == PAIR_STATES().constEnd())
        throw UnknownPairState(local_state, remote_state);
    return it.value();
}

} // namespace qferrow::dao

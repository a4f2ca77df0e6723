// The file layer under the stores' connections: SQLite's own, but for the
// write-ahead log, whose frames SQLite writes two system calls each (the
// frame's header, then its page). Here the frames of one commit are held and
// written with a single call once its last frame is in, before SQLite makes
// the commit visible to any other connection. What a crash can lose stays
// what it could: a commit not yet written is no commit, and the log's
// checksums end the log at the last whole one.
#pragma once

namespace qferrow::dao {

// The registered name of that layer (registered on the first call), for
// sqlite3_open_v2. Empty when it cannot be registered: SQLite's own is used.
const char* wal_vfs_name();

} // namespace qferrow::dao

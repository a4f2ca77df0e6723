/*
 * Wraps the default SQLite file layer and puts a write buffer in front of log files. vfs_open
 * returns the base layer's own file for other kinds and a WalFile for a log; wal_write then
 * gathers adjoining bytes and passes them down through flush. Calls that depend on the log's
 * contents or length flush first, so the buffer stays invisible to the connection that filled it.
 * Locking and shared-memory calls go straight to the base file. Registration happens once, through
 * wal_vfs_name, and a connection gets this layer only by asking for its name.
 */
#include "qferrow/dao/wal_vfs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <sqlite3.h>

namespace qferrow::dao {

namespace {

// SQLite keeps this pointer in the registered object and callers receive it too, so it needs
// static storage.
constexpr char NAME[] = "qferrow-wal";
// A frame's header: its page number, then the database size after the
// commit, which only a commit's last frame has (not zero).
constexpr int FRAME_HEADER = 24;
// Held at most before a long transaction's frames are written anyway.
constexpr size_t MAX_HELD = 1024 * 1024;
// The most SQLite's own layer writes in one call: it keeps only the low
// seventeen bits of a write's length.
constexpr size_t MAX_WRITE = 64 * 1024;

sqlite3_vfs* base_vfs()
{
    // Looked up once, so forwarding keeps going to the same layer even if the default changes
    // later. Null when SQLite has none, which register_vfs checks before anything is forwarded.
    static sqlite3_vfs* const vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

// A log file: SQLite's own file after this head, in the same allocation.
struct WalFile
{
    // Must stay the first member: SQLite knows only a sqlite3_file pointer, and wal() casts that
    // same address back to WalFile.
    sqlite3_file head;
    sqlite3_file* base;
    // Owned by this file and deleted in wal_close. It is a pointer because SQLite supplies raw
    // memory for the struct and runs no constructors or destructors on it.
    std::vector<char>* held;
    // File offset of the first held byte; it means something only while the buffer is not empty.
    sqlite3_int64 held_at;
    // Set between a commit frame's header and its page, so that the page's arrival triggers the
    // flush.
    bool commit_pending;
};

constexpr size_t base_offset()
{
    // Rounds up to a multiple of 16 so that the base file's struct is suitably aligned. With
    // 8-byte pointers the head takes 40 bytes, and (40 + 15) / 16 * 16 gives 48.
    return (sizeof(WalFile) + 15) / 16 * 16;
}

WalFile* wal(sqlite3_file* file)
{
    return reinterpret_cast<WalFile*>(file);
}

// Writes the held run in pieces of at most MAX_WRITE: 150,000 bytes go out as 65,536, 65,536 and
// 18,928. It stops at the first error and returns that code. An empty buffer costs no system call,
// so callers need not test for it.
int flush(WalFile* file)
{
    std::vector<char>& held = *file->held;
    int rc = SQLITE_OK;
    for (size_t done = 0; done < held.size() && rc == SQLITE_OK; done += MAX_WRITE) {
        const size_t size = std::min(MAX_WRITE, held.size() - done);
        rc = file->base->pMethods->xWrite(
            file->base, held.data() + done, int(size), file->held_at + sqlite3_int64(done));
    }
    // Empties the buffer after a failure as well, so a later call does not repeat the write; the
    // returned code is the only notice of it.
    held.clear();
    return rc;
}

int wal_close(sqlite3_file* f)
{
    WalFile* file = wal(f);
    // The base file is closed and the buffer freed whatever this returns; the flush error takes
    // precedence over the close error.
    const int flushed = flush(file);
    const int rc = file->base->pMethods->xClose(file->base);
    delete file->held;
    file->held = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

int wal_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset)
{
    WalFile* file = wal(f);
    // A connection may read back frames of its own that are still held, so they must reach the
    // file first.
    if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    return file->base->pMethods->xRead(file->base, data, amount, offset);
}

// Holds bytes that continue the current run, and flushes when the run breaks, grows too large or
// completes a commit. For a new log with 4096-byte pages, a three-page commit is a 32-byte log
// header and three frames of 4120 bytes, 12,392 bytes in one write.
int wal_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset)
{
    WalFile* file = wal(f);
    std::vector<char>& held = *file->held;
    // An empty buffer counts as not following, so the first write after a flush sets held_at anew.
    const bool follows = !held.empty() && offset == file->held_at + sqlite3_int64(held.size());
    // The limit is tested before adding. With 4096-byte pages, a run that starts at a frame holds
    // 254 whole frames and the next header, 1,046,504 bytes, when the next page would exceed it.
    if (!follows || held.size() + size_t(amount) > MAX_HELD) {
        if (const int rc = flush(file); rc != SQLITE_OK)
            return rc;
        file->held_at = offset;
    }
    const auto* bytes = static_cast<const char*>(data);
    try {
        held.insert(held.end(), bytes, bytes + amount);
    } catch (const std::bad_alloc&) {
        // The whole run is dropped, not just the new bytes, and the error makes SQLite fail the
        // write.
        held.clear();
        return SQLITE_IOERR_NOMEM;
    }
    // Frame headers are recognised by their length alone; the log's own header is 32 bytes and
    // does not match.
    if (amount == FRAME_HEADER) {
        // Bytes 4 to 7 hold the size after commit. Comparing with zero works without decoding
        // their byte order.
        file->commit_pending = std::memcmp(bytes + 4, "\0\0\0\0", 4) != 0;
        return SQLITE_OK;
    }
    // The commit frame's page is in: written before SQLite publishes it.
    if (file->commit_pending) {
        file->commit_pending = false;
        return flush(file);
    }
    return SQLITE_OK;
}

int wal_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    WalFile* file = wal(f);
    // Held bytes written after the cut would lengthen the file again.
    if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    return file->base->pMethods->xTruncate(file->base, size);
}

int wal_sync(sqlite3_file* f, int flags)
{
    WalFile* file = wal(f);
    // A sync covers only what has reached the base file, so held frames must go down before it.
    if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    return file->base->pMethods->xSync(file->base, flags);
}

int wal_file_size(sqlite3_file* f, sqlite3_int64* size)
{
    WalFile* file = wal(f);
    // Makes the reported size include bytes that were still held.
    if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    return file->base->pMethods->xFileSize(file->base, size);
}

int wal_lock(sqlite3_file* f, int level)
{
    return wal(f)->base->pMethods->xLock(wal(f)->base, level);
}

int wal_unlock(sqlite3_file* f, int level)
{
    return wal(f)->base->pMethods->xUnlock(wal(f)->base, level);
}

int wal_check_reserved_lock(sqlite3_file* f, int* out)
{
    return wal(f)->base->pMethods->xCheckReservedLock(wal(f)->base, out);
}

int wal_file_control(sqlite3_file* f, int op, void* arg)
{
    WalFile* file = wal(f);
    if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    return file->base->pMethods->xFileControl(file->base, op, arg);
}

int wal_sector_size(sqlite3_file* f)
{
    return wal(f)->base->pMethods->xSectorSize(wal(f)->base);
}

int wal_device_characteristics(sqlite3_file* f)
{
    return wal(f)->base->pMethods->xDeviceCharacteristics(wal(f)->base);
}

int wal_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    return wal(f)->base->pMethods->xShmMap(wal(f)->base, region, size, extend, out);
}

int wal_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    return wal(f)->base->pMethods->xShmLock(wal(f)->base, offset, n, flags);
}

void wal_shm_barrier(sqlite3_file* f)
{
    wal(f)->base->pMethods->xShmBarrier(wal(f)->base);
}

int wal_shm_unmap(sqlite3_file* f, int delete_flag)
{
    return wal(f)->base->pMethods->xShmUnmap(wal(f)->base, delete_flag);
}

int wal_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    WalFile* file = wal(f);
    if (const int rc = flush(file); rc != SQLITE_OK)
        return rc;
    return file->base->pMethods->xFetch(file->base, offset, amount, out);
}

int wal_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page)
{
    return wal(f)->base->pMethods->xUnfetch(wal(f)->base, offset, page);
}

// The log's methods for a file whose own methods are `base` (SQLite picks
// them per file): only the versions the base has are offered.
const sqlite3_io_methods* wal_methods(const sqlite3_io_methods* base)
{
    static const sqlite3_io_methods methods[3] = {
        { 1, wal_close, wal_read, wal_write, wal_truncate, wal_sync, wal_file_size, wal_lock,
            wal_unlock, wal_check_reserved_lock, wal_file_control, wal_sector_size,
            wal_device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
        { 2, wal_close, wal_read, wal_write, wal_truncate, wal_sync, wal_file_size, wal_lock,
            wal_unlock, wal_check_reserved_lock, wal_file_control, wal_sector_size,
            wal_device_characteristics, wal_shm_map, wal_shm_lock, wal_shm_barrier, wal_shm_unmap,
            nullptr, nullptr },
        { 3, wal_close, wal_read, wal_write, wal_truncate, wal_sync, wal_file_size, wal_lock,
            wal_unlock, wal_check_reserved_lock, wal_file_control, wal_sector_size,
            wal_device_characteristics, wal_shm_map, wal_shm_lock, wal_shm_barrier, wal_shm_unmap,
            wal_fetch, wal_unfetch },
    };
    // Clamps to the table: version 0 gives 1 and version 4 gives 3. SQLite reads iVersion before
    // using the later methods, so the null entries are not called.
    const int version = base->iVersion < 1 ? 1 : base->iVersion > 3 ? 3 : base->iVersion;
    return &methods[version - 1];
}

// Opens a log as a WalFile with the base file placed base_offset() bytes into SQLite's allocation.
int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* out, int flags, int* out_flags)
{
    sqlite3_vfs* base = base_vfs();
    // Every other file is SQLite's own, in place: its calls come to no layer.
    if (!(flags & SQLITE_OPEN_WAL))
        return base->xOpen(base, name, out, flags, out_flags);
    auto* file = reinterpret_cast<WalFile*>(out);
    // SQLite closes a file only if its pMethods is set. It stays null until everything has
    // succeeded, so a failed open must clean up here.
    file->head.pMethods = nullptr;
    file->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(out) + base_offset());
    file->held = nullptr;
    file->held_at = 0;
    file->commit_pending = false;
    const int rc = base->xOpen(base, name, file->base, flags, out_flags);
    if (rc != SQLITE_OK || !file->base->pMethods)
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    file->held = new (std::nothrow) std::vector<char>();
    if (!file->held) {
        // SQLite will not call wal_close for this file, so the opened base file is closed here.
        file->base->pMethods->xClose(file->base);
        return SQLITE_NOMEM;
    }
    file->head.pMethods = wal_methods(file->base->pMethods);
    return SQLITE_OK;
}

// The rest is SQLite's own, called with its own object as it expects.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir)
{
    return base_vfs()->xDelete(base_vfs(), name, sync_dir);
}

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return base_vfs()->xAccess(base_vfs(), name, flags, out);
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return base_vfs()->xFullPathname(base_vfs(), name, size, out);
}

void* vfs_dl_open(sqlite3_vfs*, const char* name)
{
    return base_vfs()->xDlOpen(base_vfs(), name);
}

void vfs_dl_error(sqlite3_vfs*, int size, char* out)
{
    base_vfs()->xDlError(base_vfs(), size, out);
}

void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void)
{
    return base_vfs()->xDlSym(base_vfs(), handle, symbol);
}

void vfs_dl_close(sqlite3_vfs*, void* handle)
{
    base_vfs()->xDlClose(base_vfs(), handle);
}

int vfs_randomness(sqlite3_vfs*, int size, char* out)
{
    return base_vfs()->xRandomness(base_vfs(), size, out);
}

int vfs_sleep(sqlite3_vfs*, int microseconds)
{
    return base_vfs()->xSleep(base_vfs(), microseconds);
}

int vfs_current_time(sqlite3_vfs*, double* out)
{
    return base_vfs()->xCurrentTime(base_vfs(), out);
}

int vfs_get_last_error(sqlite3_vfs*, int size, char* out)
{
    // This method may be null in a base layer; 0 then reports no system error code.
    return base_vfs()->xGetLastError ? base_vfs()->xGetLastError(base_vfs(), size, out) : 0;
}

int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out)
{
    return base_vfs()->xCurrentTimeInt64(base_vfs(), out);
}

int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call)
{
    return base_vfs()->xSetSystemCall(base_vfs(), name, call);
}

sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name)
{
    return base_vfs()->xGetSystemCall(base_vfs(), name);
}

const char* vfs_next_system_call(sqlite3_vfs*, const char* name)
{
    return base_vfs()->xNextSystemCall(base_vfs(), name);
}

const char* register_vfs()
{
    sqlite3_vfs* base = base_vfs();
    // The layer needs the third version of the interface, as SQLite's own has.
    if (!base || base->iVersion < 3)
        return "";
    // SQLite keeps a pointer to this object after registration, so it must outlive the function.
    static sqlite3_vfs vfs {};
    vfs.iVersion = 3;
    // SQLite allocates this many bytes per file: room for the WalFile head and the base file
    // behind it. Non-log files use only the base part, from the start.
    vfs.szOsFile = int(base_offset()) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = NAME;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_get_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    vfs.xSetSystemCall = vfs_set_system_call;
    vfs.xGetSystemCall = vfs_get_system_call;
    vfs.xNextSystemCall = vfs_next_system_call;
    // The 0 leaves SQLite's default layer in place.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? NAME : "";
}

} // namespace

const char* wal_vfs_name()
{
    // The static makes registration run once, even with several threads calling, and a failure is
    // remembered as the empty name.
    static const char* const name = register_vfs();
    return name;
}

} // namespace qferrow::dao

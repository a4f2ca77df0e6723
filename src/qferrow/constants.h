// Fixed values the whole program shares: identity, time-outs and sizes,
// server paths, error-number sets, the enumerations stored in the databases
// and the description of the operating system used in the user agent.
#pragma once

#include <optional>

#include <QSet>
#include <QString>

namespace qferrow {

// ----------------------------------------------------------------- identity

constexpr char APP_NAME[] = "Quarmo Ferrow";
constexpr char COMPANY[] = "Quarmo";
constexpr char APP_VERSION[] = "5.6.1.25";
constexpr char QMFERROW_SCHEME[] = "qmferrow";
constexpr char BUNDLE_IDENTIFIER[] = "com.quarmo.ferrow";
constexpr char DEFAULT_SERVER_TYPE[] = "QMFERROW";
constexpr char CONFIG_REGISTRY_KEY[] = "Software\\Quarmo\\Ferrow";

#if defined(Q_OS_MACOS) || defined(__APPLE__)
constexpr bool LINUX = false, MAC = true, WINDOWS = false;
#elif defined(_WIN32)
constexpr bool LINUX = false, MAC = false, WINDOWS = true;
#else
constexpr bool LINUX = true, MAC = false, WINDOWS = false;
#endif

// A version with exactly two dots is a release; anything else is an alpha build.
bool is_alpha_version(const QString& version);

// ----------------------------------------------------------------- time-outs, sizes, limits

constexpr int TIMEOUT = 20;                          // seconds
constexpr int STARTUP_PAGE_CONNECTION_TIMEOUT = 30;  // seconds
constexpr int TX_TIMEOUT = 21600;                    // seconds
constexpr qint64 FILE_BUFFER_SIZE = 1024 * 1024;     // bytes
constexpr int MAX_LOG_DISPLAYED = 50000;
constexpr int BATCH_SIZE = 500;
constexpr int DT_MONITORING_MAX_ITEMS = 20;
constexpr int DT_ACTIVE_SESSIONS_MAX_ITEMS = 15;

// ----------------------------------------------------------------- texts and paths

// For use inside a regular-expression character class.
constexpr char INVALID_CHARS[] = "/:\\\\|*><?\"";
constexpr char DEFAULT_CHANNEL[] = "centralized";
constexpr char ROOT[] = "";
constexpr char UNACCESSIBLE_HASH[] = "TO_COMPUTE";
constexpr char TOKEN_PERMISSION[] = "ReadWrite";
constexpr char SYNC_ROOT[] = "/com.quarmo.ferrow.DefaultTopLevelFolderItemFactory#";
constexpr char WORKSPACE_ROOT[] = "defaultSyncRootFolderItemFactory";
// Lower-case hexadecimal digits only ("0-f" would also admit ":", "@", "_", upper case...).
constexpr char DOC_UID_REG[] = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
constexpr char QUERY_ENDPOINT[] = "/api/v1/search/lang/QMQL/execute?query=";
constexpr char USER_WORKSPACE[] = "/default-domain/UserWorkspaces/";

// ----------------------------------------------------------------- error numbers

// Space ran out: EDQUOT, EFBIG, ENOMEM, ENOSPC, ENOBUFS, ERANGE.
const QSet<int>& NO_SPACE_ERRORS();
// The error of a pair that one of them stopped.
constexpr char NO_SPACE_ERROR[] = "NO_SPACE_LEFT_ON_DEVICE";
// ENAMETOOLONG and, on Windows, the system error codes for too long names.
const QSet<int>& LONG_FILE_ERRORS();
// Lost connections (a broken chunked transfer, a connection failure, a time-out)
// are the HTTP client's quarmo::ConnectionError and its subclasses.

// ----------------------------------------------------------------- stored enumerations

enum class DelAction { DEL_SERVER, UNSYNC, ROLLBACK };
QString to_stored(DelAction action);
std::optional<DelAction> del_action_from(const QString& stored);

enum class DigestStatus : int { OK = 0, REMOTE_HASH_EMPTY = 1, REMOTE_HASH_ASYNC = 2, REMOTE_HASH_EXOTIC = 3 };
inline int to_stored(DigestStatus status) { return static_cast<int>(status); }
std::optional<DigestStatus> digest_status_from(int stored);

// 5 is not used.
enum class TransferStatus : int { ONGOING = 1, PAUSED = 2, SUSPENDED = 3, DONE = 4, CANCELLED = 6 };
inline int to_stored(TransferStatus status) { return static_cast<int>(status); }
std::optional<TransferStatus> transfer_status_from(int stored);
QString name(TransferStatus status); // "ONGOING", "PAUSED", ...

// ----------------------------------------------------------------- operating system

struct OsDetails {
    QString name;          // "macOS", "Windows", "Debian GNU/Linux", ...
    QString full_version;  // "10.15.7", "10.0.19041", "12.8"
    QString short_version; // first two dot-separated parts: "10.15", "10.0", "12.8"
};

// Linux: from the os-release text and, for Debian, its more precise debian_version.
OsDetails linux_os_details(const QString& os_release, const QString& debian_version = {});
// macOS: a product version that is not major.minor.patch gets ".0" appended.
OsDetails mac_os_details(const QString& product_version);
OsDetails windows_os_details(const QString& version);

// "<name> <short version>", or with `full` "<name> <full version>"; worked out once.
QString current_os(bool full = false);
// "Quarmo-Ferrow/5.6.1.25 (Debian GNU/Linux 12.8)"; worked out once.
QString user_agent();
QString user_agent_for(const QString& app_name, const QString& version, const QString& os);

} // namespace qferrow

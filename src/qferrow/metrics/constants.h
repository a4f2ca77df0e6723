// Names of the metrics sent to the server: two headers, the path the custom
// metrics sender requests, and the keys of the values inside them.
#pragma once

namespace qferrow::metrics {

// The sender in custom_poll_metrics.cpp puts one whole mapping into this header, so the keys below
// travel inside its value and not as headers of their own. The names it uses go through
// QString::fromLatin1, so a character outside Latin-1 would arrive garbled.
constexpr char REQUEST_METRICS[] = "QM-metric-ferrow-request";
constexpr char GLOBAL_METRICS[] = "QM-metric-ferrow-global";
// Requested with GET and no body: the header carries the data, and the sender does not look at the
// answer's content.
constexpr char ENDPOINT[] = "/site/api/v1/me";

constexpr char INSTALLATION_TYPE[] = "installation.type";
constexpr char EXEC_SESSION_UID[] = "execution.session.uid";
constexpr char METRICS_CUSTOM[] = "metrics.custom";
constexpr char METRICS_GA[] = "metrics.ga";
constexpr char METRICS_SENTRY[] = "metrics.sentry";
constexpr char UPDATER_CHANNEL[] = "updater.channel";
constexpr char EXEC_LOCALE[] = "execution.locale";
constexpr char OS_MACHINE[] = "os.machine";
constexpr char OS_LOCALE[] = "os.locale";
constexpr char DE_CONFLICT_HIT[] = "directEdit.conflict.hit";
constexpr char DE_RECOVERY_HIT[] = "directEdit.recovery.hit";
constexpr char DE_ERROR_COUNT[] = "directEdit.error.count";
constexpr char DE_SAVE_COUNT[] = "directEdit.save.count";
constexpr char DT_DUPLICATE_BEHAVIOR[] = "directTransfer.duplicate.file.behavior";
constexpr char DT_FILE_EXTENSION[] = "directTransfer.file.extension";
constexpr char DT_FILE_MIMETYPE[] = "directTransfer.file.mimetype";
constexpr char DT_FILE_SIZE[] = "directTransfer.file.size";
constexpr char DT_NEW_FOLDER[] = "directTransfer.option.newFolder";
constexpr char DT_SESSION_FILE_COUNT[] = "directTransfer.session.file.count";
constexpr char DT_SESSION_FOLDER_COUNT[] = "directTransfer.session.folder.count";
constexpr char DT_SESSION_ITEM_COUNT[] = "directTransfer.session.item.count";
constexpr char DT_SESSION_NUMBER[] = "directTransfer.session.number";
constexpr char DT_SESSION_STATUS[] = "directTransfer.session.status";
constexpr char SYNC_ERROR_LABEL[] = "sync.error.label";
// Holds the handler value of a synchronisation event exactly as push_sync_event received it.
constexpr char SYNC_ACTION[] = "sync.action";
// A duration in nanoseconds, not a date: the monotonic clock's reading when the event is queued
// minus the start_ns it came with.
constexpr char SYNC_TIME[] = "sync.time";
constexpr char CRASHED_HIT[] = "app.crashed.hit";
constexpr char CRASHED_TRACE[] = "app.crashed.trace";
constexpr char SYNC_ROOT_COUNT[] = "filters.syncRoot.count";
constexpr char UPLOAD_PROVIDER[] = "upload.provider";

} // namespace qferrow::metrics

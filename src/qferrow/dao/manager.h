// The manager database store: the bound accounts, the persistent notices, the
// paths that Direct Edit locked on the server for an open file, and the
// application's settings. One per running instance, over "manager.db".
//
// The three values of an OAuth2 login under way ("tmp_oauth2_url",
// "tmp_oauth2_code_verifier", "tmp_oauth2_state") are secrets of that login
// only. They go through the Configuration calls like any other key, but the
// store keeps them in memory and never writes them to the file, so no backup,
// copy or support report ever holds them; deleting them, starting another
// login or ending the process forgets them. Copies that an older client left
// in the file are wiped when the store opens.
#pragma once

#include <optional>

#include <QHash>
#include <QStringList>
#include <QVector>

#include "qferrow/dao/base.h"
#include "qferrow/notification.h"
#include "qferrow/objects.h"

namespace qferrow::dao {

// One row of the AutoLock table.
struct AutoLock
{
    QString path; // absolute, "/"-separated
    QString remote_id; // the server document id; "" when the locker did not know it
    qint64 process = 0; // the process holding the file open
};

class ManagerDAO : public BaseDAO
{
    Q_OBJECT

public:
    // Configuration keys of the manager database.
    static constexpr char DEVICE_ID[] = "device_id";
    static constexpr char CLIENT_VERSION[] = "client_version";
    static constexpr char ORIGINAL_VERSION[] = "original_version";
    static constexpr char BROKEN_UPDATE[] = "xxx_broken_update";
    static constexpr char AUTO_UPDATE[] = "auto_update";
    static constexpr char CHANNEL[] = "channel";
    static constexpr char BETA_CHANNEL[] = "beta_channel";
    static constexpr char DELETION_BEHAVIOR[] = "deletion_behavior";
    static constexpr char SHOW_DELETION_PROMPT[] = "show_deletion_prompt";
    static constexpr char DIRECT_EDIT_AUTO_LOCK[] = "direct_edit_auto_lock";
    static constexpr char LIGHT_ICONS[] = "light_icons";
    static constexpr char LOCALE[] = "locale";
    static constexpr char LOG_LEVEL_FILE[] = "log_level_file";
    static constexpr char USE_SENTRY[] = "use_sentry";
    static constexpr char SYNCHRONIZATION_ENABLED[] = "synchronization_enabled";
    static constexpr char PROXY_CONFIG[] = "proxy_config";
    static constexpr char PROXY_URL[] = "proxy_url";
    static constexpr char PROXY_PAC_URL[] = "proxy_pac_url";
    static constexpr char PROXY_TYPE[] = "proxy_type";
    static constexpr char PROXY_SERVER[] = "proxy_server";
    static constexpr char PROXY_PORT[] = "proxy_port";
    static constexpr char PROXY_USERNAME[] = "proxy_username";
    static constexpr char PROXY_PASSWORD[] = "proxy_password";
    static constexpr char TMP_OAUTH2_URL[] = "tmp_oauth2_url";
    static constexpr char TMP_OAUTH2_CODE_VERIFIER[] = "tmp_oauth2_code_verifier";
    static constexpr char TMP_OAUTH2_STATE[] = "tmp_oauth2_state";
    static constexpr char SCHEMA_VERSION[] = "schema_version";

    // The keys of an OAuth2 login under way, kept in memory only.
    static const QStringList& oauth2_login_keys();

    explicit ManagerDAO(const QString& db, QObject* parent = nullptr);

    // ----- accounts
    // In the table's storage order.
    QVector<EngineDef> get_engines() const;
    // IntegrityError when the folder or the uid is already bound.
    EngineDef add_engine(
        const QString& engine, const QString& path, const QString& key, const QString& name);
    void update_engine_path(const QString& engine, const QString& path);
    void delete_engine(const QString& uid);

    // ----- notices; the action arguments are stored as a JSON list
    // IntegrityError for a uid that has a row already.
    void insert_notification(const Notification& notification);
    // Level, title, description and action arguments only.
    void update_notification(const Notification& notification);
    // Deletes all but the `keep` newest rows; gives the uids deleted.
    QStringList trim_notifications(int keep);
    // Built with the stored uid as it is; with `discarded` false, only the
    // notices not discarded yet.
    QVector<Notification> get_notifications(bool discarded = true) const;
    // Only a discardable notice becomes discarded.
    void discard_notification(const QString& uid);
    void remove_notification(const QString& uid);

    // ----- paths auto-locked by Direct Edit
    // A path locked again keeps one row, with the new process and document.
    void lock_path(const QString& path, qint64 process, const QString& doc_id);
    void unlock_path(const QString& path);
    QVector<AutoLock> get_locks() const;
    QStringList get_locked_paths() const;

    // ----- settings; see the header comment for the OAuth2 login keys
    std::optional<QString> get_config(const QString& name,
        const std::optional<QString>& default_value = std::nullopt) const override;
    void update_config(const QString& name, const SqlValue& value) override;
    void delete_config(const QString& name) override;

protected:
    // Readers wait for a writer; the file stays one file.
    QString journal_mode() const override { return QStringLiteral("DELETE"); }
    int old_migrations_max_schema_version() const override { return 4; }
    const Migrations& migrations() const override;
    void migrate_db_old(AutoRetryCursor& cursor, int version) override;

private:
    void wipe_stored_oauth2_login();

    mutable std::mutex m_oauth2_mutex;
    QHash<QString, QString> m_oauth2_login;
};

} // namespace qferrow::dao

// The desktop application's message boxes and prompts: what each asks, its
// buttons and roles, and what each answer does; the metrics and
// error-reporting consent dialog that writes "metrics.state"; and the crash
// metrics sent at start.
//
// A prompt about an account keeps the account's uid, never its engine: while
// a box waits, its nested event loop may unbind the account (another box
// above it, a settings action). The engine is looked up again once the box
// has its answer, and a box ended by the application quitting answers
// nothing.
#pragma once

#include <functional>

#include <memory>

#include <QMessageBox>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "qferrow/constants.h"

namespace qferrow {

class Application;
class Engine;

class Prompts : public QObject
{
    Q_OBJECT

public:
    explicit Prompts(Application& application);
    ~Prompts() override;

    Application& application() const { return m_application; }

    // Asks for a folder, starting in `folder`; "" when none was chosen. A
    // file dialog by default; tests choose themselves.
    using FolderChooser = std::function<QString(const QString& caption, const QString& folder)>;
    void set_folder_chooser(FolderChooser chooser) { m_choose_folder = std::move(chooser); }

    struct BoxTexts
    {
        QMessageBox::Icon icon = QMessageBox::Information;
        QString title; // empty: the display name
        QString header; // main text
        QString message; // informative text
        QString details; // detailed text (plain)
    };
    // A rich-text box with the application icon; run modally first when
    // `execute`. The texts are taken as markup: escape what came from outside.
    std::unique_ptr<QMessageBox> msgbox(const BoxTexts& texts, bool execute = true);
    // The translation of `key` with the values (escaped), logged at info level.
    void display_info(const QString& title, const QString& key, const QStringList& values = {});
    // The same at warning level with the details; only built without `execute`.
    std::unique_ptr<QMessageBox> display_warning(const QString& title, const QString& key,
        const QStringList& values = {}, const QString& details = {}, bool execute = true);
    // Built, not run: the caller adds the buttons and runs it (run_box).
    std::unique_ptr<QMessageBox> question(const QString& header, const QString& message,
        QMessageBox::Icon icon = QMessageBox::Question);

    // The translation with the values escaped for rich text.
    QString text(const QString& key, const QStringList& values = {}) const;

    // The answer of the deletion prompt for that local path.
    DelAction confirm_deletion(const QString& path);

    // The file names whose Direct Edit conflict prompt is open.
    const QSet<QString>& conflicts_modals() const { return m_conflicts_modals; }

    // "metrics.state" in the home folder: "analytics" and "sentry" lines, in
    // that order, for the choices that are on. Written whole.
    static void write_metrics_state(const QString& home, bool analytics, bool sentry);

public Q_SLOTS:
    void direct_edit_conflict(const QString& filename, const QString& ref, const QString& digest);
    void direct_edit_error(
        const QString& key, const QStringList& values, const QString& details = {});
    void root_deleted(const QString& uid);
    void root_moved(const QString& uid, const QString& new_path);
    void doc_deleted(const QString& uid, const QString& path);
    void file_already_exists(const QString& uid, const QString& old_path, const QString& new_path);
    void no_space_left();
    // `duplicates`: names of the folders already in the target; `remote_path`
    // the target's title, `remote_url` its web address.
    void folder_duplicate_warning(
        const QStringList& duplicates, const QString& remote_path, const QString& remote_url);
    void confirm_cancel_transfer(const QString& uid, qint64 transfer_uid, const QString& name);
    bool confirm_cancel_session(
        const QString& uid, qint64 session_uid, const QString& destination, qint64 pending_files);

    void update_notification();
    void server_incompatible();
    void wrong_channel();
    void show_release_notes(const QString& previous, const QString& current);
    void show_msgbox_restart_needed();

    void show_metrics_acceptance();
    void send_crash_metrics();

private:
    // The updater's target version, else its last available one, else empty.
    QString downgrade_version() const;
    Engine* engine(const QString& uid) const;

    Application& m_application;
    QSet<QString> m_conflicts_modals;
    FolderChooser m_choose_folder;
};

} // namespace qferrow

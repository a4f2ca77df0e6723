// The Direct Transfer dialog of one account: local sources within the size
// limits, the destination folder in the lazily loaded server tree, the
// document, container and duplicate choices; OK hands everything to the
// engine's Direct Transfer planning.
//
// The application opens it through open_direct_transfer_dialog(); while it
// is open, further local paths reach it through newCtxTransfer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qferrow {

class Application;
class Engine;

namespace gui {

class FolderTreeView;
class NewFolderDialog;

// Group name -> (server type name -> translated label), in table order;
// built anew at each call so that it follows the language.
using TypeTranslations = std::vector<std::pair<QString, QString>>;
struct KnownTypes
{
    TypeTranslations folder_types; // "FOLDER_TYPES"
    TypeTranslations file_types; // "FILE_TYPES"
    TypeTranslations default_types; // "DEFAULT"
};
KnownTypes get_known_types_translations();

// What the dialogs call outside themselves; tests and the application may
// replace each.
struct DirectTransferHooks
{
    // The multi-file chooser: the chosen files, none when cancelled.
    std::function<QStringList(QWidget* parent, const QString& caption, const QString& folder)>
        choose_files;
    // The folder chooser: empty when cancelled.
    std::function<QString(QWidget* parent, const QString& caption, const QString& folder)>
        choose_folder;
    // The warning about folder names already in the destination, shown over
    // the dialog, which stays open.
    std::function<void(QWidget* parent, const QStringList& duplicates, const QString& title,
        const QString& url)>
        folder_duplicate_warning;
};
// The hooks in force (the system's choosers and a warning box by default).
DirectTransferHooks& direct_transfer_hooks();

// The parentless dialog base of the server-browsing dialogs; it deletes
// itself when closed and closes when its account is dropped.
class DialogMixin : public QDialog
{
    Q_OBJECT

public:
    Engine& engine() const { return *m_engine; }
    const std::shared_ptr<Engine>& engine_ptr() const { return m_engine; }
    Application& application() const { return m_application; }
    const std::optional<QString>& selected_folder() const { return m_selected_folder; }
    QDialogButtonBox* button_box() const { return m_button_box; }

protected:
    DialogMixin(Application& application, std::shared_ptr<Engine> engine,
        const std::optional<QString>& selected_folder, const char* title_label);
    // The tree (built by the subclass) and the buttons: the rest of the set-up.
    void set_up(QWidget* tree_view);
    virtual QDialogButtonBox* get_buttons();

    QVBoxLayout* m_vertical_layout = nullptr;

private:
    Application& m_application;
    std::shared_ptr<Engine> m_engine;
    std::optional<QString> m_selected_folder;
    QDialogButtonBox* m_button_box = nullptr;
};

class FoldersDialog : public DialogMixin
{
    Q_OBJECT

public:
    FoldersDialog(Application& application, std::shared_ptr<Engine> engine,
        const std::optional<QString>& path, const std::optional<QString>& selected_folder);
    ~FoldersDialog() override;

    // What the tree and the new-folder dialog use.
    FolderTreeView* tree_view() const { return m_tree_view; }
    QLineEdit* remote_folder() const { return m_remote_folder; }
    const QString& remote_folder_ref() const { return m_remote_folder_ref; }
    const QString& remote_folder_title() const { return m_remote_folder_title; }
    void set_remote_folder_ref(const QString& ref) { m_remote_folder_ref = ref; }
    void set_remote_folder_title(const QString& title) { m_remote_folder_title = title; }
    const std::optional<QString>& last_local_selected_location() const
    {
        return m_last_local_selected_location;
    }
    // The duplicate behaviour chosen ("create", "ignore", "override").
    QString duplicates_behavior() const;
    void button_ok_state();
    void update_file_group();

    // The recorded sources, in the order they were accepted.
    const std::vector<std::pair<QString, qint64>>& paths() const { return m_paths; }
    const std::optional<QString>& path() const { return m_path; }
    // Whether the tree's current folder is the one the destination field names.
    bool destination_confirmed() const;

    // Widgets, for the window's users and tests.
    QLineEdit* local_path() const { return m_local_path; }
    QLabel* local_paths_size_lbl() const { return m_local_paths_size_lbl; }
    QLabel* local_path_msg_lbl() const { return m_local_path_msg_lbl; }
    QPushButton* new_folder_button() const { return m_new_folder_button; }
    QComboBox* cb() const { return m_cb; }
    QComboBox* cb_doc_type() const { return m_cb_doc_type; }
    QComboBox* cb_container_type() const { return m_cb_container_type; }
    QPushButton* ok_button() const;
    // The new-folder dialog while it is open.
    NewFolderDialog* new_folder_dialog() const;

    // Opens the new-folder dialog for the current destination.
    void open_new_folder_dialog();
    // The tree's context menu at that point of the view, with its single
    // entry; shown by the custom-context-menu request.
    void show_tree_menu(const QPoint& point, bool exec = true);

public Q_SLOTS:
    void accept() override;

Q_SIGNALS:
    // Local paths to add to the sources.
    void newCtxTransfer(const QStringList& paths);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void process_additionnal_local_paths(const QStringList& paths);
    qint64 process_file(const QString& path, qint64 total, qint64 file_limit, qint64 total_limit,
        QStringList& skipped);
    qint64 process_folder(const QString& path, qint64 total, qint64 file_limit,
        qint64 total_limit, QStringList& skipped);
    void record(const QString& path, qint64 size);
    QString files_display() const;
    void select_files();
    void select_folder();
    QWidget* build_sources_group();
    QWidget* build_destination_group();
    QWidget* build_options_group();
    void show_error(const QString& message);

    FolderTreeView* m_tree_view = nullptr;
    std::optional<QString> m_path;
    std::vector<std::pair<QString, qint64>> m_paths;
    QSet<QString> m_recorded;
    QString m_remote_folder_ref;
    QString m_remote_folder_title;
    QString m_last_remote_location;
    std::optional<QString> m_last_local_selected_location;
    QString m_last_local_selected_doc_type;
    QString m_duplicates_behavior;
    bool m_have_folder_upload = false;
    KnownTypes m_known;
    QStringList m_doc_type_list;
    QStringList m_container_type_list;

    QLineEdit* m_local_path = nullptr;
    QLabel* m_local_paths_size_lbl = nullptr;
    QLabel* m_local_path_msg_lbl = nullptr;
    QLineEdit* m_remote_folder = nullptr;
    QPushButton* m_new_folder_button = nullptr;
    QComboBox* m_cb_container_type = nullptr;
    QComboBox* m_cb_doc_type = nullptr;
    QComboBox* m_cb = nullptr;
    QPointer<QDialog> m_new_folder_dialog;
};

// The manager's own reference to the account's engine (loaders keep the
// engine alive with it); null for an account the manager no longer has.
std::shared_ptr<Engine> shared_engine(Application& application, const QString& uid);

// Summary texts of the sources group.
QString skipped_items_summary(const QStringList& names);
QString sources_summary(const std::optional<QString>& path, int count);

// Opens the Direct Transfer dialog for the account `uid` with the local
// paths to add and the server folder to preselect; a dialog already open
// is closed first. Null for an unknown account.
FoldersDialog* open_direct_transfer_dialog(Application& application, const QString& uid,
    const QStringList& paths = {}, const std::optional<QString>& selected_folder = {});
// The dialog opened last, while it is open.
FoldersDialog* current_direct_transfer_dialog();
// The same dialog, built (not shown) for the application's own tracking of
// its server-folder dialog: null for an account the manager no longer has.
QDialog* make_folders_dialog(Application& application, Engine& engine,
    const std::optional<QString>& local_path, const std::optional<QString>& selected_folder);

} // namespace gui
} // namespace qferrow

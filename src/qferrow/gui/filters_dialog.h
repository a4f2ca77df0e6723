// The synchronised-folders dialog of one account: which synchronisation
// roots, and which folders and files inside them, are synchronised. OK turns
// the changes into filters added and removed through the engine, and starts
// the engine when it was not running (an account just bound waits for it).
//
// The application opens it through show_filters().
#pragma once

#include <memory>

#include "qferrow/gui/folders_dialog.h"

class QLabel;
class QPushButton;

namespace qferrow {

class Application;
class Engine;

namespace gui {

class DocumentTreeView;

class DocumentsDialog : public DialogMixin
{
    Q_OBJECT

public:
    // Raises what reading the stored filters raises.
    DocumentsDialog(Application& application, std::shared_ptr<Engine> engine);
    ~DocumentsDialog() override;

    // Null while the account was synchronising when the dialog was built.
    DocumentTreeView* tree_view() const { return m_tree_view; }
    // The "FILTERS_DISABLED" text in place of the tree, or null.
    QLabel* disabled_label() const { return m_disabled_label; }
    QLabel* no_root_label() const { return m_no_root_label; }
    QPushButton* select_all_button() const { return m_select_all_button; }
    bool select_all_state() const { return m_select_all_state; }
    // The label of the select-all button for that state.
    static QString select_all_text(bool state);

    void select_unselect_all_roots();
    void apply_filters();

public Q_SLOTS:
    void accept() override;

protected:
    QDialogButtonBox* get_buttons() override;

private:
    void handle_no_roots(bool none);
    // Whether the manager still holds this dialog's engine.
    bool engine_bound() const;

    bool m_syncing;
    bool m_select_all_state = true;
    DocumentTreeView* m_tree_view = nullptr;
    QLabel* m_disabled_label = nullptr;
    QLabel* m_no_root_label = nullptr;
    QPushButton* m_select_all_button = nullptr;
};

// The documentation page about synchronising a folder, linked from the
// no-roots text.
extern const char SYNC_FOLDER_DOC_URL[];

// The dialog for the account, built (not shown) for the application's
// show_filters(): null for an account the manager no longer has, or whose
// stored filters cannot be read.
QDialog* make_filters_dialog(Application& application, Engine& engine);

} // namespace gui
} // namespace qferrow

/*
 * Builds a dialog with two frames in one layout, of which one shows at a time: the form that asks
 * for a type and a name, and the result. accept() checks the name against the server and hands the
 * creation to the engine, which answers later through a signal. on_success() and on_error() take
 * that answer only while m_pending is set, and show_result() swaps the frames. After a success,
 * both the close button and the window's own close lead to finish(), which selects the new folder
 * in the parent's tree. The parent is held in a QPointer, so every use after construction checks
 * that it still exists.
 */
#include "qferrow/gui/new_folder_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "qferrow/client/remote_client.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/folders_treeview.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"

namespace qferrow::gui {

namespace {

const auto log = get_logger("qferrow.gui.new_folder_dialog");

QString tr_(const char* key)
{
    return Translator::get(QString::fromLatin1(key));
}

} // namespace

QRegularExpressionValidator* regexp_validator(QObject* parent)
{
    // The four backslashes are one literal backslash once C++ and the regular expression have each
    // taken their half. With "a:b" the field refuses the colon as it is typed. An empty field is
    // only incomplete to the validator, so the text can still be cleared, and emptiness is checked
    // elsewhere.
    return new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^[^/:\\\\|*><?\"]+$")), parent);
}

// folder_dialog must not be null: its engine and its remote folder are read here at once.
NewFolderDialog::NewFolderDialog(FoldersDialog* folder_dialog)
    : QDialog(folder_dialog)
    , m_folder_dialog(folder_dialog)
{
    // Each dialog goes when closed: an earlier one must not answer the
    // engine's signals of a later request.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(tr_("NEW_REMOTE_FOLDER"));
    resize(320, 200);

    Engine& engine = folder_dialog->engine();
    try {
        // A missing client is thrown into the same handler as a failed request. Either way
        // m_facet_list stays empty and the dialog still opens, with the automatic type as the only
        // choice.
        Remote* remote = engine.remote();
        if (!remote)
            throw RuntimeError(QStringLiteral("no server client"));
        m_facet_list = remote->get_doc_enricher(
            folder_dialog->remote_folder_ref(), QStringLiteral("subtypes"), true);
    } catch (const std::exception& error) {
        log->warn("Cannot get the folder types of {}: {}",
            u8(repr(folder_dialog->remote_folder_ref())), error.what());
    }

    auto* layout = new QVBoxLayout(this);
    m_folder_creation_frame = new QFrame(this);
    m_folder_creation_frame->setObjectName(QStringLiteral("folder_creation_frame"));
    auto* creation = new QVBoxLayout(m_folder_creation_frame);
    creation->addWidget(new QLabel(tr_("FOLDER_TYPE"), m_folder_creation_frame));
    m_cb = new QComboBox(m_folder_creation_frame);
    m_cb->setObjectName(QStringLiteral("folder_type"));
    // Shown in the language; the engine is still asked for "Automatic".
    m_cb->addItem(tr_("AUTOMATICS"), QStringLiteral("create"));
    // These items carry no data, unlike the first one. accept() relies on that to tell them apart,
    // even if a server type had the same text as the translated label.
    m_cb->addItems(m_facet_list);
    creation->addWidget(m_cb);
    creation->addWidget(new QLabel(tr_("FOLDER_NAME"), m_folder_creation_frame));
    m_new_folder_name = new QLineEdit(m_folder_creation_frame);
    m_new_folder_name->setObjectName(QStringLiteral("new_folder_name"));
    m_new_folder_name->setMaxLength(MAX_NAME_LENGTH);
    m_new_folder_name->setClearButtonEnabled(true);
    m_new_folder_name->setValidator(regexp_validator(m_new_folder_name));
    creation->addWidget(m_new_folder_name);
    auto* buttons = new QDialogButtonBox(m_folder_creation_frame);
    buttons->setContentsMargins(0, 15, 0, 5);
    buttons->addButton(QDialogButtonBox::Cancel);
    m_create_button = buttons->addButton(tr_("CREATE"), QDialogButtonBox::AcceptRole);
    m_create_button->setObjectName(QStringLiteral("create_button"));
    // The name starts empty, and textChanged has not fired yet to set this state.
    m_create_button->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &NewFolderDialog::accept);
    // Cancel goes through close() so that closeEvent() runs and WA_DeleteOnClose takes effect.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    creation->addWidget(buttons);
    layout->addWidget(m_folder_creation_frame);

    m_operation_result_frame = new QFrame(this);
    m_operation_result_frame->setObjectName(QStringLiteral("operation_result_frame"));
    auto* result = new QVBoxLayout(m_operation_result_frame);
    m_operation_result_status = new QLabel(m_operation_result_frame);
    m_operation_result_status->setObjectName(QStringLiteral("operation_result_status"));
    m_operation_result_message = new QLabel(m_operation_result_frame);
    m_operation_result_message->setObjectName(QStringLiteral("operation_result_message"));
    m_operation_result_message->setWordWrap(true);
    result->addWidget(m_operation_result_status);
    result->addWidget(m_operation_result_message);
    auto* close_box = new QDialogButtonBox(m_operation_result_frame);
    close_box->setContentsMargins(0, 10, 0, 5);
    m_close_button = close_box->addButton(tr_("CLOSE"), QDialogButtonBox::RejectRole);
    m_close_button->setObjectName(QStringLiteral("close_button"));
    connect(close_box, &QDialogButtonBox::rejected, this, &NewFolderDialog::finish);
    result->addWidget(close_box);
    // Hidden until show_result() swaps the two frames; nothing here swaps them back, so one dialog
    // makes at most one request to the engine.
    m_operation_result_frame->hide();
    layout->addWidget(m_operation_result_frame);

    connect(m_new_folder_name, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Without the m_pending test, typing while the engine works would enable the button again.
        m_create_button->setEnabled(!text.isEmpty() && !m_pending);
    });
    // The engine's signals do not say which dialog asked, hence the m_pending test in both slots.
    // The connections end with the dialog, so an answer that comes after it is destroyed reaches
    // neither slot.
    connect(&engine, &Engine::directTransferNewFolderSuccess, this, &NewFolderDialog::on_success);
    connect(&engine, &Engine::directTransferNewFolderError, this, &NewFolderDialog::on_error);
}

NewFolderDialog::~NewFolderDialog() = default;

// Replaces QDialog::accept() without calling it, because the dialog has to stay open to show the
// result. The tests at the top matter although the button is disabled for an empty name: this is a
// public slot and can be called without the button.
void NewFolderDialog::accept()
{
    FoldersDialog* dialog = m_folder_dialog.data();
    const QString name = m_new_folder_name->text();
    if (!dialog || name.isEmpty() || m_pending)
        return;
    // Once sent, never twice: a second click would make a second folder.
    m_create_button->setEnabled(false);
    Engine& engine = dialog->engine();
    try {
        Remote* remote = engine.remote();
        if (!remote)
            throw RuntimeError(QStringLiteral("no server client"));
        if (remote->exists_in_parent(dialog->remote_folder_ref(), name, true)) {
            show_result("NEW_REMOTE_FOLDER_DUPLICATE", "OPERATION_ERROR");
            return;
        }
    } catch (const std::exception& error) {
        // When the check itself fails, nothing is sent, since a folder of that name may already
        // exist.
        log->warn("Cannot check the destination for {}: {}", u8(repr(name)), error.what());
        show_result("NEW_REMOTE_FOLDER_FAILURE", "OPERATION_ERROR");
        return;
    }
    // Set before the call, so that an answer emitted during the call itself is not dropped by
    // on_success() or on_error().
    m_pending = true;
    engine.direct_transfer_async({}, dialog->remote_folder()->text(), dialog->remote_folder_ref(),
        dialog->remote_folder_title(), QString(), QString(), dialog->duplicates_behavior(),
        dialog->last_local_selected_location(), std::nullopt, name,
        m_cb->currentData() == QStringLiteral("create") ? QStringLiteral("Automatic")
                                                        : m_cb->currentText());
}

void NewFolderDialog::on_success(const QString& path)
{
    if (!m_pending)
        return; // another dialog's request
    m_pending = false;
    // From here on a non-empty path means that the folder exists, and closeEvent() uses it to
    // choose the way out.
    m_created_remote_path = path;
    if (FoldersDialog* dialog = m_folder_dialog.data()) {
        // A reload that ends after this dialog is gone still selects it.
        dialog->tree_view()->set_selected_folder(path);
        Q_EMIT dialog->tree_view()->updateRequested();
    }
    show_result("NEW_REMOTE_FOLDER_SUCCESS", "SUCCESS");
}

void NewFolderDialog::on_error()
{
    if (!m_pending)
        return;
    m_pending = false;
    show_result("NEW_REMOTE_FOLDER_FAILURE", "OPERATION_ERROR");
}

// Both arguments are translation keys, not texts. The dialog gets shorter because the result needs
// less room than the form.
void NewFolderDialog::show_result(const char* message, const char* status)
{
    m_operation_result_message->setText(tr_(message));
    m_operation_result_status->setText(tr_(status));
    m_folder_creation_frame->hide();
    m_operation_result_frame->show();
    resize(320, 160);
}

void NewFolderDialog::finish()
{
    // close() at the end brings control back to closeEvent(), so the flag is set first to stop a
    // second round.
    if (m_finishing)
        return;
    m_finishing = true;
    if (FoldersDialog* dialog = m_folder_dialog.data()) {
        FolderTreeView* tree = dialog->tree_view();
        // The current folder is expanded first so that its children can be there to select; the
        // second call then expands the new selection.
        tree->expand_current_selected();
        tree->select_item_from_path(m_created_remote_path);
        tree->expand_current_selected();
    }
    close();
}

void NewFolderDialog::closeEvent(QCloseEvent* event)
{
    // Before a success the path is empty and the dialog just closes. After one, closing by the
    // window's button must do the same as the close button, unless finish() is already the caller.
    if (!m_created_remote_path.isEmpty() && !m_finishing) {
        finish();
        return; // finish() closed the dialog
    }
    QDialog::closeEvent(event);
}

} // namespace qferrow::gui

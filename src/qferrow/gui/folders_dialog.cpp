/*
 * Lets the user gather local files and folders, pick one folder on the server as their
 * destination, and hand the lot to the engine for upload. Sources from the command, the file
 * choosers and the newCtxTransfer signal all pass through process_additionnal_local_paths, which
 * applies the size limits and fills m_paths and m_recorded together. The destination counts once
 * the tree's current node agrees with the remembered reference and the path on display, and
 * button_ok_state turns both conditions into enabled buttons. Accepting tests them again, asks the
 * server about folders of the same name, then starts the transfer and closes. The free functions
 * at the end open the dialog and share one pointer to the latest one.
 */
#include "qferrow/gui/folders_dialog.h"

#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/feature.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/folders_treeview.h"
#include "qferrow/gui/language_format.h"
#include "qferrow/gui/new_folder_dialog.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/gui/theme.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"

namespace qferrow::gui {

namespace {

const auto log = get_logger("qferrow.gui.folders_dialog");

// The documentation page about duplicate handling.
const QString DUPLICATES_DOC_URL
    = QStringLiteral("https://doc.quarmo.example/ferrow/direct-transfer#duplicates");

// The key goes through Latin-1, so keys must stay within that character set; the translated text
// itself has no such limit.
QString tr_(const char* key, const QStringList& values = {})
{
    return Translator::get(QString::fromLatin1(key), values);
}

// The pointer is a QPointer because the dialog deletes itself on close: it turns null with the
// deletion, so callers need no notice of it. Being a function-local static, it is made on first
// use.
QPointer<FoldersDialog>& current_dialog()
{
    static QPointer<FoldersDialog> dialog;
    return dialog;
}

// A missing value and an empty one both come back as nullopt, so a caller's value_or default
// covers the two cases alike: an empty "dt_last_duplicates_behavior" gives "create" just as an
// absent one does.
std::optional<QString> stored(Engine& engine, const char* key)
{
    const auto value = engine.dao().get_config(QString::fromLatin1(key));
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

// A type's label back to its server name.
QString type_name(const QString& text, const TypeTranslations& known, const KnownTypes& all)
{
    // This reverses arrange_types, which puts labels in the box for known types and leaves other
    // server names as they are. A text that matches no label is therefore already a server name
    // and is returned unchanged.
    for (const auto& [name, label] : all.default_types) {
        if (label == text)
            return name;
    }
    for (const auto& [name, label] : known) {
        if (label == text)
            return name;
    }
    return text;
}

// The box's entries after its first: the server's types, the known ones
// moved to the end with their translation, in table order.
QStringList arrange_types(QStringList types, const TypeTranslations& known)
{
    // For example, Note, Picture, Audio against the file types becomes Note followed by the labels
    // of Audio and Picture: the table's order decides, not the server's. A known type the server
    // did not list adds no entry, and one listed twice gives a single label.
    QStringList moved;
    for (const auto& [name, label] : known) {
        if (types.removeAll(name) > 0)
            moved << label;
    }
    return types + moved;
}

// The choosers and the duplicate warning are reached through function objects, so a caller can
// replace them without touching the dialog. These are the ones used until that happens.
DirectTransferHooks default_hooks()
{
    DirectTransferHooks hooks;
    hooks.choose_files = [](QWidget* parent, const QString& caption, const QString& folder) {
        return QFileDialog::getOpenFileNames(parent, caption, folder);
    };
    hooks.choose_folder = [](QWidget* parent, const QString& caption, const QString& folder) {
        return QFileDialog::getExistingDirectory(parent, caption, folder);
    };
    hooks.folder_duplicate_warning
        = [](QWidget*, const QStringList& duplicates, const QString& title, const QString& url) {
              // Under an application object of another class the cast gives null and no warning is
              // shown.
              if (auto* app = qobject_cast<Application*>(QCoreApplication::instance()))
                  app->prompts().folder_duplicate_warning(duplicates, title, url);
          };
    return hooks;
}

} // namespace

// The tables are rebuilt on each call, so the labels come from the translator as it is then; the
// dialog keeps one copy, which makes its later label comparisons consistent. The order matters:
// update_file_group and accept read default_types by position, 0 for Automatic and 1 for Create,
// and arrange_types follows the order of the other two.
KnownTypes get_known_types_translations()
{
    KnownTypes types;
    types.folder_types = { { QStringLiteral("OrderedFolder"), tr_("ORDERED_FOLDER") },
        { QStringLiteral("Folder"), tr_("FOLDER") } };
    types.file_types = { { QStringLiteral("Audio"), tr_("AUDIO") },
        { QStringLiteral("File"), tr_("FILE") }, { QStringLiteral("Picture"), tr_("PICTURE") },
        { QStringLiteral("Video"), tr_("VIDEO") } };
    types.default_types = { { QStringLiteral("Automatic"), tr_("AUTOMATICS") },
        { QStringLiteral("Create"), tr_("CREATE") } };
    return types;
}

// The reference is to the one shared instance: an assignment through it holds for later uses in
// the whole process, including dialogs already open, as the hooks are looked up at the moment of
// the click.
DirectTransferHooks& direct_transfer_hooks()
{
    static DirectTransferHooks hooks = default_hooks();
    return hooks;
}

// At most two names are spelled out and the rest are counted: a, b, c, d gives "a, b (+2)", while
// a, b gives "a, b" with no count. An empty list gives an empty text rather than a message without
// names.
QString skipped_items_summary(const QStringList& names)
{
    if (names.isEmpty())
        return {};
    QString value;
    if (names.size() <= 2)
        value = names.join(QStringLiteral(", "));
    else
        value = names.mid(0, 2).join(QStringLiteral(", ")) + QStringLiteral(" (+")
            + gui::number_text(names.size() - 2, 0) + QLatin1Char(')');
    return tr_("SIZE_LIMIT_FILE", { value });
}

// The count includes the path shown, hence the subtraction: "/d/a" with a count of 3 reads "/d/a
// (+2)". A missing path is shown as empty text.
QString sources_summary(const std::optional<QString>& path, int count)
{
    QString text = path.value_or(QString());
    if (count > 1)
        text += QStringLiteral(" (+") + gui::number_text(count - 1, 0) + QLatin1Char(')');
    return text;
}

// ----------------------------------------------------------------- DialogMixin

DialogMixin::DialogMixin(Application& application, std::shared_ptr<Engine> engine,
    const std::optional<QString>& selected_folder, const char* title_label)
    : QDialog(nullptr)
    , m_application(application)
    , m_engine(std::move(engine))
    , m_selected_folder(selected_folder)
{
    // The dialog has no parent to delete it, so closing it must. Code that holds a pointer to it
    // past that point needs a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(application.icon());
    setWindowTitle(tr_(title_label, { QString::fromLatin1(APP_NAME) }));
    // This replaces the whole set of window flags, so a subclass that wants others must change
    // them after this constructor, as FoldersDialog does.
    setWindowFlags(Qt::WindowStaysOnTopHint);
    // An account unbound while the dialog is open takes the dialog with it.
    const QString uid = m_engine->uid();
    // The identifier is copied into the lambda, so the comparison does not depend on the state of
    // the engine being dropped. With the dialog as context object, the connection ends when the
    // dialog is destroyed.
    connect(&application.manager(), &Manager::dropEngine, this, [this, uid](const QString& gone) {
        if (gone == uid)
            close();
    });
}

// A subclass calls this once its tree exists and before it adds anything to m_vertical_layout. The
// layout is left empty and the button box is not placed in it: the subclass decides the order of
// the rows.
void DialogMixin::set_up(QWidget* tree_view)
{
    tree_view->setContentsMargins(0, 0, 0, 0);
    m_button_box = get_buttons();
    m_button_box->setOrientation(Qt::Horizontal);
    connect(m_button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_vertical_layout = new QVBoxLayout(this);
}

QDialogButtonBox* DialogMixin::get_buttons()
{
    return new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
}

// ----------------------------------------------------------------- FoldersDialog

FoldersDialog::FoldersDialog(Application& application, std::shared_ptr<Engine> engine,
    const std::optional<QString>& path, const std::optional<QString>& selected_folder)
    : DialogMixin(application, engine, selected_folder, "DIRECT_TRANSFER_DIALOG_TITLE")
{
    setWindowFlags(windowFlags() & ~Qt::WindowStaysOnTopHint);

    // The initial values come before the tree: its first fill compares the
    // destination field.
    Engine& eng = this->engine();
    // The reference comes from the stored settings even when selected_folder is given, so it can
    // name a different folder from the path shown. destination_confirmed resolves this by
    // requiring the tree's node to match both.
    m_remote_folder_ref = stored(eng, "dt_last_remote_location_ref").value_or(QString());
    // The title is the last component of the path: "/a/b/c" gives "c".
    if (selected_folder)
        m_remote_folder_title = selected_folder->section(QLatin1Char('/'), -1);
    else
        m_remote_folder_title = stored(eng, "dt_last_remote_location_title").value_or(QString());
    m_last_remote_location = selected_folder
        ? *selected_folder
        : stored(eng, "dt_last_remote_location").value_or(QString());
    m_last_local_selected_location = stored(eng, "dt_last_local_selected_location");
    m_last_local_selected_doc_type
        = stored(eng, "dt_last_local_selected_doc_type").value_or(QString());
    m_duplicates_behavior
        = stored(eng, "dt_last_duplicates_behavior").value_or(QStringLiteral("create"));
    m_known = get_known_types_translations();
    // A failure here must not keep the dialog from opening: the member keeps its initial value. It
    // has to be settled before the groups are built, since they read it to decide whether the
    // folder buttons are offered.
    try {
        m_have_folder_upload = eng.have_folder_upload();
    } catch (const std::exception& error) {
        log->warn("Cannot tell whether folders may be uploaded: {}", error.what());
    }
    // The field is created here and moved into its group later, because the tree made just below
    // already needs it.
    m_remote_folder = new QLineEdit(this);
    m_remote_folder->setText(m_last_remote_location);

    m_tree_view
        = new FolderTreeView(this, std::make_shared<FoldersOnly>(engine_ptr()), selected_folder);
    m_tree_view->setObjectName(QStringLiteral("tree_view"));
    m_tree_view->setMinimumHeight(160);
    set_up(m_tree_view);
    resize(800, 450);

    m_vertical_layout->addWidget(build_sources_group());
    // The tree takes what room there is.
    m_vertical_layout->addWidget(build_destination_group(), 1);
    m_vertical_layout->addWidget(build_options_group());
    m_vertical_layout->addWidget(button_box());
    // This needs both type boxes, so it comes after build_options_group has made them.
    update_file_group();

    // The call is made without a path too: it ends by filling the size label and setting the first
    // state of the buttons. It uses widgets from the three groups and must stay after them.
    process_additionnal_local_paths(path ? QStringList { *path } : QStringList {});
    connect(this, &FoldersDialog::newCtxTransfer, this,
        &FoldersDialog::process_additionnal_local_paths);
    m_tree_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_tree_view, &QWidget::customContextMenuRequested, this,
        [this](const QPoint& point) { show_tree_menu(point); });
}

FoldersDialog::~FoldersDialog() = default;

QWidget* FoldersDialog::build_sources_group()
{
    auto* group = new QGroupBox(tr_("SOURCE_FILES"), this);
    auto* layout = new QVBoxLayout(group);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(10, 10, 10, 10);
    m_local_path = new QLineEdit(group);
    m_local_path->setObjectName(QStringLiteral("local_path"));
    // The field is a display only. Sources enter through record, so text typed here would have no
    // effect on what is sent.
    m_local_path->setReadOnly(true);
    m_local_path->setTextMargins(5, 0, 5, 0);
    m_local_paths_size_lbl = new QLabel(group);
    m_local_paths_size_lbl->setObjectName(QStringLiteral("local_paths_size_lbl"));
    auto* add_files = new QPushButton(tr_("ADD_FILES"), group);
    add_files->setObjectName(QStringLiteral("add_files"));
    connect(add_files, &QPushButton::clicked, this, &FoldersDialog::select_files);
    row->addWidget(m_local_path);
    row->addWidget(m_local_paths_size_lbl);
    row->addWidget(add_files);
    if (m_have_folder_upload) {
        auto* add_folder = new QPushButton(tr_("ADD_FOLDER"), group);
        add_folder->setObjectName(QStringLiteral("add_folder"));
        connect(add_folder, &QPushButton::clicked, this, &FoldersDialog::select_folder);
        row->addWidget(add_folder);
    }
    layout->addLayout(row);
    // The group takes only the height of what it shows.
    group->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    m_local_path_msg_lbl = new QLabel(group);
    m_local_path_msg_lbl->setObjectName(QStringLiteral("local_path_msg_lbl"));
    m_local_path_msg_lbl->setWordWrap(true);
    m_local_path_msg_lbl->setStyleSheet(
        QStringLiteral("color: %1;").arg(theme_color("errorContent")));
    m_local_path_msg_lbl->hide(); // shown with a message
    layout->addWidget(m_local_path_msg_lbl);
    return group;
}

QWidget* FoldersDialog::build_destination_group()
{
    auto* group = new QGroupBox(tr_("SELECT_REMOTE_FOLDER"), this);
    auto* layout = new QVBoxLayout(group);
    layout->setSpacing(15);
    layout->addWidget(m_tree_view, 1);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(tr_("SELECTED_REMOTE_FOLDER"), group));
    m_remote_folder->setParent(group);
    m_remote_folder->setObjectName(QStringLiteral("remote_folder"));
    m_remote_folder->setReadOnly(true);
    m_remote_folder->setFrame(false);
    m_remote_folder->setStyleSheet(QStringLiteral("* { background-color: rgba(0, 0, 0, 0); }"));
    row->addWidget(m_remote_folder);
    m_new_folder_button = new QPushButton(tr_("NEW_REMOTE_FOLDER"), group);
    m_new_folder_button->setObjectName(QStringLiteral("new_folder_button"));
    m_new_folder_button->setToolTip(tr_("NEW_REMOTE_FOLDER_TOOLTIP"));
    // The size is taken after the translated text is set, since the hint depends on it.
    m_new_folder_button->setFixedSize(m_new_folder_button->sizeHint());
    m_new_folder_button->setVisible(m_have_folder_upload);
    connect(
        m_new_folder_button, &QPushButton::clicked, this, &FoldersDialog::open_new_folder_dialog);
    row->addWidget(m_new_folder_button);
    layout->addLayout(row);
    return group;
}

QWidget* FoldersDialog::build_options_group()
{
    auto* group = new QGroupBox(tr_("ADVANCED"), this);
    auto* layout = new QVBoxLayout(group);
    layout->setSpacing(2);

    auto* duplicates = new QHBoxLayout();
    auto* label = new QLabel(tr_("DUPLICATE_BEHAVIOR"), group);
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
    duplicates->addWidget(label);
    auto* info = new QToolButton(group);
    info->setObjectName(QStringLiteral("duplicates_info"));
    info->setAutoRaise(true);
    info->setMaximumSize(16, 16);
    info->setFixedSize(16, 16);
    info->setIcon(QIcon(find_icon(QStringLiteral("info_icon.svg"))));
    info->setCursor(Qt::PointingHandCursor);
    info->setToolTip(tr_("DUPLICATE_BEHAVIOR_TOOLTIP"));
    info->setStyleSheet(QStringLiteral("* { background-color: transparent }QToolTip { padding: "
                                       "10px; color: #000; background-color: #F4F4F4 }"));
    connect(info, &QToolButton::clicked, this,
        [] { QDesktopServices::openUrl(QUrl(DUPLICATES_DOC_URL)); });
    duplicates->addWidget(info);
    m_cb = new QComboBox(group);
    m_cb->setObjectName(QStringLiteral("duplicates_behavior"));
    const std::pair<const char*, const char*> behaviours[] = {
        { "DUPLICATE_BEHAVIOR_CREATE", "create" },
        { "DUPLICATE_BEHAVIOR_IGNORE", "ignore" },
        { "DUPLICATE_BEHAVIOR_OVERRIDE", "override" },
    };
    for (const auto& [key, value] : behaviours)
        m_cb->addItem(tr_(key), QString::fromLatin1(value));
    // A remembered value that matches no entry makes findData return -1, which is raised to 0, the
    // "create" entry. A stored "override" gives 2.
    m_cb->setCurrentIndex(std::max(0, m_cb->findData(m_duplicates_behavior)));
    duplicates->addWidget(m_cb);
    duplicates->addStretch();
    layout->addLayout(duplicates);

    auto* container = new QHBoxLayout();
    auto* container_label = new QLabel(tr_("CONTAINER_TYPE"), group);
    container_label->setTextFormat(Qt::RichText);
    container_label->setOpenExternalLinks(true);
    container->addWidget(container_label);
    container->addSpacing(5);
    m_cb_container_type = new QComboBox(group);
    m_cb_container_type->setObjectName(QStringLiteral("container_type"));
    // Both type boxes start disabled; button_ok_state enables them once there are sources, a
    // current node and the feature is on.
    m_cb_container_type->setEnabled(false);
    container->addWidget(m_cb_container_type);
    container->addStretch();
    layout->addLayout(container);

    auto* document = new QHBoxLayout();
    document->addWidget(new QLabel(tr_("DOCUMENT_TYPE"), group));
    document->addSpacing(5);
    m_cb_doc_type = new QComboBox(group);
    m_cb_doc_type->setObjectName(QStringLiteral("doc_type"));
    m_cb_doc_type->setEnabled(false);
    document->addWidget(m_cb_doc_type);
    document->addStretch();
    layout->addLayout(document);
    return group;
}

QPushButton* FoldersDialog::ok_button() const
{
    return button_box()->button(QDialogButtonBox::Ok);
}

// The entry's data is read rather than its text, so the value handed to the engine does not depend
// on the language.
QString FoldersDialog::duplicates_behavior() const
{
    return m_cb->currentData().toString();
}

// An empty message hides the label instead of leaving a blank line in the group, so passing an
// empty string is how an earlier message is cleared.
void FoldersDialog::show_error(const QString& message)
{
    m_local_path_msg_lbl->setText(message);
    m_local_path_msg_lbl->setVisible(!message.isEmpty());
}

// Three things must agree: a current node in the tree, a reference equal to its id, and a
// displayed path equal to its path. A remembered reference with no node selected fails, as does a
// node whose path differs from the one shown. OK, the new-folder action and accept all rely on
// this test.
bool FoldersDialog::destination_confirmed() const
{
    const FileInfoPtr node = m_tree_view->current_node();
    return node && !m_remote_folder_ref.isEmpty() && node->get_id() == m_remote_folder_ref
        && node->get_path() == m_remote_folder->text();
}

// Refills both type boxes for the current destination. Entry 0 is the automatic choice in each,
// and accept takes that index to mean that no type was chosen, so nothing may be inserted before
// it. Without a reference the server is not asked and that entry stands alone.
void FoldersDialog::update_file_group()
{
    const QString automatic = m_known.default_types.at(0).second;
    const QString create = m_known.default_types.at(1).second;
    m_cb_doc_type->clear();
    m_cb_container_type->clear();
    m_cb_doc_type->addItem(automatic, create);
    m_cb_container_type->addItem(automatic, create);
    m_doc_type_list.clear();
    m_container_type_list.clear();
    if (!m_remote_folder_ref.isEmpty()) {
        Remote* remote = engine().remote();
        try {
            // A missing client is thrown so that it takes the same path as a failed request. The
            // two lists are assigned one after the other: if the second request fails, the
            // document types already received are still offered and the container box keeps its
            // automatic entry.
            if (!remote)
                throw RuntimeError(QStringLiteral("no server client"));
            m_doc_type_list = arrange_types(
                remote->get_doc_enricher(m_remote_folder_ref, QStringLiteral("subtypes"), false),
                m_known.file_types);
            m_container_type_list = arrange_types(
                remote->get_doc_enricher(m_remote_folder_ref, QStringLiteral("subtypes"), true),
                m_known.folder_types);
        } catch (const std::exception& error) {
            log->warn("Cannot get the document types of {}: {}", u8(repr(m_remote_folder_ref)),
                error.what());
        }
        m_cb_doc_type->addItems(m_doc_type_list);
        m_cb_container_type->addItems(m_container_type_list);
    }
    // The remembered type is chosen when the list is refilled, not on every
    // update: a choice the user made meanwhile stays.
    if (m_last_local_selected_doc_type.isEmpty()) {
        m_cb_doc_type->setCurrentIndex(0);
    } else {
        // A remembered type the new destination does not offer gives -1, and the box stays on
        // entry 0, which became current when it was added to the cleared box.
        const int index = m_cb_doc_type->findText(m_last_local_selected_doc_type);
        if (index >= 0)
            m_cb_doc_type->setCurrentIndex(index);
    }
}

// Must run after a change to the sources or to the destination, because the buttons do not follow
// either by themselves. It reads m_paths and the tree and changes nothing but enabled states.
void FoldersDialog::button_ok_state()
{
    const bool has_sources = !m_paths.empty();
    // The stored id alone may name a deleted folder, or not the folder
    // shown beside it: OK waits for the tree to confirm the destination.
    const bool confirmed = destination_confirmed();
    ok_button()->setEnabled(has_sources && confirmed);
    m_new_folder_button->setEnabled(confirmed);
    // The type boxes ask for less than OK does: a current node is enough, even while its id or
    // path does not yet match the destination shown.
    const bool types = has_sources && m_tree_view->current_node()
        && feature().get(QStringLiteral("document_type_selection"));
    m_cb_doc_type->setEnabled(types);
    m_cb_container_type->setEnabled(types);
}

// ----------------------------------------------------------------- sources

void FoldersDialog::select_files()
{
    // A cancelled chooser returns an empty list. The call below then adds nothing but still clears
    // the previous message.
    const QStringList files = direct_transfer_hooks().choose_files(
        this, tr_("ADD_FILES"), m_last_local_selected_location.value_or(QString()));
    process_additionnal_local_paths(files);
}

void FoldersDialog::select_folder()
{
    // A cancelled chooser returns an empty string, which arrives as a list of one empty path and
    // is passed over by the loops that receive it.
    const QString folder = direct_transfer_hooks().choose_folder(
        this, tr_("ADD_FOLDER"), m_last_local_selected_location.value_or(QString()));
    process_additionnal_local_paths({ folder });
}

// This is where m_recorded and m_paths grow, in step: the set answers whether a path is known, the
// vector keeps the order of addition and the sizes. Adding to one alone would let duplicates in or
// hide a source from the transfer.
void FoldersDialog::record(const QString& path, qint64 size)
{
    if (m_recorded.contains(path))
        return;
    m_recorded.insert(path);
    m_paths.emplace_back(path, size);
}

QString FoldersDialog::files_display() const
{
    return sources_summary(m_path, static_cast<int>(m_paths.size()));
}

// Adds a batch of paths to the sources already held. A batch of several plain files is first
// weighed as a whole, then the paths are taken one by one, and finally the message, the summary,
// the size and the buttons are brought up to date. Empty, ignored and already recorded paths are
// passed over without a message.
void FoldersDialog::process_additionnal_local_paths(const QStringList& paths)
{
    show_error({});
    // The 64-bit type carries the products below: an option of 4096 gives 4294967296 bytes, more
    // than 32 bits hold. An option of 0 or less switches its limit off, as the checks require a
    // value above 0.
    const qint64 mib = 1024 * 1024;
    const qint64 file_limit
        = options().get_int(QStringLiteral("direct_transfer_file_upper_limit")) * mib;
    const qint64 total_limit
        = options().get_int(QStringLiteral("direct_transfer_folder_upper_limit")) * mib;
    // Counting starts from what earlier batches recorded, so the total limit applies to the whole
    // transfer and not to one batch.
    qint64 total = 0;
    for (const auto& [path, size] : m_paths)
        total += size;
    QStringList skipped;

    // Several plain files are taken or refused together. With a limit of 100 MiB, three files of
    // 40 MiB make 120 and none is added, whereas the loop further down would have taken two and
    // left out the third. A folder, a symbolic link or a missing path in the batch turns this
    // check off, and the limits then apply path by path.
    if (total_limit > 0 && paths.size() > 1) {
        bool all_files = true;
        qint64 sum = 0;
        for (const QString& path : paths) {
            if (path.isEmpty())
                continue;
            const QFileInfo info(path);
            if (!info.isFile() || info.isSymLink()) {
                all_files = false;
                break;
            }
            sum += std::max<qint64>(0, info.size());
        }
        if (all_files && sum > total_limit) {
            show_error(tr_("SIZE_LIMIT_FOLDER"));
            log->warn("All files skipped due to multiple file size limit.");
            return;
        }
    }

    const TreeFilter filter = TreeFilter::from_options();
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        // The last component of the path is compared with the ignore lists, not the folders above
        // it.
        const QString name = QFileInfo(path).fileName();
        bool ignored = false;
        for (const QString& prefix : filter.ignored_prefixes)
            ignored = ignored || name.startsWith(prefix);
        for (const QString& suffix : filter.ignored_suffixes)
            ignored = ignored || name.endsWith(suffix);
        if (ignored) {
            log->debug("Ignored path for Direct Transfer: {}", u8(repr(path)));
            continue;
        }
        if (m_recorded.contains(path))
            continue;
        // The total before this path tells afterwards whether it added anything. m_path, the name
        // shown for the whole selection, becomes the first path that did and then stays.
        const qint64 before = total;
        if (QFileInfo(path).isDir())
            total = process_folder(path, total, file_limit, total_limit, skipped);
        else
            total = process_file(path, total, file_limit, total_limit, skipped);
        // The next chooser opens in this path's parent folder, even if the path itself was left
        // out for its size.
        m_last_local_selected_location = QFileInfo(path).absolutePath();
        if (total > before && !m_path)
            m_path = path;
    }

    if (!skipped.isEmpty()) {
        show_error(skipped_items_summary(skipped));
        log->warn("Skipped items due to size limit: [{}]", u8(skipped.join(QStringLiteral(", "))));
    } else {
        show_error({});
    }
    if (!m_paths.empty())
        m_local_path->setText(files_display());
    else
        m_local_path->clear();
    qint64 sum = 0;
    for (const auto& [path, size] : m_paths)
        sum += size;
    m_local_paths_size_lbl->setText(gui::size_text(static_cast<double>(sum), tr_("BYTE_ABBREV")));
    button_ok_state();
}

// Returns the new running total, or the old one when the file is not taken, so the caller can
// assign the result in every case. The name goes to skipped for a size limit only; an empty file
// or one that cannot be read is left out without being named.
qint64 FoldersDialog::process_file(
    const QString& path, qint64 total, qint64 file_limit, qint64 total_limit, QStringList& skipped)
{
    try {
        struct stat info
        {
        };
        // stat follows symbolic links, so a link is measured by its target, and a link to nothing
        // fails here.
        if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
            log->warn("Error calling stat() on {}: {}", u8(repr(path)), std::strerror(errno));
            return total;
        }
        const qint64 size = info.st_size;
        if (size == 0)
            return total;
        const QString name = QFileInfo(path).fileName();
        // A size equal to a limit passes, here and in the total check: with 10 MiB allowed, a file
        // of exactly 10 MiB is taken.
        if (file_limit > 0 && size > file_limit) {
            skipped << name;
            return total;
        }
        if (total_limit > 0 && total + size > total_limit) {
            skipped << name;
            return total;
        }
        record(path, size);
        return total + size;
    } catch (const std::exception& error) {
        log->error("Unexpected error in _process_file() for {}: {}", u8(repr(path)), error.what());
        return total;
    }
}

// The folder is listed completely before anything is recorded, so that the total limit can refuse
// it as a whole instead of leaving half a tree among the sources. If the listing throws, the
// entries gathered until then are still used.
qint64 FoldersDialog::process_folder(
    const QString& path, qint64 total, qint64 file_limit, qint64 total_limit, QStringList& skipped)
{
    std::vector<std::pair<QString, qint64>> entries;
    try {
        get_tree_list(path, [&entries](const QString& entry, qint64 size) {
            entries.emplace_back(entry, size);
            return true;
        });
    } catch (const std::exception& error) {
        log->warn("Error scanning directory {}: {}", u8(repr(path)), error.what());
    }
    qint64 listed = 0;
    for (const auto& [entry, size] : entries)
        listed += size;
    // With a limit of 100, a running total of 70 and a folder of 40, the sum of 110 refuses the
    // folder: its own name is reported, not those of its files, and the total stays 70.
    if (total_limit > 0 && (listed > total_limit || total + listed > total_limit)) {
        skipped << QFileInfo(path).fileName();
        return total;
    }
    for (const auto& [entry, size] : entries) {
        const QFileInfo info(entry);
        // The file limit drops single files and keeps the rest of the tree, and empty files are
        // dropped silently. Entries that are not files skip both tests and are recorded with their
        // listed size, so folders are among the sources too.
        if (info.isFile()) {
            if (info.size() == 0)
                continue;
            if (file_limit > 0 && size > file_limit) {
                skipped << info.fileName();
                continue;
            }
        }
        // record would ignore a known entry by itself, but its size would still be added to the
        // total below.
        if (m_recorded.contains(entry))
            continue;
        record(entry, size);
        total += size;
    }
    return total;
}

// ----------------------------------------------------------------- actions

void FoldersDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape does not close the dialog.
    if (event->key() == Qt::Key_Escape) {
        showNormal();
        return;
    }
    // Other keys keep the standard handling. QDialog answers Escape by rejecting the dialog, which
    // is why that key must return before this call.
    QDialog::keyPressEvent(event);
}

// With exec false no menu is shown and the action counts as chosen, so the rest of the method runs
// as after a click. A menu dismissed without a choice gives a null action, which differs from the
// entry and ends the method.
void FoldersDialog::show_tree_menu(const QPoint& point, bool exec)
{
    QStandardItem* item = m_tree_view->get_item_from_position(point);
    QMenu menu(this);
    QAction* action = menu.addAction(tr_("NEW_REMOTE_FOLDER"));
    action->setEnabled(m_tree_view->is_item_enabled(item));
    QAction* chosen = exec ? menu.exec(m_tree_view->viewport()->mapToGlobal(point)) : action;
    if (chosen != action || !action->isEnabled())
        return;
    // The folder is created in the row under the pointer: it becomes the
    // destination first.
    m_tree_view->selectionModel()->setCurrentIndex(
        item->index(), QItemSelectionModel::ClearAndSelect);
    // This call tests the destination again, so it has an effect only if the selection made just
    // above has already updated the reference and the path.
    open_new_folder_dialog();
}

// The static cast holds because open_new_folder_dialog stores a NewFolderDialog in this pointer.
// The result is null while there is none.
NewFolderDialog* FoldersDialog::new_folder_dialog() const
{
    return static_cast<NewFolderDialog*>(m_new_folder_dialog.data());
}

void FoldersDialog::open_new_folder_dialog()
{
    // A second request while the first dialog exists is ignored. The new folder needs a confirmed
    // parent, so the destination is tested even though the button is normally disabled without
    // one.
    if (m_new_folder_dialog || !destination_confirmed())
        return;
    m_new_folder_dialog = new NewFolderDialog(this);
    m_new_folder_dialog->open();
}

// Closes the dialog only after the transfer has been handed over. Each early return leaves it open
// with its sources intact, so the user can correct the destination or try again.
void FoldersDialog::accept()
{
    if (m_paths.empty() || !destination_confirmed())
        return;
    // The automatic entry is remembered by the label of Create, which is its data and not its
    // text. When the list is refilled, a search for that label normally matches no entry and the
    // box stays on entry 0.
    const QString create = m_known.default_types.at(1).second;
    m_last_local_selected_doc_type
        = m_cb_doc_type->currentIndex() == 0 ? create : m_cb_doc_type->currentText();

    Engine& eng = engine();
    Remote* remote = eng.remote();
    QStringList duplicates;
    try {
        if (!remote)
            throw RuntimeError(QStringLiteral("no server client"));
        for (const auto& [path, size] : m_paths) {
            const QFileInfo info(path);
            // Only the top folders are looked up. With /d/A and /d/A/B recorded, B is passed over
            // because its parent is a source itself, while A is checked because /d is not. Files
            // are not looked up here; the chosen duplicates behaviour goes to the engine with
            // them.
            if (m_recorded.contains(info.absolutePath()) || !info.isDir())
                continue;
            if (remote->exists_in_parent(m_remote_folder_ref, info.fileName(), true))
                duplicates << info.fileName();
        }
    } catch (const std::exception& error) {
        // Without an answer the transfer is not started: an unanswered check is not taken to mean
        // that there are no duplicates.
        log->warn("Cannot check the destination for duplicate folders: {}", error.what());
        show_error(tr_("DIRECT_TRANSFER_CHECK_FAILED"));
        return;
    }
    if (!duplicates.isEmpty()) {
        // Checked before anything closes: the user picks another
        // destination in the same dialog.
        eng.send_metric(
            QStringLiteral("direct_transfer"), QStringLiteral("dupe_folder"), QStringLiteral("1"));
        direct_transfer_hooks().folder_duplicate_warning(
            this, duplicates, m_remote_folder_title, eng.get_metadata_url(m_remote_folder_ref));
        return;
    }

    // An empty string tells the engine that no type was chosen. Otherwise the label is turned back
    // into the server's name, since the box shows translations.
    const QString container = m_cb_container_type->currentIndex() > 0
        ? type_name(m_cb_container_type->currentText(), m_known.folder_types, m_known)
        : QString();
    const QString document = m_cb_doc_type->currentIndex() > 0
        ? type_name(m_cb_doc_type->currentText(), m_known.file_types, m_known)
        : QString();
    // The map orders the sources by path, so a folder comes before what lies in it, whatever order
    // they were added in.
    QMap<QString, qint64> sources;
    for (const auto& [path, size] : m_paths)
        sources.insert(path, size);
    eng.direct_transfer_async(sources, m_remote_folder->text(), m_remote_folder_ref,
        m_remote_folder_title, document, container, duplicates_behavior(),
        m_last_local_selected_location, m_last_local_selected_doc_type);
    // This comes last because it closes the dialog, which is then deleted; the values above are
    // read from its widgets and members while they still exist.
    QDialog::accept();
}

// ----------------------------------------------------------------- entry point

std::shared_ptr<Engine> shared_engine(Application& application, const QString& uid)
{
    // The result shares ownership with the manager, so a dialog holding it keeps the engine alive
    // even after the account is dropped. An unknown identifier gives null, which both callers
    // test.
    for (const auto& [engine_uid, candidate] : application.manager().engines()) {
        if (engine_uid == uid)
            return candidate;
    }
    return {};
}

QDialog* make_folders_dialog(Application& application, Engine& engine,
    const std::optional<QString>& local_path, const std::optional<QString>& selected_folder)
{
    // The dialog needs shared ownership and a plain reference cannot give it, so the engine is
    // looked up again by its identifier. The dialog is returned without being shown: that is left
    // to the caller.
    std::shared_ptr<Engine> shared = shared_engine(application, engine.uid());
    if (!shared)
        return nullptr;
    auto* dialog = new FoldersDialog(application, shared, local_path, selected_folder);
    current_dialog() = dialog;
    return dialog;
}

FoldersDialog* open_direct_transfer_dialog(Application& application, const QString& uid,
    const QStringList& paths, const std::optional<QString>& selected_folder)
{
    std::shared_ptr<Engine> engine = shared_engine(application, uid);
    if (!engine) {
        log->warn("No account {} for Direct Transfer", u8(repr(uid)));
        return nullptr;
    }
    // The previous dialog is closed before the new one is built, and its unsent sources go with
    // it. The shared pointer is then set to the new dialog, so the deletion of the old one does
    // not clear it.
    if (FoldersDialog* previous = current_dialog().data())
        previous->close();
    auto* dialog = new FoldersDialog(application, engine,
        paths.isEmpty() ? std::nullopt : std::optional<QString>(paths.first()), selected_folder);
    current_dialog() = dialog;
    // The constructor took the first path and the signal brings the others: from /a, /b, /c it
    // carries /b and /c. It can be emitted here because the constructor has already connected it.
    if (paths.size() > 1)
        Q_EMIT dialog->newCtxTransfer(paths.mid(1));
    // Showing alone may leave the window behind others when the request comes from another
    // program, so it is also raised and given the focus.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

// Null when no dialog has been opened or the latest one has been deleted; a caller must test the
// result on each use rather than keep it.
FoldersDialog* current_direct_transfer_dialog()
{
    return current_dialog().data();
}

} // namespace qferrow::gui

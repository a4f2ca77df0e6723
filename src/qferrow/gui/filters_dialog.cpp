/*
 * Lets the user choose what an account synchronises and turns the choice into engine filters. The
 * constructor builds either the tree or, during a synchronisation, a notice in its place;
 * m_tree_view stays null in the second case, and the other methods depend on that. The check
 * states live in the tree until accept(), which calls apply_filters() only if the manager still
 * holds the same engine. Filters name what is left out, so an unchecked item adds one and a
 * checked item removes one.
 */
#include "qferrow/gui/filters_dialog.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/filters_treeview.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"

namespace qferrow::gui {

const char SYNC_FOLDER_DOC_URL[] = "https://doc.quarmo.com/ferrow/synchronize-a-folder";

namespace {

const auto log = get_logger("qferrow.gui.filters_dialog");

QString tr_(const char* key, const QStringList& values = {})
{
    return Translator::get(QString::fromLatin1(key), values);
}

// Engine::add_filter takes the last component as the item's id: a final "/"
// would leave it none.
QString without_final_slash(QString path)
{
    // "/A/B//" becomes "/A/B", while a lone "/" is kept so that the path never becomes empty.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QLabel* centred_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setMargin(15);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

DocumentsDialog::DocumentsDialog(Application& application, std::shared_ptr<Engine> engine)
    : DialogMixin(application, std::move(engine), std::nullopt, "FILTERS_WINDOW_TITLE")
    // Tested once: a synchronisation that starts later does not take the
    // tree away from under the user.
    , m_syncing(this->engine().is_syncing())
{
    QWidget* tree = nullptr;
    if (m_syncing) {
        m_disabled_label = centred_label(tr_("FILTERS_DISABLED"), this);
        m_disabled_label->setObjectName(QStringLiteral("disabled_label"));
        tree = m_disabled_label;
    } else {
        resize(491, 443);
        auto browser
            = std::make_shared<FilteredDocuments>(engine_ptr(), this->engine().dao().get_filters());
        m_tree_view = new DocumentTreeView(this, std::move(browser));
        m_tree_view->setObjectName(QStringLiteral("tree_view"));
        connect(m_tree_view, &DocumentTreeView::noRoots, this, &DocumentsDialog::handle_no_roots);
        tree = m_tree_view;
    }
    set_up(tree);

    // The label shows rich text, so the server address is escaped: an "&" or "<" in it would
    // otherwise be read as markup. It stays hidden until handle_no_roots() needs it.
    m_no_root_label = centred_label(tr_("NO_ROOTS",
                                        { this->engine().server_url().toHtmlEscaped(),
                                            QString::fromLatin1(SYNC_FOLDER_DOC_URL) }),
        this);
    m_no_root_label->setObjectName(QStringLiteral("no_root_label"));
    m_no_root_label->setTextFormat(Qt::RichText);
    m_no_root_label->setOpenExternalLinks(true);
    m_no_root_label->hide();

    m_vertical_layout->addWidget(m_no_root_label);
    m_vertical_layout->addWidget(tree, 1);
    m_vertical_layout->addWidget(button_box());
}

DocumentsDialog::~DocumentsDialog() = default;

QDialogButtonBox* DocumentsDialog::get_buttons()
{
    // With no tree there is nothing to select or cancel. m_select_all_button stays null, which
    // handle_no_roots() checks for.
    if (m_syncing)
        return new QDialogButtonBox(QDialogButtonBox::Ok, this);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_select_all_button = new QPushButton(select_all_text(m_select_all_state), box);
    m_select_all_button->setObjectName(QStringLiteral("select_all_button"));
    // Not the default button: Enter keeps meaning OK.
    m_select_all_button->setAutoDefault(false);
    box->addButton(m_select_all_button, QDialogButtonBox::ActionRole);
    connect(m_select_all_button, &QPushButton::clicked, this,
        &DocumentsDialog::select_unselect_all_roots);
    return box;
}

QString DocumentsDialog::select_all_text(bool state)
{
    return state ? tr_("SELECT_ALL") : tr_("UNSELECT_ALL");
}

void DocumentsDialog::select_unselect_all_roots()
{
    if (!m_tree_view)
        return;
    // The state names what the next click will do, not what is checked now. It starts true with
    // the select-all label; a click checks the roots, then the state turns false and the label
    // offers the reverse.
    const Qt::CheckState target = m_select_all_state ? Qt::Checked : Qt::Unchecked;
    // The rows the model holds, not the browser's list: a root is counted
    // only once its row exists.
    for (QStandardItem* row : m_tree_view->root_rows()) {
        // Rows already in the target state are skipped, so they are not reported as changed. A
        // partially checked root differs from both targets and is always set.
        if (row->checkState() != target) {
            row->setCheckState(target); // propagated by the view
            m_tree_view->update_item_changed(row);
        }
    }
    m_select_all_state = !m_select_all_state;
    m_select_all_button->setText(select_all_text(m_select_all_state));
}

void DocumentsDialog::handle_no_roots(bool none)
{
    if (!none)
        return;
    if (m_select_all_button)
        m_select_all_button->hide();
    // Reached only through the tree's own signal, so m_tree_view is not null here.
    m_tree_view->hide();
    m_tree_view->resize(0, 0);
    m_no_root_label->show();
    move(pos() + QPoint(0, 150));
    resize(491, 200);
}

bool DocumentsDialog::engine_bound() const
{
    // The uid alone is not enough: an account removed and bound again could have the same uid but
    // another Engine object, and this dialog's changes do not belong to that one.
    const std::shared_ptr<Engine> bound = shared_engine(application(), engine().uid());
    return bound && bound == engine_ptr();
}

void DocumentsDialog::apply_filters()
{
    // Needs the tree, which accept() checks before calling. Each item has its own try block below,
    // so one filter that fails is logged and the others are still applied.
    std::vector<FilteredDocPtr> items = m_tree_view->dirty_items();
    // A folder before what lies below it.
    std::stable_sort(items.begin(), items.end(),
        [](const FilteredDocPtr& a, const FilteredDocPtr& b) {
            return a->get_path() < b->get_path();
        });
    Engine& eng = engine();
    for (const FilteredDocPtr& item : items) {
        const QString path = without_final_slash(item->get_path());
        try {
            switch (item->state()) {
            case Qt::Unchecked:
                eng.add_filter(path);
                break;
            case Qt::Checked:
                eng.remove_filter(path);
                break;
            case Qt::PartiallyChecked:
                // A folder that was not filtered before has no filter of its own to remove, so
                // nothing is done for it here.
                if (item->old_state() != Qt::Unchecked)
                    break;
                // A filtered folder of which something was chosen: the
                // folder comes back, without what is still unchosen.
                eng.remove_filter(path);
                // If "/A" was filtered and only "/A/x" is now checked, removing the filter on "/A"
                // would also bring back "/A/y". That child was unchecked all along, so it gets its
                // own filter here.
                for (const FileInfoPtr& child : item->get_children()) {
                    const FilteredDocPtr doc = filtered_doc(child);
                    if (doc && doc->state() == Qt::Unchecked)
                        eng.add_filter(without_final_slash(doc->get_path()));
                }
                break;
            }
        } catch (const std::exception& error) {
            log->error("Cannot change the filter on {}: {}", u8(repr(path)), error.what());
        }
    }
    if (eng.is_started())
        return;
    // Comes after the filters, so that an engine starting for the first time already has them. A
    // failure is only logged, and the dialog still closes.
    try {
        eng.start();
    } catch (const std::exception& error) {
        log->error("Cannot start the account {}: {}", u8(repr(eng.uid())), error.what());
    }
}

void DocumentsDialog::accept()
{
    // Without a tree, OK just closes the dialog and does not start the engine.
    if (m_tree_view) {
        if (engine_bound())
            apply_filters();
        else
            log->warn("The account {} is gone: its filters are left as they were",
                u8(repr(engine().uid())));
    }
    QDialog::accept();
}

QDialog* make_filters_dialog(Application& application, Engine& engine)
{
    // The caller has only a reference; the dialog needs shared ownership so that the engine stays
    // alive while it is open.
    std::shared_ptr<Engine> shared = shared_engine(application, engine.uid());
    if (!shared)
        return nullptr;
    try {
        return new DocumentsDialog(application, shared);
    } catch (const std::exception& error) {
        log->error("Cannot open the synchronised folders of {}: {}", u8(repr(engine.uid())),
            error.what());
        return nullptr;
    }
}

} // namespace qferrow::gui

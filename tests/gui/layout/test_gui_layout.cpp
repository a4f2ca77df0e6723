// Every window of the table in windows.cpp, in English and in French, shown
// as the user sees it: no QML warning (a layout that loops on its text
// metrics says "Detected recursive rearrange"), no visible text cut short,
// elided or pushed past the window's edge, and no button whose label runs
// up to its edges. Menus are looked at open.
// ctest runs this with several font sets: the project's at scale 1, two
// common desktop fonts at scale 1, and a second set at QT_SCALE_FACTOR=2, so
// that a layout that only fits one font's metrics fails here rather than on
// a user's desktop. Built as test_gui_layout_small_screen, it opens the
// windows as the application does on a small screen at twice the scale:
// each must fit the screen's free area and scroll what does not fit.
#include <algorithm>

#include <QByteArray>
#include <QGuiApplication>
#include <QPixmap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QWindow>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "gui/layout/windows.h"
#include "qferrow/translator.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// The room a button keeps between its label and each of its edges.
constexpr qreal BUTTON_LABEL_MARGIN = 10;

bool inherits(const QObject* object, const char* class_name)
{
    for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
        if (qstrcmp(meta->className(), class_name) == 0)
            return true;
    }
    return false;
}

bool is_text(const QObject* object)
{
    return inherits(object, "QQuickText");
}

QString name_of(const QQuickItem* item)
{
    return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                        : item->objectName();
}

// A button drawn with a background whose label is a text: the label's
// natural width and the button's, when the button is one.
bool button_label(const QQuickItem* item, qreal& label, qreal& width)
{
    if (!inherits(item, "QQuickAbstractButton"))
        return false;
    auto* background = item->property("background").value<QQuickItem*>();
    auto* content = item->property("contentItem").value<QQuickItem*>();
    if (!background || !background->isVisible() || background->width() <= 0 || !content
        || !is_text(content) || content->property("text").toString().isEmpty())
        return false;
    label = content->implicitWidth() - content->property("leftPadding").toReal()
        - content->property("rightPadding").toReal();
    width = item->width();
    return true;
}

// Each visible text item whose `truncated` is set, or that runs past the
// window's edge (a layout pushed out wider than its window cuts it there
// without eliding), each button whose label nearly touches its edges, and,
// outside what scrolls, each text or scroll area past the window's bottom,
// with its name.
void collect_cut(const QQuickItem* item, QStringList& cut, bool scrolls = false)
{
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    const QQuickWindow* window = item->window();
    const bool flickable = inherits(item, "QQuickFlickable");
    if ((is_text(item) && !item->property("text").toString().isEmpty()) || flickable) {
        const QRectF box = item->mapRectToScene(QRectF(0, 0,
            is_text(item) ? std::min(item->width(), item->implicitWidth()) : item->width(),
            item->height()));
        const qreal width = window ? window->contentItem()->width() : 0;
        const qreal height = window ? window->contentItem()->height() : 0;
        if (window && is_text(item) && (box.right() > width + 0.5 || box.left() < -0.5))
            cut << QStringLiteral("\"%1\" (%2, from %3 to %4 in a window %5 wide)")
                       .arg(item->property("text").toString(), name_of(item))
                       .arg(box.left())
                       .arg(box.right())
                       .arg(width);
        if (window && !scrolls && box.bottom() > height + 0.5 && box.height() > 0)
            cut << QStringLiteral("\"%1\" (%2, down to %3 in a window %4 high, out of reach)")
                       .arg(flickable ? QStringLiteral("scroll area")
                                      : item->property("text").toString(),
                           name_of(item))
                       .arg(box.bottom())
                       .arg(height);
    }
    if (is_text(item) && item->property("truncated").toBool())
        cut << QStringLiteral("\"%1\" (%2, %3 wide for %4)")
                   .arg(item->property("text").toString(), name_of(item))
                   .arg(item->width())
                   .arg(item->implicitWidth());
    qreal label = 0;
    qreal width = 0;
    if (button_label(item, label, width) && (width - label) / 2 < BUTTON_LABEL_MARGIN)
        cut << QStringLiteral("\"%1\" (%2, a label %3 wide on a button %4 wide)")
                   .arg(item->property("text").toString(), name_of(item))
                   .arg(label)
                   .arg(width);
    for (const QQuickItem* child : item->childItems())
        collect_cut(child, cut, scrolls || flickable);
}

struct Run
{
    size_t window;
    const char* language;
};

const std::vector<LayoutWindow>& rows()
{
#if defined(QFERROW_LAYOUT_OPENED)
    return opened_windows();
#else
    return layout_windows();
#endif
}

void PrintTo(const Run& run, std::ostream* out)
{
    *out << rows().at(run.window).name << " in " << run.language;
}

class LayoutTest : public ::testing::TestWithParam<Run>
{
};

TEST_P(LayoutTest, NoWarningAndNoTextCut)
{
    const LayoutWindow& row = rows().at(GetParam().window);
    const QString language = QString::fromLatin1(GetParam().language);
    SCOPED_TRACE(std::string(row.name) + " in " + GetParam().language
        + ", FONTCONFIG_FILE=" + qgetenv("FONTCONFIG_FILE").toStdString()
        + ", QT_SCALE_FACTOR=" + qgetenv("QT_SCALE_FACTOR").toStdString());
    Desktop desktop(true);
    Application& app = desktop.start();
    if (language != QLatin1String("en")) {
        ASSERT_TRUE(app.translator().try_set_language(language));
    }

    QWindow* window = row.open(app, desktop.fixture());
    ASSERT_NE(window, nullptr);
    window->show();
    auto* quick = qobject_cast<QQuickWindow*>(window);
    ASSERT_NE(quick, nullptr);
    // A few frames, for the layouts and the lists to settle.
    wait_until([&] { return window->isExposed(); }, 10000);
    wait_until([] { return false; }, 400);
    if (row.shown) {
        row.shown(app, window);
        wait_until([] { return false; }, 400);
    }

    QStringList cut;
    collect_cut(quick->contentItem(), cut);
#if defined(QFERROW_LAYOUT_OPENED)
    // The whole window on the screen's free area, its title bar included.
    const QRect available = window->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << row.name << ": " << window->frameGeometry().x() << "," << window->frameGeometry().y()
        << " " << window->frameGeometry().width() << "x" << window->frameGeometry().height()
        << " on a free area of " << available.width() << "x" << available.height();
#endif
    // QFERROW_LAYOUT_PICTURES=DIR keeps what each run drew, to look at.
    if (const QString folder = qEnvironmentVariable("QFERROW_LAYOUT_PICTURES"); !folder.isEmpty())
        window->screen()
            ->grabWindow(window->winId())
            .save(QStringLiteral("%1/%2_%3.png")
                      .arg(folder, QString::fromLatin1(row.name), language));
    window->hide();
    EXPECT_THAT(cut, IsEmpty()) << row.name << ": texts cut short";
    EXPECT_THAT(desktop.warnings(), IsEmpty()) << row.name << ": warnings";
}

std::vector<Run> runs()
{
    std::vector<Run> all;
    for (size_t i = 0; i < rows().size(); ++i) {
        for (const char* language : { "en", "fr" })
            all.push_back({ i, language });
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Windows, LayoutTest, ::testing::ValuesIn(runs()),
    [](const ::testing::TestParamInfo<Run>& info) {
        return std::string(rows().at(info.param.window).name) + "_" + info.param.language;
    });

} // namespace

// Every window of the table in windows.cpp, in English and in French, shown
// as the user sees it: no QML warning (a layout that loops on its text
// metrics says "Detected recursive rearrange") and no visible text cut short.
// ctest runs this twice: with the project's fonts at scale 1, and with a
// second font set at QT_SCALE_FACTOR=2, so that a layout that only fits one
// font's metrics fails here rather than on a user's desktop.
#include <QByteArray>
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

bool is_text(const QObject* object)
{
    for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
        if (qstrcmp(meta->className(), "QQuickText") == 0)
            return true;
    }
    return false;
}

// Each visible text item whose `truncated` is set, with its name.
void collect_cut(const QQuickItem* item, QStringList& cut)
{
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    if (is_text(item) && item->property("truncated").toBool())
        cut << QStringLiteral("\"%1\" (%2, %3 wide for %4)")
                   .arg(item->property("text").toString(),
                       item->objectName().isEmpty()
                           ? QString::fromLatin1(item->metaObject()->className())
                           : item->objectName())
                   .arg(item->width())
                   .arg(item->implicitWidth());
    for (const QQuickItem* child : item->childItems())
        collect_cut(child, cut);
}

struct Run
{
    size_t window;
    const char* language;
};

void PrintTo(const Run& run, std::ostream* out)
{
    *out << layout_windows().at(run.window).name << " in " << run.language;
}

class LayoutTest : public ::testing::TestWithParam<Run>
{
};

TEST_P(LayoutTest, NoWarningAndNoTextCut)
{
    const LayoutWindow& row = layout_windows().at(GetParam().window);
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

    QStringList cut;
    collect_cut(quick->contentItem(), cut);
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
    for (size_t i = 0; i < layout_windows().size(); ++i) {
        for (const char* language : { "en", "fr" })
            all.push_back({ i, language });
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Windows, LayoutTest, ::testing::ValuesIn(runs()),
    [](const ::testing::TestParamInfo<Run>& info) {
        return std::string(layout_windows().at(info.param.window).name) + "_" + info.param.language;
    });

} // namespace

// The fatal-error dialog, offscreen: which sections it shows, plain text in
// every box, and the copy button handing the details to the OS integration.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <gmock/gmock.h>

#include "gui/pinned_fonts.h"
#include "qferrow/gui/fatal_error_dialog.h"
#include "qferrow/home_folder_check.h"
#include "qferrow/osi/osi.h"
#include "qferrow/translator.h"
#include "source_dirs.h"

using namespace qferrow;

namespace {

// Takes the place of the system's clipboard: the text that the dialog copies ends in a list that
// the test can read.
class RecordingIntegration : public AbstractOSIntegration
{
public:
    // The list is not owned and must outlive the dialog that holds this object; the test declares
    // it before the dialog for that reason.
    explicit RecordingIntegration(QStringList* copied)
        : m_copied(copied)
    { }

protected:
    // Appends instead of replacing, so the test can also see that one click copied exactly once.
    void do_cb_set(const QString& text) override { *m_copied << text; }

private:
    QStringList* m_copied;
};

// Builds the same values anew on every call, so a test can give one copy to the dialog and compare
// with another. The error and the second log line contain markup on purpose: shown as rich text,
// they would lose their tags.
FatalErrorDetails full_details()
{
    FatalErrorDetails details;
    details.error = "qferrow::ValueError: <b>not bold</b>\nRaised:\n  at f (a.cpp:1)";
    details.arguments = QStringList({ "bind-server", "--password", "*********" });
    details.logs = QStringList({ "2024-01-01 10:00:00 1 1 INFO     qferrow.x  one",
        "2024-01-01 10:00:01 1 1 ERROR    qferrow.x  <two>" });
    return details;
}

class FatalErrorDialogTest : public ::testing::Test
{
protected:
    // The translations are loaded in English before each test body, which then compares the dialog
    // with Translator::get instead of fixed wording.
    FatalErrorDialogTest()
        : m_translator(QDir(QStringLiteral(QFERROW_DATA_DIR)).filePath("i18n"), QString("en"))
    { }

    Translator m_translator;
};

} // namespace

TEST_F(FatalErrorDialogTest, EverySectionWhenThereAreArgumentsAndLogLines)
{
    QStringList copied;
    FatalErrorDialog dialog(full_details(), std::make_unique<RecordingIntegration>(&copied));
    EXPECT_EQ(dialog.size(), QSize(800, 600));
    EXPECT_EQ(dialog.windowTitle(), Translator::get("FATAL_ERROR_TITLE", { "Quarmo Ferrow" }));

    // The widgets are found by object name, so these names are part of what the dialog must keep.
    // A missing one gives null and stops the test before it is used.
    for (const char* name : { "message", "cli_args_label", "exception_label", "logs_label" }) {
        auto* label = dialog.findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    }
    const struct
    {
        const char* name;
        QString text;
    } boxes[] = {
        { "cli_args", "bind-server\n--password\n*********" },
        { "exception", full_details().error },
        { "logs", full_details().logs.join('\n') },
    };
    for (const auto& box : boxes) {
        auto* edit = dialog.findChild<QTextEdit*>(box.name);
        ASSERT_NE(edit, nullptr) << box.name;
        EXPECT_TRUE(edit->isReadOnly());
        // toPlainText returns the text without formatting, so a box that took the error for HTML
        // would have lost the <b> tags and fail here.
        EXPECT_EQ(edit->toPlainText(), box.text) << box.name;
        EXPECT_EQ(edit->styleSheet(), "font-family: Courier; font-size: 12px;");
    }
    auto* logs = dialog.findChild<QTextEdit*>("logs");
    // Lines wrap at 4096 pixels and not at the edge of the box, so a long log line stays in one
    // piece and is reached by scrolling sideways.
    EXPECT_EQ(logs->lineWrapMode(), QTextEdit::FixedPixelWidth);
    EXPECT_EQ(logs->lineWrapColumnOrWidth(), 4096);

    auto* update = dialog.findChild<QPushButton*>("update_button");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->text(), Translator::get("FATAL_ERROR_UPDATE_BTN"));
    auto* copy = dialog.findChild<QPushButton*>("copy_button");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), Translator::get("FATAL_ERROR_DETAILS_COPY"));
    // A click from code runs the connected handler before it returns, so the copy and the new
    // caption can be checked without an event loop.
    copy->click();
    ASSERT_EQ(copied.size(), 1);
    EXPECT_EQ(copied[0],
        copied_details(full_details(), Translator::get("FATAL_ERROR_CLI_ARGS"),
            Translator::get("FATAL_ERROR_EXCEPTION"), Translator::get("FATAL_ERROR_LOGS")));
    // A literal start as well, since the comparison above uses the function that formats the text
    // and would not notice a change of its layout: the heading, a fence, then one argument per
    // line.
    EXPECT_TRUE(
        copied[0].startsWith(Translator::get("FATAL_ERROR_CLI_ARGS") + "\n```\nbind-server"));
    EXPECT_EQ(copy->text(), Translator::get("FATAL_ERROR_DETAILS_COPIED"));

    // Pictures are saved only when the variable names a folder. The events are processed first, so
    // that the shown dialog is laid out and painted before it is grabbed.
    if (const QByteArray folder = qgetenv("QFERROW_SCREENSHOTS"); !folder.isEmpty()) {
        dialog.show();
        QApplication::processEvents();
        dialog.grab().save(QDir(QString::fromLocal8Bit(folder)).filePath("fatal_error.png"));
    }
}

TEST_F(FatalErrorDialogTest, NoArgumentsNoLogsAndNoIntegrationLeaveTheirPartsOut)
{
    FatalErrorDetails details = full_details();
    details.arguments.clear();
    details.logs.clear();
    // Without an integration there is nothing that could take the text, so the copy button is not
    // made at all.
    FatalErrorDialog dialog(details, nullptr);
    // findChild also finds hidden widgets, so null means that these were never created, not just
    // that they are out of sight.
    for (const char* name : { "cli_args_label", "logs_label" })
        EXPECT_EQ(dialog.findChild<QLabel*>(name), nullptr) << name;
    for (const char* name : { "cli_args", "logs" })
        EXPECT_EQ(dialog.findChild<QTextEdit*>(name), nullptr) << name;
    EXPECT_NE(dialog.findChild<QTextEdit*>("exception"), nullptr);
    EXPECT_EQ(dialog.findChild<QPushButton*>("copy_button"), nullptr);
    EXPECT_NE(dialog.findChild<QPushButton*>("update_button"), nullptr);
    // With the other two sections empty, the text is the exception block alone, without their
    // headings or empty fences.
    EXPECT_EQ(dialog.details_text(),
        Translator::get("FATAL_ERROR_EXCEPTION") + "\n```\n" + details.error + "\n```");
}

// A home folder that a start cannot write is the user's to mend: a message
// naming the folder and what to do, with one button, never the fatal screen.
TEST_F(FatalErrorDialogTest, AHomeFolderThatCannotBeWrittenIsAMessage)
{
    // `values` are what the translated message is filled with. For the kind that concerns one file
    // these are its bare name and then the folder; the other kinds use the folder only.
    const struct
    {
        HomeFolderProblem::Kind kind;
        const char* key;
        QStringList values;
    } cases[] = {
        { HomeFolderProblem::Kind::Full, "HOME_FOLDER_FULL", { "/home/ann/.quarmo-ferrow" } },
        { HomeFolderProblem::Kind::NoRight, "HOME_FOLDER_NO_RIGHT",
            { "/home/ann/.quarmo-ferrow" } },
        { HomeFolderProblem::Kind::ReadOnly, "HOME_FOLDER_READ_ONLY",
            { "/home/ann/.quarmo-ferrow" } },
        { HomeFolderProblem::Kind::FileNoRight, "HOME_FOLDER_FILE_NO_RIGHT",
            { "manager.db", "/home/ann/.quarmo-ferrow" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        HomeFolderProblem problem;
        problem.kind = c.kind;
        problem.folder = "/home/ann/.quarmo-ferrow";
        // Set for every kind, though only FileNoRight names it in its message; the others must
        // leave it out to match the expected text.
        problem.file = "/home/ann/.quarmo-ferrow/manager.db";
        QString shown;
        QStringList buttons;
        bool fatal_screen = false;
        // start_problem_qt does not return until its box is closed, so a timer has to read and
        // answer the box from inside that call.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                // Noted on every tick, so the fatal screen is caught even if it shows only for a
                // while during the call.
                if (qobject_cast<FatalErrorDialog*>(widget) && widget->isVisible())
                    fatal_screen = true;
                // Only a visible box with this object name counts; other top-level widgets, such
                // as ones left hidden, are passed over.
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (!box || !box->isVisible() || box->objectName() != "start_problem")
                    continue;
                shown = box->text();
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                for (QAbstractButton* button : box->buttons())
                    buttons << button->text();
                // The click comes last because it ends the box. Were the box still there at the
                // next tick, its button would be added again and the comparison with a single
                // label would fail.
                box->buttons().first()->click();
            }
        });
        // Started before the blocking call, since nothing after that call runs while the box is
        // open.
        watch.start(20);
        start_problem_qt(problem);
        watch.stop();
        EXPECT_EQ(shown, Translator::get(c.key, c.values));
        EXPECT_TRUE(shown.contains("/home/ann/.quarmo-ferrow")) << shown.toStdString();
        EXPECT_EQ(buttons, QStringList { Translator::get("QUIT") });
        EXPECT_FALSE(fatal_screen);
    }
}

int main(int argc, char** argv)
{
    // The listing of the tests at build time runs without the tests' environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qferrow::testing::pin_fonts();
    // The platform is chosen when the application object is made, so the variable above has to be
    // set by then. The object lives until main returns, as the tests' widgets need it.
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}

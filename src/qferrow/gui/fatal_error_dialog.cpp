/*
 * Builds and runs the Qt windows for a fatal error, a wrong install location and an unusable home
 * folder, at moments when the program may have neither a translator nor a Qt application. Each
 * screen function first makes a ScreenContext, which supplies whichever of the two is absent, then
 * builds its dialog and hands it to ScreenContext::run, which blocks until the dialog closes. The
 * context has to exist before the first widget and label, and has to outlive them. A context that
 * cannot show widgets throws from its constructor, so the caller of the screen function gets the
 * exception.
 */
#include "qferrow/gui/fatal_error_dialog.h"

#include <optional>

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/translator.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.fatal_error_dialog");

const QString BOX_STYLE = QStringLiteral("font-family: Courier; font-size: 12px;");

QString data_folder()
{
    return options().get_text(QStringLiteral("res_dir"));
}

QString label(const char* key, const QStringList& values = {})
{
    // Translator::get is called only once a translator exists. Without one the key itself becomes
    // the text and the values are dropped, so label("QUIT") shows "QUIT" and the window still
    // opens.
    if (Translator::singleton())
        return Translator::get(QString::fromLatin1(key), values);
    return QString::fromLatin1(key);
}

QIcon app_icon()
{
    // A missing file gives a null icon, which the callers can use as it is: the window then simply
    // has no icon of its own.
    const QString file = QDir(data_folder()).filePath(QStringLiteral("icons/app_icon.svg"));
    return QFileInfo::exists(file) ? QIcon(file) : QIcon();
}

QLabel* plain_label(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setObjectName(name);
    label->setAccessibleName(text);
    return label;
}

// The text goes in through setPlainText, so markup inside an error or a log line is not
// interpreted. The box is read-only, but its text can still be selected.
QTextEdit* text_box(const QString& text, const QString& name, QWidget* parent)
{
    auto* box = new QTextEdit(parent);
    box->setAcceptRichText(false);
    box->setPlainText(text);
    box->setReadOnly(true);
    box->setObjectName(name);
    box->setStyleSheet(BOX_STYLE);
    return box;
}

// The translator and the Qt application the screens need, reused when the
// process already has them. Never a second Qt application: one that is not
// a QApplication cannot show widgets, and the screen falls back.
class ScreenContext
{
public:
    ScreenContext()
    {
        // Translations are optional here: an exception while reading the options or loading the
        // files is logged, and label() then falls back on the keys.
        if (!Translator::singleton()) {
            try {
                m_translator.emplace(QDir(data_folder()).filePath(QStringLiteral("i18n")),
                    options().get_optional_text(QStringLiteral("locale")));
            } catch (const std::exception& error) {
                log->warn("No translations for the fatal-error screen: {}", error.what());
            }
        }
        // instance() also finds a QCoreApplication or QGuiApplication, so the cast is what tells
        // whether widgets can be created. A usable application is borrowed: m_application stays
        // null, and run() relies on that.
        if (QCoreApplication* running = QCoreApplication::instance()) {
            if (!qobject_cast<QApplication*>(running))
                throw RuntimeError(QStringLiteral(
                    "A Qt application without widgets is running: no dialog can be shown"));
            return;
        }
        // Tested before the QApplication is constructed, because Qt aborts the process when it
        // cannot load a platform plugin, and no catch block could handle that.
        if (!display_available())
            throw RuntimeError(QStringLiteral("No display to show a dialog on"));
        static int argc = 0;
        static char* argv[] = { nullptr };
        m_application = std::make_unique<QApplication>(argc, argv);
        m_application->setQuitOnLastWindowClosed(true);
    }

    // Runs the dialog until it is closed.
    void run(QDialog& dialog)
    {
        // An application made here has no event loop yet, so its own loop is run and the dialog's
        // finished signal ends it. In a borrowed application quit() would end the whole program,
        // so the dialog runs a local loop with exec() instead.
        if (m_application) {
            dialog.show();
            QObject::connect(&dialog, &QDialog::finished, m_application.get(), &QApplication::quit);
            m_application->exec();
        } else {
            dialog.exec();
        }
    }

private:
    std::optional<Translator> m_translator;
    std::unique_ptr<QApplication> m_application;
};

std::unique_ptr<AbstractOSIntegration> os_integration()
{
    // A failure costs only the copy button: the dialog takes the null pointer and still shows the
    // error.
    try {
        return AbstractOSIntegration::get(nullptr);
    } catch (const std::exception& error) {
        log->warn("No OS integration for the fatal-error screen: {}", error.what());
        return nullptr;
    }
}

} // namespace

// ----------------------------------------------------------------- FatalErrorDialog

FatalErrorDialog::FatalErrorDialog(
    const FatalErrorDetails& details, std::unique_ptr<AbstractOSIntegration> osi, QWidget* parent)
    : QDialog(parent)
    , m_details(details)
    , m_osi(std::move(osi))
{
    const QString app = QString::fromLatin1(APP_NAME);
    setObjectName(QStringLiteral("fatal_error"));
    setWindowTitle(label("FATAL_ERROR_TITLE", { app }));
    setWindowIcon(app_icon());
    resize(800, 600);

    auto* layout = new QVBoxLayout(this);
    QLabel* message = plain_label(label("FATAL_ERROR_MSG", { app, QString::fromLatin1(COMPANY) }),
        QStringLiteral("message"), this);
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    layout->addWidget(message);

    if (!m_details.arguments.isEmpty()) {
        layout->addWidget(
            plain_label(label("FATAL_ERROR_CLI_ARGS"), QStringLiteral("cli_args_label"), this));
        QTextEdit* arguments = text_box(
            m_details.arguments.join(QLatin1Char('\n')), QStringLiteral("cli_args"), this);
        // As high as its lines, no more.
        const int lines = m_details.arguments.size();
        // One line more than there are arguments, plus both frame edges and 8 pixels. With 3
        // arguments, a line spacing of 16 and a frame width of 1 that is 16 * 4 + 2 + 8 = 74
        // pixels.
        arguments->setFixedHeight(
            arguments->fontMetrics().lineSpacing() * (lines + 1) + 2 * arguments->frameWidth() + 8);
        layout->addWidget(arguments);
    }

    layout->addWidget(
        plain_label(label("FATAL_ERROR_EXCEPTION"), QStringLiteral("exception_label"), this));
    // The stretch factor of 1, shared with the log box below, gives these two boxes the spare
    // height in equal parts.
    layout->addWidget(text_box(m_details.error, QStringLiteral("exception"), this), 1);

    if (!m_details.logs.isEmpty()) {
        layout->addWidget(
            plain_label(label("FATAL_ERROR_LOGS"), QStringLiteral("logs_label"), this));
        QTextEdit* logs
            = text_box(m_details.logs.join(QLatin1Char('\n')), QStringLiteral("logs"), this);
        // Log lines wrap at 4096 pixels and not at the edge of the box, so a long record stays on
        // one line and is read with the horizontal scroll bar.
        logs->setLineWrapMode(QTextEdit::FixedPixelWidth);
        logs->setLineWrapColumnOrWidth(4096);
        layout->addWidget(logs, 1);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // ActionRole keeps the dialog open after a click; only the OK button is connected to accept().
    QPushButton* update
        = buttons->addButton(label("FATAL_ERROR_UPDATE_BTN"), QDialogButtonBox::ActionRole);
    update->setObjectName(QStringLiteral("update_button"));
    update->setToolTip(label("FATAL_ERROR_UPDATE_TOOLTIP", { app }));
    connect(update, &QPushButton::clicked, this, [] {
        if (!QDesktopServices::openUrl(QUrl(installer_url())))
            log->warn("Cannot open {}", u8(installer_url()));
    });
    // copy_details() uses both m_osi and m_copy unchecked. It is connected only here, where the
    // two are set.
    if (m_osi) {
        m_copy
            = buttons->addButton(label("FATAL_ERROR_DETAILS_COPY"), QDialogButtonBox::ActionRole);
        m_copy->setObjectName(QStringLiteral("copy_button"));
        connect(m_copy, &QPushButton::clicked, this, &FatalErrorDialog::copy_details);
    }
    layout->addWidget(buttons);
}

// Defined here and not in the header, where AbstractOSIntegration is only declared: the unique_ptr
// needs the complete type to delete it.
FatalErrorDialog::~FatalErrorDialog() = default;

QString FatalErrorDialog::details_text() const
{
    return copied_details(m_details, label("FATAL_ERROR_CLI_ARGS"), label("FATAL_ERROR_EXCEPTION"),
        label("FATAL_ERROR_LOGS"));
}

void FatalErrorDialog::copy_details()
{
    // The label changes only after cb_set has returned, so a failed copy never reads as copied.
    // The exception is caught here because it must not pass through Qt's signal delivery.
    try {
        m_osi->cb_set(details_text());
        m_copy->setText(label("FATAL_ERROR_DETAILS_COPIED"));
    } catch (const std::exception& error) {
        log->warn("Cannot copy the details: {}", error.what());
    }
}

// ----------------------------------------------------------------- the screens

void fatal_error_qt(const FatalErrorDetails& details)
{
    // Declared before the dialog so that it is destroyed after it: widgets must not outlive their
    // QApplication.
    ScreenContext context;
    FatalErrorDialog dialog(details, os_integration());
    context.run(dialog);
}

void check_executable_path_error_qt(const QString& bundle)
{
    // Needed before app_icon().pixmap() as well, since a QPixmap requires a running GUI
    // application.
    ScreenContext context;
    QMessageBox message;
    message.setTextFormat(Qt::PlainText);
    message.setIconPixmap(app_icon().pixmap(64, 64));
    message.setWindowTitle(QString::fromLatin1(APP_NAME));
    message.setText(label(
        "RUNNING_FROM_WRONG_PATH", { bundle, QString::fromLatin1(fatal_texts::BUNDLE_NAME) }));
    // A custom button and not a standard one, so that its text comes from label(). As the only
    // button it also answers the Escape key.
    message.addButton(label("QUIT"), QMessageBox::AcceptRole);
    context.run(message);
}

void start_problem_qt(const HomeFolderProblem& problem)
{
    ScreenContext context;
    QMessageBox message;
    message.setObjectName(QStringLiteral("start_problem"));
    message.setTextFormat(Qt::PlainText);
    message.setIcon(QMessageBox::Critical);
    message.setWindowTitle(QString::fromLatin1(APP_NAME));
    message.setText(label(problem.key(), problem.values()));
    message.addButton(label("QUIT"), QMessageBox::AcceptRole);
    context.run(message);
}

void install_fatal_error_dialog()
{
    // Only stores the function pointers; no Qt object is created until a hook is called.
    set_fatal_error_dialog(&fatal_error_qt);
    set_wrong_path_dialog(&check_executable_path_error_qt);
    set_start_problem_dialog(&start_problem_qt);
}

} // namespace qferrow

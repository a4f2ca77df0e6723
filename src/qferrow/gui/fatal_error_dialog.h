// The Qt screens of the start-up checks and of a fatal error: the window that
// shows the error, the command line and the last log lines with buttons to
// copy them and to download the latest version, and the install-location
// message of a packaged macOS build. They run with no manager and no
// application object of the program's, and are reached through the hooks of
// fatal_error.h.
#pragma once

#include <memory>

#include <QDialog>

#include "qferrow/fatal_error.h"

class QPushButton;

namespace qferrow {

class AbstractOSIntegration;

// Every label and box holds plain text: a trace with "<...>" shows as it is.
// Object names: "message", "cli_args_label", "cli_args", "exception_label",
// "exception", "logs_label", "logs", "update_button", "copy_button".
class FatalErrorDialog : public QDialog
{
    Q_OBJECT

public:
    // `osi`: the OS integration built without a manager; without one there
    // is no copy button.
    FatalErrorDialog(const FatalErrorDetails& details, std::unique_ptr<AbstractOSIntegration> osi,
        QWidget* parent = nullptr);
    ~FatalErrorDialog() override;

    // What the copy button puts on the clipboard.
    QString details_text() const;

private:
    void copy_details();

    FatalErrorDetails m_details;
    std::unique_ptr<AbstractOSIntegration> m_osi;
    QPushButton* m_copy = nullptr;
};

// Shows the dialog until it is closed, in the running QApplication or in a
// new one; raises when no Qt dialog can be shown (another kind of Qt
// application runs, or no display).
void fatal_error_qt(const FatalErrorDetails& details);
// The install-location message; raises like fatal_error_qt.
void check_executable_path_error_qt(const QString& bundle);
// The message of a home folder that a start cannot write (object name
// "start_problem"); raises like fatal_error_qt.
void start_problem_qt(const HomeFolderProblem& problem);

// Makes both the screens of the fatal-error hooks.
void install_fatal_error_dialog();

} // namespace qferrow

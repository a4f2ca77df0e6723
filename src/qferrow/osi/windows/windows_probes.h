// The Windows open-file probes of the auto-locker, over narrow layers that
// the Win32 layer (native/) implements: the files of the Direct Edit folder
// that running processes hold (Restart Manager), and the documents that
// Photoshop and Illustrator keep without holding them open (their running
// automation objects).
#pragma once

#include <functional>
#include <vector>

#include <QString>

#include "qferrow/osi/open_file_visitor.h"

namespace qferrow {

class AutomationLayer
{
public:
    virtual ~AutomationLayer() = default;
    // Each document's fullName of the running instance of `prog_id`
    // (GetActiveObject: an application that is not running is not started).
    // Raises on any failure; documents already visited stay visited.
    virtual void each_document(
        const QString& prog_id, const std::function<void(const QString& full_name)>& visit)
        = 0;
};

class RestartManagerLayer
{
public:
    virtual ~RestartManagerLayer() = default;
    // The processes that hold the file open. Raises when the Restart Manager
    // cannot tell.
    virtual std::vector<qint64> processes_using(const QString& file) = 0;
};

// "Photoshop.Application" then "Illustrator.Application".
const QStringList& automation_prog_ids();

// Every document of the two applications, with the substitute process id
// of its path; a failing application ends its own list silently.
void get_other_opened_files(AutomationLayer& automation, const OpenFileVisitor& visit);
// Every file below `folder` (links not followed) with each process that
// holds it; a file the Restart Manager cannot tell about is skipped.
void get_open_files_in(
    RestartManagerLayer& restart_manager, const QString& folder, const OpenFileVisitor& visit);

// The same over the Win32 layers, for the auto-locker; Windows builds only.
void get_other_opened_files(const OpenFileVisitor& visit);
void get_open_files_in(const QString& folder, const OpenFileVisitor& visit);

} // namespace qferrow

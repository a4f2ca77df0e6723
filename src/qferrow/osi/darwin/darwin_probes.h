// The macOS open-file probes of the auto-locker, over narrow layers that the
// Objective-C++ layer (native/) implements: the files every process holds
// open (proc_pidinfo), and the documents that Photoshop and Illustrator keep
// without holding them open (their scripting interface).
#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "qferrow/osi/darwin/cocoa_layer.h"
#include "qferrow/osi/open_file_visitor.h"

namespace qferrow {

class ProcessFilesLayer
{
public:
    virtual ~ProcessFilesLayer() = default;
    // Every process id; OSError when the list cannot be had.
    virtual std::vector<qint64> process_ids() = 0;
    // The paths of the files the process holds open; nothing when they
    // cannot be read (access refused, process ended meanwhile).
    virtual std::optional<QStringList> open_files(qint64 pid) = 0;
};

// "com.adobe.Photoshop" then "com.adobe.Illustrator".
const QStringList& scripted_bundle_ids();

// Every saved document of the two applications, with the substitute process
// id of its path. A document list that cannot be read gives nothing for its
// application; any other failure is raised.
void get_other_opened_files(CocoaLayer& cocoa, const OpenFileVisitor& visit);
// Every file every readable process holds open; OSError when the processes
// cannot be listed.
void get_open_files(ProcessFilesLayer& processes, const OpenFileVisitor& visit);

// The same over the native layers, for the auto-locker; macOS builds only.
CocoaLayer& native_cocoa_layer();
void get_other_opened_files(const OpenFileVisitor& visit);
void get_open_files(const OpenFileVisitor& visit);

} // namespace qferrow

/*
 * Feeds a visitor with pairs of process id and path from two sources: the documents that scripted
 * applications report, and the files that running processes hold open. An application or process
 * whose list cannot be read is skipped, and the walk goes on with the next.
 */
#include "qferrow/osi/darwin/darwin_probes.h"

#include "qferrow/utils.h"

namespace qferrow {

const QStringList& scripted_bundle_ids()
{
    static const QStringList ids { QStringLiteral("com.adobe.Photoshop"),
        QStringLiteral("com.adobe.Illustrator") };
    return ids;
}

void get_other_opened_files(CocoaLayer& cocoa, const OpenFileVisitor& visit)
{
    for (const QString& bundle_id : scripted_bundle_ids()) {
        if (!cocoa.application_running(bundle_id))
            continue;
        const ScriptedDocuments documents = cocoa.scripted_documents(bundle_id);
        if (!documents.available || documents.unreadable)
            continue;
        for (const auto& file : documents.files) {
            // A document never saved has no file.
            if (file && !file->isEmpty())
                visit(compute_fake_pid_from_path(*file), *file);
        }
    }
}

void get_open_files(ProcessFilesLayer& processes, const OpenFileVisitor& visit)
{
    for (const qint64 pid : processes.process_ids()) {
        const auto files = processes.open_files(pid);
        if (!files)
            continue;
        for (const QString& path : *files)
            visit(pid, path);
    }
}

} // namespace qferrow

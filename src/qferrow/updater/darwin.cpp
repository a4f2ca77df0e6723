/*
 * Replaces the running application's bundle with the one on a disk image, by running the system's
 * own tools and reading the property list that the mount prints. DarwinInstall holds the steps and
 * reaches the system only through its runner and files, while DarwinUpdater binds it to the real
 * ones. The old bundle is set aside before the copy and put back if the copy fails, and in both
 * cases the image is unmounted and a relaunch is returned.
 */
#include "qferrow/updater/darwin.h"

#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <plist/plist.h>

#include "qferrow/constants.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/osi/osi.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.updater.darwin");

QString string_of(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    // The library allocates the string and leaves it to the caller to free; the QString holds its
    // own copy.
    char* value = nullptr;
    plist_get_string_val(node, &value);
    const QString out = QString::fromUtf8(value ? value : "");
    std::free(value);
    return out;
}

bool bool_of(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN)
        return false;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

} // namespace

QString dmg_mount_point(const QByteArray& data)
{
    plist_t root = nullptr;
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    // plist_t is a plain void pointer, hence the unique_ptr to void. Items fetched below belong to
    // the tree, so only the root is freed, and a null root frees nothing.
    const std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    plist_t entities = root && plist_get_node_type(root) == PLIST_DICT
        ? plist_dict_get_item(root, "system-entities")
        : nullptr;
    if (entities && plist_get_node_type(entities) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(entities); ++i) {
            plist_t entity = plist_array_get_item(entities, i);
            if (!entity || plist_get_node_type(entity) != PLIST_DICT
                || !bool_of(plist_dict_get_item(entity, "potentially-mountable")))
                continue;
            const QString mount = string_of(plist_dict_get_item(entity, "mount-point"));
            log->info("Mounted {} on {}", u8(string_of(plist_dict_get_item(entity, "dev-entry"))),
                u8(mount));
            // Only the first mountable entity counts: one without a mount point ends the search in
            // the error below instead of passing to the next.
            if (mount.isEmpty())
                break;
            return mount;
        }
    }
    throw UpdateError(QStringLiteral("The disk image has no mountable entity"));
}

QString final_application(const QString& executable)
{
    // The group is greedy and so reaches the last ".app":
    // "/Applications/Ferrow.app/Contents/MacOS/ferrow" gives "/Applications/Ferrow.app". A path
    // without ".app" is returned unchanged.
    static const QRegularExpression bundle(QStringLiteral(R"(^(.*\.app).*$)"));
    const QRegularExpressionMatch match = bundle.match(executable);
    return match.hasMatch() ? match.captured(1) : executable;
}

Relaunch DarwinInstall::install(const QString& executable, const QString& dmg)
{
    QString app = final_application(executable);
    // Only a bundle directly in this folder is moved. One of the same name in the user's folder is
    // removed first, since a rename onto a folder that is not empty fails.
    if (QFileInfo(app).absolutePath() == QLatin1String("/Applications")) {
        const QString own = QDir(files.home()).filePath(QStringLiteral("Applications"));
        const QString moved = QDir(own).filePath(QFileInfo(app).fileName());
        files.make_dirs(own);
        files.remove(moved);
        files.move(app, moved);
        app = moved;
    }
    // The result is ignored, because xattr also fails when the image does not carry the attribute.
    runner.run(QStringLiteral("xattr"), { QStringLiteral("-d"), QStringLiteral("com.apple.quarantine"), dmg });
    const CommandResult mounted = runner.run(
        QStringLiteral("hdiutil"), { QStringLiteral("mount"), QStringLiteral("-plist"), dmg });
    if (!mounted.ok())
        throw UpdateError(QStringLiteral("Cannot mount %1: %2")
                              .arg(repr(dmg), QString::fromUtf8(mounted.error_output).trimmed()));
    const QString mount = dmg_mount_point(mounted.output);

    const QString backup = app + QStringLiteral(".old");
    // Renaming the old bundle frees its place for ditto and keeps something to put back. A failure
    // inside this block does not leave the method: the unmount and the final test still follow.
    try {
        if (files.is_dir(app)) {
            files.remove(backup);
            files.move(app, backup);
        }
        progress(70);
        const QString source = QDir(mount).filePath(QString::fromLatin1(APP_NAME) + ".app");
        const CommandResult copied = runner.run(QStringLiteral("ditto"), { source, app });
        if (!copied.ok()) {
            log->error("Cannot copy {} to {}: {}", u8(repr(source)), u8(repr(app)),
                u8(QString::fromUtf8(copied.error_output).trimmed()));
            throw UpdateError(QStringLiteral("The copy of the new bundle failed"));
        }
        progress(80);
    } catch (const std::exception& error) {
        log->error("Installation failed, the previous bundle is put back: {}", error.what());
        try {
            if (files.exists(backup)) {
                // A partial copy may stand here, and the backup cannot be renamed onto a folder
                // that holds files.
                files.remove(app);
                files.move(backup, app);
            }
        } catch (const std::exception& restore) {
            log->error("Cannot put the previous bundle back: {}", restore.what());
        }
    }
    if (!runner.run(QStringLiteral("hdiutil"), { QStringLiteral("unmount"), QStringLiteral("-force"), mount }).ok())
        log->warn("Cannot unmount {}: please unmount it by hand", u8(repr(mount)));
    for (const QString& leftover : { backup, dmg }) {
        try {
            files.remove(leftover);
        } catch (const std::exception&) { }
    }
    progress(90);
    // Reached after a successful copy and after a failed one alike, so this decides whether there
    // is a bundle to open.
    if (!files.is_dir(app))
        throw UpdateError(QStringLiteral("The application bundle %1 is missing").arg(repr(app)));
    progress(100);
    return { QStringLiteral("open"), { app } };
}

DarwinUpdater::DarwinUpdater(Manager& manager)
    : BaseUpdater(manager, QStringLiteral("dmg"), QStringLiteral("quarmo-ferrow-{version}.dmg"))
{ }

// An exception from the steps passes to the caller before a relaunch is recorded or appUpdated is
// emitted.
void DarwinUpdater::install(const QString& filename)
{
    manager().osi().cleanup();
    SystemCommandRunner runner;
    SystemInstallerFiles files;
    DarwinInstall steps { runner, files, [this](double value) { set_progress(value); } };
    record_relaunch(steps.install(QCoreApplication::applicationFilePath(), filename));
    Q_EMIT appUpdated();
}

} // namespace qferrow

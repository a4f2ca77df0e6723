// The GNU/Linux variant of the OS integration: emblem icons in the user's icon
// theme, sync-status emblems through GVfs metadata, the URL-scheme handler of
// an AppImage through a desktop entry, xdg-open and the xclip clipboard.
// No start at log-in, extension listener, context menu or favourites.
#pragma once

#include <QByteArray>
#include <QString>

#include "qferrow/osi/osi.h"

namespace qferrow {

class LinuxIntegration : public AbstractOSIntegration
{
    Q_OBJECT

public:
    // How an emblem reaches GVfs: both give the same metadata, the library
    // some fifty times faster (bench_osi), so it is the default.
    enum class EmblemWriter {
        GioTool, // one "gio set" process per call
        GioLibrary, // the GIO library, in process
    };

    // Copies the emblem icons (every build, also for short-lived instances).
    explicit LinuxIntegration(Manager* manager = nullptr);

    QString nature() const override { return QStringLiteral("GNU/Linux"); }

    EmblemWriter emblem_writer() const { return m_emblem_writer; }
    void set_emblem_writer(EmblemWriter writer) { m_emblem_writer = writer; }

    // The words of the badge icons, in the order they are copied.
    static const QStringList& badge_words();

protected:
    void do_open_local_file(const QString& path, bool select) override;
    QString do_cb_get() override;
    void do_cb_set(const QString& text) override;
    void do_register_protocol_handlers() override;
    void do_send_sync_status(const DocPair& pair, const QString& path) override;

private:
    void install_emblems();

    EmblemWriter m_emblem_writer = EmblemWriter::GioLibrary;
};

// The desktop entry that hands "qmferrow://" URLs to the AppImage at `appimage`.
QByteArray protocol_desktop_entry(const QString& appimage);
// `argument` as one quoted argument of a desktop entry's Exec value.
QString desktop_exec_quote(const QString& argument);

} // namespace qferrow

// Reads a ZIP archive back with libzip: its entries in order, with their
// compression method and content.
#pragma once

#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <zip.h>

namespace qferrow::testing {

struct ZipEntry
{
    QString name;
    zip_uint16_t method = 0;
    QByteArray content;
    // The Unix mode of the entry's external attributes; 0 without one.
    zip_uint32_t mode = 0;
};

inline std::vector<ZipEntry> read_zip(const QString& path)
{
    std::vector<ZipEntry> entries;
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive)
        return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &stat) != 0)
            continue;
        ZipEntry entry;
        entry.name = QString::fromUtf8(stat.name);
        entry.method = stat.comp_method;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &system, &attributes) == 0
            && system == ZIP_OPSYS_UNIX)
            entry.mode = attributes >> 16;
        entry.content.resize(int(stat.size));
        if (zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0)) {
            zip_fread(file, entry.content.data(), stat.size);
            zip_fclose(file);
        }
        entries.push_back(entry);
    }
    zip_discard(archive);
    return entries;
}

} // namespace qferrow::testing

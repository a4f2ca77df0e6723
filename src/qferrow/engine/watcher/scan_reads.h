// The new files of a folder, read for a scan (their server id, then their
// digest) on a few pool threads while the scan's own thread writes their
// rows: reading scales with cores, the database stays on one thread.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

class QThreadPool;

namespace qferrow {

class FileInfo;

struct ScanRead
{
    QString remote_id; // "" when none
    std::optional<QString> digest; // only for a file without a server id
    std::exception_ptr digest_error; // raised by digest()
    // The digest, or the error that reading it met.
    const QString& digest_or_throw() const;
};

class ScanReads
{
public:
    // Threads of `pool` (none: the caller alone) read besides the caller, as
    // many as it runs at once; the files must outlive this object.
    ScanReads(QThreadPool* pool, std::vector<const FileInfo*> files);
    // Takes no more files and waits for the helpers still reading one.
    ~ScanReads();
    ScanReads(const ScanReads&) = delete;
    ScanReads& operator=(const ScanReads&) = delete;

    // The `index`-th file, read here when no helper has taken it yet.
    const ScanRead& get(std::size_t index);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qferrow

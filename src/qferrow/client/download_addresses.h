// The download addresses of server files that a listing gave, kept until
// their download so that it need not ask for the file's information first.
// An address of the usual form (the document's uid, a field, the file's name
// as a path segment) is rebuilt from the few forms seen, and costs a few
// bytes; only an address of another form is kept whole, up to a bound.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QString>

namespace qferrow {

struct RemoteFileInfo;

class DownloadAddresses
{
public:
    // What a listing said of a file (folders and items without an address are left out).
    void remember(const RemoteFileInfo& item);
    // The address of the file `ref`, now named `name`, when a listing gave it
    // since its last download; taken: a second download asks the server.
    std::optional<QString> take(const QString& ref, const QString& name);
    int size() const;

    static constexpr int FORMS = 4;
    static constexpr int LIMIT = 1000000;
    static constexpr int KEPT_LIMIT = 10000;

private:
    // An address is prefix + document uid + middle + the encoded name.
    struct Form
    {
        QString prefix;
        QString middle;
    };
    static constexpr quint8 KEPT = 0xff;
    static quint64 key_of(const QString& ref);
    static QString document_uid(const QString& ref);
    static QString encoded(const QString& name);

    mutable std::mutex m_mutex;
    std::vector<Form> m_forms;
    QHash<quint64, quint8> m_files; // by the ref's key: the form, or KEPT
    QHash<quint64, QByteArray> m_kept; // the addresses of no form
};

} // namespace qferrow

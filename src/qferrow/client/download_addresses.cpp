/*
 * Stores a listed file's address as the number of a shared form and puts it together again when
 * the file is downloaded. One mutex guards the three containers, which must agree: a file marked
 * KEPT has its whole address in the second table, any other mark is an index into the forms. Forms
 * are only ever appended, so a stored index stays valid.
 */
#include "qferrow/client/download_addresses.h"

#include <QUrl>

#include "qferrow/objects.h"

namespace qferrow {

quint64 DownloadAddresses::key_of(const QString& ref)
{
    // FNV-1a: 64 bits keep a clash between an account's files out of reach,
    // and a clash would only cost a failed download asked again.
    quint64 hash = 14695981039346656037ull;
    for (const QChar c : ref) {
        hash ^= c.unicode();
        hash *= 1099511628211ull;
    }
    return hash;
}

// "default#u1" gives "u1"; a ref without "#" is returned whole.
QString DownloadAddresses::document_uid(const QString& ref)
{
    return ref.section(QLatin1Char('#'), -1);
}

QString DownloadAddresses::encoded(const QString& name)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(name));
}

void DownloadAddresses::remember(const RemoteFileInfo& item)
{
    if (item.folderish || !item.download_url || item.download_url->isEmpty())
        return;
    const QString& url = *item.download_url;
    const QString uid = document_uid(item.uid);
    const QString name = encoded(item.name);
    const quint64 key = key_of(item.uid);
    std::lock_guard<std::mutex> guard(m_mutex);
    // A full table still accepts news of a file it already holds.
    if (m_files.size() >= LIMIT && !m_files.contains(key))
        return;
    // Drops an older whole address first, so none is left behind when the file now fits a form.
    m_kept.remove(key);
    for (size_t i = 0; i < m_forms.size(); ++i) {
        const Form& form = m_forms[i];
        // The lengths must add up exactly, so the four parts cover the address without a gap or an
        // overlap.
        if (url.size() == form.prefix.size() + uid.size() + form.middle.size() + name.size()
            && url.startsWith(form.prefix) && url.midRef(form.prefix.size(), uid.size()) == uid
            && url.midRef(form.prefix.size() + uid.size(), form.middle.size()) == form.middle
            && url.endsWith(name)) {
            m_files.insert(key, quint8(i));
            return;
        }
    }
    // A new form: the uid as a whole segment, then a field, then the name.
    const int at = uid.isEmpty() ? -1 : url.indexOf(QLatin1Char('/') + uid + QLatin1Char('/'));
    if (at >= 0 && url.endsWith(QLatin1Char('/') + name) && int(m_forms.size()) < FORMS) {
        const int middle = at + 1 + uid.size();
        m_forms.push_back({ url.left(at + 1), url.mid(middle, url.size() - name.size() - middle) });
        m_files.insert(key, quint8(m_forms.size() - 1));
        return;
    }
    if (m_kept.size() < KEPT_LIMIT) {
        m_kept.insert(key, url.toUtf8());
        m_files.insert(key, KEPT);
    } else {
        // No room for it: an older mark must go too, or it would point to an address already
        // removed.
        m_files.remove(key);
    }
}

std::optional<QString> DownloadAddresses::take(const QString& ref, const QString& name)
{
    const quint64 key = key_of(ref);
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_files.find(key);
    if (found == m_files.end())
        return std::nullopt;
    const quint8 form = found.value();
    // Erased before the name is looked at, so even a call that returns nothing uses the entry up.
    m_files.erase(found);
    if (form == KEPT)
        return QString::fromUtf8(m_kept.take(key));
    if (name.isEmpty())
        return std::nullopt;
    const Form& f = m_forms[form];
    // Built with the name given now, so a file renamed since its listing gets its new name in the
    // address.
    return f.prefix + document_uid(ref) + f.middle + encoded(name);
}

int DownloadAddresses::size() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_files.size();
}

} // namespace qferrow

// The platform-neutral half of the file-system notifier: the event's text
// form and the pattern-matching handler that filters what reaches the watcher.
#include "qferrow/engine/watcher/fs_observer.h"

#include "qferrow/logger.h"
#include "qferrow/repr.h"

#include <exception>

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.watcher.fs_observer");

// Matches a "[...]" class starting at pattern[p] (the "[") against c. Sets
// `end` to the index after the class; returns false in `valid` when the class
// is not closed, in which case "[" stands for itself.
bool match_class(const QString& pattern, int p, QChar c, int& end, bool& valid)
{
    int i = p + 1;
    bool negate = false;
    if (i < pattern.size() && pattern[i] == QLatin1Char('!')) {
        negate = true;
        ++i;
    }
    const int first = i;
    bool matched = false;
    // A "]" right after "[" or "[!" belongs to the set.
    while (i < pattern.size() && (pattern[i] != QLatin1Char(']') || i == first)) {
        QChar low = pattern[i];
        QChar high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == QLatin1Char('-')
            && pattern[i + 2] != QLatin1Char(']')) {
            high = pattern[i + 2];
            i += 2;
        }
        if (low <= c && c <= high)
            matched = true;
        ++i;
    }
    if (i >= pattern.size()) {
        valid = false;
        return false;
    }
    valid = true;
    end = i + 1;
    return matched != negate;
}

// One step of the pattern against name[n]: true when pattern[p] (a literal,
// "?" or a class) accepts the character; `next` is where the pattern goes on.
bool match_one(const QString& pattern, int p, QChar c, int& next)
{
    const QChar pc = pattern[p];
    if (pc == QLatin1Char('?')) {
        next = p + 1;
        return true;
    }
    if (pc == QLatin1Char('[')) {
        bool valid = false;
        const bool matched = match_class(pattern, p, c, next, valid);
        if (valid)
            return matched;
    }
    next = p + 1;
    return pc == c;
}

} // namespace

bool match_name_pattern(const QString& name, const QString& pattern, bool case_sensitive)
{
    const QString n = case_sensitive ? name : name.toCaseFolded();
    const QString pat = case_sensitive ? pattern : pattern.toCaseFolded();
    int ni = 0, pi = 0;
    // Position after the last "*" and the name index it was tried at: on a
    // mismatch the star swallows one more character (linear backtracking).
    int star = -1, star_n = 0;
    while (ni < n.size()) {
        int next = 0;
        if (pi < pat.size() && pat[pi] == QLatin1Char('*')) {
            star = ++pi;
            star_n = ni;
        } else if (pi < pat.size() && match_one(pat, pi, n[ni], next)) {
            pi = next;
            ++ni;
        } else if (star >= 0) {
            pi = star;
            ni = ++star_n;
        } else {
            return false;
        }
    }
    while (pi < pat.size() && pat[pi] == QLatin1Char('*'))
        ++pi;
    return pi == pat.size();
}

QString FileSystemEvent::repr() const
{
    QString text = QStringLiteral("<FileSystemEvent: event_type=%1, src_path=%2")
                       .arg(qferrow::repr(event_type), qferrow::repr(src_path));
    if (!dest_path.isEmpty())
        text += QStringLiteral(", dest_path=%1").arg(qferrow::repr(dest_path));
    return text + QStringLiteral(", is_directory=%1>").arg(qferrow::repr(is_directory));
}

PatternMatchingEventHandler::PatternMatchingEventHandler(
    QStringList ignore_patterns, bool case_sensitive)
    : ignore_patterns_(std::move(ignore_patterns))
    , case_sensitive_(case_sensitive)
{ }

PatternMatchingEventHandler::~PatternMatchingEventHandler() = default;

bool PatternMatchingEventHandler::ignored(const QString& path) const
{
    if (path.isEmpty() || ignore_patterns_.isEmpty())
        return false;
    QString name = path;
    while (name.size() > 1 && name.endsWith(QLatin1Char('/')))
        name.chop(1);
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    for (const QString& pattern : ignore_patterns_) {
        if (match_name_pattern(name, pattern, case_sensitive_))
            return true;
    }
    return false;
}

void PatternMatchingEventHandler::dispatch(const FileSystemEvent& event)
{
    try {
        const bool src_ignored = ignored(event.src_path);
        if (event.event_type == QLatin1String("moved") && !event.dest_path.isEmpty()) {
            const bool dest_ignored = ignored(event.dest_path);
            if (src_ignored && dest_ignored)
                return;
            if (src_ignored || dest_ignored) {
                FileSystemEvent half;
                half.is_directory = event.is_directory;
                if (src_ignored) {
                    half.event_type = QStringLiteral("created");
                    half.src_path = event.dest_path;
                } else {
                    half.event_type = QStringLiteral("deleted");
                    half.src_path = event.src_path;
                }
                on_any_event(half);
                return;
            }
        } else if (src_ignored) {
            return;
        }
        on_any_event(event);
    } catch (const std::exception& error) {
        log->error("Error while handling {}: {}", event.repr().toStdString(), error.what());
    } catch (...) {
        log->error("Unknown error while handling {}", event.repr().toStdString());
    }
}

} // namespace qferrow

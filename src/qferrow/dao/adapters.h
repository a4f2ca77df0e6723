// The text form in which paths are stored: "/" separators, and a leading "/"
// on root-relative paths so that the root itself is "/".
#pragma once

#include <QString>

namespace qferrow::dao {

// "." or "" -> "/"; "a/b" -> "/a/b"; "/abs/x" and "C:\x" keep their form with
// "/" separators. "." parts and repeated separators are dropped, as a path
// object would; ".." is kept.
QString adapt_path(const QString& path);

} // namespace qferrow::dao

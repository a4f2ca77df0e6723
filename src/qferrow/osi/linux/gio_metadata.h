// File metadata through the GIO library (GVfs's metadata store on the session
// bus): the in-process alternative to running the gio tool for every emblem.
// Kept free of Qt so that GLib's headers and Qt's keywords never meet.
#pragma once

#include <string>
#include <vector>

namespace qferrow::gio {

// Replaces the string-list attribute (e.g. "metadata::emblems") of the file;
// the error's text, empty on success. Safe from any thread.
std::string set_string_list(
    const std::string& path, const char* attribute, const std::vector<std::string>& values);

} // namespace qferrow::gio

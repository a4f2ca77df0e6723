/*
 * Writes one string-list attribute of a file through GIO, in the calling thread, and turns GIO's
 * error into plain text for the caller.
 */
#include "qferrow/osi/linux/gio_metadata.h"

#include <gio/gio.h>

namespace qferrow::gio {

std::string set_string_list(
    const std::string& path, const char* attribute, const std::vector<std::string>& values)
{
    std::vector<char*> list;
    list.reserve(values.size() + 1);
    for (const std::string& value : values)
        list.push_back(const_cast<char*>(value.c_str()));
    // GIO takes no length for this type and reads pointers up to the null, so the list needs it
    // even when `values` is empty.
    list.push_back(nullptr);

    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean done = g_file_set_attribute(file, attribute, G_FILE_ATTRIBUTE_TYPE_STRINGV,
        list.data(), G_FILE_QUERY_INFO_NONE, nullptr, &error);
    g_object_unref(file);
    if (done)
        return {};
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    // An empty message would read as success.
    return text.empty() ? std::string("unknown error") : text;
}

} // namespace qferrow::gio

/*
 * Fetches named loggers and turns control characters in UTF-8 text into visible escapes. One
 * helper measures the control character at a given byte, and the same helper drives both the
 * search for the first one and the rewriting loop, so the two agree on what must be escaped.
 */
#include "qferrow/logger.h"

#include <cstdio>

#include "quarmo/log.h"

namespace qferrow {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name)
{
    return quarmo::log::get(name);
}

std::string escape_control_characters(std::string_view utf8, bool keep_line_breaks)
{
    const auto unsafe_at = [&](std::size_t i) -> std::size_t {
        // The length of the control character starting at i, or 0.
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '\n' || c == '\t')
            return keep_line_breaks ? 0 : 1;
        if (c < 0x20 || c == 0x7f)
            return 1;
        // A lead byte at the very end has no successor to test, so a lone 0xc2 counts as ordinary
        // text.
        if (i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[i + 1]);
            // C1 controls U+0080..U+009F (0x9b is an 8-bit terminal escape).
            if (c == 0xc2 && next >= 0x80 && next <= 0x9f)
                return 2;
            // U+2028 and U+2029 end lines in some viewers.
            if (c == 0xe2 && next == 0x80 && i + 2 < utf8.size()
                && (static_cast<unsigned char>(utf8[i + 2]) == 0xa8
                    || static_cast<unsigned char>(utf8[i + 2]) == 0xa9))
                return 3;
        }
        return 0;
    };
    std::size_t first = 0;
    while (first < utf8.size() && !unsafe_at(first))
        ++first;
    // Text with nothing to escape costs one scan and one copy.
    if (first == utf8.size())
        return std::string(utf8);

    std::string out(utf8.substr(0, first));
    out.reserve(utf8.size() + 16);
    for (std::size_t i = first; i < utf8.size();) {
        const std::size_t length = unsafe_at(i);
        if (!length) {
            // Continuation bytes are 0x80 or above and match no test on their own, so other
            // multi-byte characters pass through intact.
            out += utf8[i++];
            continue;
        }
        const auto c = static_cast<unsigned char>(utf8[i]);
        char buffer[8];
        if (length == 1) {
            switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                out += buffer;
            }
        } else if (length == 2) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(utf8[i + 1]));
            out += buffer;
        } else {
            out += static_cast<unsigned char>(utf8[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        }
        i += length;
    }
    return out;
}

} // namespace qferrow

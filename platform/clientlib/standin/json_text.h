#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace standin {

// A text as a JSON string, as the call log writes every text argument: quotes and backslashes
// escaped, line ends and tabs as \n \r \t, other control bytes as \u00XX, everything else (UTF-8
// included) byte for byte. Header-only, so that the tests that read the log back quote their
// expectations with the very same code.
inline std::string json_text(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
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
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace standin

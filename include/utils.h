#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <string>

namespace utils {

// "%S", "%M:%S" or "%H:%M:%S" (one or two digits per field) to whole seconds, or nothing when the
// text is none of these. Any thread.
std::optional<std::chrono::seconds> parse_timestamp(const std::string& tstamp);

// Whole seconds as "HH:MM:SS"; hours grow past 23 and past two digits as needed. Any thread.
std::string format_timestamp(const std::chrono::seconds& secs);

}  // namespace utils

// Used as `stream >> eof` after a read: fails the stream unless the read consumed all of its input.
std::istream& eof(std::istream& is);

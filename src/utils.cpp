#include "utils.h"

#include <array>
#include <sstream>

#include <date/date.h>

std::istream& eof(std::istream& is)
{
    if (is.fail())
        return is;
    if (is.get() == std::istream::traits_type::eof()) {
        // Nothing left: the read before us consumed everything, which is success.
        is.clear();
    } else {
        is.unget();
        is.setstate(std::ios::failbit);
    }
    return is;
}

namespace utils {

namespace {
constexpr std::array<const char*, 3> formats{"%S", "%M:%S", "%H:%M:%S"};
}

std::optional<std::chrono::seconds> parse_timestamp(const std::string& tstamp)
{
    std::istringstream in(tstamp);
    std::chrono::seconds res{0};
    for (const char* pattern : formats) {
        in >> date::parse(pattern, res) >> eof;
        if (!in.fail())
            return res;
        in.clear();
        in.seekg(0);
    }
    return std::nullopt;
}

std::string format_timestamp(const std::chrono::seconds& secs) { return date::format("%T", secs); }

}  // namespace utils

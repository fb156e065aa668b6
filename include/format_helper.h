#pragma once

#include <cstring>
#include <ostream>
#include <stdexcept>

#include "library.h"  // operator<< for TrackInfo, so that tracks print as "title by artist, from album"

// Fills the "{}" places of a reply text with values, each written by its own stream operator.
// The buffer is the caller's private, writable, zero-terminated copy: it is cut in place by writing a
// zero over every '{' used, so a reply is written in one pass without copying pieces of the text.
// A place is the '{' and whatever single character follows it; there is no escape for '{'.
namespace fmt {

// One value. With last, writes the whole text with t in its first place; otherwise writes the text
// up to and including t and leaves the rest for the next value. Returns where the rest begins.
// Throws std::invalid_argument when the text has no place left.
template <typename T, bool last = true>
char* format_helper(std::ostream& os, char* format, const T& t)
{
    char* place = std::strchr(format, '{');
    if (place == nullptr)
        throw std::invalid_argument("no replace location found in format string, but replacement args given.");
    *place = '\0';
    os << format << t;
    char* rest = place + 1;
    if (*rest != '\0')
        ++rest;  // the character after '{' belongs to the place, whatever it is
    if constexpr (last)
        os << rest;
    return rest;
}

// Two or more values, filled from left to right.
template <typename First, typename... Rest>
requires(sizeof...(Rest) > 0) char* format_helper(std::ostream& os, char* format, const First& first,
                                                  const Rest&... rest)
{
    char* next = format_helper<First, false>(os, format, first);
    return format_helper(os, next, rest...);
}

// No format: writes t alone.
template <typename T>
char* format_helper(std::ostream& os, T t)
{
    os << t;
    return nullptr;
}

}  // namespace fmt

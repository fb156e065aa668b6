#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <istream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace utils {

// "%S", "%M:%S" or "%H:%M:%S" (one or two digits per field) to whole seconds, or nothing when the
// text is none of these. Any thread.
std::optional<std::chrono::seconds> parse_timestamp(const std::string& tstamp);

// Whole seconds as "HH:MM:SS"; hours grow past 23 and past two digits as needed. Any thread.
std::string format_timestamp(const std::chrono::seconds& secs);

// A path that names something other than a regular file where one is expected: a named pipe,
// a device, a socket or a folder.
struct not_regular_file : public std::runtime_error {
    explicit not_regular_file(const std::string& path);
};

// A file opened for reading by open_regular_file, or why it could not be.
struct RegularFile {
    enum class Failure { none, cannot_open, not_regular };

    UniqueFd fd;  // open for reading (blocking reads) when failure is none
    Failure failure = Failure::none;
    int error_number = 0;  // errno of the failed open when failure is cannot_open

    explicit operator bool() const { return failure == Failure::none; }
    // The system's text for a failed open, or "not a regular file".
    std::string reason() const;
};

// Opens a file that a user, a caller or the music folder named, so that the open cannot block: a
// named pipe nobody writes would hold the opening thread until a writer came, and a device never
// ends. The kind (of what a link leads to) is looked at before the open, so that a socket, a
// device or a folder is refused without being opened, and again after it; only a regular file is
// kept. Any thread; never throws.
RegularFile open_regular_file(const std::string& path);

// Reads what is left of the file open at fd into `out` (a read cut short by a signal is resumed).
// False on a read error, with errno set and `out` holding what came before it. Never throws but
// std::bad_alloc.
bool read_all(int fd, std::string& out);

// The text of an exception caught by a catch-all place: what() of a std::exception, else
// "unknown exception". Any thread; never throws but std::bad_alloc.
std::string describe(std::exception_ptr e);

// Diagnostics. Threads write to standard output and standard error at the same time, and a line
// put together by several writes gets another thread's text in its middle. So each line, or each
// piece of one that the next output continues, is formatted whole first and then written in one
// locked stdio call with its flush: whatever else goes through the same stream lands before it or
// after it, never inside. Any thread; never throws but std::bad_alloc.

// Writes `text` to `stream` (stdout or stderr) in one piece and flushes it. Never throws.
void write_whole(std::FILE* stream, std::string_view text) noexcept;

// The arguments as an untouched std::ostream prints them, one after another.
template <typename... Args>
std::string concat(const Args&... args)
{
    std::ostringstream text;
    (text << ... << args);
    return std::move(text).str();
}

// The arguments, printed as by a stream, and a line end, written in one piece.
template <typename... Args>
void print_line(std::FILE* stream, const Args&... args)
{
    write_whole(stream, concat(args..., '\n'));
}

// The arguments, printed as by a stream, written in one piece without a line end: the next output
// continues the line.
template <typename... Args>
void print_piece(std::FILE* stream, const Args&... args)
{
    write_whole(stream, concat(args...));
}

}  // namespace utils

// Used as `stream >> eof` after a read: fails the stream unless the read consumed all of its input.
std::istream& eof(std::istream& is);

#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace standin {

// The stand-in's record of every call made to it, every callback it made and every control command
// it carried out, for tests to read back. One line per entry, fields separated by tabs:
//
//   <steady clock in microseconds> TAB <what> TAB <result> [TAB <argument>]...
//
// <what> is a function name ("ts3client_startConnection"), "event:<callback name>" or "control";
// <result> is the error code the call answered ("-" for events and control lines). Texts are written
// as JSON strings, a null text as null, a channel path as a JSON array ending in null, numbers in
// decimal. The clock is CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
//
// Each line is written with one write() on a file opened for appending, so that lines from several
// threads never mix and a line is on disk before the call returns (the bot may end by a signal at
// any moment). Thread-safe.
class CallLog {
public:
    // Opens the file named by LYRABRIDGE_CLIENTLIB_LOG, unless it is already open; without the
    // variable nothing is recorded.
    void open_from_environment();
    void close();
    bool enabled() const { return fd >= 0; }

    void write(const std::string& what, const std::string& result, std::initializer_list<std::string> args);

    // Formatting of arguments.
    static std::string text(const char* s);
    static std::string text(const std::string& s);
    static std::string path(const char** array);
    static std::string number(uint64_t v);
    static std::string code(unsigned int v) { return number(v); }
    static std::string now_us();

private:
    int fd = -1;
    std::string opened;  // the path fd refers to
};

}  // namespace standin

/*
 * Formats calls as tab-separated text and appends them to the file named by an environment
 * variable. The descriptor decides everything: while it is negative, writing returns at once.
 * Callers turn arguments into text with the static helpers first, then pass the finished strings
 * to the write.
 */
#include "call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "json_text.h"

namespace standin {

void CallLog::open_from_environment()
{
    const char* path = std::getenv("LYRABRIDGE_CLIENTLIB_LOG");
    // The same path keeps the open descriptor; a changed one closes it first, and an unset or
    // empty variable ends recording.
    if (path != nullptr && fd >= 0 && opened == path)
        return;
    close();
    if (path == nullptr || *path == '\0')
        return;
    opened = path;
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        std::perror("[ts3client] cannot open the call log");
}

void CallLog::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void CallLog::write(const std::string& what, const std::string& result, std::initializer_list<std::string> args)
{
    if (fd < 0)
        return;
    // The time is taken before the write, so lines from several threads can land slightly out of
    // time order.
    std::string line = now_us();
    line += '\t';
    line += what;
    line += '\t';
    line += result;
    for (const std::string& a : args) {
        line += '\t';
        line += a;
    }
    line += '\n';
    // A short write to a local file only happens when the disk is full; the record is best effort.
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
}

std::string CallLog::text(const char* s)
{
    if (s == nullptr)
        return "null";
    return text(std::string(s));
}

std::string CallLog::text(const std::string& s)
{
    return json_text(s);
}

// Walks until the null entry, so a non-null array must end with one.
std::string CallLog::path(const char** array)
{
    if (array == nullptr)
        return "null";
    std::string out = "[";
    for (const char** p = array;; ++p) {
        if (*p == nullptr) {
            out += "null]";
            return out;
        }
        out += text(*p);
        out += ',';
    }
}

std::string CallLog::number(uint64_t v)
{
    return std::to_string(v);
}

std::string CallLog::now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::to_string(static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u);
}

}  // namespace standin

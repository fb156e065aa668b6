/*
 * Swaps a process descriptor for an unlinked temporary file or /dev/null with dup2, keeping a
 * duplicate of the original to swap back. The constructor redirects, text() reads the file so far,
 * and finish(), which the destructor calls too, restores the descriptor. An open saved duplicate
 * marks that the redirection still lasts.
 */
#include "captured_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace {

void flush_all()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// A temporary file that is already unlinked: it goes away with its last descriptor, however the
// test ends.
UniqueFd anonymous_file()
{
    std::string name = (std::filesystem::temp_directory_path() / "lyrabridge-output-XXXXXX").string();
    // mkostemp writes the chosen name over the X's in place, so the unlink below needs this same
    // string.
    UniqueFd file(mkostemp(name.data(), O_CLOEXEC));
    if (!file)
        throw std::runtime_error("cannot make a capture file");
    unlink(name.c_str());
    return file;
}

void write_all(int fd, const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0)
            return;  // nowhere left to show it
        at += static_cast<size_t>(n);
    }
}

}  // namespace

CapturedOutput::CapturedOutput(int fd_, Keep keep_) : fd(fd_), keep(keep_)
{
    if (keep == Keep::text) {
        file = anonymous_file();
    } else {
        file = UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!file)
            throw std::runtime_error("cannot open /dev/null");
    }
    // Text buffered before this point must still reach the old target, not the capture.
    flush_all();
    saved = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!saved || dup2(file.get(), fd) < 0)
        throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd));
}

CapturedOutput::~CapturedOutput()
{
    finish();
}

std::string CapturedOutput::text() const
{
    flush_all();
    std::string out;
    if (keep == Keep::nothing)
        return out;
    char buffer[4096];
    off_t at = 0;
    ssize_t n;
    // The redirected descriptor shares this file's offset through dup2; pread with its own
    // position leaves the place of the next write untouched.
    while ((n = pread(file.get(), buffer, sizeof buffer, at)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string CapturedOutput::finish()
{
    std::string out = text();
    // A second call, such as the destructor's after an early finish(), returns the text but does
    // not show it again.
    if (!saved)
        return out;
    dup2(saved.get(), fd);
    saved.reset();
    if (keep == Keep::text && ::testing::Test::HasFailure())
        write_all(fd, std::string("---- captured standard ") + (fd == 2 ? "error" : "output") + ":\n" + out +
                          (out.empty() || out.back() == '\n' ? "" : "\n") + "----\n");
    return out;
}

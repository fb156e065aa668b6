#include "held_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

HeldOutput::HeldOutput(int fd_) : fd(fd_)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        throw std::runtime_error("cannot make a pipe");
    reading = UniqueFd(ends[0]);
    UniqueFd writing(ends[1]);
    // Filled without blocking, then made blocking again for the writers to come.
    const int flags = fcntl(writing.get(), F_GETFL);
    fcntl(writing.get(), F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    for (;;) {
        ssize_t n = write(writing.get(), block.data(), block.size());
        if (n > 0) {
            filler += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && block.size() > 1) {
            // The last free bytes: one at a time, until not even one fits.
            ssize_t one;
            while ((one = write(writing.get(), "#", 1)) == 1)
                ++filler;
        }
        break;
    }
    fcntl(writing.get(), F_SETFL, flags);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    saved = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!saved || dup2(writing.get(), fd) < 0)
        throw std::runtime_error("cannot redirect descriptor " + std::to_string(fd));
}

HeldOutput::~HeldOutput()
{
    finish();
}

void HeldOutput::release()
{
    std::call_once(released, [this] {
        reader = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(reading.get(), buffer, sizeof buffer)) != 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                text.append(buffer, static_cast<size_t>(n));
            }
        });
    });
}

std::string HeldOutput::finish()
{
    if (!saved)
        return text.substr(std::min(filler, text.size()));
    release();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // The pipe's last writing end goes with this: the reader sees its end once every write that
    // was under way has finished.
    dup2(saved.get(), fd);
    saved.reset();
    reader.join();
    reading.reset();
    return text.substr(std::min(filler, text.size()));
}

bool thread_blocked_in_write(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        // The first field is the number of the system call the thread is in.
        std::ifstream syscall(task + "/syscall");
        long number = -1;
        if (syscall >> number && number == SYS_write)
            found = true;
    }
    closedir(dir);
    return found;
}

#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Frees whoever waits in a blocking open of one of the given named pipes, in this process or
// another: once tripped, it opens each pipe for writing without blocking and closes it again, every
// few milliseconds, until it is destroyed. A reader waiting for a writer wakes up and reads the end
// of the data at once. While nobody has a pipe open for reading the open fails (ENXIO) and does
// nothing, so tripping it never changes what code that does not wait sees.
//
// Tests trip it when a bounded wait has run out: an open that waits for a writer then fails the
// test within its bound instead of holding the thread (and the suite, which joins it) for ever.
class PipeRelease {
public:
    explicit PipeRelease(std::vector<std::filesystem::path> pipes) : pipes(std::move(pipes)) {}
    ~PipeRelease()
    {
        done = true;
        if (worker.joinable())
            worker.join();
    }
    PipeRelease(const PipeRelease&) = delete;
    PipeRelease& operator=(const PipeRelease&) = delete;

    void trip()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (worker.joinable())
            return;
        worker = std::thread([this] {
            while (!done) {
                for (const auto& p : pipes) {
                    int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    bool tripped()
    {
        std::lock_guard<std::mutex> guard(lock);
        return worker.joinable();
    }

private:
    const std::vector<std::filesystem::path> pipes;
    std::atomic<bool> done{false};
    std::mutex lock;  // guards worker
    std::thread worker;
};

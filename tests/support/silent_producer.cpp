#include "silent_producer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pcm_pattern.h"

using namespace std::chrono_literals;

SilentProducer::SilentProducer(std::filesystem::path fifo_path, size_t n_values)
    : fifo(std::move(fifo_path)), values(n_values)
{
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + fifo.string() + ": " + std::strerror(errno));
    writer = std::thread(&SilentProducer::run, this);
}

SilentProducer::~SilentProducer()
{
    release();
    writer.join();
}

bool SilentProducer::wait_written(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, timeout, [&] { return written; });
}

void SilentProducer::release()
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (released)
            return;
        released = true;
    }
    changed.notify_all();
    // A writer still waiting in open() for a reader gets one.
    waker.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

void SilentProducer::run()
{
    // A reader that goes away makes write() fail with EPIPE on this thread instead of ending the
    // test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    const UniqueFd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // waits for a reader
    if (!out)
        return;
    const int fd = out.get();
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    auto is_released = [&] {
        std::lock_guard<std::mutex> g(lock);
        return released;
    };

    const std::string bytes = as_bytes(pattern_values(0, values));
    size_t done = 0;
    while (done < bytes.size() && !is_released()) {
        const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        } else {
            break;  // the reader is gone
        }
    }
    {
        std::unique_lock<std::mutex> g(lock);
        written = done == bytes.size();
        changed.notify_all();
        // Silence: the pipe stays open, nothing more comes.
        changed.wait(g, [&] { return released; });
    }
}

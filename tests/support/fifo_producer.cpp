#include "fifo_producer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "unique_fd.h"

using namespace std::chrono;

SigpipeBlocked::SigpipeBlocked()
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
}

SigpipeBlocked::~SigpipeBlocked()
{
    if (!sigismember(&previous, SIGPIPE)) {
        // A write that met no reader left SIGPIPE pending on this thread; take it before it can
        // be delivered.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool write_all(int fd, const void* data, size_t n)
{
    const SigpipeBlocked blocked;
    const auto* bytes = static_cast<const char*>(data);
    for (size_t done = 0; done < n;) {
        const ssize_t r = ::write(fd, bytes + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        } else {
            return false;  // EPIPE: the reader is gone
        }
    }
    return true;
}

bool write_all(int fd, const std::string& bytes)
{
    return write_all(fd, bytes.data(), bytes.size());
}

FifoProducer::FifoProducer(std::filesystem::path fifo_path, std::string bytes, std::vector<Phase> phases)
    : fifo(std::move(fifo_path)), stream(std::move(bytes)), script(std::move(phases))
{
    size_t total = 0;
    for (const Phase& p : script) {
        if (p.piece == 0 || p.bytes_per_second < 0.0)
            throw std::invalid_argument("a phase needs pieces of at least one byte and a speed of at least 0");
        total += p.bytes;
    }
    if (total != stream.size())
        throw std::invalid_argument("the phases do not add up to the stream");
    writer = std::thread(&FifoProducer::run, this);
}

FifoProducer::~FifoProducer()
{
    stop = true;
    {
        std::lock_guard<std::mutex> g(lock);
        changed.notify_all();
    }
    writer.join();
}

bool FifoProducer::wait_done(milliseconds timeout)
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, timeout, [&] { return finished; });
}

void FifoProducer::go_on()
{
    {
        std::lock_guard<std::mutex> g(lock);
        going_on = true;
    }
    changed.notify_all();
}

int FifoProducer::open_writer()
{
    // Non-blocking, so that a producer whose reader never comes can be ended: the open fails with
    // ENXIO until a reader has the pipe open.
    while (!cancelled()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno != ENXIO && errno != EINTR)
            return -1;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return -1;
}

void FifoProducer::run()
{
    const SigpipeBlocked blocked;
    // How far behind its schedule the producer may be before it catches up with one write.
    constexpr auto slack = milliseconds(20);

    UniqueFd out(open_writer());
    bool ok = static_cast<bool>(out);
    size_t pos = 0;
    for (const Phase& phase : script) {
        if (!ok)
            break;
        if (phase.pause_before > microseconds(0)) {
            std::unique_lock<std::mutex> g(lock);
            changed.wait_for(g, phase.pause_before, [&] { return stop.load(); });
        }
        if (phase.held) {
            std::unique_lock<std::mutex> g(lock);
            changed.wait(g, [&] { return stop.load() || going_on; });
        }
        if (phase.new_producer) {
            UniqueFd next(open_writer());  // the reader still has the pipe open: this returns at once
            if (!next) {
                ok = false;
                break;
            }
            out = std::move(next);  // the previous producer lets go only now
        }

        const size_t begin = pos;
        const size_t end = begin + phase.bytes;
        const auto start = steady_clock::now();
        const bool at_once = phase.bytes_per_second == 0.0;
        // When the piece that holds byte `at` of the phase is due; at once, every piece is due now.
        auto due = [&](size_t at) {
            if (at_once)
                return start;
            const size_t piece_index = (at - begin) / phase.piece;
            const double secs = static_cast<double>(piece_index * phase.piece) / phase.bytes_per_second;
            return start + duration_cast<steady_clock::duration>(duration<double>(secs));
        };
        // The end of every piece due by `now`.
        auto due_end = [&](steady_clock::time_point now) {
            if (at_once)
                return end;
            const double elapsed = duration<double>(now - start).count();
            const auto due_bytes = static_cast<size_t>(std::floor(elapsed * phase.bytes_per_second));
            return std::min(end, begin + (due_bytes / phase.piece + 1) * phase.piece);
        };
        while (ok && pos < end && !cancelled()) {
            const auto now = steady_clock::now();
            const auto when = due(pos);
            if (when > now) {
                std::unique_lock<std::mutex> g(lock);
                changed.wait_until(g, when, [&] { return stop.load(); });
                continue;
            }
            // On schedule, the rest of the current piece; behind, every piece due by now in one write.
            const size_t piece_end = std::min(end, begin + ((pos - begin) / phase.piece + 1) * phase.piece);
            const size_t upto = now - when > slack ? std::max(piece_end, due_end(now)) : piece_end;
            const ssize_t r = ::write(out.get(), stream.data() + pos, upto - pos);
            if (r > 0) {
                pos += static_cast<size_t>(r);
                done_bytes = pos;
            } else if (r < 0 && errno == EAGAIN) {
                pollfd p{out.get(), POLLOUT, 0};
                ::poll(&p, 1, 20);
            } else if (!(r < 0 && errno == EINTR)) {
                ok = false;  // EPIPE: the reader is gone, and with it the producer's work
            }
        }
        ok = ok && pos == end;
    }
    out.reset();
    whole = ok && pos == stream.size();
    {
        std::lock_guard<std::mutex> g(lock);
        finished = true;
    }
    changed.notify_all();
}

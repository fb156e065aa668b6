#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Writing into a named pipe as a producer program does, from a thread of the test process. A write
// that finds the reader gone raises SIGPIPE, whose default action ends the whole test process; the
// writers here block it on their own thread and take the failed write (EPIPE) as the end of their
// work, so that a test whose source closed the pipe first (on purpose or because it failed) goes on.

// Blocks SIGPIPE on the calling thread for the guard's life. A SIGPIPE that a write raised in the
// meantime is discarded before the previous mask returns, so that it is never delivered later.
class SigpipeBlocked {
public:
    SigpipeBlocked();
    ~SigpipeBlocked();
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t previous;
};

// Writes all n bytes into fd, a pipe's write end, waiting while the pipe is full (also when fd is
// non-blocking). False when the reader has gone (EPIPE) or the write failed otherwise: the end of
// the producer's work. Never raises SIGPIPE in the process.
bool write_all(int fd, const void* data, size_t n);
bool write_all(int fd, const std::string& bytes);

// A producer program with a script, on a thread of its own: it opens the named pipe for writing
// (waiting for a reader), writes `stream` phase by phase and closes the pipe at the end. Within a
// phase the bytes go out in writes of `piece` bytes on a fixed schedule; a producer that fell
// behind its schedule (a busy machine, writes held back) catches up by writing every piece that is
// due in one write, so that its speed holds on average.
class FifoProducer {
public:
    struct Phase {
        size_t bytes = 0;               // how much of the stream this phase writes
        size_t piece = 4096;            // bytes per write while on schedule
        double bytes_per_second = 0.0;  // 0: every piece is due at once, as fast as the pipe takes it
        std::chrono::microseconds pause_before{0};
        // The phase is written by a new producer, which opens the pipe after the pause, while the
        // previous one still holds it, so that the reader never sees the end of the data in between.
        bool new_producer = false;
        // After the pause, the phase waits until go_on() has been called, holding the pipe open:
        // a silence that lasts until the test has done what it wanted done meanwhile.
        bool held = false;
    };

    // The phases' bytes add up to stream's size. Throws std::invalid_argument when they do not.
    FifoProducer(std::filesystem::path fifo, std::string stream, std::vector<Phase> script);
    // Ends a wait for a reader or for room in the pipe, then joins the thread.
    ~FifoProducer();
    FifoProducer(const FifoProducer&) = delete;
    FifoProducer& operator=(const FifoProducer&) = delete;

    // Lets held phases begin (at once, when the producer is already waiting). Any thread.
    void go_on();
    // True once the whole script has been written and the pipe closed.
    bool wait_done(std::chrono::milliseconds timeout);
    // Bytes written so far.
    size_t written() const { return done_bytes.load(); }
    // False when a write failed (the reader went away) before the script's end.
    bool completed() const { return whole.load(); }

private:
    void run();
    // Opens the pipe for writing, waiting for a reader without blocking; -1 when cancelled.
    int open_writer();
    bool cancelled() const { return stop.load(); }

    const std::filesystem::path fifo;
    const std::string stream;
    const std::vector<Phase> script;
    std::atomic<bool> stop{false};
    std::atomic<size_t> done_bytes{0};
    std::atomic<bool> whole{false};
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;  // guarded by lock
    bool going_on = false;  // guarded by lock
    std::thread writer;
};

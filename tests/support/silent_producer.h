#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>

#include "unique_fd.h"

// A producer program's side of a ".pipe" track: makes the named pipe, waits for a reader, writes
// the first `values` values of the PCM test pattern and then holds the pipe open without writing
// until release() or destruction. It never blocks its owner: a producer nobody reads from is
// released all the same, and a reader that goes away makes its writes fail instead of raising
// SIGPIPE in the test process.
class SilentProducer {
public:
    // Throws std::runtime_error when the pipe cannot be made.
    SilentProducer(std::filesystem::path fifo, size_t values);
    ~SilentProducer();
    SilentProducer(const SilentProducer&) = delete;
    SilentProducer& operator=(const SilentProducer&) = delete;

    const std::filesystem::path& path() const { return fifo; }
    // True once every value has gone into the pipe.
    bool wait_written(std::chrono::milliseconds timeout);
    // Closes the pipe: the reader sees the end of the data. Idempotent.
    void release();

private:
    void run();

    const std::filesystem::path fifo;
    const size_t values;
    std::mutex lock;
    std::condition_variable changed;
    bool written = false;   // guarded by lock
    bool released = false;  // guarded by lock
    UniqueFd waker;         // our own reader that frees a writer still waiting for one; owner's thread only
    std::thread writer;
};

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "soundsource.h"
#include "unique_fd.h"

using samples_t = size_t;
using ssamples_t = ssize_t;

// Reads a named pipe fed by another program. Everything that comes through the pipe is copied
// into an unnamed store file in the working folder, so that the track can be sought and told.
// Every operation holds the source's lock; abort_waits() reaches a waiting read without it.
class PipeSoundSource : public SoundSource {
public:
    // How long the constructor waits for a program to open the pipe for writing.
    static constexpr std::chrono::milliseconds default_writer_wait{5000};

    // Opens the pipe and the store. Throws std::runtime_error when the path names something that is
    // neither a named pipe nor a regular file (without opening it), when the pipe cannot be opened, when
    // no program opens it for writing within writer_wait, or when the store cannot be made.
    explicit PipeSoundSource(const std::string& path, std::chrono::milliseconds writer_wait = default_writer_wait);
    // Hands out whole frames only (an odd n counts one less): part of a frame that the producer
    // has written so far stays in the store until the rest arrives, and is lost only when nothing
    // more comes. Waits until the producer has written enough (or closed the pipe, or waits were
    // aborted).
    std::vector<int16_t> get_samples(samples_t n) override;
    // What the store and the pipe hold now, up to n values, in whole frames as get_samples; never
    // waits for the producer.
    std::vector<int16_t> get_samples_now(samples_t n) override;
    bool live() const override { return true; }
    // A position beyond the store's end is filled from the pipe at the next read.
    void seek_to(const std::chrono::seconds& seconds) override;
    std::chrono::seconds tell() override;
    int64_t tell_values() override;
    void seek_to_values(int64_t values) override;
    ~PipeSoundSource() override;

    void abort_waits() override;
    void allow_waits() override;

private:
    ssize_t store_size();
    // Copies up to n_bytes bytes from the pipe to the store's end; with `wait`, waits for the
    // producer until they are there (or it closed the pipe, or waits were aborted).
    void load_to_store(size_t n_bytes, bool wait);
    // Up to n values (whole frames: an odd n counts one less) from the read position, which moves
    // on by as many; part of a frame is left in the store for the next read.
    std::vector<int16_t> read(samples_t n, bool wait);

    std::recursive_mutex lock;               // held for the whole of each operation
    UniqueFd src_fd;                         // the pipe, open non-blocking for reading; owned
    UniqueFd store_fd;                       // the store: an unnamed file, appended at its end; owned
    UniqueFd wake_fd;                        // eventfd: readable while waits are aborted; owned
    std::atomic<bool> waits_aborted{false};  // set from any thread, cleared while no read runs
    ssize_t store_offset = 0;                // guarded by lock: read position in the store, bytes
};

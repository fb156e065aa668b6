#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// A producer of 48 kHz interleaved stereo int16 samples. Counts are 16-bit values over both
// channels (96000 per second). Every implementation guards its state with a lock of its own,
// taken after the streamer's lock; a source never calls the streamer.
class SoundSource {
public:
    // Up to n values from the read position; fewer only when the data ran out, a read failed or
    // waits were aborted. Streaming thread, streamer's lock held. Never throws of its own.
    virtual std::vector<int16_t> get_samples(size_t n) = 0;
    // Puts the read position at the start of second secs. Loop thread, no streaming thread running.
    // Throws the source's error kind on failure.
    virtual void seek_to(const std::chrono::seconds& secs) = 0;
    // The read position in whole seconds. Loop thread, streamer's lock held. May throw.
    virtual std::chrono::seconds tell() = 0;
    // Closes what the source holds. Called while no streaming thread runs.
    virtual ~SoundSource() = default;

    // From now until allow_waits(), a get_samples that waits for outside data (a pipe's producer)
    // returns at once with what it has. Any thread; takes no lock, so it can reach a read that is
    // waiting with the locks held; never throws. Sources that never wait ignore it.
    virtual void abort_waits() {}
    // Lets reads wait again. Called while no streaming thread runs; never throws.
    virtual void allow_waits() {}

    // Appends get_samples(n) to the end of into.
    template <typename T>
    void insert_samples(size_t n, T& into)
    {
        auto samples = get_samples(n);
        into.insert(into.end(), samples.begin(), samples.end());
    }
};

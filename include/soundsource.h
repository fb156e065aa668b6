#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// The one sample format of the whole audio path, from the sources through the streamer to the
// sinks and the custom capture device: signed 16-bit values, 48 kHz, two channels interleaved
// (left, right). A count of samples is a count of values over both channels; a frame is one value
// per channel, the unit of the TeamSpeak host and of libopusfile.
namespace audio_format {
inline constexpr int frames_per_second = 48000;
inline constexpr int channels = 2;
inline constexpr int bytes_per_value = sizeof(int16_t);
// Signed, like the file offsets and positions they turn into seconds and back.
inline constexpr int64_t values_per_second = int64_t{frames_per_second} * channels;  // 96000
inline constexpr int64_t bytes_per_second = values_per_second * bytes_per_value;     // 192000
}  // namespace audio_format

// A producer of samples in audio_format. Every implementation guards its state with a lock of its
// own, taken after the streamer's lock; a source never calls the streamer.
class SoundSource {
public:
    // Up to n values from the read position; fewer only when the data ran out, a read failed or
    // waits were aborted. Streaming thread, streamer's lock held. Never throws of its own.
    virtual std::vector<int16_t> get_samples(size_t n) = 0;
    // Puts the read position at the start of second secs. Loop thread, no streaming thread running.
    // Throws the source's error kind on failure.
    virtual void seek_to(const std::chrono::seconds& secs) = 0;
    // The read position in whole seconds. Called with the streamer's lock held: on the streaming
    // thread after each refill while one runs, otherwise on the loop thread. May throw.
    virtual std::chrono::seconds tell() = 0;
    // Closes what the source holds. Called while no streaming thread runs.
    virtual ~SoundSource() = default;

    // From now until allow_waits(), a get_samples that waits for outside data (a pipe's producer)
    // returns at once with what it has. Any thread; takes no lock, so it can reach a read that is
    // waiting with the locks held; never throws. Sources that never wait ignore it.
    virtual void abort_waits() {}
    // Lets reads wait again. Called while no streaming thread runs; never throws.
    virtual void allow_waits() {}

    // Up to n values that are at hand now, without waiting for outside data: what a pipe's
    // producer has written so far, or all n from a file. Same threads and locks as get_samples.
    virtual std::vector<int16_t> get_samples_now(size_t n) { return get_samples(n); }
    // Whether the values come from a producer that is still writing, so that getting fewer than
    // asked for now does not mean the end. Any thread; never throws.
    virtual bool live() const { return false; }

    // The read position in values, exactly (tell() drops the fraction of a second). Same threads
    // and locks as tell; may throw as tell does.
    virtual int64_t tell_values() { return tell().count() * audio_format::values_per_second; }
    // Puts the read position at value `values` (a whole frame: an odd count is rounded down).
    // Same threads as seek_to; may throw as seek_to does.
    virtual void seek_to_values(int64_t values)
    {
        seek_to(std::chrono::seconds(values / audio_format::values_per_second));
    }

    // Appends get_samples(n) to the end of into.
    template <typename T>
    void insert_samples(size_t n, T& into)
    {
        auto samples = get_samples(n);
        into.insert(into.end(), samples.begin(), samples.end());
    }
    // Appends get_samples_now(n) to the end of into.
    template <typename T>
    void insert_samples_now(size_t n, T& into)
    {
        auto samples = get_samples_now(n);
        into.insert(into.end(), samples.begin(), samples.end());
    }
};

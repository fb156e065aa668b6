#pragma once

#include <cstdint>
#include <span>

// A consumer of blocks of 48 kHz interleaved stereo int16 values.
class SoundSink {
public:
    // Takes one block (at most one streamer block of values); the span is valid only during the call.
    // True when the sink accepted it. Streaming thread, streamer's lock held; never throws.
    virtual bool send_samples(std::span<int16_t> samples) = 0;
    virtual ~SoundSink() = default;
};

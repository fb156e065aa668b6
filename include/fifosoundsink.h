#pragma once

#include <string>

#include "soundsink.h"

// Writes every block into a named pipe, mixed down to mono when channels is 1. Never blocks.
class FIFOSoundSink : public SoundSink {
public:
    // Opens (or creates, mode 0644) the FIFO at path; never throws.
    FIFOSoundSink(const std::string& path, int channels);
    bool send_samples(std::span<int16_t> samples) override;  // always true
    ~FIFOSoundSink() override;

private:
    int channels;
    int dst_fd = -1;  // owned
};

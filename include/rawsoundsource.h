#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "soundsource.h"

// Reads a headerless file of 48 kHz interleaved stereo int16 little-endian values.
class RawSoundSource : public SoundSource {
public:
    // Throws std::runtime_error("Unable to open file; does it exist?").
    explicit RawSoundSource(const std::string& path);
    std::vector<int16_t> get_samples(size_t n) override;
    void seek_to(const std::chrono::seconds& seconds) override;
    std::chrono::seconds tell() override;
    ~RawSoundSource() override;

private:
    std::mutex lock;
    FILE* src = nullptr;  // owned
};

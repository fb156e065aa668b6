#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "soundsource.h"

// Reads a headerless file of 48 kHz interleaved stereo int16 little-endian values. Every operation
// holds the source's lock.
class RawSoundSource : public SoundSource {
public:
    // Throws std::runtime_error("Unable to open file; does it exist?"), and utils::not_regular_file,
    // without waiting, when the path names no regular file.
    explicit RawSoundSource(const std::string& path);
    // A read error behaves like the end of the file; a trailing odd byte is never returned.
    std::vector<int16_t> get_samples(size_t n) override;
    // A position past the end is allowed; reads there return nothing.
    void seek_to(const std::chrono::seconds& seconds) override;
    std::chrono::seconds tell() override;
    int64_t tell_values() override;
    void seek_to_values(int64_t values) override;
    ~RawSoundSource() override;

private:
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    std::mutex lock;
    std::unique_ptr<FILE, FileCloser> src;  // owned; guarded by lock
};

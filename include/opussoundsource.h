#pragma once

#include <mutex>
#include <string>

#include <opusfile.h>

#include "soundsource.h"

// Decodes an Ogg Opus file (opusfile always yields 48 kHz interleaved stereo).
class OpusSoundSource : public SoundSource {
public:
    // Throws opus_utils::opus_error ("op_open_file") when the file cannot be opened.
    explicit OpusSoundSource(std::string path);
    std::vector<int16_t> get_samples(size_t n) override;
    void seek_to(const std::chrono::seconds& secs) override;  // throws opus_error ("op_pcm_seek")
    std::chrono::seconds tell() override;                       // throws opus_error ("op_pcm_tell")
    ~OpusSoundSource() override;

private:
    OggOpusFile* opusFile = nullptr;  // owned
    std::mutex lock;                  // held for the whole of each operation
};

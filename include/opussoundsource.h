#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "opusutils.h"
#include "soundsource.h"

// Decodes an Ogg Opus file (opusfile always yields 48 kHz interleaved stereo, whatever the file's
// channel count). Every operation holds the source's lock, so libopusfile is never entered by two
// threads at once.
class OpusSoundSource : public SoundSource {
public:
    // Throws opus_utils::opus_error ("op_open_file") when the file cannot be opened, and
    // utils::not_regular_file, without waiting, when the path names no regular file.
    explicit OpusSoundSource(std::string path);
    // A decoding error ends the result early; the next call decodes on from there.
    std::vector<int16_t> get_samples(size_t n) override;
    void seek_to(const std::chrono::seconds& secs) override;  // throws opus_error ("op_pcm_seek")
    std::chrono::seconds tell() override;                     // throws opus_error ("op_pcm_tell")
    int64_t tell_values() override;                           // throws opus_error ("op_pcm_tell")
    void seek_to_values(int64_t values) override;             // throws opus_error ("op_pcm_seek")
    ~OpusSoundSource() override;

private:
    opus_utils::OpusFilePtr opusFile;  // owned; guarded by lock
    std::mutex lock;                   // held for the whole of each operation
};

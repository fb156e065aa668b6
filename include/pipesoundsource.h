#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "soundsource.h"

using samples_t = size_t;
using ssamples_t = ssize_t;

// Reads a named pipe fed by another program. Everything that comes through the pipe is copied
// into an unnamed store file in the working folder, so that the track can be sought and told.
class PipeSoundSource : public SoundSource {
public:
    // Throws std::runtime_error when the pipe or the store cannot be opened.
    explicit PipeSoundSource(const std::string& path);
    std::vector<int16_t> get_samples(samples_t n) override;
    void seek_to(const std::chrono::seconds& seconds) override;
    std::chrono::seconds tell() override;
    ~PipeSoundSource() override;

private:
    ssize_t store_size();
    void load_to_store(samples_t n_samples);

    std::recursive_mutex lock;
    int src_fd = -1;         // the pipe, owned
    int store_fd = -1;       // the store, owned
    ssize_t store_offset = 0;  // read position in the store, bytes
};

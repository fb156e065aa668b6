#pragma once

#include <string>

#include "soundsink.h"
#include "unique_fd.h"

// Writes every block into a named pipe, mixed down to mono when channels is 1. Never blocks: the
// pipe is open non-blocking and read-write (the sink is a reader itself), so a missing or slow
// listener only loses audio. Called on the streaming thread; no state changes after construction.
class FIFOSoundSink : public SoundSink {
public:
    // Ignores SIGPIPE for the whole process, then opens the FIFO at path, creating it (mode 0644)
    // when it cannot be opened. When it can be neither opened nor created, one line on standard
    // error says so and every block is dropped. Never throws.
    FIFOSoundSink(const std::string& path, int channels);
    bool send_samples(std::span<int16_t> samples) override;  // always true
    ~FIFOSoundSink() override;                               // closes the pipe; the FIFO stays

    // Whether the sink holds an open pipe.
    bool is_open() const { return static_cast<bool>(dst_fd); }

private:
    int channels;
    UniqueFd dst_fd;  // owned; none when the FIFO could not be opened
};

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Makes real Ogg Opus files at test time from synthesized PCM, with libopus and libogg, so that
// lengths and comment headers are exactly what a test needs.
struct OpusFixture {
    // Samples per channel at 48 kHz; the file's length is exactly this (end-trimmed).
    uint64_t samples_per_channel = 48000;
    int channels = 2;
    // Raw comment strings stored as they are, e.g. "TITLE=Song", "no equals sign", "title=a=b".
    std::vector<std::string> comments;
    std::string vendor = "lyrabridge test fixture";
    // Amplitude of the 440 Hz tone; 0 writes silence.
    int amplitude = 8000;
};

// Writes the file (creating parent folders). Throws std::runtime_error on failure.
void write_opus_file(const std::filesystem::path& path, const OpusFixture& fixture);

// Convenience: a tagged stereo file of the given length in seconds.
void write_tagged_opus(const std::filesystem::path& path, const std::string& title, const std::string& artist,
                       const std::string& album, double seconds);

// Writes raw bytes to a file (creating parent folders).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Puts the recording stand-in downloader (tests/fetcher/fake_downloader.sh) first on PATH as
// "yt-dlp" and "youtube-dl", and has it serve a tagged Opus fixture as every download. The FAKE_*
// knobs a previous test may have left set are cleared first, so each test starts from the
// stand-in's defaults. Not RAII on purpose: fixtures call install() and restore_path() where their
// own SetUp and TearDown order wants them.
class FakeDownloader {
public:
    // Folder of the stand-in scripts (fake_downloader.sh, slow_ffmpeg.sh, ...).
    static std::filesystem::path helpers();

    // Links the stand-in into `bin` (made if missing), puts `bin` first on PATH, writes a
    // `fixture_seconds` long Opus file titled "Fixture Title" by "Fixture Artist" to `fixture` and
    // sets FAKE_YTDL_OPUS to it.
    void install(const std::filesystem::path& bin, const std::filesystem::path& fixture, double fixture_seconds);

    // Puts PATH back as install() found it.
    void restore_path() const;

private:
    std::string saved_path;
};

// The lines of a text file, such as the arguments ("<base>.args") the stand-in records for each run;
// empty when the file cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& path);

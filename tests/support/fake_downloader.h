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
    // Folder of the stand-in scripts (fake_downloader.sh, held_ffmpeg.sh, ...).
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

// A file whose appearance lets held stand-ins go on (tests/fetcher/gate.sh). A test holds the
// downloads or copies it wants to abandon, waits until it has seen what it waits for (the next
// answer, the destruction of the fetcher), and only then opens the gate: what it checks never hangs
// on how long a busy machine takes to get there. The destructor opens the gate, so that no stand-in
// is left waiting after the test. A stand-in that has not seen the gate open by the time the gate's
// folder is removed ends itself (status 95), and one whose gate stays shut ends after 120 s
// (status 94). Declare a gate after the folder that holds it, so that it goes first.
class Gate {
public:
    explicit Gate(std::filesystem::path file);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Downloads started from now on wait for the gate (FAKE_YTDL_GATE).
    void hold_downloads() const;
    // Only the downloads of exactly `url` started from now on wait for it (FAKE_YTDL_GATE_URL too).
    void hold_downloads_of(const std::string& url) const;
    // Copies by the held_ffmpeg.sh stand-in started from now on wait for the gate (FAKE_FFMPEG_GATE).
    void hold_copies() const;

    void open() const;

private:
    std::filesystem::path file;
};

// The lines of a text file, such as the arguments ("<base>.args") the stand-in records for each run;
// empty when the file cannot be read.
std::vector<std::string> read_lines(const std::filesystem::path& path);

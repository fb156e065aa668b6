#include "fake_downloader.h"

#include <cstdlib>
#include <fstream>
#include <utility>

#include "opus_fixture.h"

namespace fs = std::filesystem;

fs::path FakeDownloader::helpers()
{
    return fs::path(LYRABRIDGE_SOURCE_DIR) / "tests" / "fetcher";
}

void FakeDownloader::install(const fs::path& bin, const fs::path& fixture, double fixture_seconds)
{
    for (const char* var : {"FAKE_YTDL_MODE", "FAKE_YTDL_INFO", "FAKE_YTDL_GATE", "FAKE_YTDL_LOG", "FAKE_YTDL_GATE_URL",
                            "FAKE_YTDL_TITLE_FROM_URL", "FAKE_FFMPEG_GATE"})
        unsetenv(var);
    fs::create_directories(bin);
    fs::create_symlink(helpers() / "fake_downloader.sh", bin / "yt-dlp");
    fs::create_symlink(helpers() / "fake_downloader.sh", bin / "youtube-dl");
    const char* path = std::getenv("PATH");
    // Copied before the setenv below, which may invalidate the pointer getenv returned.
    saved_path = path ? path : "";
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    write_tagged_opus(fixture, "Fixture Title", "Fixture Artist", "", fixture_seconds);
    setenv("FAKE_YTDL_OPUS", fixture.c_str(), 1);
}

void FakeDownloader::restore_path() const
{
    setenv("PATH", saved_path.c_str(), 1);
}

Gate::Gate(fs::path file) : file(std::move(file)) {}

Gate::~Gate()
{
    open();
}

void Gate::hold_downloads() const
{
    setenv("FAKE_YTDL_GATE", file.c_str(), 1);
    // A URL left by hold_downloads_of() would otherwise narrow this hold to that one download.
    unsetenv("FAKE_YTDL_GATE_URL");
}

void Gate::hold_downloads_of(const std::string& url) const
{
    setenv("FAKE_YTDL_GATE", file.c_str(), 1);
    setenv("FAKE_YTDL_GATE_URL", url.c_str(), 1);
}

void Gate::hold_copies() const
{
    setenv("FAKE_FFMPEG_GATE", file.c_str(), 1);
}

void Gate::open() const
{
    // Creating the file is enough; a repeat, as when the destructor follows an explicit open(),
    // leaves it there and empty.
    std::ofstream{file};
}

std::vector<std::string> read_lines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

#include "fake_downloader.h"

#include <cstdlib>
#include <fstream>

#include "opus_fixture.h"

namespace fs = std::filesystem;

fs::path FakeDownloader::helpers()
{
    return fs::path(LYRABRIDGE_SOURCE_DIR) / "tests" / "fetcher";
}

void FakeDownloader::install(const fs::path& bin, const fs::path& fixture, double fixture_seconds)
{
    for (const char* var : {"FAKE_YTDL_MODE", "FAKE_YTDL_INFO", "FAKE_YTDL_SLEEP", "FAKE_YTDL_LOG",
                            "FAKE_YTDL_SLEEP_URL", "FAKE_YTDL_TITLE_FROM_URL", "FAKE_FFMPEG_SLEEP"})
        unsetenv(var);
    fs::create_directories(bin);
    fs::create_symlink(helpers() / "fake_downloader.sh", bin / "yt-dlp");
    fs::create_symlink(helpers() / "fake_downloader.sh", bin / "youtube-dl");
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    write_tagged_opus(fixture, "Fixture Title", "Fixture Artist", "", fixture_seconds);
    setenv("FAKE_YTDL_OPUS", fixture.c_str(), 1);
}

void FakeDownloader::restore_path() const
{
    setenv("PATH", saved_path.c_str(), 1);
}

std::vector<std::string> read_lines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

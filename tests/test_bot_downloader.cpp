// Which downloader the real lyrabridge-bot runs for a web request: "youtube-dl" when the search path
// has one, else "yt-dlp" (Debian 12 ships yt-dlp and an empty youtube-dl package), else the request
// fails as for any downloader that cannot be started. The downloaders are the recording stand-in
// (tests/fetcher/fake_downloader.sh) under either name, on a search path that holds nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bot_session.h"
#include "fake_downloader.h"
#include "opus_fixture.h"

namespace {

namespace fs = std::filesystem;

struct DownloaderCase {
    const char* name;
    std::vector<std::string> installed;  // names the stand-in goes by on the search path
    std::string started;                 // the program started; empty: none
    std::string reply;                   // the start of the bot's answer
};

void PrintTo(const DownloaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class BotDownloader : public BotSession, public ::testing::WithParamInterface<DownloaderCase> {
protected:
    fs::path bin = root / "bin";
    fs::path fixture = root / "fixture.opus";
    fs::path runs = root / "downloader-runs";

    void SetUp() override
    {
        songs.clear();
        BotSession::SetUp();
        fs::create_directories(bin);
        write_tagged_opus(fixture, "Fixture Title", "Fixture Artist", "", 1.0);
    }
};

TEST_P(BotDownloader, RunsYoutubeDlWhenThereElseYtDlp)
{
    const DownloaderCase& c = GetParam();
    for (const auto& name : c.installed)
        fs::create_symlink(FakeDownloader::helpers() / "fake_downloader.sh", bin / name);

    auto bot = start({{{"PATH", bin.string()},
                       {"FAKE_YTDL_OPUS", fixture.string()},
                       {"FAKE_YTDL_INFO", R"({"uploader": "Chan", "title": "Band - Song"})"},
                       {"FAKE_YTDL_LOG", runs.string()}}});
    ASSERT_TRUE(bot);
    bot->type(".yt https://example.invalid/watch?v=1");
    // The first answer, whichever it is.
    auto reply = bot->wait_reply("");
    ASSERT_TRUE(reply) << bot->err();
    EXPECT_EQ(reply->rfind(c.reply, 0), 0u) << *reply;

    // The stand-in records the name it was started under, then the arguments, the same whichever.
    auto lines = read_lines(runs);
    if (c.started.empty()) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], c.started);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 9),
              (std::vector<std::string>{"-x", "--audio-quality", "0", "--audio-format", "opus", "--no-playlist",
                                        "--write-info-json", "-o"}));
    EXPECT_EQ(lines[10], "--");
    EXPECT_EQ(lines[11], "https://example.invalid/watch?v=1");
}

INSTANTIATE_TEST_SUITE_P(
    SearchPaths, BotDownloader,
    ::testing::Values(DownloaderCase{"OnlyYtDlp", {"yt-dlp"}, "yt-dlp", "Now playing: Song by Band"},
                      DownloaderCase{"Both", {"yt-dlp", "youtube-dl"}, "youtube-dl", "Now playing: Song by Band"},
                      DownloaderCase{"OnlyYoutubeDl", {"youtube-dl"}, "youtube-dl", "Now playing: Song by Band"},
                      DownloaderCase{"Neither", {}, "", "Failed to stream YT url: no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

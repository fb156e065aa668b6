// Web requests through the controller: a recording stand-in downloader first on PATH (no network
// here), the real ffmpeg for kept copies, the real folder watcher for indexing them.
#include <gmock/gmock.h>

#include <cstdlib>

#include "edition.h"
#include "fake_downloader.h"
#include "test_lyrabridge_fixture.h"

namespace fs = std::filesystem;

// libuv closes the pipe that it makes for each spawn with a raw system call, which ThreadSanitizer
// does not see; a descriptor with the same number that the test thread opens later then looks like
// a race with the spawn. Only this test program spawns on one thread and opens files on another.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:uv_pipe\n";
}

namespace {

class YoutubeRequestTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        downloader.install(bin, fixture, 30.0);
        setenv("FAKE_YTDL_INFO", R"({"uploader": "Chan", "title": "Band - Song"})", 1);
        fs::create_directories(dir / "data");
    }

    void TearDown() override
    {
        ControllerTest::TearDown();
        downloader.restore_path();
    }

    // The base ("tmp_data/<uuid>") of the download the stand-in made for `url`, once it has started.
    std::string download_base(const std::string& url)
    {
        std::string found;
        eventually([&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir / "tmp_data", ec)) {
                if (entry.path().extension() != ".args")
                    continue;
                auto args = read_lines(entry.path());
                if (!args.empty() && args.back() == url) {
                    found = "tmp_data/" + entry.path().stem().string();
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits for the reply that starts with `prefix`; returns it (empty when none came).
    std::string reply_starting(const std::string& prefix)
    {
        std::string found;
        eventually([&] {
            for (const auto& r : replies())
                if (r.rfind(prefix, 0) == 0) {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<std::string> replies_except_queue()
    {
        std::vector<std::string> out;
        for (auto& r : replies())
            if (r.rfind("Queue:", 0) != 0)
                out.push_back(r);
        return out;
    }

    static bool wait_for_file(const fs::path& path)
    {
        return eventually([&] { return fs::exists(path); }, 60s);
    }

    fs::path bin = dir / "bin";
    fs::path fixture = dir / "fixture.opus";
    FakeDownloader downloader;
};

TEST_F(YoutubeRequestTest, PlaysTheDownloadAndRemovesItWhenStopped)
{
    start_bot();
    const std::string link = "https://ex.invalid/a";
    send(RequestType::YOUTUBE, "[URL]" + link + "[/URL]");
    EXPECT_EQ(reply_starting("Now playing: "), "Now playing: Song by Band");
    const std::string base = download_base(link);
    ASSERT_FALSE(base.empty()) << "the link reached the downloader unwrapped";
    EXPECT_EQ(read_lines(base + ".args").at(10), "--");
    EXPECT_TRUE(fs::exists(base + ".opus")) << "the download plays from tmp_data";
    // The metadata file goes as the loop leaves the download's exit handler, which answers "Now
    // playing" on its way: the next answer of the loop comes after it.
    sync();
    EXPECT_FALSE(fs::exists(base + ".info.json"));

    send(RequestType::STOP);
    sync();
    EXPECT_FALSE(fs::exists(base + ".opus")) << "an unkept download goes when its playback stops";
    // A second stop runs the clean-up again and finds the file gone: no error.
    send(RequestType::STOP);
    sync();
    EXPECT_EQ(captured_err.text().find("remove"), std::string::npos) << captured_err.text();
    EXPECT_THAT(replies_except_queue(), ::testing::ElementsAre("Now playing: Song by Band"));
}

TEST_F(YoutubeRequestTest, FailedRemovalIsPrintedAndLeavesTheFile)
{
    start_bot();
    send(RequestType::YOUTUBE, "https://ex.invalid/v");
    ASSERT_EQ(reply_starting("Now playing: "), "Now playing: Song by Band");
    // Something else now stands where the download was (the playing source keeps its open file).
    const std::string base = download_base("https://ex.invalid/v");
    fs::remove(base + ".opus");
    fs::create_directories(base + ".opus/inside");
    send(RequestType::STOP);
    sync();
    EXPECT_THAT(captured_err.text(), ::testing::HasSubstr("Unable to remove " + base + ".opus: "));
    EXPECT_TRUE(fs::exists(base + ".opus/inside"));
    send(RequestType::PLAY, "nothing in the library");
    sync();  // the loop runs on
}

TEST_F(YoutubeRequestTest, LinkMarkupIsStrippedForThisEdition)
{
    start_bot();
    for (std::string text :
         {"[url]https://ex.invalid/lower[/url]", "[Url]https://ex.invalid/mixed[/Url]", "-https://ex.invalid/hyphen"}) {
        SCOPED_TRACE(text);
        size_t before = replies_except_queue().size();
        std::string expected = text;
        if (text.rfind("[url]", 0) == 0 && edition::unwraps_lower_case_url_markup)
            expected = "https://ex.invalid/lower";
        send(RequestType::YOUTUBE, text);
        ASSERT_FALSE(download_base(expected).empty());
        ASSERT_TRUE(eventually([&] { return replies_except_queue().size() > before; }));
    }
}

TEST_F(YoutubeRequestTest, EnqueueWhileIdlePlaysAtOnceAndWhileBusyQueues)
{
    start_bot();
    send(RequestType::YOUTUBE_ENQUEUE, "https://ex.invalid/1");
    EXPECT_EQ(reply_starting("Now playing: "), "Now playing: Song by Band");
    send(RequestType::YOUTUBE_ENQUEUE, "https://ex.invalid/2");
    EXPECT_EQ(reply_starting("Enqueued: "), "Enqueued: Song by Band");
    // A plain web request replaces what plays.
    setenv("FAKE_YTDL_INFO", R"json({"uploader": "Other - Topic", "title": "Tune (Official Video)"})json", 1);
    send(RequestType::YOUTUBE, "https://ex.invalid/3");
    EXPECT_EQ(reply_starting("Now playing: Tune"), "Now playing: Tune by Other");
    EXPECT_THAT(replies_except_queue(), ::testing::ElementsAre("Now playing: Song by Band", "Enqueued: Song by Band",
                                                               "Now playing: Tune by Other"));
    auto first = download_base("https://ex.invalid/1");
    EXPECT_FALSE(fs::exists(first + ".opus")) << "the replaced download was removed";
    auto queued = download_base("https://ex.invalid/2");
    EXPECT_TRUE(fs::exists(queued + ".opus")) << "the queued one waits for its turn";
}

TEST_F(YoutubeRequestTest, KeptCopyIsIndexedAndFoundByPlay)
{
    setenv("FAKE_YTDL_INFO", R"({"uploader": "Chan", "title": "AC/DC - Back/In Black"})", 1);
    start_bot();
    send(RequestType::YOUTUBE_DL, "https://ex.invalid/kept");
    EXPECT_EQ(reply_starting("Now playing: "), "Now playing: Back/In Black by AC/DC");
    const fs::path kept = dir / "data" / "AC-DC_Back-In Black.opus";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_THAT(captured_out.text(), ::testing::HasSubstr("Starting ffmpeg with args: ffmpeg -y -i "));

    send(RequestType::STOP);
    sync();
    EXPECT_TRUE(fs::exists(kept)) << "a kept copy stays after playback";
    EXPECT_TRUE(fs::exists(download_base("https://ex.invalid/kept") + ".opus")) << "so does the download";

    // The folder watcher indexes the copy by its tags; ".play" finds it then.
    size_t plays = 0;
    EXPECT_TRUE(eventually([&] {
        send(RequestType::PLAY, "Back In Black AC DC");
        sync();
        plays = 0;
        for (const auto& r : replies())
            plays += r == "Now playing: Back/In Black by AC/DC";
        return plays == 2;
    })) << ::testing::PrintToString(replies_except_queue());
}

TEST_F(YoutubeRequestTest, FailuresAreAnswered)
{
    struct Row {
        std::string name;
        std::string mode;
        std::string info;
        std::string reply;
    };
    const std::vector<Row> rows{
        {"non-zero exit", "exit:2", "",
         "Failed to stream YT url: youtube-dl exited with non-zero exit code or was killed by signal."},
        {"killed", "signal:KILL", "",
         "Failed to stream YT url: youtube-dl exited with non-zero exit code or was killed by signal."},
        {"title a number", "ok", R"({"uploader": "u", "title": 5})",
         "Failed to stream YT url: [json.exception.type_error.302] type must be string, but is number"},
    };
    start_bot();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = replies_except_queue().size();
        setenv("FAKE_YTDL_MODE", row.mode.c_str(), 1);
        setenv("FAKE_YTDL_INFO", row.info.c_str(), 1);
        send(RequestType::YOUTUBE, "https://ex.invalid/" + row.name);
        ASSERT_TRUE(eventually([&] { return replies_except_queue().size() > before; }));
        sync();
        auto all = replies_except_queue();
        EXPECT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), row.reply);
    }
    EXPECT_THAT(captured_err.text(), ::testing::HasSubstr("youtube-dl exited with exit code 2 / signal 0\n"));
    EXPECT_THAT(captured_err.text(), ::testing::HasSubstr("youtube-dl exited with exit code 0 / signal 9\n"));
    EXPECT_THAT(captured_err.text(),
                ::testing::HasSubstr("[json.exception.type_error.302] type must be string, but is number\n"));
}

TEST_F(YoutubeRequestTest, MissingDownloaderIsAnswered)
{
    setenv("PATH", (dir / "nothing-here").c_str(), 1);
    start_bot();
    send(RequestType::YOUTUBE_DL_ENQUEUE, "https://ex.invalid/v");
    sync();
    EXPECT_THAT(replies_except_queue(),
                ::testing::ElementsAre(std::string("Failed to stream YT url: ") + uv_strerror(UV_ENOENT)));
}

TEST_F(YoutubeRequestTest, UnreadableDownloadIsAnsweredAndTheLoopRunsOn)
{
    write_bytes(dir / "broken.opus", "this is no Ogg Opus file");
    setenv("FAKE_YTDL_OPUS", (dir / "broken.opus").c_str(), 1);
    start_bot();
    send(RequestType::YOUTUBE, "https://ex.invalid/v");
    std::string reply = reply_starting("Failed to stream YT url: ");
    EXPECT_THAT(reply, ::testing::HasSubstr("failed with error code"));
    sync();  // the loop still answers
}

TEST_F(YoutubeRequestTest, NewRequestAbandonsTheOneUnderWay)
{
    setenv("FAKE_YTDL_TITLE_FROM_URL", "1", 1);
    Gate gate(dir / "first-may-finish");
    gate.hold_downloads_of("first");
    start_bot();
    send(RequestType::YOUTUBE, "first");
    const std::string first = download_base("first");
    ASSERT_FALSE(first.empty());
    send(RequestType::YOUTUBE, "second");
    EXPECT_EQ(reply_starting("Now playing: "), "Now playing: second by Chan");
    std::string pid;
    std::ifstream(first + ".pid") >> pid;
    ASSERT_FALSE(pid.empty());

    // Only now may the first download finish. It runs to its end and leaves its files; its process
    // is reaped all the same (no zombie stays behind until the bot ends), and once it is, the loop
    // has seen its exit: nobody heard of it.
    gate.open();
    ASSERT_TRUE(wait_for_file(first + ".done"));
    EXPECT_TRUE(fs::exists(first + ".opus"));
    // Each check also wakes the loop: a sanitizer runtime may hold the child's exit signal back
    // until the loop thread next leaves its wait.
    EXPECT_TRUE(eventually(
        [&] {
            if (!fs::exists("/proc/" + pid))
                return true;
            send(RequestType::SHOW_QUEUE);
            return false;
        },
        30s))
        << "the child was not reaped";
    sync();
    EXPECT_THAT(replies_except_queue(), ::testing::ElementsAre("Now playing: second by Chan"));
}

TEST_F(YoutubeRequestTest, DestroyedWhileADownloadRuns)
{
    Gate gate(dir / "download-may-finish");
    gate.hold_downloads();
    start_bot();
    send(RequestType::YOUTUBE, "https://ex.invalid/slow");
    const std::string base = download_base("https://ex.invalid/slow");
    ASSERT_FALSE(base.empty());
    bot.reset();
    // The child finishes on its own once let go; the sanitizer builds check that nothing leaked or
    // was touched after release.
    gate.open();
    ASSERT_TRUE(wait_for_file(base + ".done"));
    EXPECT_THAT(replies_except_queue(), ::testing::IsEmpty());
}

}  // namespace

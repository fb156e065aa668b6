// The media fetcher against real child processes: a recording stand-in for the downloader (no
// network here), first on PATH, and the real ffmpeg for keeping a download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opusfile.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edition.h"
#include "eventually.h"
#include "fake_downloader.h"
#include "opus_fixture.h"
#include "read_file.h"
#include "temp_dir.h"
#include "youtubefetcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path fetcher_helpers = FakeDownloader::helpers();

// The value of the first comment `key` in an Opus file's tags, if any.
std::optional<std::string> opus_tag(const fs::path& path, const char* key)
{
    int err = 0;
    OggOpusFile* file = op_open_file(path.c_str(), &err);
    if (!file)
        return std::nullopt;
    std::optional<std::string> value;
    if (const char* v = opus_tags_query(op_tags(file, -1), key, 0))
        value = v;
    op_free(file);
    return value;
}

// Process handles on the default loop that are being closed.
int closing_process_handles()
{
    int count = 0;
    uv_walk(
        uv_default_loop(),
        [](uv_handle_t* handle, void* arg) {
            volatile uv_handle_type type = handle->type;
            if (type == UV_PROCESS && uv_is_closing(handle))
                ++*static_cast<int*>(arg);
        },
        &count);
    return count;
}

struct Outcome {
    int successes = 0;
    int failures = 0;
    std::string title, artist, file, message;
    bool reported() const { return successes + failures > 0; }
};

class YoutubeFetcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        downloader.install(bin, fixture, 0.5);
        fs::create_directories(work / "data");
    }

    void TearDown() override
    {
        // Let the closed handles' callbacks run, which free them.
        fetcher.reset();
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        downloader.restore_path();
    }

    static void set_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

    void start(const std::string& url, bool keep)
    {
        fetcher = std::make_unique<YoutubeFetcher>(
            url, keep,
            [this](const std::string& title, const std::string& artist, const std::string& file) {
                ++outcome.successes;
                outcome.title = title;
                outcome.artist = artist;
                outcome.file = file;
            },
            [this](const std::string& message) {
                ++outcome.failures;
                outcome.message = message;
            });
    }

    // Runs the default loop until `done` holds; generous, so a slow sanitizer build never fails it.
    static bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    bool run_until_reported()
    {
        return run_until([this] { return outcome.reported(); });
    }

    // Waits for a child that nobody watches any more to finish (its marker file appears).
    static bool wait_for_file(const fs::path& path)
    {
        return eventually([&] { return fs::exists(path); }, 60s);
    }

    // The process id of the child that the fetcher watches now: the downloader, or the copy once
    // it runs; 0 when there is none.
    static int watched_child()
    {
        int pid = 0;
        uv_walk(
            uv_default_loop(),
            [](uv_handle_t* handle, void* arg) {
                if (handle->type == UV_PROCESS && uv_is_active(handle) && handle->data)
                    *static_cast<int*>(arg) = reinterpret_cast<uv_process_t*>(handle)->pid;
            },
            &pid);
        return pid;
    }

    // Runs the default loop until child `pid` has been reaped. libuv reaps a child and calls its
    // exit callback in the same turn, so any report of its end has come when this returns.
    static bool run_until_reaped(int pid)
    {
        const fs::path proc = "/proc/" + std::to_string(pid);
        return run_until([&] { return !fs::exists(proc); }, 30s);
    }

    // Fetches `url` with the downloader writing `info` as its metadata, and waits for the outcome.
    void fetch(const std::string& info, bool keep = false, const std::string& url = "https://example.invalid/v")
    {
        setenv("FAKE_YTDL_INFO", info.c_str(), 1);
        start(url, keep);
        ASSERT_TRUE(run_until_reported());
    }

    TempDir work{true};
    fs::path bin = work / "bin";
    fs::path fixture = work / "fixture.opus";
    FakeDownloader downloader;
    Outcome outcome;
    std::unique_ptr<YoutubeFetcher> fetcher;
};

TEST_F(YoutubeFetcherTest, RunsTheDownloaderWithTheFixedArgumentsAndReportsTheFile)
{
    const std::string url = "https://example.invalid/watch?v=abc&list=x y";
    fetch(R"({"uploader": "Chan", "title": "Band - Song"})", false, url);

    const std::string base = fetcher->base();
    EXPECT_THAT(base, ::testing::MatchesRegex("tmp_data/[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))
        << "a time-based (version 1) UUID";
    std::vector<std::string> expected{edition::downloader,
                                      "-x",
                                      "--audio-quality",
                                      "0",
                                      "--audio-format",
                                      "opus",
                                      "--no-playlist",
                                      "--write-info-json",
                                      "-o",
                                      base + ".%(ext)s",
                                      "--",
                                      url};
    EXPECT_EQ(read_lines(base + ".args"), expected);

    EXPECT_EQ(outcome.successes, 1);
    EXPECT_EQ(outcome.failures, 0);
    EXPECT_EQ(outcome.title, "Song");
    EXPECT_EQ(outcome.artist, "Band");
    EXPECT_EQ(outcome.file, base + ".opus");
    EXPECT_EQ(read_file(outcome.file), read_file(fixture)) << "the downloaded file is reported as it is";
    EXPECT_FALSE(fs::exists(base + ".info.json")) << "the metadata file is removed";
}

TEST_F(YoutubeFetcherTest, EachFetchGetsItsOwnBase)
{
    setenv("FAKE_YTDL_INFO", R"({"uploader": "u", "title": "t"})", 1);
    start("a", false);
    std::string first = fetcher->base();
    auto earlier = std::move(fetcher);
    start("b", false);
    EXPECT_NE(first, fetcher->base());
    ASSERT_TRUE(run_until([&] { return fs::exists(first + ".done") && outcome.reported(); }));
    earlier.reset();
}

TEST_F(YoutubeFetcherTest, UrlBeginningWithHyphenArrivesAfterTheEndOfOptions)
{
    for (std::string url : {"--exec=touch pwned", "-o/tmp/elsewhere.%(ext)s", "--", "-"}) {
        SCOPED_TRACE(url);
        outcome = {};
        fetch(R"({"uploader": "u", "title": "t"})", false, url);
        auto args = read_lines(fetcher->base() + ".args");
        ASSERT_EQ(args.size(), 12u);
        EXPECT_EQ(args[9], fetcher->base() + ".%(ext)s") << "the option text did not replace the template";
        EXPECT_EQ(args[10], "--");
        EXPECT_EQ(args[11], url);
        EXPECT_EQ(outcome.successes, 1);
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(YoutubeFetcherTest, DerivesArtistAndTitle)
{
    struct Row {
        std::string meta_title, uploader, artist, title;
    };
    const std::vector<Row> rows{
        {"Artist - Song - Live", "Chan", "Artist", "Song - Live"},
        {"Song (Audio) (Official Video)", "Chan", "Chan", "Song"},
        {"Song (Official Video) (Audio)", "Chan", "Chan", "Song (Official Video)"},
        {"Song", "Band - Topic", "Band", "Song"},
        {"Band - Topic - Song", "Chan", "Band", "Topic - Song"},
        {"A -B", "Chan", "Chan", "A -B"},
        {"Song (Audio) (Audio)", "Chan", "Chan", "Song (Audio)"},
        {" (Audio)", "Chan", "Chan", ""},
        {"", "Chan", "Chan", ""},
        {" - ", "Chan", "", ""},
        {"Song (audio)", "Chan - topic", "Chan - topic", "Song (audio)"},
        {"X - Topic - Y (Official Video)", "Chan", "X", "Topic - Y"},
        {"Ünïcödé - Sōng", "Chan", "Ünïcödé", "Sōng"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("title \"" + row.meta_title + "\", uploader \"" + row.uploader + "\"");
        outcome = {};
        fetch("{\"uploader\": \"" + row.uploader + "\", \"title\": \"" + row.meta_title + "\"}");
        EXPECT_EQ(outcome.successes, 1) << outcome.message;
        EXPECT_EQ(outcome.artist, row.artist);
        EXPECT_EQ(outcome.title, row.title);
    }
}

TEST_F(YoutubeFetcherTest, FailuresAreReportedOnceWithTheirMessage)
{
    struct Row {
        std::string name;
        std::string mode;
        std::optional<std::string> info;  // nothing: no metadata file at all
        std::string stderr_line;          // empty: the message itself
        std::string message_prefix;       // empty: the exact message below
        std::string message;
        bool audio_left;
    };
    const std::string exit_message = "youtube-dl exited with non-zero exit code or was killed by signal.";
    const std::vector<Row> rows{
        {"non-zero exit", "exit:3", std::nullopt, "youtube-dl exited with exit code 3 / signal 0", "", exit_message,
         false},
        {"killed with status 0", "signal:KILL", std::nullopt, "youtube-dl exited with exit code 0 / signal 9", "",
         exit_message, false},
        {"terminated", "signal:TERM", std::nullopt, "youtube-dl exited with exit code 0 / signal 15", "", exit_message,
         false},
        {"no metadata", "ok", std::nullopt, "", "[json.exception.parse_error.101]", "", true},
        {"empty metadata", "ok", "", "", "[json.exception.parse_error.101]", "", true},
        {"broken JSON", "ok", R"({"uploader": "u", "title": )", "", "[json.exception.parse_error.101]", "", true},
        {"trailing text", "ok", R"({"uploader": "u", "title": "t"} x)", "", "[json.exception.parse_error.101]", "",
         true},
        {"comment", "ok", R"(/* c */ {"uploader": "u", "title": "t"})", "", "[json.exception.parse_error.101]", "",
         true},
        {"title a number", "ok", R"({"uploader": "u", "title": 5})", "", "",
         "[json.exception.type_error.302] type must be string, but is number", true},
        {"uploader missing", "ok", R"({"title": "t"})", "", "",
         "[json.exception.type_error.302] type must be string, but is null", true},
        {"not an object", "ok", R"(["uploader", "title"])", "", "[json.exception.type_error.305]", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        outcome = {};
        setenv("FAKE_YTDL_MODE", row.mode.c_str(), 1);
        if (row.info)
            setenv("FAKE_YTDL_INFO", row.info->c_str(), 1);
        else
            unsetenv("FAKE_YTDL_INFO");

        ::testing::internal::CaptureStderr();
        start("https://example.invalid/v", false);
        bool reported = run_until_reported();
        // Give a second, wrong report the chance to show.
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reported);

        EXPECT_EQ(outcome.failures, 1);
        EXPECT_EQ(outcome.successes, 0);
        if (row.message_prefix.empty()) {
            EXPECT_EQ(outcome.message, row.message);
        } else {
            EXPECT_THAT(outcome.message, ::testing::StartsWith(row.message_prefix));
        }
        const std::string line = row.stderr_line.empty() ? outcome.message : row.stderr_line;
        EXPECT_EQ(err, line + "\n");

        const std::string base = fetcher->base();
        EXPECT_EQ(fs::exists(base + ".opus"), row.audio_left);
        if (row.mode == "ok") {
            EXPECT_FALSE(fs::exists(base + ".info.json")) << "a read metadata file is removed, good or bad";
        }
    }
}

TEST_F(YoutubeFetcherTest, FailedExitLeavesTheDownloadersFiles)
{
    // The downloader wrote its files and then failed: nothing is removed.
    ::testing::internal::CaptureStderr();
    setenv("FAKE_YTDL_MODE", "exit:1", 1);
    fetch(R"({"uploader": "u", "title": "t"})");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_TRUE(fs::exists(fetcher->base() + ".args"));
}

TEST_F(YoutubeFetcherTest, MissingDownloaderIsReportedFromTheConstructor)
{
    TempDir empty;
    set_path(empty.path().string());
    start("https://example.invalid/v", false);
    // Reported at once, before the loop ran, with libuv's text for the failed spawn.
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_EQ(outcome.message, uv_strerror(UV_ENOENT));
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    EXPECT_EQ(outcome.failures, 1) << "no exit callback follows a refused spawn";
    EXPECT_FALSE(fs::exists("tmp_data"));
}

// The downloader is looked for as execvp looks for a program; the preferred one wins when there.
TEST_F(YoutubeFetcherTest, ChoosesThePreferredDownloaderWhenOnTheSearchPathElseTheFallback)
{
    using youtube_fetcher::choose_downloader;
    const fs::path a = work / "a", b = work / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    auto program = [](const fs::path& path, fs::perms perms) {
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, perms);
    };
    program(a / "yt-dlp", fs::perms::owner_all);
    program(b / "youtube-dl", fs::perms::owner_all);
    program(a / "youtube-dl", fs::perms::owner_read | fs::perms::owner_write);  // not executable
    fs::create_directories(work / "c" / "youtube-dl");                          // a folder
    fs::create_directories(work / "d");
    fs::create_symlink(b / "youtube-dl", work / "d" / "youtube-dl");  // a link to a program counts
    program(work / "youtube-dl", fs::perms::owner_all);               // in the working folder

    // With PATH unset the system's default path (/bin:/usr/bin) is searched, whatever it holds here.
    auto in_default_path = [](const std::string& name) {
        return youtube_fetcher::on_search_path("/bin/" + name) || youtube_fetcher::on_search_path("/usr/bin/" + name);
    };
    const std::string by_default =
        !in_default_path("youtube-dl") && in_default_path("yt-dlp") ? "yt-dlp" : "youtube-dl";

    struct Row {
        std::optional<std::string> path;  // nothing: PATH unset
        std::string chosen;
    };
    const std::string A = a.string(), B = b.string(), C = (work / "c").string(), D = (work / "d").string();
    const std::vector<Row> rows{
        {A, "yt-dlp"},                // only the fallback (youtube-dl there is not executable)
        {A + ":" + B, "youtube-dl"},  // both: the preferred one
        {B + ":" + A, "youtube-dl"},
        {B, "youtube-dl"},        // only the preferred one
        {C + ":" + A, "yt-dlp"},  // a folder of that name is no program
        {D, "youtube-dl"},
        {(work / "none").string(), "youtube-dl"},  // neither: the preferred one, which then fails
        {"", "youtube-dl"},                        // empty PATH: the working folder
        {A + "::", "youtube-dl"},                  // an empty entry is the working folder too
        {std::nullopt, by_default},
    };
    const char* saved = std::getenv("PATH");
    const std::string saved_path = saved ? saved : "";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.value_or("(unset)"));
        if (row.path)
            setenv("PATH", row.path->c_str(), 1);
        else
            unsetenv("PATH");
        EXPECT_EQ(choose_downloader("youtube-dl", "yt-dlp"), row.chosen);
        EXPECT_EQ(choose_downloader("yt-dlp", nullptr), "yt-dlp") << "no fallback: always the one named";
    }
    setenv("PATH", saved_path.c_str(), 1);
    fs::remove(work / "youtube-dl");
}

TEST_F(YoutubeFetcherTest, KeepsATaggedCopyInTheMusicFolder)
{
    ::testing::internal::CaptureStdout();
    fetch(R"({"uploader": "Chan", "title": "AC/DC - Back/In Black"})", true);
    std::string out = ::testing::internal::GetCapturedStdout();

    const std::string base = fetcher->base();
    ASSERT_EQ(outcome.successes, 1) << outcome.message;
    EXPECT_EQ(outcome.file, "data/AC-DC_Back-In Black.opus");
    EXPECT_EQ(outcome.artist, "AC/DC");
    EXPECT_EQ(outcome.title, "Back/In Black");
    EXPECT_EQ(out, "Starting ffmpeg with args: ffmpeg -y -i " + base +
                       ".opus -acodec copy -metadata:s:a:0 artist=AC/DC -metadata:s:a:0 title=Back/In Black "
                       "data/AC-DC_Back-In Black.opus \n");

    EXPECT_EQ(opus_tag(outcome.file, "ARTIST"), "AC/DC") << "the tags keep their slashes";
    EXPECT_EQ(opus_tag(outcome.file, "TITLE"), "Back/In Black");
    EXPECT_TRUE(fs::exists(base + ".opus")) << "the download stays";
    EXPECT_FALSE(fs::exists(base + ".info.json"));
}

TEST_F(YoutubeFetcherTest, KeptNameCannotLeaveTheMusicFolder)
{
    ::testing::internal::CaptureStdout();
    fetch(R"({"uploader": "../..", "title": "../../x"})", true);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(outcome.successes, 1) << outcome.message;
    EXPECT_EQ(outcome.file, "data/..-.._..-..-x.opus");
    EXPECT_TRUE(fs::exists(work / "data" / "..-.._..-..-x.opus"));
    EXPECT_EQ(opus_tag(outcome.file, "TITLE"), "../../x");
}

TEST_F(YoutubeFetcherTest, KeptNames)
{
    using youtube_fetcher::kept_filename;
    EXPECT_EQ(kept_filename("AC/DC", "Back/In Black"), "data/AC-DC_Back-In Black.opus");
    EXPECT_EQ(kept_filename("", "Song"), "data/_Song.opus");
    EXPECT_EQ(kept_filename("/", "//"), "data/-_--.opus");
    EXPECT_EQ(kept_filename(std::string("a\0b", 3), "c"), "data/a-b_c.opus");
    EXPECT_EQ(kept_filename("a\\b", "-x: y?*"), "data/a\\b_-x: y?*.opus") << "no other character changes";
}

TEST_F(YoutubeFetcherTest, SecondKeptCopyOverwritesTheFirst)
{
    ::testing::internal::CaptureStdout();
    fetch(R"({"uploader": "Chan", "title": "Same"})", true);
    ASSERT_EQ(outcome.successes, 1) << outcome.message;
    auto first = std::move(fetcher);
    outcome = {};
    write_tagged_opus(fixture, "Other", "Other", "", 1.5);
    fetch(R"({"uploader": "Chan", "title": "Same"})", true);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(outcome.successes, 1) << outcome.message;
    EXPECT_EQ(outcome.file, "data/Chan_Same.opus");
    int err = 0;
    OggOpusFile* file = op_open_file(outcome.file.c_str(), &err);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(op_pcm_total(file, -1), 72000) << "the second download's audio";
    op_free(file);
    first.reset();
}

TEST_F(YoutubeFetcherTest, FailedCopyIsReported)
{
    // A target that cannot be written (a folder in the copy's place) makes ffmpeg fail.
    fs::create_directories(work / "data" / "Chan_Song.opus");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    fetch(R"({"uploader": "Chan", "title": "Song"})", true);
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_EQ(outcome.message, "ffmpeg exited with non-zero exit code or was killed by signal.");
    EXPECT_THAT(err, ::testing::MatchesRegex("ffmpeg exited with exit code [0-9]+ / signal 0\n"));
    EXPECT_THAT(err, ::testing::Not(::testing::StartsWith("ffmpeg exited with exit code 0 ")));
    EXPECT_TRUE(fs::exists(fetcher->base() + ".opus"));
}

// Whether `text` is well-formed UTF-8 (no sequence cut short, no stray continuation byte).
bool valid_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

std::string repeat(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The digest is FNV-1a 64 of the text, its low 48 bits in hexadecimal (reference values of the
// hash, and one computed apart from this code).
TEST(KeptFilename, DigestIsTheLowBitsOfFnv1a64)
{
    EXPECT_EQ(youtube_fetcher::name_digest(""), "9ce484222325");        // cbf29ce484222325
    EXPECT_EQ(youtube_fetcher::name_digest("a"), "dc4c8601ec8c");       // af63dc4c8601ec8c
    EXPECT_EQ(youtube_fetcher::name_digest("foobar"), "4171f73967e8");  // 85944171f73967e8
    EXPECT_EQ(youtube_fetcher::name_digest("Band_" + std::string(245, 'x') + "y"), "17da97407530");
}

TEST(KeptFilename, FitsTheFileSystemsNameLimitWithoutCuttingACharacter)
{
    struct Row {
        std::string name;
        std::string artist, title;
        size_t name_max;
        std::string expected;  // the part after "data/", before the digest of a shortened name
        bool shortened;
    };
    // With the usual limit of 255 bytes, "_", "~", 12 digits and ".opus" leave 236 for the texts.
    const std::string x245(245, 'x');
    const std::vector<Row> rows{
        {"short: unchanged", "AC/DC", "Back/In Black", 255, "AC-DC_Back-In Black", false},
        {"exactly at the limit: unchanged", "Band", x245, 255, "Band_" + x245, false},
        {"one byte over", "Band", x245 + "y", 255, "Band_" + std::string(232, 'x'), true},
        {"long title", "Band", std::string(300, 'x'), 255, "Band_" + std::string(232, 'x'), true},
        {"long artist", std::string(300, 'a'), "Song", 255, std::string(232, 'a') + "_Song", true},
        {"both long: halves", std::string(200, 'a'), std::string(200, 'b'), 255,
         std::string(118, 'a') + "_" + std::string(118, 'b'), true},
        {"empty artist", "", std::string(300, 'x'), 255, "_" + std::string(236, 'x'), true},
        {"2-byte character at the cut", "Band", repeat("\u00e9", 200), 255, "Band_" + repeat("\u00e9", 116), true},
        {"3-byte character at the cut", "Band", repeat("\u20ac", 100), 255, "Band_" + repeat("\u20ac", 77), true},
        {"4-byte character at the cut", "Band", "x" + repeat("\U0001F3B5", 80), 255,
         "Band_x" + repeat("\U0001F3B5", 57), true},
        {"4-byte character ending exactly at the cut", "Band", "xxxx" + repeat("\U0001F3B5", 80), 255,
         "Band_xxxx" + repeat("\U0001F3B5", 57), true},
        {"multi-byte artist cut", repeat("\u00e9", 200), repeat("\u20ac", 200), 255,
         repeat("\u00e9", 59) + "_" + repeat("\u20ac", 39), true},
        {"slashes in the kept part", "Band", repeat("a/", 150), 255, "Band_" + repeat("a-", 116), true},
        {"smaller limit", "Band", std::string(300, 'x'), 143, "Band_" + std::string(120, 'x'), true},
        {"no room for a digest", "Band", "Song", 3, "_", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name = youtube_fetcher::kept_filename(row.artist, row.title, row.name_max);
        ASSERT_EQ(name.rfind("data/", 0), 0u) << name;
        std::string part = name.substr(5);
        const std::string digest =
            row.shortened ? "~" + youtube_fetcher::name_digest(row.artist + "_" + row.title) : std::string();
        EXPECT_EQ(part, row.expected + digest + ".opus");
        if (row.name_max >= 6) {
            EXPECT_LE(part.size(), row.name_max);
        }
        EXPECT_TRUE(valid_utf8(part)) << part;
    }
    // The usual limit when none is given.
    EXPECT_EQ(youtube_fetcher::kept_filename("Band", std::string(245, 'x') + "y"),
              "data/Band_" + std::string(232, 'x') + "~17da97407530.opus");
}

// Texts that agree in their first 250 bytes, or in all that a shortened name keeps, still get
// names of their own; the same artist and title always get the same name.
TEST(KeptFilename, DifferentTextsNeverShareAName)
{
    const std::string common(250, 'c');
    const std::vector<std::pair<std::string, std::string>> texts{
        {"Band", common + " (Live)"},
        {"Band", common + " (Remastered)"},
        {"Band", common},
        {"Band", common + "!"},
        {"Band" + std::string(200, 'z'), common},
        {"Band" + std::string(200, 'z') + "2", common},
    };
    std::set<std::string> names;
    for (const auto& [artist, title] : texts) {
        const std::string name = youtube_fetcher::kept_filename(artist, title);
        EXPECT_LE(name.size() - 5, 255u) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(youtube_fetcher::kept_filename(artist, title), name) << "the same texts, the same name";
    }
}

// Two kept downloads by one artist whose titles agree in their first 250 bytes: each keeps a copy
// of its own, with its own audio and tags, and neither overwrites the other.
TEST_F(YoutubeFetcherTest, KeptCopiesWhoseNamesAreShortenedNeverOverwriteEachOther)
{
    const std::string common(250, 't');
    ::testing::internal::CaptureStdout();
    fetch("{\"uploader\": \"Chan\", \"title\": \"Band - " + common + " (Live)\"}", true);
    ASSERT_EQ(outcome.successes, 1) << outcome.message;
    const std::string first = outcome.file;
    auto first_fetcher = std::move(fetcher);
    outcome = {};
    write_tagged_opus(fixture, "Other", "Other", "", 1.5);
    fetch("{\"uploader\": \"Chan\", \"title\": \"Band - " + common + " (Studio)\"}", true);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(outcome.successes, 1) << outcome.message;
    const std::string second = outcome.file;
    first_fetcher.reset();

    EXPECT_NE(first, second);
    ASSERT_TRUE(fs::is_regular_file(work / first)) << first;
    ASSERT_TRUE(fs::is_regular_file(work / second)) << second;
    EXPECT_EQ(opus_tag(first, "TITLE"), common + " (Live)");
    EXPECT_EQ(opus_tag(second, "TITLE"), common + " (Studio)");
    int err = 0;
    OggOpusFile* file = op_open_file(second.c_str(), &err);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(op_pcm_total(file, -1), 72000) << "the second download's audio";
    op_free(file);
    file = op_open_file(first.c_str(), &err);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(op_pcm_total(file, -1), 72000) << "the first download's audio";
    op_free(file);
}

TEST_F(YoutubeFetcherTest, OverlongNamesAreKeptUnderAShortenedNameWithTheWholeTags)
{
    const std::string artist = repeat("\u00c4rtist ", 40);                // 320 bytes
    const std::string title = repeat("T\u00eftl\u00e9 \U0001F3B5 ", 30);  // 390 bytes
    ::testing::internal::CaptureStdout();
    fetch("{\"uploader\": \"Chan\", \"title\": \"" + artist + " - " + title + "\"}", true);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(outcome.successes, 1) << outcome.message;
    EXPECT_EQ(outcome.artist, artist);
    EXPECT_EQ(outcome.title, title);

    const long name_max = pathconf("data", _PC_NAME_MAX);
    EXPECT_EQ(outcome.file, youtube_fetcher::kept_filename(artist, title, name_max > 0 ? name_max : 255));
    const std::string part = outcome.file.substr(5);
    EXPECT_LE(part.size(), name_max > 0 ? static_cast<size_t>(name_max) : 255u);
    EXPECT_TRUE(valid_utf8(part));
    EXPECT_TRUE(fs::is_regular_file(work / outcome.file));
    EXPECT_EQ(opus_tag(outcome.file, "ARTIST"), artist) << "the tags keep the whole texts";
    EXPECT_EQ(opus_tag(outcome.file, "TITLE"), title);
}

TEST_F(YoutubeFetcherTest, MissingFfmpegIsReported)
{
    // The stand-in downloader finds its own tools; ffmpeg is not on the search path.
    set_path(bin.string());
    ::testing::internal::CaptureStdout();
    fetch(R"({"uploader": "Chan", "title": "Song"})", true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.successes, 0);
    EXPECT_EQ(outcome.message, uv_strerror(UV_ENOENT));
    EXPECT_FALSE(fs::exists(fetcher->base() + ".info.json"));
    EXPECT_TRUE(fs::exists(fetcher->base() + ".opus"));
}

TEST_F(YoutubeFetcherTest, DestroyedWhileDownloadingReportsNothing)
{
    Gate gate(work / "download-may-finish");
    gate.hold_downloads();
    setenv("FAKE_YTDL_INFO", R"({"uploader": "u", "title": "t"})", 1);
    start("https://example.invalid/v", false);
    const std::string base = fetcher->base();
    ASSERT_TRUE(run_until([&] { return fs::exists(base + ".args"); }));
    const int pid = watched_child();
    ASSERT_GT(pid, 0);
    fetcher.reset();
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);

    // Let go, the child runs on to its end and leaves its files; nobody hears of it.
    gate.open();
    ASSERT_TRUE(wait_for_file(base + ".done"));
    EXPECT_TRUE(run_until_reaped(pid));
    EXPECT_FALSE(outcome.reported());
    EXPECT_TRUE(fs::exists(base + ".opus"));
    EXPECT_TRUE(fs::exists(base + ".info.json"));
}

TEST_F(YoutubeFetcherTest, DestroyedWhileCopyingReportsNothing)
{
    fs::create_symlink(fetcher_helpers / "held_ffmpeg.sh", bin / "ffmpeg");
    Gate gate(work / "copy-may-finish");
    gate.hold_copies();
    setenv("FAKE_YTDL_INFO", R"({"uploader": "u", "title": "t"})", 1);
    ::testing::internal::CaptureStdout();
    start("https://example.invalid/v", true);
    const std::string base = fetcher->base();
    // The metadata file goes once the copy has been started.
    bool copying = run_until([&] { return fs::exists(base + ".done") && !fs::exists(base + ".info.json"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(copying);
    ASSERT_THAT(out, ::testing::StartsWith("Starting ffmpeg with args: "));
    ASSERT_FALSE(outcome.reported());
    const int pid = watched_child();
    ASSERT_GT(pid, 0);
    fetcher.reset();
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);

    // Let go, the copy still appears, but no report comes for it.
    gate.open();
    EXPECT_TRUE(run_until_reaped(pid));
    EXPECT_TRUE(fs::exists(work / "data" / "u_t.opus"));
    EXPECT_FALSE(outcome.reported());
}

TEST_F(YoutubeFetcherTest, AbandonedChildIsReapedWhenItExits)
{
    // Whether abandoned while downloading or while copying, the child leaves no zombie behind.
    fs::create_symlink(fetcher_helpers / "held_ffmpeg.sh", bin / "ffmpeg");
    setenv("FAKE_YTDL_INFO", R"({"uploader": "u", "title": "t"})", 1);
    for (bool copying : {false, true}) {
        SCOPED_TRACE(copying ? "copying" : "downloading");
        outcome = {};
        Gate gate(work / (copying ? "copy-may-finish" : "download-may-finish"));
        if (copying)
            gate.hold_copies();
        else
            gate.hold_downloads();
        ::testing::internal::CaptureStdout();
        start("https://example.invalid/v", copying);
        const std::string base = fetcher->base();
        bool started = run_until([&] {
            return copying ? fs::exists(base + ".done") && !fs::exists(base + ".info.json")
                           : fs::exists(base + ".args");
        });
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(started);
        ASSERT_FALSE(outcome.reported());

        // The process to watch: the downloader itself, or the ffmpeg stand-in.
        const int pid = watched_child();
        ASSERT_GT(pid, 0);
        const fs::path proc = "/proc/" + std::to_string(pid);

        fetcher.reset();
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        EXPECT_TRUE(fs::exists(proc)) << "held, the child outlives its fetcher";
        gate.open();
        EXPECT_TRUE(run_until_reaped(pid)) << "the child was not reaped";
        EXPECT_FALSE(outcome.reported());
    }
    EXPECT_EQ(uv_run(uv_default_loop(), UV_RUN_NOWAIT), 0) << "no handle of the fetcher is left on the loop";
}

TEST_F(YoutubeFetcherTest, DestroyedAfterTheLoopStoppedIsReleasedByTheNextTurn)
{
    // As at the controller's shutdown: the loop no longer runs when the fetcher goes; one more
    // turn of the loop lets the close callbacks free the handles (the sanitizer build checks that
    // nothing leaks and nothing freed is touched).
    Gate gate(work / "download-may-finish");
    gate.hold_downloads();
    start("https://example.invalid/v", false);
    const std::string base = fetcher->base();
    fetcher.reset();
    youtube_fetcher::close_abandoned();
    // Until the close completes the handle is still libuv's: it must still be valid memory (this
    // walk reads it from instrumented code, so a handle freed too early is caught by ASan).
    EXPECT_EQ(closing_process_handles(), 1);
    EXPECT_EQ(uv_run(uv_default_loop(), UV_RUN_NOWAIT), 0) << "no handle of the fetcher is left on the loop";
    EXPECT_EQ(closing_process_handles(), 0);
    gate.open();
    ASSERT_TRUE(wait_for_file(base + ".done"));
    run_until([] { return false; }, 1s);
    EXPECT_FALSE(outcome.reported());
}

}  // namespace

namespace {

TEST(StripUrlMarkup, UnwrapsTheLinkMarkup)
{
    struct Row {
        std::string in;
        std::string plugin;      // "[url]" unwrapped as well
        std::string standalone;  // only "[URL]"
    };
    const std::string link = "https://ex.invalid/a";  // 20 characters
    const std::vector<Row> rows{
        {"[URL]" + link + "[/URL]", link, link},
        {"[url]" + link + "[/url]", link, "[url]" + link + "[/url]"},
        {"[Url]" + link + "[/Url]", "[Url]" + link + "[/Url]", "[Url]" + link + "[/Url]"},
        {link, link, link},
        {" [URL]" + link + "[/URL]", " [URL]" + link + "[/URL]", " [URL]" + link + "[/URL]"},
        // The closing tag's place is cut without being compared.
        {"[URL]" + link + "xxxxxx", link, link},
        {"[URL]abcdef", "", ""},
        // Fewer than six characters after the opening tag: only the opening tag goes.
        {"[URL]", "", ""},
        {"[URL]abcde", "abcde", "abcde"},
        {"[url]a", "a", "[url]a"},
        {"[URL", "[URL", "[URL"},
        {"", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        std::string plugin = row.in;
        youtube_fetcher::strip_url_markup(plugin, true);
        EXPECT_EQ(plugin, row.plugin);
        std::string standalone = row.in;
        youtube_fetcher::strip_url_markup(standalone, false);
        EXPECT_EQ(standalone, row.standalone);
        std::string this_edition = row.in;
        youtube_fetcher::strip_url_markup(this_edition);
        EXPECT_EQ(this_edition, edition::standalone ? row.standalone : row.plugin);
    }
}

}  // namespace

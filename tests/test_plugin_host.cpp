// The shipped liblyrabridge, end to end, in the simulated TeamSpeak client: the real controller,
// streamer, library, fetcher and D-Bus service behind the plugin's entry points, real Opus files,
// real child processes. Only the TeamSpeak client is simulated (FakeTs3).
//
// Every test runs in a fresh working folder (the plugin resolves "data", "tmp_data" and its FIFO
// against it) and points the system bus at a socket that does not exist, so the D-Bus service just
// reports that it has no bus and the tests never touch the machine's bus.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "count_of.h"
#include "eventually.h"
#include "fake_downloader.h"
#include "opus_fixture.h"
#include "plugin_session.h"
#include "temp_dir.h"
#include "test_child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set in the child process of the ".quit" test: the pipe to report host calls on, and the folder.
const char* const quit_child_fd = "LYRABRIDGE_QUIT_CHILD_FD";
const char* const quit_child_dir = "LYRABRIDGE_QUIT_CHILD_DIR";

class PluginHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* folder = std::getenv(quit_child_dir)) {
            ASSERT_EQ(chdir(folder), 0);
            work = folder;
        } else {
            dir = std::make_unique<TempDir>(true);
            work = dir->path();
        }
        host().reset();
        std::string no_bus = "unix:path=" + (work / "no-bus").string();
        setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
        std::ofstream(work / "lyrabridge_config.json")
            << R"({"host": "127.0.0.1", "name": "DJ Test", "default_channel": ""})";
        host().set_connection_handler(1);
        host().set_own_client(1, 5, 7);
        sim().set_function_pointers();
    }

    void TearDown() override
    {
        if (running)
            sim().shutdown();
        running = false;
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(10ms);
        }
    }

    void start()
    {
        ASSERT_EQ(sim().init(), 0);
        running = true;
    }

    Clock::duration shutdown()
    {
        auto begin = Clock::now();
        sim().shutdown();
        running = false;
        auto took = Clock::now() - begin;
        RecordProperty("shutdown_us",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        return took;
    }

    // The connection comes up as the host would report it: the bot is client 5 in channel 7.
    void connect() { sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED); }

    static size_t frames_captured()
    {
        size_t frames = 0;
        for (const auto& b : host().blocks())
            frames += b.values.size() / 2;
        return frames;
    }

    std::vector<std::string> call_names()
    {
        std::vector<std::string> names;
        for (const auto& c : host().calls())
            names.push_back(c.name);
        return names;
    }

    std::unique_ptr<TempDir> dir;
    std::filesystem::path work;
    bool running = false;
    std::vector<pid_t> children;  // processes a test made the plugin start; killed at the end
};

TEST_F(PluginHost, ExportsExactlyTheFifteenEntryPoints)
{
    std::set<std::string> expected(std::begin(SimHost::export_names), std::end(SimHost::export_names));
    auto names = SimHost::exported_symbols(LYRABRIDGE_PLUGIN_PATH);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), 15u);

    EXPECT_EQ(sim().api_version(), 23);
    EXPECT_EQ(sim().name(), "Lyrabridge");
    EXPECT_EQ(sim().version(), "0.1");
    EXPECT_EQ(sim().author(), "Tolvard");
    EXPECT_EQ(sim().description(), "it plays music bruv");
}

TEST_F(PluginHost, StartUpOutputWithAFailingDeviceAndShutdownOrder)
{
    host().set_result("registerCustomDevice", ERROR_undefined);
    host().set_error_text(ERROR_undefined, "device busy");
    std::string text;
    {
        CapturedOutput out;
        start();
        text = out.finish();
    }
    EXPECT_EQ(text.rfind("Lyrabridge: init\n"
                         "Unable to register custom device: device busy\n"
                         "Initializing Lyrabridge...\n"
                         "Starting LyrabridgeDbus...",
                         0),
              0u)
        << text;
    ASSERT_TRUE(started_up());

    // The controller's loop thread goes on starting after init returned (started_up() sees only the
    // capture device requested), and shutdown may come while it still speaks: its lines ("Opened
    // capture device.", "Indexing library...") may stand before or after shutdown's, and the first
    // may end the open "Starting LyrabridgeDbus..." line. Shutdown's own line comes whole, once.
    CapturedOutput out;
    EXPECT_LT(shutdown(), 3s);
    const std::string said = out.finish();
    EXPECT_EQ(count_of("\n" + said, "\nLyrabridge: shutdown\n"), 1u) << said;
    EXPECT_EQ(count_of(text + said, "Lyrabridge: shutdown"), 1u) << text << said;
    auto calls = host().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().name, "unregisterCustomDevice");
    EXPECT_EQ(calls.back().args, std::vector<std::string>{"lyrabridge"});
}

TEST_F(PluginHost, PlayAnswersSetsTheDescriptionAndStreamsTheTrack)
{
    write_tagged_opus(work / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 1.0);
    write_tagged_opus(work / "data" / "march.opus", "Marching Band", "Brass Crew", "Parade", 1.0);
    start();
    connect();
    // Full volume, so that the blocks carry the tone as decoded.
    sim().text_message(1, 9, ".volume 100");
    sim().text_message(1, 9, ".play lullaby song");

    ASSERT_TRUE(wait_reply_starting("Now playing: ")) << ::testing::PrintToString(replies());
    auto sent = host().calls_named("requestSendChannelTextMsg");
    EXPECT_EQ(sent.at(0).args.at(0), "1");  // the controller's connection
    EXPECT_EQ(sent.at(0).args.at(1), "Now playing: Lullaby Song by The Testers");
    EXPECT_EQ(sent.at(0).args.at(2), "7");  // the bot's channel

    ASSERT_TRUE(host().wait_for([] { return !host().calls_named("requestClientEditDescription").empty(); }, patience));
    EXPECT_EQ(host().calls_named("requestClientEditDescription").at(0).args,
              (std::vector<std::string>{"1", "5", "Currently playing: Lullaby Song by The Testers",
                                        "setClientSelfDescription"}));

    // One second of audio: 48000 frames in blocks of 2400, then nothing more.
    ASSERT_TRUE(host().wait_for([] { return frames_captured() >= 48000; }, patience)) << frames_captured();
    std::this_thread::sleep_for(500ms);
    auto blocks = host().blocks();
    EXPECT_EQ(frames_captured(), 48000u);
    ASSERT_EQ(blocks.size(), 20u);
    int loudest = 0;
    for (const auto& b : blocks) {
        EXPECT_EQ(b.device, "lyrabridge");
        EXPECT_EQ(b.values.size(), 4800u);
        for (int16_t v : b.values)
            loudest = std::max(loudest, std::abs(static_cast<int>(v)));
    }
    EXPECT_GT(loudest, 1000);
    // Paced at 50 ms a block: 19 steps after the first take 938 ms; the bounds are generous, the
    // exact timing is measured in a benchmark.
    auto span = blocks.back().at - blocks.front().at;
    EXPECT_GT(span, 850ms);
    EXPECT_LT(span, 6s);
}

TEST_F(PluginHost, InitShutdownInitAgainStillPlays)
{
    write_tagged_opus(work / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 0.5);
    start();
    ASSERT_TRUE(started_up());
    EXPECT_LT(shutdown(), 3s);
    host().reset();
    host().set_own_client(1, 5, 7);

    start();
    connect();
    sim().text_message(1, 9, ".play lullaby");
    ASSERT_TRUE(wait_reply_starting("Now playing: ")) << ::testing::PrintToString(replies());
    ASSERT_TRUE(host().wait_for([] { return frames_captured() >= 24000; }, patience));
    EXPECT_LT(shutdown(), 3s);
}

TEST_F(PluginHost, ShutdownDuringStartUp)
{
    start();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(shutdown(), 3s);
    EXPECT_EQ(call_names().back(), "unregisterCustomDevice");
}

TEST_F(PluginHost, ShutdownWhileATrackPlays)
{
    write_tagged_opus(work / "data" / "long.opus", "Long Song", "The Testers", "Endless", 30.0);
    start();
    connect();
    sim().text_message(1, 9, ".play long song");
    ASSERT_TRUE(host().wait_for([] { return host().block_count() >= 5; }, patience));

    EXPECT_LT(shutdown(), 3s);
    size_t after = host().block_count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host().block_count(), after);
    EXPECT_EQ(call_names().back(), "unregisterCustomDevice");
}

TEST_F(PluginHost, ShutdownWhileADownloadRuns)
{
    // The download is held until the plugin has shut down: the shutdown must not wait for it.
    FakeDownloader downloader;
    downloader.install(work / "bin", work / "fixture.opus", 1.0);
    Gate gate(work / "download-may-finish");
    gate.hold_downloads();
    const auto runs = work / "downloader-runs";
    setenv("FAKE_YTDL_LOG", runs.c_str(), 1);

    start();
    connect();
    sim().text_message(1, 9, ".yt https://video.example/watch?v=abc");
    // Only looked at, not opened, while the plugin's loop may spawn: ThreadSanitizer cannot see
    // libuv close the spawn's pipe and would take a descriptor opened here for a race with it.
    bool spawned = host().wait_for([&] { return std::filesystem::exists(runs); }, patience);
    downloader.restore_path();
    ASSERT_TRUE(spawned);

    EXPECT_LT(shutdown(), 3s);
    EXPECT_EQ(call_names().back(), "unregisterCustomDevice");

    // The stand-in's output template "-o <base>.%(ext)s" names the files it leaves; its process id
    // is known (and so killed at the end) before anything is asserted on the run. Whatever the
    // stand-in shows is whole, but the very lines wanted are waited for all the same.
    std::string base;
    pid_t pid = 0;
    const bool recorded = eventually([&] {
        const auto args = read_lines(runs);
        const auto output = std::find(args.begin(), args.end(), "-o");
        if (output == args.end() || output + 1 == args.end())
            return false;
        base = output[1].substr(0, output[1].rfind(".%(ext)s"));
        std::ifstream(base + ".pid") >> pid;
        return pid > 0;
    });
    if (pid > 0)
        children.push_back(pid);
    ASSERT_TRUE(recorded) << "no whole record of the run in " << runs << ": "
                          << ::testing::PrintToString(read_lines(runs));
    EXPECT_FALSE(std::filesystem::exists(base + ".done")) << "the download still ran at the shutdown";
}

TEST_F(PluginHost, UsersAndOtherTextsThroughTheRealUserManager)
{
    host().set_channel_clients(7, {5, 9});
    host().set_display_name(5, "DJ Test");
    host().set_display_name(9, "alice");
    host().set_display_name(12, "bob");
    start();
    ASSERT_TRUE(started_up());
    connect();
    sim().moved(1, 12, 3, 7);  // bob comes in
    sim().moved(1, 13, 7, 3);  // someone unknown leaves

    sim().text_message(1, 9, ".users");
    auto texts = replies();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Clients in current channel: ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("alice bob "), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].back(), ' ');

    // Not a command: goes to the D-Bus service, which has no bus here and drops it.
    EXPECT_EQ(sim().text_message(1, 9, "hello there"), 0);
    // The bot's own text is ignored.
    EXPECT_EQ(sim().text_message(1, 5, ".users"), 0);
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_LT(shutdown(), 3s);
}

// ".quit" ends the whole process group, so it runs in a child process in a group of its own: the
// child is this test binary again, running only DISABLED_QuitChild, which reports every host call
// on a pipe.
TEST_F(PluginHost, QuitLeavesTheServerThenEndsTheProcessGroup)
{
    const TestChild child =
        start_test_child("PluginHost.DISABLED_QuitChild", quit_child_fd, {{quit_child_dir, work.string()}});
    ASSERT_GT(child.pid, 0);

    std::string log;
    char buffer[1024];
    ssize_t n;
    while ((n = read(child.report, buffer, sizeof buffer)) > 0)
        log.append(buffer, static_cast<size_t>(n));
    close(child.report);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status << "\n" << log;
    EXPECT_NE(log.find("stopConnection\t1\tTot in het hiernamaals, lullo's!\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("child not ended"), std::string::npos);
}

TEST_F(PluginHost, DISABLED_QuitChild)
{
    const char* fd_text = std::getenv(quit_child_fd);
    if (!fd_text)
        GTEST_SKIP() << "only runs as the child of QuitLeavesTheServerThenEndsTheProcessGroup";
    static int fd = std::atoi(fd_text);
    host().set_observer([](const FakeTs3::Call& call) {
        std::string line = call.name;
        for (const auto& a : call.args)
            line += "\t" + a;
        line += "\n";
        (void)!write(fd, line.data(), line.size());
    });
    start();
    connect();
    sim().text_message(1, 9, ".quit");
    // SIGTERM to the group ends this process; if it does not come, say so and end anyway.
    std::this_thread::sleep_for(patience);
    std::string line = "child not ended\n";
    (void)!write(fd, line.data(), line.size());
    _exit(3);
}

}  // namespace

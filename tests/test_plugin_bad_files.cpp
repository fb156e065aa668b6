// The shipped liblyrabridge in the simulated TeamSpeak client, with files that are no regular files
// where the bot expects one: named pipes that nobody writes, devices that never end, a plain file
// where the FIFO sink's pipe belongs. None may hold a thread of the bot (the loop, the D-Bus thread):
// each is refused at once through the usual failure path, the next request is answered within a
// bound, and the next library track plays. A pipe that the bot does wait on is released by a
// PipeRelease once the bound has run out, so that such a fault fails the test and shutdown (which
// joins those threads) still returns.

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "eventually.h"
#include "fake_ts3.h"
#include "opus_fixture.h"
#include "pipe_release.h"
#include "private_bus.h"
#include "service_calls.h"
#include "sim_host.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An answer normally takes milliseconds; the bound leaves room for a busy sanitizer build, while an
// open that waits for a writer would wait for ever.
constexpr auto answer_bound = 5s;
// Start-up includes the controller's 2-second wait before it reads its configuration.
constexpr auto startup_bound = 15s;
// For what this suite does not time: a track starting, blocks flowing.
constexpr auto patience = 30s;

const char* const service_name = "org.lyrabridge.Lyrabridge";
const char* const track_unavailable = "org.lyrabridge.Lyrabridge.Error.TrackUnavailable";
const std::string lullaby_playing = "Now playing: Lullaby Song by The Testers";
const std::string nothing_playing = "No track is playing.";

FakeTs3& host()
{
    return FakeTs3::instance();
}

SimHost& sim()
{
    static SimHost loaded(LYRABRIDGE_PLUGIN_PATH);
    return loaded;
}

bool is_named_pipe(const fs::path& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// How many chat messages the bot sent that are exactly text.
size_t sent(const std::string& text)
{
    size_t n = 0;
    for (const auto& c : host().calls_named("requestSendChannelTextMsg"))
        n += c.args.at(1) == text;
    return n;
}

bool wait_sent(const std::string& text, size_t count, std::chrono::milliseconds bound)
{
    return host().wait_for([&] { return sent(text) >= count; }, bound);
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class PluginBadFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        host().reset();
        host().set_connection_handler(1);
        host().set_own_client(1, 5, 7);
        host().set_channel_clients(7, {5, 9});
        host().set_unique_id(9, "uid-nine=");
        sim().set_function_pointers();
        write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 10);
    }

    void TearDown() override
    {
        proxy.reset();
        if (connection)
            connection->leaveEventLoop();
        connection.reset();
        // Shutdown joins the loop and the D-Bus thread: whatever still waits on a pipe goes first.
        if (release)
            release->trip();
        if (running)
            sim().shutdown();
        release.reset();
        bus.reset();
    }

    void start()
    {
        ASSERT_EQ(sim().init(), 0);
        running = true;
    }

    // The trip of the test's PipeRelease when ok is false.
    bool within(bool ok)
    {
        if (!ok && release)
            release->trip();
        return ok;
    }

    // The service on a private system bus, and a client of it.
    void start_on_bus()
    {
        bus = PrivateBus::with_service_policy();
        start();
        connection = sdbus::createSystemBusConnection();
        proxy = sdbus::createProxy(*connection, service_name, "/org/lyrabridge/Lyrabridge");
        proxy->finishRegistration();
        connection->enterEventLoopAsync();
        ASSERT_TRUE(bus->wait_owned(service_name, patience));
    }

    bool users_answered()
    {
        try {
            auto call = proxy->createMethodCall(service_name, "getUsers");
            auto reply = proxy->callMethod(call, answer_bound);
            std::vector<std::string> users;
            reply >> users;
            EXPECT_EQ(users, std::vector<std::string>{"uid-nine="});
            return true;
        } catch (const sdbus::Error& e) {
            ADD_FAILURE() << "getUsers: " << e.getName() << ": " << e.getMessage();
            return false;
        }
    }

    // The loop answers ".tell" within the bound and a library track still starts and streams;
    // with the bus, the D-Bus thread answers "getUsers" within the bound too.
    void still_answers_and_plays()
    {
        const size_t told = sent(nothing_playing);
        sim().text_message(1, 9, ".tell");
        bool ok = wait_sent(nothing_playing, told + 1, answer_bound);
        EXPECT_TRUE(ok) << ".tell not answered within the bound";
        if (proxy)
            ok = users_answered() && ok;
        within(ok);

        const size_t started = sent(lullaby_playing);
        const size_t before = host().block_count();
        sim().text_message(1, 9, ".play lullaby song");
        EXPECT_TRUE(wait_sent(lullaby_playing, started + 1, patience));
        EXPECT_TRUE(host().wait_for([&] { return host().block_count() >= before + 5; }, patience))
            << host().block_count() - before << " blocks";
        sim().text_message(1, 9, ".stop");
    }

    TempDir files;
    TempDir work{true};
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::unique_ptr<PipeRelease> release;
    bool running = false;
};

// The configuration file is a named pipe without a writer, and a plain file lies where the FIFO
// sink's pipe belongs: start-up reads neither, writes nothing into the file, and goes on.
TEST_F(PluginBadFiles, ConfigurationPipeAndPlainFileAtTheSinksPathAreLeftAlone)
{
    std::string no_bus = "unix:path=" + (work.path() / "no-bus").string();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    const fs::path config = work.path() / "lyrabridge_config.json", sink = work.path() / "output_raw.fifo";
    ASSERT_EQ(mkfifo(config.c_str(), 0644), 0);
    std::ofstream(sink) << "keep";
    release = std::make_unique<PipeRelease>(std::vector<fs::path>{config});

    CapturedOutput err(2);
    start();
    EXPECT_TRUE(within(eventually(
        [&] {
            return err.text().find("Error loading config file: not a regular file, loading defaults.\n") !=
                   std::string::npos;
        },
        startup_bound)))
        << "start-up waits on the configuration pipe";
    ASSERT_TRUE(host().wait_for([] { return !host().calls_named("openCaptureDevice").empty(); }, startup_bound));
    auto connects = host().calls_named("guiConnect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].args.at(4), "DJ Quorvintel") << "the built-in configuration";
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);

    still_answers_and_plays();

    const std::string text = err.text();
    EXPECT_EQ(count_of(text, "output_raw.fifo exists and is not a FIFO; its audio is dropped\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "Error loading config file: "), 1u) << text;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sink)));
    ASSERT_EQ(fs::file_size(sink), 4u) << "the sink wrote into the file";
    std::ifstream in(sink);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_TRUE(is_named_pipe(config));
}

struct TrackRow {
    const char* name;
    const char* method;
    const char* file;      // below the test's folder
    bool refused_by_call;  // the call answers the error; otherwise the chat does
};

TEST_F(PluginBadFiles, TracksThatAreNoRegularFilesAreRefusedAtOnce)
{
    std::ofstream(work.path() / "lyrabridge_config.json")
        << R"({"host": "127.0.0.1", "name": "DJ Test", "default_channel": ""})";
    write_tagged_opus(work.path() / "data" / "harbor.opus", "Harbor Lights", "Mira Sol", "", 10);
    // A library track whose file is a link to a file outside the music folder, so that the file
    // can change without the folder watcher re-indexing.
    const fs::path outside = files.path() / "echo.opus";
    write_tagged_opus(outside, "Echo Valley", "Canyon Choir", "", 10);
    fs::create_symlink(outside, work.path() / "data" / "echo.opus");

    const fs::path opus_pipe = files.path() / "silent.opus", raw_pipe = files.path() / "silent.raw";
    ASSERT_EQ(mkfifo(opus_pipe.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(raw_pipe.c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", files.path() / "zero.raw");
    fs::create_symlink("/dev/urandom", files.path() / "random.raw");
    const fs::path harbor = fs::canonical(work.path()) / "data" / "harbor.opus";
    const fs::path echo = fs::canonical(work.path()) / "data" / "echo.opus";
    release = std::make_unique<PipeRelease>(std::vector<fs::path>{opus_pipe, raw_pipe, harbor, outside});

    start_on_bus();
    ASSERT_TRUE(host().wait_for([] { return !host().calls_named("openCaptureDevice").empty(); }, patience));
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);

    const std::vector<TrackRow> rows = {
        // Read for its length on the D-Bus thread: the call itself is refused.
        {"OpusPipePlayTrack", "playTrack", "silent.opus", true},
        {"OpusPipePlayTrackEx", "playTrackEx", "silent.opus", true},
        {"OpusPipeQueueTrackEx", "queueTrackEx", "silent.opus", true},
        // Opened on the loop thread only: accepted, then refused in the chat.
        {"RawPipe", "playTrack", "silent.raw", false},
        {"DevZero", "playTrack", "zero.raw", false},
        {"DevUrandom", "playTrack", "random.raw", false},
    };
    for (const TrackRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = (files.path() / row.file).string();
        const std::string refusal = path + " is not a regular file";
        const size_t refused_before = sent("Unable to play track: " + refusal);
        const std::string answer = call_track_method(*proxy, row.method, path, answer_bound);
        if (row.refused_by_call) {
            EXPECT_EQ(answer, std::string(track_unavailable) + ": " + refusal);
        } else {
            EXPECT_EQ(answer, "");
            EXPECT_TRUE(wait_sent("Unable to play track: " + refusal, refused_before + 1, answer_bound));
        }
        within(!HasFailure());
        still_answers_and_plays();
    }

    {
        SCOPED_TRACE("QueuedLibraryFileBecamePipe");
        const size_t started = sent(lullaby_playing);
        sim().text_message(1, 9, ".play lullaby song");
        ASSERT_TRUE(wait_sent(lullaby_playing, started + 1, patience));
        sim().text_message(1, 9, ".queue harbor lights");
        ASSERT_TRUE(wait_sent("Enqueued: Harbor Lights by Mira Sol", 1, answer_bound));
        fs::remove(harbor);
        ASSERT_EQ(mkfifo(harbor.c_str(), 0644), 0);
        sim().text_message(1, 9, ".next");
        EXPECT_TRUE(
            within(wait_sent("Unable to play track: " + harbor.string() + " is not a regular file", 1, answer_bound)))
            << ".next to the pipe not refused within the bound";
        still_answers_and_plays();
    }
    {
        SCOPED_TRACE("IndexedLinkTargetBecamePipe");
        fs::remove(outside);
        ASSERT_EQ(mkfifo(outside.c_str(), 0644), 0);
        sim().text_message(1, 9, ".play echo valley");
        EXPECT_TRUE(
            within(wait_sent("Unable to play track: " + echo.string() + " is not a regular file", 1, answer_bound)))
            << ".play of the pipe not refused within the bound";
        still_answers_and_plays();
    }
    for (const fs::path& p : {opus_pipe, raw_pipe, harbor, outside})
        EXPECT_TRUE(is_named_pipe(p)) << p;
}

}  // namespace

// The shipped liblyrabridge in the simulated TeamSpeak client, with files that are no regular files
// where the bot expects one: named pipes that nobody writes, devices that never end, a plain file
// where the FIFO sink's pipe belongs. None may hold a thread of the bot (the loop, the D-Bus thread):
// each is refused at once through the usual failure path, the next request is answered within a
// bound, and the next library track plays. A pipe that the bot does wait on is released by a
// PipeRelease once the bound has run out, so that such a fault fails the test and shutdown (which
// joins those threads) still returns.

#include <gtest/gtest.h>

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

#include "bad_files.h"
#include "captured_output.h"
#include "count_of.h"
#include "eventually.h"
#include "opus_fixture.h"
#include "pipe_release.h"
#include "plugin_session.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string lullaby_playing = "Now playing: Lullaby Song by The Testers";

// How many chat messages the bot sent that are exactly text.
size_t sent(const std::string& text)
{
    size_t n = 0;
    for (const std::string& reply : replies())
        n += reply == text;
    return n;
}

bool wait_sent(const std::string& text, size_t count, std::chrono::milliseconds bound)
{
    return host().wait_for([&] { return sent(text) >= count; }, bound);
}

class PluginBadFiles : public PluginOnBus {
protected:
    void SetUp() override
    {
        PluginOnBus::SetUp();
        host().set_own_client(1, 5, 7);
        host().set_channel_clients(7, {5, 9});
        host().set_unique_id(9, "uid-nine=");
        write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 10);
    }

    void TearDown() override
    {
        // Shutdown joins the loop and the D-Bus thread: whatever still waits on a pipe goes first.
        if (release)
            release->trip();
        PluginOnBus::TearDown();
        release.reset();
    }

    // The trip of the test's PipeRelease when ok is false.
    bool within(bool ok)
    {
        if (!ok && release)
            release->trip();
        return ok;
    }

    bool users_answered()
    {
        const auto users = users_within(proxy(), answer_bound);
        if (!users)
            return false;
        EXPECT_EQ(*users, std::vector<std::string>{"uid-nine="});
        return true;
    }

    // The loop answers ".tell" within the bound and a library track still starts and streams;
    // with the bus, the D-Bus thread answers "getUsers" within the bound too.
    void still_answers_and_plays()
    {
        const size_t told = sent(nothing_playing);
        sim().text_message(1, 9, ".tell");
        bool ok = wait_sent(nothing_playing, told + 1, answer_bound);
        EXPECT_TRUE(ok) << ".tell not answered within the bound";
        if (listener)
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
    std::unique_ptr<PipeRelease> release;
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
    ASSERT_TRUE(started_up(startup_bound));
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

TEST_F(PluginBadFiles, TracksThatAreNoRegularFilesAreRefusedAtOnce)
{
    write_test_config();
    write_tagged_opus(work.path() / "data" / "harbor.opus", "Harbor Lights", "Mira Sol", "", 10);
    // A library track whose file is a link to a file outside the music folder, so that the file
    // can change without the folder watcher re-indexing.
    const fs::path outside = files.path() / "echo.opus";
    write_tagged_opus(outside, "Echo Valley", "Canyon Choir", "", 10);
    fs::create_symlink(outside, work.path() / "data" / "echo.opus");

    std::vector<fs::path> pipes;
    ASSERT_NO_FATAL_FAILURE(pipes = make_bad_tracks(files.path()));
    const fs::path harbor = fs::canonical(work.path()) / "data" / "harbor.opus";
    const fs::path echo = fs::canonical(work.path()) / "data" / "echo.opus";
    pipes.insert(pipes.end(), {harbor, outside});
    release = std::make_unique<PipeRelease>(pipes);

    ASSERT_NO_FATAL_FAILURE(start_on_bus());
    ASSERT_TRUE(started_up());
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);

    for (const BadTrack& row : bad_tracks) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(refused_at_once(proxy(), row, files.path(), sent, answer_bound));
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
        EXPECT_TRUE(within(wait_sent(not_regular_refusal(harbor), 1, answer_bound)))
            << ".next to the pipe not refused within the bound";
        still_answers_and_plays();
    }
    {
        SCOPED_TRACE("IndexedLinkTargetBecamePipe");
        fs::remove(outside);
        ASSERT_EQ(mkfifo(outside.c_str(), 0644), 0);
        sim().text_message(1, 9, ".play echo valley");
        EXPECT_TRUE(within(wait_sent(not_regular_refusal(echo), 1, answer_bound)))
            << ".play of the pipe not refused within the bound";
        still_answers_and_plays();
    }
    for (const fs::path& p : pipes)
        EXPECT_TRUE(is_named_pipe(p)) << p;
}

}  // namespace

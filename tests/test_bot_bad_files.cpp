// lyrabridge-bot end to end with files that are no regular files where the bot expects one: named
// pipes that nobody writes, devices that never end. None may hold a thread of the bot: each is
// refused at once through the usual failure path, the next request is answered within a bound, and
// the next library track plays. A pipe that the bot does wait on is released by a PipeRelease once
// the bound has run out, so that such a fault fails the test instead of holding it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bad_files.h"
#include "bot_on_bus.h"
#include "bot_session.h"
#include "opus_fixture.h"
#include "pipe_release.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string solar_playing = "Now playing: Solar Wind by Nova Quartet, from Orbits";

// How many chat messages the bot sent that are exactly text.
size_t sent(const BotProcess& bot, const std::string& text)
{
    size_t n = 0;
    for (const LogEntry& e : bot.log().named("ts3client_requestSendChannelTextMsg"))
        n += e.text(1) == text;
    return n;
}

bool wait_sent(const BotProcess& bot, const std::string& text, size_t count, std::chrono::milliseconds bound)
{
    return bot.log().wait_for(
        [&](const std::vector<LogEntry>& es) {
            size_t n = 0;
            for (const LogEntry& e : es)
                n += e.what == "ts3client_requestSendChannelTextMsg" && e.text(1) == text;
            return n >= count;
        },
        bound);
}

// ---------------------------------------------------------------- start-up

class BotBadStartFiles : public BotSession {};

// Both files the bot reads at start-up are named pipes without a writer: the identity (read by main
// before "Lyrabridge: init") and the configuration (read on the loop thread after its wait).
TEST_F(BotBadStartFiles, PipesForIdentityAndConfigurationAreRefusedAndStartUpGoesOn)
{
    const fs::path identity = work / "lyrabridge.identity", config = work / "lyrabridge_config.json";
    make_fifo(identity);
    make_fifo(config);
    PipeRelease release({identity, config});
    auto within = [&](bool ok) {
        if (!ok)
            release.trip();
        return ok;
    };

    BotProcess bot(work);
    EXPECT_TRUE(within(bot.wait_out("Lyrabridge: init\n", startup_bound))) << "main waits on the identity pipe";
    EXPECT_TRUE(
        within(bot.wait_err("Error loading config file: not a regular file, loading defaults.\n", startup_bound)))
        << bot.err();
    ASSERT_TRUE(within(bot.wait_connected(startup_bound))) << bot.out() << bot.err();

    // One line about the identity; the empty identity is used, as with an unreadable file, and
    // none is made in its place.
    const std::string line = "Unable to read lyrabridge.identity: not a regular file\n";
    const std::string err = bot.err();
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    auto connections = bot.log().named("ts3client_startConnection");
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].text(1), "");
    EXPECT_EQ(connections[0].text(4), "DJ Quorvintel") << "the built-in configuration";
    EXPECT_TRUE(bot.log().named("ts3client_createIdentity").empty());
    EXPECT_TRUE(is_named_pipe(identity));
    EXPECT_TRUE(is_named_pipe(config));

    bot.type(".tell");
    EXPECT_TRUE(within(wait_sent(bot, nothing_playing, 1, answer_bound)));
    bot.type(".play solar wind");
    EXPECT_TRUE(wait_sent(bot, solar_playing, 1, 30s)) << bot.err();
    EXPECT_TRUE(keep_playing(bot, 5)) << bot.err();
}

// ---------------------------------------------------------------- tracks

// The bot on a private system bus, with a third library track whose file is a link to a file
// outside the music folder, so that the file can change without the folder watcher re-indexing.
class BotBadTracks : public BotOnBus {
protected:
    fs::path outside = root / "outside";

    void SetUp() override
    {
        BotOnBus::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories(outside);
        write_tagged_opus(outside / "echo.opus", "Echo Valley", "Canyon Choir", "", 20);
        fs::create_symlink(outside / "echo.opus", work / "data" / "echo.opus");
    }

    bool users_answered() { return users_within(proxy(), answer_bound).has_value(); }

    // After a refused track: the loop answers ".tell" and the D-Bus thread "getUsers" within the
    // bound, and a library track still starts and streams.
    void still_answers_and_plays(BotProcess& bot, PipeRelease& release)
    {
        const size_t told = sent(bot, nothing_playing);
        bot.type(".tell");
        bool ok = wait_sent(bot, nothing_playing, told + 1, answer_bound);
        EXPECT_TRUE(ok) << ".tell not answered within the bound";
        ok = users_answered() && ok;
        if (!ok)
            release.trip();

        const size_t started = sent(bot, solar_playing);
        const size_t before = blocks(bot).size();
        bot.type(".play solar wind");
        EXPECT_TRUE(wait_sent(bot, solar_playing, started + 1, 30s)) << bot.err();
        EXPECT_TRUE(keep_playing(bot, before + 5)) << bot.err();
        bot.type(".stop");
    }
};

TEST_F(BotBadTracks, TracksThatAreNoRegularFilesAreRefusedAtOnce)
{
    std::vector<fs::path> pipes;
    ASSERT_NO_FATAL_FAILURE(pipes = make_bad_tracks(root.path()));
    const fs::path harbor = fs::canonical(work) / "data" / "harbor.opus";
    const fs::path echo = fs::canonical(work) / "data" / "echo.opus";
    pipes.insert(pipes.end(), {harbor, outside / "echo.opus"});
    PipeRelease release(pipes);

    auto bot = start_on_bus();
    auto sent_by_bot = [&](const std::string& text) { return sent(*bot, text); };

    for (const BadTrack& row : bad_tracks) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(refused_at_once(proxy(), row, root.path(), sent_by_bot, answer_bound)) << bot->err();
        if (HasFailure())
            release.trip();
        still_answers_and_plays(*bot, release);
    }

    {
        SCOPED_TRACE("QueuedLibraryFileBecamePipe");
        const size_t started = sent(*bot, solar_playing);
        bot->type(".play solar wind");
        ASSERT_TRUE(wait_sent(*bot, solar_playing, started + 1, 30s)) << bot->err();
        bot->type(".queue harbor lights");
        ASSERT_TRUE(wait_sent(*bot, "Enqueued: Harbor Lights by Mira Sol", 1, answer_bound));
        fs::remove(harbor);
        make_fifo(harbor);
        bot->type(".next");
        if (!wait_sent(*bot, not_regular_refusal(harbor), 1, answer_bound)) {
            ADD_FAILURE() << ".next to the pipe not refused within the bound";
            release.trip();
        }
        still_answers_and_plays(*bot, release);
    }
    {
        SCOPED_TRACE("IndexedLinkTargetBecamePipe");
        fs::remove(outside / "echo.opus");
        make_fifo(outside / "echo.opus");
        bot->type(".play echo valley");
        if (!wait_sent(*bot, not_regular_refusal(echo), 1, answer_bound)) {
            ADD_FAILURE() << ".play of the pipe not refused within the bound";
            release.trip();
        }
        still_answers_and_plays(*bot, release);
    }
    // Nothing that was refused is touched.
    for (const fs::path& p : pipes)
        EXPECT_TRUE(is_named_pipe(p)) << p;
    EXPECT_TRUE(bot->running());
}

}  // namespace

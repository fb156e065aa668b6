// lyrabridge-bot with its D-Bus service on a private dbus-daemon that the tests stop (SIGSTOP) and
// kill (SIGKILL): ".quit" and SIGTERM end the bot within a bound while a client never answers its
// preTrack, and a bus that dies while the bot waits for a client fails that track and leaves the bot
// answering chat.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "bot_on_bus.h"
#include "elapsed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What ".quit" or SIGTERM may take whatever the bus or a client does; meant to be under 2 s,
// generous here for slow sanitizer builds.
constexpr auto shutdown_bound = 5s;

class BotDbus : public BotOnBus {
protected:
    // The listener asks for a track whose preTrack it never answers; the loop thread waits in it.
    void hold_the_loop_in_pre_track(BotProcess& bot)
    {
        listener->serve_callbacks(false);
        listener->track_ex("playTrackEx", "held", "Nova Quartet", "Held", (work / "data" / "solar.opus").string(),
                           20.0);
        ASSERT_TRUE(listener->wait_event("preTrack Held by Nova Quartet held", 30s))
            << ::testing::PrintToString(listener->events()) << bot.err();
    }
};

struct EndCase {
    const char* name;
    bool by_quit;   // ".quit" in chat; otherwise SIGTERM from outside
    bool stop_bus;  // the daemon is stopped (SIGSTOP) as well
};

class BotDbusEnd : public BotDbus, public ::testing::WithParamInterface<EndCase> {};

TEST_P(BotDbusEnd, EndsWithinTheBoundWhileAClientNeverAnswers)
{
    const EndCase c = GetParam();
    auto bot = start_on_bus();
    ASSERT_NO_FATAL_FAILURE(hold_the_loop_in_pre_track(*bot));
    if (c.stop_bus)
        bus->pause();
    auto asked = Clock::now();
    if (c.by_quit)
        bot->type(".quit");
    else
        kill(bot->pid(), SIGTERM);
    auto status = bot->wait_exit(3 * shutdown_bound);
    const auto took = Clock::now() - asked;
    record_elapsed_ms("end_ms", asked);
    if (c.stop_bus)
        bus->resume();
    ASSERT_TRUE(status) << bot->err();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_LT(took, shutdown_bound);
    if (c.by_quit) {
        auto stops = bot->log().named("ts3client_stopConnection");
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].text(1), "Tot in het hiernamaals, lullo's!");
    }
}

INSTANTIATE_TEST_SUITE_P(, BotDbusEnd,
                         ::testing::Values(EndCase{"Quit", true, false}, EndCase{"QuitOnAStoppedBus", true, true},
                                           EndCase{"SigtermOnAStoppedBus", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BotDbus, BusKilledWhileACallBackWaitsFailsThatTrackAndChatGoesOn)
{
    auto bot = start_on_bus();
    ASSERT_NO_FATAL_FAILURE(hold_the_loop_in_pre_track(*bot));
    bus->kill_daemon();
    ASSERT_TRUE(listener->wait_lost(30s));  // the test's own client lives on
    EXPECT_TRUE(bot->wait_reply("Unable to play track: ")) << bot->err();
    // The D-Bus thread has ended with one line; the bot answers chat without it.
    EXPECT_TRUE(bot->wait_err("Lyrabridge DBUS: service unavailable: ")) << bot->err();
    bot->type(".play harbor");
    EXPECT_TRUE(bot->wait_reply("Now playing: Harbor Lights")) << bot->err();
    bot->type(".tell");
    EXPECT_TRUE(bot->wait_reply("Harbor Lights by Mira Sol: ")) << bot->err();
    EXPECT_TRUE(bot->running());
}

}  // namespace

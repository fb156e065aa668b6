// lyrabridge-bot with a ".pipe" track whose producer writes one second and then holds the pipe
// open without writing: the real bot on the stand-in ClientLib, its D-Bus service on a private
// dbus-daemon. While the streaming thread waits for the producer, ".tell" and ".stop" are answered
// at once, and the next track plays.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bot_on_bus.h"
#include "elapsed.h"
#include "pcm_pattern.h"
#include "silent_producer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto answer_bound = 2s;  // the silence lasts until the test ends

// The bot on a private system bus, with a client that records the tracks it reports stopped.
class BotSilentProducer : public BotOnBus {
protected:
    BotSilentProducer() { signals = {"trackStopped"}; }
};

TEST_F(BotSilentProducer, TellAndStopAnswerWhileTheProducerIsSilent)
{
    SilentProducer producer(root / "feed.pipe", values_per_second);
    auto bot = start_on_bus();
    listener->play_track("Pipe Band", "Quiet Feed", producer.path().string(), 30.0);
    ASSERT_TRUE(bot->wait_reply("Now playing: Quiet Feed by Pipe Band")) << bot->out() << bot->err();
    ASSERT_TRUE(producer.wait_written(30s));
    std::this_thread::sleep_for(200ms);  // the prefill holds 1 s and waits for 4 s more

    auto asked = Clock::now();
    bot->type(".tell");
    auto told = bot->wait_reply("Quiet Feed by Pipe Band: ", answer_bound);
    record_elapsed_ms("tell_ms", asked);
    ASSERT_TRUE(told) << bot->err();
    EXPECT_EQ(*told, "Quiet Feed by Pipe Band: 00:00:00/00:00:30");

    asked = Clock::now();
    bot->type(".stop");
    const bool stopped_in_time = listener->wait_event("trackStopped Quiet Feed by Pipe Band", answer_bound);
    record_elapsed_ms("stop_ms", asked);
    ASSERT_TRUE(stopped_in_time) << bot->err();

    const size_t before = blocks(*bot).size();
    bot->type(".play solar");
    ASSERT_TRUE(bot->wait_reply("Now playing: Solar Wind")) << bot->err();
    EXPECT_TRUE(keep_playing(*bot, before + 10)) << bot->err();
}

}  // namespace

// lyrabridge-bot with a ".pipe" track whose producer writes one second and then holds the pipe
// open without writing: the real bot on the stand-in ClientLib, its D-Bus service on a private
// dbus-daemon. While the streaming thread waits for the producer, ".tell" and ".stop" are answered
// at once, and the next track plays. A producer that stalls past the buffer and then writes on is
// heard as soon as a block of its audio has come.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bot_on_bus.h"
#include "elapsed.h"
#include "fifo_producer.h"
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

// The producer fills the 5 s buffer, falls silent for longer than it lasts while it holds the pipe
// open, and then writes on at real-time speed for seconds before it closes the pipe. The ClientLib
// is handed the audio that comes after the silence as soon as a block of it is there, not once the
// bot has waited for all the buffer lacks; every frame arrives, and the end of the track is
// reported.
TEST_F(BotSilentProducer, AudioAfterAStallPastTheBufferIsHandedOverAtOnce)
{
    const fs::path fifo = root / "stall.pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const size_t burst = 5 * values_per_second;
    const size_t after = 3 * values_per_second;
    constexpr size_t piece = 2 * values_per_second / 50;  // 20 ms of audio, in bytes
    FifoProducer producer(fifo, as_bytes(pattern_values(0, burst + after)),
                          {{2 * burst, 4096, 0}, {2 * after, piece, 2.0 * values_per_second, 9000ms}});
    auto bot = start_on_bus();
    listener->play_track("Pipe Band", "Stalling Feed", fifo.string(), 30.0);
    ASSERT_TRUE(bot->wait_reply("Now playing: Stalling Feed by Pipe Band")) << bot->out() << bot->err();

    // When the producer writes again: as soon as it has written more than the buffer's worth.
    std::optional<Clock::time_point> back;
    for (const auto give_up = Clock::now() + 40s; !back && Clock::now() < give_up; std::this_thread::sleep_for(2ms))
        if (producer.written() > 2 * burst)
            back = Clock::now();
    ASSERT_TRUE(back) << bot->err();
    ASSERT_TRUE(listener->wait_event("trackStopped Stalling Feed by Pipe Band", 30s)) << bot->err();

    const auto got = blocks(*bot);
    const size_t first_after = burst / 1920;
    ASSERT_GT(got.size(), first_after);
    EXPECT_LT(got[first_after].at - *back, 1000ms) << "the first block after the producer wrote again";
    size_t frames = 0;
    for (const auto& b : got)
        frames += static_cast<size_t>(b.frames);
    EXPECT_EQ(frames, (burst + after) / 2);
}

}  // namespace

// lyrabridge-bot with a ".pipe" track whose producer writes one second and then holds the pipe
// open without writing: the real bot on the stand-in ClientLib, its D-Bus service on a private
// dbus-daemon. While the streaming thread waits for the producer, ".tell" and ".stop" are answered
// at once, and the next track plays. A producer that stalls past the buffer and then writes on is
// heard as soon as a block of its audio has come, also when the listener paused and resumed the
// track during the silence.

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

// Where the listener pauses: once everything buffered has been heard, or with seconds still buffered.
struct PauseCase {
    const char* name;
    bool dry;
};

void PrintTo(const PauseCase& c, std::ostream* os)
{
    *os << c.name;
}

class BotPauseInAStall : public BotSilentProducer, public ::testing::WithParamInterface<PauseCase> {};

// The producer fills the 5 s buffer and falls silent, holding the pipe open, until the listener has
// paused and resumed the track with ".playpause" and heard everything buffered; then it writes on at
// real-time speed for seconds and closes the pipe. A resume with nothing left to send waits only for
// the next block's worth, so the ClientLib is handed the producer's audio as soon as a block of it
// is there; a resume with audio still buffered hands that over at once. Every frame arrives, and
// the end of the track is reported.
TEST_P(BotPauseInAStall, AudioIsHandedOverAsSoonAsTheProducerIsBack)
{
    const PauseCase& c = GetParam();
    const fs::path fifo = root / "paused.pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const size_t burst = 5 * values_per_second;
    const size_t after = 3 * values_per_second;
    constexpr size_t piece = 2 * values_per_second / 50;  // 20 ms of audio, in bytes
    const FifoProducer::Phase fill{.bytes = 2 * burst, .piece = 4096};
    const FifoProducer::Phase rest{
        .bytes = 2 * after, .piece = piece, .bytes_per_second = 2.0 * values_per_second, .held = true};
    FifoProducer producer(fifo, as_bytes(pattern_values(0, burst + after)), {fill, rest});
    auto bot = start_on_bus();
    listener->play_track("Pipe Band", "Pausing Feed", fifo.string(), 30.0);
    ASSERT_TRUE(bot->wait_reply("Now playing: Pausing Feed by Pipe Band")) << bot->out() << bot->err();

    auto frames_handed_over = [&] {
        size_t frames = 0;
        for (const auto& b : blocks(*bot))
            frames += static_cast<size_t>(b.frames);
        return frames;
    };
    auto wait_frames = [&](size_t n) {
        for (const auto give_up = Clock::now() + 30s; Clock::now() < give_up; std::this_thread::sleep_for(5ms))
            if (frames_handed_over() >= n)
                return true;
        return false;
    };
    // ".playpause", followed by ".tell" so that its reply shows the toggle was carried out.
    auto toggle = [&] {
        const size_t replies = bot->log().named("ts3client_requestSendChannelTextMsg").size();
        bot->type(".playpause");
        bot->type(".tell");
        return bot->log().wait_for_count("ts3client_requestSendChannelTextMsg", replies + 1, answer_bound);
    };

    ASSERT_TRUE(wait_frames(c.dry ? burst / 2 : values_per_second / 2)) << bot->err();
    if (c.dry)
        std::this_thread::sleep_for(200ms);  // the bot waits for the producer by now
    ASSERT_TRUE(toggle()) << "pause\n" << bot->err();
    const size_t paused_at = blocks(*bot).size();
    std::this_thread::sleep_for(200ms);
    const auto resumed = Clock::now();
    ASSERT_TRUE(toggle()) << "resume\n" << bot->err();
    ASSERT_TRUE(wait_frames(burst / 2)) << "what was buffered, without the producer\n" << bot->err();
    std::this_thread::sleep_for(200ms);  // the resume, or the refill after it, waits for the producer
    const auto back = Clock::now();
    producer.go_on();
    ASSERT_TRUE(listener->wait_event("trackStopped Pausing Feed by Pipe Band", 30s)) << bot->err();

    const auto got = blocks(*bot);
    const size_t first_new = burst / 1920;
    ASSERT_GT(got.size(), first_new);
    if (c.dry)
        EXPECT_EQ(paused_at, first_new) << "paused in the silence";
    else
        EXPECT_LT(got[paused_at].at - resumed, 1000ms) << "the first block after the resume";
    EXPECT_LT(got[first_new].at - back, 1000ms) << "the first block after the producer wrote again";
    auto longest = Clock::duration::zero();
    for (size_t k = first_new + 1; k < got.size(); ++k)
        longest = std::max(longest, got[k].at - got[k - 1].at);
    EXPECT_LT(longest, 2000ms) << "a hole while the producer writes on";
    EXPECT_EQ(frames_handed_over(), (burst + after) / 2);
}

INSTANTIATE_TEST_SUITE_P(Pausing, BotPauseInAStall,
                         ::testing::Values(PauseCase{"Dry", true}, PauseCase{"Buffered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

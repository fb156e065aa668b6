// What lyrabridge-bot hands to the ClientLib's capture device: block sizes, the linear volume law,
// the end of a track, the failed state after a refused block, and late steps that the stream
// outlives.

#include <gtest/gtest.h>
#include <opusfile.h>

#include <signal.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "bot_on_bus.h"
#include "bot_session.h"
#include "count_of.h"
#include "eventually.h"
#include "opus_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The file decoded as the bot's Opus source decodes it: interleaved stereo 16-bit values.
std::vector<int16_t> decode(const fs::path& file)
{
    int error = 0;
    OggOpusFile* of = op_open_file(file.c_str(), &error);
    if (of == nullptr)
        throw std::runtime_error("op_open_file failed");
    std::vector<int16_t> out;
    int16_t buf[11520];
    for (int n; (n = op_read_stereo(of, buf, 11520)) > 0;)
        out.insert(out.end(), buf, buf + 2 * n);
    op_free(of);
    return out;
}

std::vector<int16_t> captured(const fs::path& work)
{
    std::string raw = read_file(work / "lyrabridge_capture.raw");
    std::vector<int16_t> values(raw.size() / 2);
    if (!values.empty())  // an empty vector may have no storage at all
        std::memcpy(values.data(), raw.data(), values.size() * 2);
    return values;
}

struct VolumeCase {
    const char* name;
    const char* command;  // typed before ".play"; nullptr for none
    double gain;
};

void PrintTo(const VolumeCase& c, std::ostream* os)
{
    *os << c.name;
}

class BotShortTrack : public BotSession, public ::testing::WithParamInterface<VolumeCase> {
protected:
    BotShortTrack() { songs.clear(); }
};

// 1921 frames are 3842 values: two full blocks, one block of a single frame, then the end.
TEST_P(BotShortTrack, GivesTwoFullBlocksAFinalFrameThenEndsWithLinearVolume)
{
    const VolumeCase& c = GetParam();
    OpusFixture fixture;
    fixture.samples_per_channel = 1921;
    fixture.amplitude = 20000;
    fixture.comments = {"TITLE=Blip", "ARTIST=Short Form", "ALBUM=Tests"};
    write_opus_file(work / "data" / "blip.opus", fixture);
    auto source = decode(work / "data" / "blip.opus");
    ASSERT_EQ(source.size(), 3842u);

    auto bot = start();
    if (c.command)
        bot->type(c.command);
    bot->type(".play blip");
    ASSERT_TRUE(bot->wait_reply("Now playing: Blip"));
    ASSERT_TRUE(keep_playing(*bot, 3)) << bot->err();
    // The end reaches the controller: the track is no longer current.
    std::this_thread::sleep_for(300ms);
    bot->type(".tell");
    EXPECT_TRUE(bot->wait_reply("No track is playing."));

    auto got = blocks(*bot);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].frames, 960);
    EXPECT_EQ(got[1].frames, 960);
    EXPECT_EQ(got[2].frames, 1);

    auto audio = captured(work);
    ASSERT_EQ(audio.size(), source.size());
    size_t differing = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        // Each value times the volume, truncated toward zero: 1000 -> 100 at 0.1; -100 -> -50 and
        // 33 -> 16 at 0.5.
        auto expected = static_cast<int16_t>(std::trunc(source[i] * c.gain));
        if (audio[i] != expected && differing++ < 5)
            ADD_FAILURE() << "value " << i << ": " << source[i] << " -> " << audio[i] << ", expected " << expected;
    }
    EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, BotShortTrack,
                         ::testing::Values(VolumeCase{"StartVolume", nullptr, 0.1},
                                           VolumeCase{"Half", ".volume 50", 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OddEndCase {
    const char* name;
    size_t bytes;             // of the raw file
    std::vector<int> frames;  // what the ClientLib is handed, block by block
};

void PrintTo(const OddEndCase& c, std::ostream* os)
{
    *os << c.name;
}

// The bot on a private bus, playing a raw file that a D-Bus client names.
class BotOddTrackEnd : public BotOnBus, public ::testing::WithParamInterface<OddEndCase> {
protected:
    BotOddTrackEnd() { signals = {"trackFinished"}; }
};

// A raw file whose count of values is odd: the ClientLib is handed whole frames only, never a
// call of no frames (which it may refuse, ending streaming without the end-of-track report), the
// last value, which has no partner, is dropped, and the end of the track is reported.
TEST_P(BotOddTrackEnd, NoBlockOfNoFramesAndTheEndIsReported)
{
    const OddEndCase& c = GetParam();
    const fs::path file = root / "odd.raw";
    std::vector<int16_t> values(c.bytes / 2 + 1);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int16_t>(1000 + 10 * static_cast<int>(i % 100));
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(c.bytes));
    }

    auto bot = start_on_bus();
    listener->play_track("Odd Ends", "Raw", file.string(), 1.0);
    ASSERT_TRUE(bot->wait_reply("Now playing: Raw by Odd Ends")) << bot->out() << bot->err();
    EXPECT_TRUE(listener->wait_event("trackFinished Raw by Odd Ends", 30s)) << bot->out() << bot->err();

    std::vector<int> handed_over;
    for (const auto& b : blocks(*bot))
        handed_over.push_back(b.frames);
    EXPECT_EQ(handed_over, c.frames);
    size_t frames = 0;
    for (int f : c.frames)
        frames += static_cast<size_t>(f);
    EXPECT_EQ(captured(work).size(), 2 * frames);
    EXPECT_EQ(count_of(bot->out(), "Sending data failed?"), 0u);
}

INSTANTIATE_TEST_SUITE_P(OddCounts, BotOddTrackEnd,
                         ::testing::Values(OddEndCase{"OneValue", 2, {}}, OddEndCase{"ThreeValues", 6, {1}},
                                           OddEndCase{"TwoBlocksAndThreeValues", 2 * 3843, {960, 960, 1}},
                                           OddEndCase{"OddValuesAndAnOddByte", 2 * 3843 + 1, {960, 960, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    const char* control;  // makes the next block fail
    bool on_stdout;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class BotStreamFailure : public BotSession, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BotStreamFailure, LeavesTheTrackCurrentAndSilentUntilPlaypauseTwice)
{
    const FailureCase& c = GetParam();
    auto bot = start();
    bot->type(".play solar");
    ASSERT_TRUE(bot->wait_reply("Now playing: Solar Wind"));
    ASSERT_TRUE(keep_playing(*bot, 10)) << bot->err();

    auto printed = [&] { return c.on_stdout ? bot->out() : bot->err(); };
    auto count = [&] { return count_of(printed(), c.message); };
    size_t before = count();
    ASSERT_TRUE(bot->control_sync(c.control));
    // The next block fails. Should the track have stopped on its own just before, resume it so that
    // the next block comes.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (count() == before && std::chrono::steady_clock::now() < end) {
        size_t have = blocks(*bot).size();
        std::this_thread::sleep_for(500ms);
        if (count() == before && blocks(*bot).size() == have && missed_deadlines(*bot) > bot->handled_misses) {
            bot->handled_misses = missed_deadlines(*bot);
            bot->type(".playpause");
            bot->type(".playpause");
        }
    }
    ASSERT_EQ(count(), before + 1) << bot->out() << bot->err();

    // Nothing more flows, and nothing told the controller the track ended.
    std::this_thread::sleep_for(200ms);
    size_t stopped_at = blocks(*bot).size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(blocks(*bot).size(), stopped_at);
    EXPECT_EQ(count(), before + 1) << "printed once";

    bot->type(".tell");
    auto position = bot->wait_reply("Solar Wind by Nova Quartet, from Orbits: ");
    EXPECT_TRUE(position) << "the track stays current";

    bot->handled_misses = missed_deadlines(*bot);
    bot->type(".playpause");
    bot->type(".playpause");
    EXPECT_TRUE(keep_playing(*bot, stopped_at + 10)) << "streaming resumed\n" << bot->err();
    for (const auto& e : bot->log().named("ts3client_requestSendChannelTextMsg"))
        EXPECT_EQ(e.text(1)->find("No track is playing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Failures, BotStreamFailure,
                         ::testing::Values(FailureCase{"RefusedBlock", "fail processCustomCaptureData@+1=1", true,
                                                       "Sending data failed?\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block that the ClientLib takes 60 ms to accept makes the step late: reported, and the stream
// goes on by itself, nothing told the controller the track ended.
TEST_F(BotSession, LateStepIsReportedAndTheStreamGoesOn)
{
    auto bot = start();
    bot->type(".play solar");
    ASSERT_TRUE(bot->wait_reply("Now playing: Solar Wind"));
    ASSERT_TRUE(wait_blocks(*bot, 10)) << bot->err();
    const size_t before = missed_deadlines(*bot);
    ASSERT_TRUE(bot->control_sync("delay processCustomCaptureData@+1=60"));
    // A busy machine may have reported late steps before: wait for one more than those, not for the
    // first report on standard error.
    ASSERT_TRUE(eventually([&] { return missed_deadlines(*bot) > before; }, 20s)) << bot->err();
    const size_t at_report = blocks(*bot).size();
    EXPECT_TRUE(wait_blocks(*bot, at_report + 50, 10s)) << "streaming goes on\n" << bot->err();
    bot->type(".tell");
    EXPECT_TRUE(bot->wait_reply("Solar Wind by Nova Quartet, from Orbits: ")) << "the track stays current";
}

// The whole process held still for 0.3 s (SIGSTOP, then SIGCONT), as a loaded machine does now and
// then: the steps due meanwhile are late, and the bot says so and streams on. Audio keeps coming
// without the listener's help, ".tell" moves, and the end of the track moves the queue on.
class BotHeldStill : public BotSession {
protected:
    BotHeldStill()
    {
        songs = {{"hop.opus", "Short Hop", "Nova Quartet", "", 6},
                 {"harbor.opus", "Harbor Lights", "Mira Sol", "", 20}};
    }
};

TEST_F(BotHeldStill, StreamsOnAndMovesTheQueueOn)
{
    auto bot = start();
    bot->type(".play hop");
    ASSERT_TRUE(bot->wait_reply("Now playing: Short Hop"));
    bot->type(".queue harbor");
    ASSERT_TRUE(bot->wait_reply("Enqueued: Harbor Lights"));
    ASSERT_TRUE(wait_blocks(*bot, 10)) << bot->err();

    ASSERT_EQ(kill(bot->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(bot->pid(), SIGCONT), 0);
    const size_t at_resume = blocks(*bot).size();

    // 50 blocks are one second of audio.
    EXPECT_TRUE(wait_blocks(*bot, at_resume + 50, 10s)) << blocks(*bot).size() << " blocks\n" << bot->err();
    bot->type(".tell");
    auto first = bot->wait_reply("Short Hop by Nova Quartet: ", 10s);
    ASSERT_TRUE(first) << bot->err();
    std::this_thread::sleep_for(1500ms);
    bot->type(".tell");
    // The second answer, not the first one again: the reply log keeps both.
    std::optional<std::string> second;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!second && std::chrono::steady_clock::now() < end) {
        for (const auto& e : bot->log().named("ts3client_requestSendChannelTextMsg"))
            if (auto text = e.text(1); text && text->find("Short Hop by Nova Quartet: ") == 0 && *text != *first)
                second = *text;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(second) << "the position moves on after " << *first << "\n" << bot->err();

    EXPECT_TRUE(bot->wait_reply("Now playing: Harbor Lights", 20s)) << "the end is reported\n" << bot->err();
}

}  // namespace

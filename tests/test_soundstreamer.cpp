#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_ts3.h"
#include "fifo_producer.h"
#include "fifosoundsink.h"
#include "opus_fixture.h"
#include "opussoundsource.h"
#include "opusutils.h"
#include "pcm_pattern.h"
#include "pipesoundsource.h"
#include "rawsoundsource.h"
#include "recording_sink.h"
#include "silent_producer.h"
#include "soundstreamer.h"
#include "temp_dir.h"
#include "tssoundsink.h"
#include "unique_fd.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Counts end-of-track callbacks and lets a test wait for them.
struct Finished {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    size_t blocks_at_call = 0;
    const RecordingSink* sink = nullptr;

    FinishedCallback callback()
    {
        return [this] {
            std::lock_guard<std::mutex> g(m);
            ++calls;
            if (sink)
                blocks_at_call = sink->count();
            cv.notify_all();
        };
    }
    bool wait(int n, milliseconds timeout)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, timeout, [&] { return calls >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
};

// Streams raw files of the test pattern at volume 1 into a recording sink.
struct StreamFixture {
    TempDir dir{true};
    std::atomic<double> volume{1.0};
    RecordingSink sink;
    Finished finished;
    SoundStreamer streamer;

    explicit StreamFixture(StreamPacing pacing = plugin_pacing) : streamer(volume, pacing)
    {
        streamer.add_sink(&sink);
        finished.sink = &sink;
        streamer.set_finished_callback(finished.callback());
    }

    std::unique_ptr<SoundSource> raw(size_t values, const std::string& name = "track.raw")
    {
        write_bytes(dir / name, as_bytes(pattern_values(0, values)));
        return std::make_unique<RawSoundSource>((dir / name).string());
    }
};

// A source with a scripted answer, for the position arithmetic.
class ScriptedSource : public SoundSource {
public:
    ScriptedSource(size_t first_read, seconds position) : first_read(first_read), position(position) {}
    std::vector<int16_t> get_samples(size_t n) override
    {
        std::lock_guard<std::mutex> g(lock);
        asked.push_back(n);
        const size_t give = std::min(n, first_read);
        first_read -= give;
        return std::vector<int16_t>(give, 1);
    }
    // Every n that get_samples was called with, in order.
    std::vector<size_t> requests()
    {
        std::lock_guard<std::mutex> g(lock);
        return asked;
    }
    void seek_to(const seconds& s) override
    {
        std::lock_guard<std::mutex> g(lock);
        position = s;
    }
    seconds tell() override
    {
        std::lock_guard<std::mutex> g(lock);
        return position;
    }

private:
    std::mutex lock;
    size_t first_read;
    seconds position;
    std::vector<size_t> asked;
};

// A source whose first read waits until the test opens its gate; it ignores abort_waits(), as
// file sources do.
class GatedSource : public SoundSource {
public:
    std::vector<int16_t> get_samples(size_t n) override
    {
        std::unique_lock<std::mutex> g(lock);
        entered = true;
        changed.notify_all();
        changed.wait(g, [&] { return gate_open; });
        return std::vector<int16_t>(std::min<size_t>(n, 48000), 5);
    }
    void seek_to(const seconds&) override {}
    seconds tell() override { return 0s; }
    bool wait_entered(milliseconds timeout)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, timeout, [&] { return entered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> g(lock);
        gate_open = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool gate_open = false;
};

// The ClientLib's pace stretched tenfold, for tests where a busy machine must not make a step late.
constexpr StreamPacing relaxed_clientlib{
    1920, milliseconds(200), milliseconds(140), StreamPacing::VolumeLaw::linear, true, "Error; missed deadline"};

std::vector<size_t> block_sizes(const RecordingSink& sink)
{
    std::vector<size_t> sizes;
    for (const auto& b : sink.blocks())
        sizes.push_back(b.values.size());
    return sizes;
}

// ---------------------------------------------------------------- volume law

TEST(ApplyVolume, LawsAndLimits)
{
    using Law = StreamPacing::VolumeLaw;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double volume;
        Law law;
        int16_t in, out;
    };
    const Case cases[] = {
        {0.5, Law::cubic, -100, -12},
        {0.5, Law::cubic, 100, 12},
        {0.1, Law::cubic, 1000, 1},
        {1.0, Law::cubic, 32767, 32767},
        {1.0, Law::cubic, -32768, -32768},
        {0.0, Law::cubic, 30000, 0},
        {0.1, Law::linear, 1000, 100},
        {0.5, Law::linear, -100, -50},
        {0.5, Law::linear, 33, 16},
        // Beyond 1 the product saturates at the ends of the 16-bit range instead of wrapping.
        {2.0, Law::cubic, 5000, 32767},
        {2.0, Law::cubic, -5000, -32768},
        {1.5, Law::linear, 30000, 32767},
        {inf, Law::cubic, 1, 32767},
        {inf, Law::linear, -1000, -32768},
        // A volume that is no sane fraction is silence.
        {nan, Law::cubic, 1000, 0},
        {-0.5, Law::cubic, 1000, 0},
        {-0.5, Law::linear, 1000, 0},
    };
    for (const auto& c : cases) {
        int16_t v = c.in;
        apply_volume(std::span<int16_t>(&v, 1), c.volume, c.law);
        EXPECT_EQ(v, c.out) << "volume " << c.volume << ", law " << static_cast<int>(c.law) << ", value " << c.in;
    }
}

// ---------------------------------------------------------------- plugin pacing

TEST(SoundStreamer, BlocksArriveInOrderAndCompleteThenOneCallback)
{
    StreamFixture f;
    f.streamer.start(f.raw(9602));
    ASSERT_TRUE(f.finished.wait(1, 10s));
    EXPECT_EQ(block_sizes(f.sink), (std::vector<size_t>{4800, 4800, 2}));
    EXPECT_EQ(f.sink.values(), pattern_values(0, 9602));
    EXPECT_EQ(f.finished.blocks_at_call, 3u);  // after the last value reached the sink
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.finished.count(), 1);
    EXPECT_EQ(f.sink.count(), 3u);
}

TEST(SoundStreamer, SinksGetEveryBlockInTheOrderAdded)
{
    StreamFixture f;
    std::vector<int> order;
    std::mutex order_lock;
    RecordingSink second;
    f.sink.hook = [&](size_t) {
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(1);
        return true;
    };
    second.hook = [&](size_t) {
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(2);
        return false;  // a refusal changes nothing for the plugin
    };
    f.streamer.add_sink(&second);
    f.streamer.start(f.raw(3 * 4800));
    ASSERT_TRUE(f.finished.wait(1, 10s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(second.values(), pattern_values(0, 3 * 4800));
}

TEST(SoundStreamer, EmptySourceCallsBackWithoutBlocks)
{
    StreamFixture f;
    f.streamer.start(f.raw(0));
    ASSERT_TRUE(f.finished.wait(1, 10s));
    EXPECT_EQ(f.sink.count(), 0u);
    // Ended: playpause stops instead of resuming; the next one streams again.
    f.streamer.playpause();
    EXPECT_EQ(f.finished.count(), 1);
    f.streamer.playpause();
    EXPECT_TRUE(f.finished.wait(2, 10s));
}

TEST(SoundStreamer, VolumeIsReadPerBlock)
{
    StreamFixture f;
    f.volume = 0.5;
    std::vector<int16_t> v;
    for (int i = 0; i < 2400; ++i) {
        v.push_back(-100);
        v.push_back(100);
    }
    write_bytes(f.dir / "v.raw", as_bytes(v));
    f.streamer.start(std::make_unique<RawSoundSource>((f.dir / "v.raw").string()));
    ASSERT_TRUE(f.finished.wait(1, 10s));
    const auto got = f.sink.values();
    ASSERT_EQ(got.size(), 4800u);
    EXPECT_EQ(got[0], -12);
    EXPECT_EQ(got[1], 12);
}

TEST(SoundStreamer, ZeroVolumeSendsSilenceAtThePace)
{
    StreamFixture f;
    f.volume = 0.0;
    auto source = f.raw(4 * 4800);
    // The pace counts from just before the first block goes out, so the bound counts from before
    // the start: a first block held up on a busy machine moves no deadline.
    const auto before_start = std::chrono::steady_clock::now();
    f.streamer.start(std::move(source));
    ASSERT_TRUE(f.finished.wait(1, 10s));
    EXPECT_EQ(f.sink.values(), std::vector<int16_t>(4 * 4800, 0));
    const auto blocks = f.sink.blocks();
    // The fourth block waits for the third deadline: 38 + 50 + 50 ms after the pace began.
    EXPECT_GE(blocks.back().at - before_start, plugin_pacing.first_deadline + 2 * plugin_pacing.period);
}

TEST(SoundStreamer, PauseAndResumeLoseAndRepeatNothing)
{
    StreamFixture f;
    const size_t total = 528000;  // 5.5 s: more than one prefill, so the refills matter
    f.streamer.start(f.raw(total));
    ASSERT_TRUE(f.sink.wait_for_count(6, 10s));
    f.streamer.playpause();
    const size_t paused_at = f.sink.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.sink.count(), paused_at);
    EXPECT_EQ(f.streamer.tell(), seconds(paused_at * 4800 / values_per_second));
    f.streamer.playpause();
    ASSERT_TRUE(f.finished.wait(1, 30s));
    EXPECT_EQ(f.sink.values(), pattern_values(0, total));
}

TEST(SoundStreamer, SeekWhilePausedStaysPausedThenPlaysFromThere)
{
    StreamFixture f;
    f.streamer.start(f.raw(10 * values_per_second));
    ASSERT_TRUE(f.sink.wait_for_count(2, 10s));
    f.streamer.playpause();
    f.streamer.seek_to(3s);
    EXPECT_EQ(f.streamer.tell(), 3s);
    const size_t before = f.sink.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.sink.count(), before);
    f.streamer.playpause();
    ASSERT_TRUE(f.sink.wait_for_count(before + 1, 10s));
    EXPECT_EQ(f.sink.blocks()[before].values, pattern_values(3 * values_per_second, 4800));
    f.streamer.stop();
}

TEST(SoundStreamer, SeekWhileStreamingRestartsThere)
{
    StreamFixture f;
    f.streamer.start(f.raw(10 * values_per_second));
    ASSERT_TRUE(f.sink.wait_for_count(2, 10s));
    f.streamer.seek_to(7s);
    const size_t before = f.sink.count();
    ASSERT_TRUE(f.sink.wait_for_count(before + 1, 10s));
    EXPECT_EQ(f.sink.blocks()[before].values, pattern_values(7 * values_per_second, 4800));
}

TEST(SoundStreamer, FailedSeekLeavesItIdleAndPassesTheErrorOn)
{
    StreamFixture f;
    OpusFixture fx;
    fx.samples_per_channel = 48000 * 2;
    write_opus_file(f.dir / "a.opus", fx);
    f.streamer.start(std::make_unique<OpusSoundSource>((f.dir / "a.opus").string()));
    ASSERT_TRUE(f.sink.wait_for_count(1, 10s));
    try {
        f.streamer.seek_to(100s);
        FAIL() << "no exception";
    } catch (const opus_utils::opus_error& e) {
        EXPECT_EQ(e.opus_method, "op_pcm_seek");
    }
    const size_t after = f.sink.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.sink.count(), after);
    EXPECT_EQ(f.finished.count(), 0);
    // Still usable: a seek into the file and a resume play from there.
    f.streamer.seek_to(1s);
    f.streamer.playpause();
    ASSERT_TRUE(f.finished.wait(1, 10s));
}

TEST(SoundStreamer, TellSubtractsWholeBufferedSeconds)
{
    StreamFixture f;
    // The prefill gets one value less than 5 s; the source says it stands at second 10.
    f.streamer.start(std::make_unique<ScriptedSource>(480000 - 1, 10s));
    ASSERT_TRUE(f.sink.wait_for_count(1, 10s));
    f.streamer.stop();
    // 480000 - 1 - 4800 values are buffered after the first block: 4 whole seconds.
    EXPECT_EQ(f.streamer.tell(), 6s);
}

TEST(SoundStreamer, PrefillsFiveSecondsAndRefillsExactlyWhatWasSent)
{
    struct Case {
        StreamPacing pacing;
        std::vector<size_t> requests;
    };
    // 9602 values: full blocks, then a block of 2. After the block of 2 the buffer is empty and
    // the next step ends the track without asking the source again.
    const Case cases[] = {
        {plugin_pacing, {480000, 4800, 4800, 2}},
        {relaxed_clientlib, {480000, 1920, 1920, 1920, 1920, 1920, 2}},
    };
    for (const auto& c : cases) {
        StreamFixture f(c.pacing);
        auto scripted = std::make_unique<ScriptedSource>(9602, 0s);
        ScriptedSource* src = scripted.get();
        f.streamer.start(std::move(scripted));
        ASSERT_TRUE(f.finished.wait(1, 20s));
        EXPECT_EQ(src->requests(), c.requests) << "block of " << c.pacing.block_values;
        // Resuming after the end prefills again, behind what the buffer kept (nothing).
        f.streamer.playpause();
        f.streamer.playpause();
        ASSERT_TRUE(f.finished.wait(2, 20s));
        auto again = c.requests;
        again.push_back(480000);
        EXPECT_EQ(src->requests(), again);
    }
}

TEST(SoundStreamer, WithoutASourceNothingHappens)
{
    StreamFixture f;
    EXPECT_EQ(f.streamer.tell(), 0s);
    f.streamer.playpause();
    f.streamer.seek_to(5s);
    f.streamer.stop();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.sink.count(), 0u);
    EXPECT_EQ(f.finished.count(), 0);
}

TEST(SoundStreamer, StalledSinkWarnsAndCatchesUpWithoutDropping)
{
    StreamFixture f;
    f.sink.hook = [](size_t index) {
        if (index == 3)
            std::this_thread::sleep_for(200ms);
        return true;
    };
    const size_t blocks = 30;
    testing::internal::CaptureStderr();
    f.streamer.start(f.raw(blocks * 4800));
    const bool done = f.finished.wait(1, 30s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_EQ(f.sink.values(), pattern_values(0, blocks * 4800));
    EXPECT_NE(err.find("Warning; missed deadline\n"), std::string::npos) << err;
    EXPECT_GE(f.streamer.missed_deadlines(), 1u);
    // The pace was not reset by the stall: the last block keeps to the original schedule.
    const auto got = f.sink.blocks();
    const auto ideal_last = got.front().at + milliseconds(50 * (blocks - 1) - 12);
    EXPECT_LT(got.back().at, ideal_last + 120ms);
}

// ---------------------------------------------------------------- named pipes

std::string make_fifo(const TempDir& dir, const std::string& name)
{
    const std::string path = (dir / name).string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}

TEST(SoundStreamer, PipeProducerWritesTwoSecondsThenCloses)
{
    StreamFixture f;
    const auto path = make_fifo(f.dir, "feed.pipe");
    std::thread producer([&] {
        UniqueFd fd(::open(path.c_str(), O_WRONLY));
        write_all(fd.get(), as_bytes(pattern_values(0, 2 * values_per_second)));
    });
    f.streamer.start(std::make_unique<PipeSoundSource>(path));
    ASSERT_TRUE(f.finished.wait(1, 20s));
    producer.join();
    EXPECT_EQ(f.sink.values(), pattern_values(0, 2 * values_per_second));
}

// A producer program that writes the test pattern into a named pipe: `burst` values at once, then
// the rest at real-time speed, 20 ms at a time, with an optional pause after `pause_after` values;
// then it closes the pipe.
std::unique_ptr<FifoProducer> live_producer(const std::string& fifo, size_t burst, size_t total, size_t pause_after,
                                            milliseconds pause)
{
    constexpr size_t chunk = 2 * values_per_second / 50;  // 20 ms, in bytes
    constexpr double real_time = 2.0 * values_per_second;
    std::vector<FifoProducer::Phase> script{{2 * burst, chunk, 0}};
    if (pause_after > burst)
        script.push_back({2 * (pause_after - burst), chunk, real_time});
    if (total > std::max(burst, pause_after))
        script.push_back({2 * (total - std::max(burst, pause_after)), chunk, real_time, pause});
    return std::make_unique<FifoProducer>(fifo, as_bytes(pattern_values(0, total)), script);
}

struct LiveCase {
    const char* name;
    StreamPacing pacing;
    milliseconds pause;  // the producer's pause once the prefill is full
};

void PrintTo(const LiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class LivePipe : public ::testing::TestWithParam<LiveCase> {};

// The prefill takes 4 s at once and one more second in real time; the producer then writes at
// real-time speed (after a pause of up to 3 s, which the 5 s buffered cover), and every value
// reaches the sink in order, at the pace, and the track ends once the producer has closed the pipe.
TEST_P(LivePipe, ProducerAtRealTimeSpeedPlaysThrough)
{
    const LiveCase& c = GetParam();
    StreamFixture f(c.pacing);
    const auto path = make_fifo(f.dir, "live.pipe");
    const size_t burst = 4 * values_per_second;
    const size_t total = 6 * values_per_second;
    // Should the test fail early, the producer finds its reader gone: a failed write, no signal.
    auto producer = live_producer(path, burst, total, 5 * values_per_second, c.pause);
    testing::internal::CaptureStderr();
    f.streamer.start(std::make_unique<PipeSoundSource>(path));
    const bool done = f.finished.wait(1, 30s);
    f.streamer.start(nullptr);  // closes the pipe, which releases a producer still writing
    const std::string err = testing::internal::GetCapturedStderr();
    producer.reset();
    ASSERT_TRUE(done) << f.sink.count() << " blocks\n" << err;
    EXPECT_EQ(f.sink.values(), pattern_values(0, total));
    // Late steps come only from a busy machine now (a sanitizer build under heavy load has seen a
    // third of all steps late), not from waiting for the producer in every step, which would make
    // nearly every step late; a pause of the producer is covered by the buffer, never heard as a gap.
    const auto blocks = f.sink.blocks();
    EXPECT_LE(f.streamer.missed_deadlines(), blocks.size() / 2) << err;
    milliseconds longest{0};
    for (size_t k = 1; k < blocks.size(); ++k)
        longest = std::max(longest, duration_cast<milliseconds>(blocks[k].at - blocks[k - 1].at));
    EXPECT_LT(longest, 1500ms);
}

INSTANTIATE_TEST_SUITE_P(Pacings, LivePipe,
                         ::testing::Values(LiveCase{"Plugin", plugin_pacing, 0ms},
                                           LiveCase{"ClientLib", clientlib_pacing, 0ms},
                                           LiveCase{"PluginProducerPauses", plugin_pacing, 3000ms},
                                           LiveCase{"ClientLibProducerPauses", clientlib_pacing, 3000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A producer silent for longer than the buffer lasts: the stream runs dry and waits for it, and the
// audio that comes after is paced from its arrival, neither rushed out to catch up with the clock
// nor reported as late.
TEST(SoundStreamer, AfterWaitingForAProducerThePaceStartsAfresh)
{
    StreamFixture f;
    const auto path = make_fifo(f.dir, "live.pipe");
    const size_t burst = SoundStreamer::prefill_values;
    const size_t total = burst + values_per_second;
    // Silent 4 s longer than the buffer lasts, so that a streamer that a busy machine has held back
    // has run dry too.
    auto producer = live_producer(path, burst, total, burst, 9000ms);
    testing::internal::CaptureStderr();
    f.streamer.start(std::make_unique<PipeSoundSource>(path));
    const bool done = f.finished.wait(1, 40s);
    f.streamer.start(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    producer.reset();
    ASSERT_TRUE(done) << f.sink.count() << " blocks\n" << err;
    EXPECT_EQ(f.sink.values(), pattern_values(0, total));
    // The wait is no late step: were it one, the second after the silence would be rushed out to
    // catch up with the clock, which the time it takes shows below. The count of late steps itself
    // is left alone: a sanitizer build on a busy machine has seen a third of all steps late.
    const auto blocks = f.sink.blocks();
    // The second after the silence takes about a second to go out, not a burst. It goes out in 20
    // blocks or a few more: each refill that finds nothing left takes the next block's worth and
    // what else has come, so a block can be short where the producer's writes and the blocks do
    // not line up.
    const size_t first_after = burst / 4800;
    ASSERT_GE(blocks.size(), first_after + 20);
    ASSERT_LE(blocks.size(), first_after + 40);
    EXPECT_GT(blocks[first_after].at - blocks[first_after - 1].at, 500ms) << "the silence is heard";
    EXPECT_GT(blocks.back().at - blocks[first_after].at, 800ms);
}

// What the listener does while the producer of a ".pipe" track is silent.
enum class Pausing {
    none,
    dry,            // pauses once everything buffered has been sent, and resumes
    dry_then_seek,  // the same, with a seek to where the track stands in between
    buffered,       // pauses with four of the five seconds still buffered, and resumes
};

struct StallCase {
    const char* name;
    StreamPacing pacing;
    double speed;  // the producer's speed after the stall, a fraction of real time
    Pausing pausing = Pausing::none;
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.name;
}

// The longest time between two blocks from block `from` on.
milliseconds longest_gap(const std::vector<RecordingSink::Block>& blocks, size_t from)
{
    milliseconds longest{0};
    for (size_t k = std::max<size_t>(from, 1); k < blocks.size(); ++k)
        longest = std::max(longest, duration_cast<milliseconds>(blocks[k].at - blocks[k - 1].at));
    return longest;
}

// A ".pipe" track whose producer fills the prefill at once and falls silent, holding the pipe open;
// then it writes `after` values more in 20 ms pieces at the case's speed and closes the pipe. It
// streams under the case's pacing, with standard error captured.
class StallingTrack : public ::testing::TestWithParam<StallCase> {
protected:
    static constexpr size_t burst = SoundStreamer::prefill_values;
    static constexpr size_t after = 3 * values_per_second;
    // The first block of what the producer writes after the silence.
    const size_t first_new = burst / GetParam().pacing.block_values;
    StreamFixture f{GetParam().pacing};
    std::unique_ptr<FifoProducer> producer;

    // Starts the track. The producer's silence lasts `silence` and, when `held`, until go_on().
    void play(milliseconds silence, bool held = false)
    {
        const auto path = make_fifo(f.dir, "stall.pipe");
        constexpr size_t piece = 2 * values_per_second / 50;  // 20 ms of audio, in bytes
        const FifoProducer::Phase fill{.bytes = 2 * burst, .piece = 4096};
        const FifoProducer::Phase rest{.bytes = 2 * after,
                                       .piece = piece,
                                       .bytes_per_second = GetParam().speed * 2.0 * values_per_second,
                                       .pause_before = silence,
                                       .held = held};
        producer = std::make_unique<FifoProducer>(path, as_bytes(pattern_values(0, burst + after)),
                                                  std::vector<FifoProducer::Phase>{fill, rest});
        testing::internal::CaptureStderr();
        f.streamer.start(std::make_unique<PipeSoundSource>(path));
    }
    // Ends the track (which releases a producer still writing), then the producer; standard error.
    std::string end()
    {
        f.streamer.start(nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        producer.reset();
        return err;
    }
};

class StallPastTheBuffer : public StallingTrack {};

// The producer fills the prefill, falls silent for longer than the buffer lasts while it keeps the
// pipe open (4 s longer, so that a streamer that a busy machine has held back has run dry too), and
// then writes on for seconds before it closes the pipe. The audio is heard as soon
// as a block of it has come, not after the streamer has waited for all the buffer lacks, and from
// then on without a hole longer than the producer's own pace makes; nothing is lost or reordered.
TEST_P(StallPastTheBuffer, AudioIsHeardAsSoonAsTheProducerIsBack)
{
    play(9000ms);
    // When the producer writes again: as soon as it has written more than the prefill.
    std::optional<steady_clock::time_point> back;
    bool done = false;
    for (const auto give_up = steady_clock::now() + 60s; !done && steady_clock::now() < give_up;) {
        done = f.finished.wait(1, 2ms);
        if (!back && producer->written() > 2 * burst)
            back = steady_clock::now();
    }
    const std::string err = end();
    ASSERT_TRUE(done) << f.sink.count() << " blocks\n" << err;
    ASSERT_TRUE(back);
    EXPECT_EQ(f.sink.values(), pattern_values(0, burst + after));

    const auto blocks = f.sink.blocks();
    ASSERT_GT(blocks.size(), first_new);
    EXPECT_GT(blocks[first_new].at - blocks[first_new - 1].at, 500ms) << "the silence is heard";
    const auto heard_after = duration_cast<milliseconds>(blocks[first_new].at - *back);
    EXPECT_LT(heard_after, 1000ms) << "the first block after the producer wrote again";
    // The producer's pace makes gaps of a block at most (100 ms at half speed); a busy machine may
    // stretch one, but no hole of seconds opens while its audio sits in the pipe.
    EXPECT_LT(longest_gap(blocks, first_new + 1), 2000ms) << "a hole while the producer writes on";
}

INSTANTIATE_TEST_SUITE_P(SoundStreamer, StallPastTheBuffer,
                         ::testing::Values(StallCase{"PluginRealTime", plugin_pacing, 1.0},
                                           StallCase{"PluginHalfSpeed", plugin_pacing, 0.5},
                                           StallCase{"ClientLibRealTime", clientlib_pacing, 1.0},
                                           StallCase{"ClientLibHalfSpeed", clientlib_pacing, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

class PauseWhileTheProducerIsSilent : public StallingTrack {};

// The producer fills the prefill and falls silent, holding the pipe open, until the test lets it
// write on (3 s at real-time speed, then it closes the pipe); the listener pauses and resumes in
// the silence. A resume with nothing buffered waits only for the next block's worth, as a refill
// that finds nothing left does, so the audio is heard as soon as the producer is back. A seek in
// between is a seek all the same: the prefill that follows it waits for 5 s of audio (here for
// the end of the data, 3 s later), as after a seek while streaming. A resume with audio still
// buffered sends it at once, without the producer. Nothing is lost or reordered.
TEST_P(PauseWhileTheProducerIsSilent, AResumeWithNothingBufferedWaitsForOneBlockOnly)
{
    const Pausing pausing = GetParam().pausing;
    play(0ms, true);
    const bool dry = pausing != Pausing::buffered;
    // However long a busy machine holds the streamer back, the silence lasts until it has run dry.
    const bool reached = f.sink.wait_for_count(dry ? first_new : first_new / 5, 30s);
    if (dry)
        std::this_thread::sleep_for(200ms);  // the streamer waits for the producer by now
    f.streamer.playpause();
    const size_t paused_at = f.sink.count();
    if (pausing == Pausing::dry_then_seek)
        f.streamer.seek_to(f.streamer.tell());
    std::this_thread::sleep_for(200ms);
    const auto resumed = steady_clock::now();
    f.streamer.playpause();
    // With audio buffered, all of it goes out while the producer is still silent.
    const bool drained = f.sink.wait_for_count(first_new, 30s);
    std::this_thread::sleep_for(200ms);  // the resume, or the refill after it, waits for the producer
    const auto back = steady_clock::now();
    producer->go_on();
    const bool done = f.finished.wait(1, 40s);
    const std::string err = end();
    ASSERT_TRUE(reached && drained && done) << f.sink.count() << " blocks\n" << err;
    EXPECT_EQ(f.sink.values(), pattern_values(0, burst + after));

    const auto blocks = f.sink.blocks();
    ASSERT_GT(blocks.size(), first_new);
    if (dry)
        EXPECT_EQ(paused_at, first_new) << "paused in the silence";
    else
        EXPECT_LT(blocks[paused_at].at - resumed, 1000ms) << "the first block after the resume";
    const auto heard_after = duration_cast<milliseconds>(blocks[first_new].at - back);
    if (pausing == Pausing::dry_then_seek)
        EXPECT_GT(heard_after, 2000ms) << "the seek's prefill waits for the producer's 3 s";
    else
        EXPECT_LT(heard_after, 1000ms) << "the first block after the producer wrote again";
    EXPECT_LT(longest_gap(blocks, first_new + 1), 2000ms) << "a hole while the producer writes on";
}

INSTANTIATE_TEST_SUITE_P(
    SoundStreamer, PauseWhileTheProducerIsSilent,
    ::testing::Values(StallCase{"PluginDry", plugin_pacing, 1.0, Pausing::dry},
                      StallCase{"ClientLibDry", clientlib_pacing, 1.0, Pausing::dry},
                      StallCase{"PluginSeekWhilePaused", plugin_pacing, 1.0, Pausing::dry_then_seek},
                      StallCase{"ClientLibSeekWhilePaused", clientlib_pacing, 1.0, Pausing::dry_then_seek},
                      StallCase{"PluginBuffered", plugin_pacing, 1.0, Pausing::buffered},
                      StallCase{"ClientLibBuffered", clientlib_pacing, 1.0, Pausing::buffered}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- live pipes written in odd pieces

// A program that listens to the FIFO sink's named pipe: it makes the pipe, opens it first and reads
// everything that arrives, as it arrives, on a thread of its own. The pipe is made large enough for
// a short track, so that a listener that lags loses nothing either.
class FifoListener {
public:
    explicit FifoListener(const std::string& path)
    {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(fd);
        EXPECT_GE(::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20) << "a listener that lags would lose audio";
        reader = std::thread([this] {
            while (!done)
                drain(20);
        });
    }
    ~FifoListener() { take(); }
    FifoListener(const FifoListener&) = delete;
    FifoListener& operator=(const FifoListener&) = delete;

    // Stops listening and returns every value heard.
    std::vector<int16_t> take()
    {
        done = true;
        if (reader.joinable())
            reader.join();
        drain(0);
        std::vector<int16_t> values(bytes.size() / 2);
        if (!values.empty())  // an empty vector may have no storage at all
            std::memcpy(values.data(), bytes.data(), values.size() * 2);
        return values;
    }

private:
    void drain(int wait_ms)
    {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return;
        char buf[65536];
        for (ssize_t r; (r = ::read(fd.get(), buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<size_t>(r));
    }

    UniqueFd fd;
    std::atomic<bool> done{false};
    std::string bytes;  // the reader thread's until it is joined
    std::thread reader;
};

// "" when got holds exactly the frames of want; otherwise how many frames differ and where the
// first one is, briefly (the vectors are long).
std::string frame_difference(const std::vector<int16_t>& got, const std::vector<int16_t>& want, size_t channels)
{
    const size_t frames = std::min(got.size(), want.size()) / channels;
    size_t differing = 0;
    size_t first = frames;
    for (size_t f = 0; f < frames; ++f)
        if (!std::equal(got.begin() + f * channels, got.begin() + (f + 1) * channels, want.begin() + f * channels)) {
            ++differing;
            first = std::min(first, f);
        }
    std::string what;
    if (got.size() != want.size())
        what += std::to_string(got.size()) + " values instead of " + std::to_string(want.size()) + "; ";
    if (differing > 0)
        what += std::to_string(differing) + " of " + std::to_string(frames) + " frames differ, the first at frame " +
                std::to_string(first) + " (" + std::to_string(static_cast<double>(first) / 48000.0) + " s)";
    return what;
}

constexpr size_t audio_second = 192000;  // bytes

// The plugin's and the ClientLib's blocks, streamed faster than real time (ten and five times), so
// that seconds of a producer's audio go by in a fraction of a second.
constexpr StreamPacing quick_plugin{StreamPacing::max_block_values, milliseconds(5), milliseconds(4),
                                    StreamPacing::VolumeLaw::cubic, false,           "Warning; missed deadline"};
constexpr StreamPacing quick_clientlib{1920, milliseconds(4),         milliseconds(3), StreamPacing::VolumeLaw::linear,
                                       true, "Error; missed deadline"};

// One phase of a producer, in the stream's own time.
struct ProducerStep {
    size_t bytes;
    size_t piece;      // bytes per write
    double speed;      // a fraction of the stream's pace; 0: all at once
    double pause = 0;  // seconds of the stream's time before the phase
    bool new_producer = false;
};

struct OddWritesCase {
    const char* name;
    StreamPacing pacing;
    std::vector<ProducerStep> script;
};

void PrintTo(const OddWritesCase& c, std::ostream* os)
{
    *os << c.name;
}

class OddWrites : public ::testing::TestWithParam<OddWritesCase> {};

// A live producer whose writes end anywhere in a frame, faster or slower than the stream: every
// frame it wrote reaches each sink once, in order, with left and right in place, and every block is
// made of whole frames. A slower producer lets the buffer run low, so that blocks take what the
// pipe had at hand; a trailing half frame at the end of the track is all that may be lost.
TEST_P(OddWrites, EveryFrameArrivesOnceInOrderWithTheChannelsInPlace)
{
    const OddWritesCase& c = GetParam();
    TempDir dir(true);
    const double speedup =
        static_cast<double>(c.pacing.block_values) / values_per_second / duration<double>(c.pacing.period).count();
    std::vector<FifoProducer::Phase> phases;
    size_t total = 0;
    for (const ProducerStep& s : c.script) {
        FifoProducer::Phase p;
        p.bytes = s.bytes;
        p.piece = s.piece;
        p.bytes_per_second = s.speed * audio_second * speedup;
        p.pause_before = duration_cast<microseconds>(duration<double>(s.pause / speedup));
        p.new_producer = s.new_producer;
        phases.push_back(p);
        total += s.bytes;
    }
    const std::string stream = as_bytes(pattern_values(0, (total + 1) / 2)).substr(0, total);
    const std::vector<int16_t> want = pattern_values(0, total / 4 * 2);  // the whole frames written
    std::vector<int16_t> want_mono;
    for (size_t i = 0; i + 1 < want.size(); i += 2)
        want_mono.push_back(static_cast<int16_t>(want[i] / 2 + want[i + 1] / 2));

    // The plugin's two sinks and a recording one.
    FakeTs3& fake = FakeTs3::instance();
    fake.reset();
    const TS3Functions table = fake.table();
    testing::internal::CaptureStdout();
    TSSoundSink capture(table, 1);
    testing::internal::GetCapturedStdout();
    FifoListener listener((dir / "output_raw.fifo").string());
    FIFOSoundSink mono((dir / "output_raw.fifo").string(), 1);
    RecordingSink sink;
    std::atomic<double> volume{1.0};
    Finished finished;
    SoundStreamer streamer(volume, c.pacing);
    streamer.add_sink(&sink);
    streamer.add_sink(&capture);
    streamer.add_sink(&mono);
    streamer.set_finished_callback(finished.callback());

    const auto path = make_fifo(dir, "odd.pipe");
    FifoProducer producer(path, stream, phases);
    testing::internal::CaptureStderr();  // a busy machine makes steps late
    streamer.start(std::make_unique<PipeSoundSource>(path));
    const bool done = finished.wait(1, 60s);
    streamer.start(nullptr);  // closes the pipe: a producer still writing finds no reader
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << sink.count() << " blocks; the producer wrote " << producer.written() << " of " << total
                      << " bytes\n"
                      << err;
    EXPECT_TRUE(producer.wait_done(10s) && producer.completed()) << producer.written() << " of " << total;

    size_t odd_blocks = 0;
    std::string first_odd;
    const auto blocks = sink.blocks();
    for (size_t k = 0; k < blocks.size(); ++k)
        if (blocks[k].values.size() % 2 != 0 && odd_blocks++ == 0)
            first_odd = "block " + std::to_string(k) + " of " + std::to_string(blocks.size()) + " holds " +
                        std::to_string(blocks[k].values.size()) + " values";
    EXPECT_EQ(odd_blocks, 0u) << first_odd;
    EXPECT_EQ(frame_difference(sink.values(), want, 2), "") << "recorded";
    std::vector<int16_t> handed_over;
    for (const auto& b : fake.blocks())
        handed_over.insert(handed_over.end(), b.values.begin(), b.values.end());
    EXPECT_EQ(frame_difference(handed_over, want, 2), "") << "capture device";
    EXPECT_EQ(frame_difference(listener.take(), want_mono, 1), "") << "FIFO";
}

constexpr size_t prefill_bytes = 5 * audio_second;

INSTANTIATE_TEST_SUITE_P(
    SoundStreamer, OddWrites,
    ::testing::Values(
        // A burst, then writes of 1,002 bytes at half the pace, after a pause that lets the buffer
        // run low: as a producer that falls behind would write.
        OddWritesCase{"WritesOf1002BytesAtHalfThePace",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0}, {audio_second * 3 / 2, 1002, 0.5, 4.0}}},
        // The burst fills the prefill; the few bytes after it are all the buffer gets before it
        // runs dry, so that its last block is made of them; the rest comes once the stream waits.
        OddWritesCase{"OneWriteOf1002BytesBeforeTheBufferRunsDry",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0}, {1002, 1002, 0}, {audio_second, 4096, 0, 8.0}}},
        OddWritesCase{"ClientLibOneWriteOf1002BytesBeforeTheBufferRunsDry",
                      quick_clientlib,
                      {{prefill_bytes, 4096, 0}, {1002, 1002, 0}, {audio_second, 4096, 0, 8.0}}},
        OddWritesCase{"TwoWritesOf3BytesBeforeTheBufferRunsDry",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0}, {6, 3, 0}, {audio_second, 4096, 0, 8.0}}},
        OddWritesCase{"ThreeWritesOf4097BytesBeforeTheBufferRunsDry",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0}, {3 * 4097, 4097, 0}, {audio_second, 4096, 0, 8.0}}},
        OddWritesCase{"ThreeSingleBytesBeforeTheBufferRunsDry",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0}, {3, 1, 0}, {audio_second, 4096, 0, 8.0}}},
        OddWritesCase{"WritesOf3BytesSlowerThanThePace",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0}, {audio_second / 2, 3, 0.25, 4.0}}},
        OddWritesCase{"SingleBytesSlowerThanThePace",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0}, {audio_second * 3 / 20, 1, 0.05, 4.0}}},
        OddWritesCase{
            "WritesOf1002BytesFasterThanThePace", quick_plugin, {{prefill_bytes, 1002, 0}, {audio_second, 1002, 3.0}}},
        // The last frame is cut short: its part never plays.
        OddWritesCase{"EndsOnHalfAFrame", quick_plugin, {{prefill_bytes, 4096, 0}, {audio_second + 2, 1002, 0.5, 4.0}}},
        OddWritesCase{"EndsOnThreeQuartersOfAFrame", quick_plugin, {{prefill_bytes + 3, 1002, 0}}},
        // A producer closes the pipe in the middle of a frame and a new one writes the rest.
        OddWritesCase{"NewProducerFinishesTheFrame",
                      quick_plugin,
                      {{prefill_bytes + 2, 4096, 0}, {audio_second - 2, 4096, 0, 8.0, true}}},
        OddWritesCase{"NewProducerFinishesTheFrameWhileTheBufferIsLow",
                      quick_plugin,
                      {{prefill_bytes, 4096, 0},
                       {audio_second + 3, 1002, 0.5, 4.0},
                       {audio_second / 2 - 3, 1002, 0.5, 0, true}}}),
    [](const ::testing::TestParamInfo<OddWritesCase>& info) { return std::string(info.param.name); });

// A source that lets odd counts through: each read, waiting or not, hands out the next of the
// given chunks of the test pattern (clipped to what was asked; the rest stays for the next read),
// whole values but not whole frames. Once the chunks are spent, reads return nothing.
class OddChunkSource : public SoundSource {
public:
    OddChunkSource(std::vector<size_t> chunks, bool live) : chunks(std::move(chunks)), is_live(live) {}
    std::vector<int16_t> get_samples(size_t n) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (next == chunks.size() || n == 0)
            return {};
        const size_t give = std::min(n, chunks[next]);
        chunks[next] -= give;
        if (chunks[next] == 0)
            ++next;
        position += give;
        return pattern_values(position - give, give);
    }
    std::vector<int16_t> get_samples_now(size_t n) override { return get_samples(n); }
    bool live() const override { return is_live; }
    void seek_to(const seconds&) override {}
    seconds tell() override
    {
        std::lock_guard<std::mutex> g(lock);
        return seconds(position / values_per_second);
    }

private:
    std::mutex lock;
    std::vector<size_t> chunks;
    const bool is_live;
    size_t next = 0;
    size_t position = 0;
};

struct OddChunkCase {
    const char* name;
    std::vector<size_t> chunks;
    bool live;
};

void PrintTo(const OddChunkCase& c, std::ostream* os)
{
    *os << c.name;
}

class OddChunks : public ::testing::TestWithParam<OddChunkCase> {};

// However a source splits its values, the streamer sends whole frames: a value whose partner has
// not come yet waits for it (neither stalling nor ending the track), and a lone value at the very
// end of the track, which never gets one, is dropped.
TEST_P(OddChunks, BlocksAreWholeFramesWhateverTheSourceHandsOut)
{
    const OddChunkCase& c = GetParam();
    StreamFixture f(quick_plugin);
    size_t total = 0;
    for (size_t n : c.chunks)
        total += n;
    testing::internal::CaptureStderr();  // a busy machine makes steps late
    f.streamer.start(std::make_unique<OddChunkSource>(c.chunks, c.live));
    const bool done = f.finished.wait(1, 20s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << f.sink.count() << " blocks\n" << err;
    EXPECT_EQ(f.sink.values(), pattern_values(0, total - total % 2));
    const auto sizes = block_sizes(f.sink);
    ASSERT_FALSE(sizes.empty());
    std::string odd;
    for (size_t k = 0; k < sizes.size(); ++k)
        if (sizes[k] % 2 != 0)
            odd += " " + std::to_string(k) + ":" + std::to_string(sizes[k]);
    EXPECT_EQ(odd, "") << "blocks (index:values) that split a frame, of " << sizes.size();
}

INSTANTIATE_TEST_SUITE_P(
    SoundStreamer, OddChunks,
    ::testing::Values(OddChunkCase{"LiveChunksOf501Values", std::vector<size_t>(12, 501), true},
                      OddChunkCase{"LiveSingleValuesThenABlock", {1, 1, 1, 1, 1, 4799, 3, 1, 1}, true},
                      OddChunkCase{"LiveLoneValueAtTheEnd", {501, 501, 1}, true},
                      OddChunkCase{"FileLoneValueAtTheEnd", {4800, 3}, false}),
    [](const ::testing::TestParamInfo<OddChunkCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a track with an odd count of values

struct OddEndCase {
    const char* name;
    StreamPacing pacing;
    size_t bytes;  // of the raw file
};

void PrintTo(const OddEndCase& c, std::ostream* os)
{
    *os << c.name;
}

class OddTrackEnd : public ::testing::TestWithParam<OddEndCase> {};

// A raw file whose count of values is odd, or that ends on an odd byte: every whole frame reaches
// the capture device, the FIFO and any other sink in blocks of whole frames; the last value, which
// has no partner, is dropped; the capture device is never handed a block of no frames (which the
// ClientLib may refuse, ending streaming without the end-of-track report); and the end of the
// track is reported once, after the last block.
TEST_P(OddTrackEnd, WholeFramesOnlyAndTheEndIsReported)
{
    const OddEndCase& c = GetParam();
    FakeTs3& fake = FakeTs3::instance();
    fake.reset();
    const TS3Functions table = fake.table();
    testing::internal::CaptureStdout();
    TSSoundSink capture(table, 1);
    testing::internal::GetCapturedStdout();
    TempDir dir(true);
    FifoListener listener((dir / "output_raw.fifo").string());
    FIFOSoundSink mono((dir / "output_raw.fifo").string(), 1);
    std::atomic<double> volume{1.0};
    RecordingSink sink;
    Finished finished;
    finished.sink = &sink;
    SoundStreamer streamer(volume, c.pacing);
    streamer.add_sink(&capture);
    streamer.add_sink(&mono);
    streamer.add_sink(&sink);
    streamer.set_finished_callback(finished.callback());

    write_bytes(dir / "odd.raw", as_bytes(pattern_values(0, c.bytes / 2 + 1)).substr(0, c.bytes));
    testing::internal::CaptureStderr();  // a busy machine makes steps late
    streamer.start(std::make_unique<RawSoundSource>((dir / "odd.raw").string()));
    const bool done = finished.wait(1, 20s);
    std::this_thread::sleep_for(5 * c.pacing.period);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << fake.calls_named("processCustomCaptureData").size() << " blocks\n" << err;
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.blocks_at_call, sink.count());

    const size_t frames = c.bytes / 4;
    const size_t block_frames = c.pacing.block_values / 2;
    std::vector<std::string> want_frames;
    for (size_t left = frames; left > 0; left -= std::min(left, block_frames))
        want_frames.push_back(std::to_string(std::min(left, block_frames)));
    std::vector<std::string> handed_over;
    for (const auto& call : fake.calls_named("processCustomCaptureData"))
        handed_over.push_back(call.args[1]);
    EXPECT_EQ(handed_over, want_frames) << "frame counts handed to the capture device";

    const auto whole = pattern_values(0, 2 * frames);
    EXPECT_EQ(sink.values(), whole);
    for (const auto& block : sink.blocks())
        EXPECT_EQ(block.values.size() % 2, 0u) << "a block that splits a frame";
    std::vector<int16_t> heard;
    for (const auto& block : fake.blocks())
        heard.insert(heard.end(), block.values.begin(), block.values.end());
    EXPECT_EQ(heard, whole);
    EXPECT_EQ(listener.take().size(), frames) << "mono values in the FIFO";
}

INSTANTIATE_TEST_SUITE_P(SoundStreamer, OddTrackEnd,
                         ::testing::Values(OddEndCase{"PluginOneValue", plugin_pacing, 2},
                                           OddEndCase{"PluginThreeValues", plugin_pacing, 6},
                                           OddEndCase{"PluginBlockAndOneValue", plugin_pacing, 2 * 4801},
                                           OddEndCase{"PluginTwoBlocksOfTheBotAndThreeValues", plugin_pacing, 2 * 3843},
                                           OddEndCase{"PluginOddValuesAndAnOddByte", plugin_pacing, 2 * 3843 + 1},
                                           OddEndCase{"PluginOneValueAndAnOddByte", plugin_pacing, 3},
                                           OddEndCase{"ClientLibOneValue", clientlib_pacing, 2},
                                           OddEndCase{"ClientLibThreeValues", clientlib_pacing, 6},
                                           OddEndCase{"ClientLibBlockAndOneValue", clientlib_pacing, 2 * 1921},
                                           OddEndCase{"ClientLibTwoBlocksAndThreeValues", clientlib_pacing, 2 * 3843},
                                           OddEndCase{"ClientLibOddValuesAndAnOddByte", clientlib_pacing, 2 * 3843 + 1},
                                           OddEndCase{"ClientLibPluginBlockAndOneValue", clientlib_pacing, 2 * 4801}),
                         [](const ::testing::TestParamInfo<OddEndCase>& info) { return std::string(info.param.name); });

TEST(SoundStreamer, StopSeekAndDestructionReturnWhileTheProducerIsSilent)
{
    TempDir dir(true);
    const auto path = make_fifo(dir, "quiet.pipe");
    int writer = -1;
    std::thread opener([&] { writer = ::open(path.c_str(), O_WRONLY); });
    auto source = std::make_unique<PipeSoundSource>(path);
    opener.join();
    ASSERT_GE(writer, 0);

    std::atomic<double> volume{1.0};
    RecordingSink sink;
    Finished finished;
    auto streamer = std::make_unique<SoundStreamer>(volume);
    streamer->add_sink(&sink);
    streamer->set_finished_callback(finished.callback());

    // The prefill waits for the producer, which writes nothing.
    streamer->start(std::move(source));
    std::this_thread::sleep_for(100ms);
    auto began = steady_clock::now();
    streamer->stop();
    EXPECT_LT(steady_clock::now() - began, 1s);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(finished.count(), 0);

    // Resume: it waits again (the wait was only cut short, not disabled), and a seek gets through.
    streamer->playpause();
    std::this_thread::sleep_for(100ms);
    began = steady_clock::now();
    streamer->seek_to(0s);
    EXPECT_LT(steady_clock::now() - began, 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.count(), 0u);

    began = steady_clock::now();
    streamer.reset();
    EXPECT_LT(steady_clock::now() - began, 1s);
    EXPECT_EQ(finished.count(), 0);
    ::close(writer);
}

TEST(SoundStreamer, PauseThatCutsAPipeWaitShortLosesNothing)
{
    StreamFixture f;
    const auto path = make_fifo(f.dir, "feed.pipe");
    std::mutex m;
    std::condition_variable cv;
    bool go_on = false;
    auto write_part = [](int fd, size_t from, size_t n) { write_all(fd, as_bytes(pattern_values(from, n))); };
    std::thread producer([&] {
        UniqueFd fd(::open(path.c_str(), O_WRONLY));
        write_part(fd.get(), 0, values_per_second / 2);
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return go_on; });
        write_part(fd.get(), values_per_second / 2, values_per_second);
    });
    f.streamer.start(std::make_unique<PipeSoundSource>(path));
    std::this_thread::sleep_for(200ms);  // the prefill holds half a second and waits for more
    f.streamer.playpause();
    EXPECT_EQ(f.sink.count(), 0u);
    f.streamer.playpause();
    {
        std::lock_guard<std::mutex> g(m);
        go_on = true;
    }
    cv.notify_all();
    ASSERT_TRUE(f.finished.wait(1, 20s));
    producer.join();
    EXPECT_EQ(f.sink.values(), pattern_values(0, values_per_second + values_per_second / 2));
}

TEST(SoundStreamer, StopDuringPrefillWaitsForItAndSendsNothing)
{
    StreamFixture f;
    auto gated = std::make_unique<GatedSource>();
    GatedSource* gate = gated.get();
    f.streamer.start(std::move(gated));
    ASSERT_TRUE(gate->wait_entered(10s));
    auto stopping = std::async(std::launch::async, [&] { f.streamer.stop(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);  // the prefill is under way
    gate->open();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.sink.count(), 0u);
    EXPECT_EQ(f.finished.count(), 0);
}

// Runs call on a thread of its own, as the controller's loop thread would, and tells whether it
// returned within bound. A call still waiting then is let go by ending the producer's silence, so
// that the test ends either way.
template <typename Call>
bool returns_within(milliseconds bound, SilentProducer& producer, Call call)
{
    auto done = std::async(std::launch::async, std::move(call));
    if (done.wait_for(bound) == std::future_status::ready) {
        done.get();
        return true;
    }
    producer.release();
    done.wait();
    return false;
}

struct SilenceCase {
    const char* name;
    StreamPacing pacing;
    size_t written;        // values the producer writes before it falls silent
    size_t blocks_before;  // blocks sent before the streaming thread waits for more
    seconds told;          // the position while it waits
};

void PrintTo(const SilenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SilentPipe : public ::testing::TestWithParam<SilenceCase> {};

// The producer holds the pipe open and writes nothing more while the streaming thread waits for
// it, in the prefill or in a refill that found nothing left to send. Every control answers at
// once all the same.
TEST_P(SilentPipe, EveryControlAnswersWhileTheProducerIsSilent)
{
    const SilenceCase& c = GetParam();
    const milliseconds bound = 1s;  // the silence lasts until the test ends
    TempDir dir(true);
    SilentProducer producer(dir / "quiet.pipe", c.written);
    std::atomic<double> volume{1.0};
    RecordingSink sink;
    Finished finished;
    auto streamer = std::make_unique<SoundStreamer>(volume, c.pacing);
    streamer->add_sink(&sink);
    streamer->set_finished_callback(finished.callback());

    streamer->start(std::make_unique<PipeSoundSource>(producer.path().string()));
    ASSERT_TRUE(producer.wait_written(20s));
    ASSERT_TRUE(sink.wait_for_count(c.blocks_before, 20s));
    std::this_thread::sleep_for(100ms);  // the streaming thread is waiting for data by now
    EXPECT_EQ(sink.count(), c.blocks_before);

    seconds told{-1};
    EXPECT_TRUE(returns_within(bound, producer, [&] { told = streamer->tell(); })) << "tell";
    EXPECT_EQ(told, c.told);
    EXPECT_TRUE(returns_within(bound, producer, [&] { streamer->playpause(); })) << "pause";
    // The resume prefills again and waits again.
    EXPECT_TRUE(returns_within(bound, producer, [&] { streamer->playpause(); })) << "resume";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(returns_within(bound, producer, [&] { told = streamer->tell(); })) << "tell after resume";
    EXPECT_TRUE(returns_within(bound, producer, [&] { streamer->seek_to(0s); })) << "seek";
    EXPECT_TRUE(returns_within(bound, producer, [&] { told = streamer->tell(); })) << "tell after seek";
    EXPECT_TRUE(returns_within(bound, producer, [&] { streamer->stop(); })) << "stop";
    // The next track comes from another silent producer; its prefill waits until the end.
    SilentProducer next(dir / "next.pipe", values_per_second);
    auto next_source = std::make_unique<PipeSoundSource>(next.path().string());
    EXPECT_TRUE(returns_within(bound, producer, [&] { streamer->playpause(); })) << "resume before the next track";
    EXPECT_TRUE(returns_within(bound, next, [&] { streamer->start(std::move(next_source)); })) << "next track";
    ASSERT_TRUE(next.wait_written(20s));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(returns_within(bound, next, [&] { streamer.reset(); })) << "destruction";
    EXPECT_EQ(finished.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SoundStreamer, SilentPipe,
    ::testing::Values(
        // 1 s of 5: the prefill waits; nothing has been sent.
        SilenceCase{"PrefillPlugin", plugin_pacing, values_per_second, 0, 0s},
        SilenceCase{"PrefillClientLib", clientlib_pacing, values_per_second, 0, 0s},
        // One block more than the prefill: refills take what the pipe has without waiting while
        // audio is buffered, so the wait comes once every value has been sent. The last position
        // between steps was second 5 of the source with one block buffered.
        SilenceCase{"RefillPlugin", plugin_pacing, SoundStreamer::prefill_values + 4800, 101, 5s},
        SilenceCase{"RefillClientLib", clientlib_pacing, SoundStreamer::prefill_values + 1920, 251, 5s}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

// A source that cannot tell its position but delivers its samples.
class PositionlessSource : public SoundSource {
public:
    explicit PositionlessSource(size_t values) : left(values) {}
    std::vector<int16_t> get_samples(size_t n) override
    {
        std::lock_guard<std::mutex> g(lock);
        const size_t give = std::min(n, left);
        left -= give;
        return std::vector<int16_t>(give, 3);
    }
    void seek_to(const seconds&) override {}
    seconds tell() override { throw std::runtime_error("position unknown"); }

private:
    std::mutex lock;
    size_t left;
};

TEST(SoundStreamer, ASourceThatCannotTellStillPlaysToItsEnd)
{
    StreamFixture f;
    const size_t total = 3 * 4800;
    f.streamer.start(std::make_unique<PositionlessSource>(total));
    // While streaming, and after the end, tell passes the source's failure on.
    EXPECT_THROW(f.streamer.tell(), std::runtime_error);
    ASSERT_TRUE(f.finished.wait(1, 10s));
    EXPECT_EQ(f.sink.values(), std::vector<int16_t>(total, 3));
    try {
        f.streamer.tell();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "position unknown");
    }
    f.streamer.stop();
    EXPECT_THROW(f.streamer.tell(), std::runtime_error);
}

// ---------------------------------------------------------------- ClientLib pacing

TEST(ClientLibPacing, BlocksOfTwentyMillisecondsWithLinearVolume)
{
    FakeTs3& fake = FakeTs3::instance();
    fake.reset();
    const TS3Functions table = fake.table();
    testing::internal::CaptureStdout();
    TSSoundSink capture(table, 1);
    testing::internal::GetCapturedStdout();

    TempDir dir(true);
    std::atomic<double> volume{0.1};
    Finished finished;
    SoundStreamer streamer(volume, relaxed_clientlib);
    streamer.add_sink(&capture);
    streamer.set_finished_callback(finished.callback());
    std::vector<int16_t> v(3842, 1000);
    v[3841] = -1000;
    write_bytes(dir / "t.raw", as_bytes(v));
    streamer.start(std::make_unique<RawSoundSource>((dir / "t.raw").string()));
    ASSERT_TRUE(finished.wait(1, 20s));

    const auto calls = fake.calls_named("processCustomCaptureData");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args[1], "960");
    EXPECT_EQ(calls[1].args[1], "960");
    EXPECT_EQ(calls[2].args[1], "1");
    const auto blocks = fake.blocks();
    EXPECT_EQ(blocks[0].values[0], 100);
    EXPECT_EQ(blocks[2].values, (std::vector<int16_t>{100, -100}));
}

TEST(ClientLibPacing, RefusedBlockLeavesTheTrackCurrentAndSilent)
{
    FakeTs3& fake = FakeTs3::instance();
    fake.reset();
    const TS3Functions table = fake.table();
    testing::internal::CaptureStdout();
    TSSoundSink capture(table, 1);
    testing::internal::GetCapturedStdout();
    fake.set_result("processCustomCaptureData", 1);

    TempDir dir(true);
    std::atomic<double> volume{1.0};
    Finished finished;
    SoundStreamer streamer(volume, relaxed_clientlib);
    streamer.add_sink(&capture);
    streamer.set_finished_callback(finished.callback());
    const size_t total = 4 * 1920 + 2 * values_per_second;
    write_bytes(dir / "t.raw", as_bytes(pattern_values(0, total)));

    testing::internal::CaptureStderr();
    streamer.start(std::make_unique<RawSoundSource>((dir / "t.raw").string()));
    ASSERT_TRUE(fake.wait_for([&] { return fake.block_count() >= 1; }, 10s));
    std::this_thread::sleep_for(600ms);  // three periods: nothing more may come
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Sending data failed?\n");
    EXPECT_EQ(fake.block_count(), 1u);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(streamer.tell(), 0s);

    // Pause and resume: streaming goes on behind the refused block.
    fake.set_result("processCustomCaptureData", 0);
    streamer.playpause();
    streamer.playpause();
    ASSERT_TRUE(fake.wait_for([&] { return fake.block_count() >= 2; }, 10s));
    streamer.stop();
    EXPECT_EQ(fake.blocks()[1].values, pattern_values(1920, 1920));
}

TEST(ClientLibPacing, LateStepIsReportedAndTheStreamGoesOn)
{
    TempDir dir(true);
    std::atomic<double> volume{1.0};
    RecordingSink sink;
    sink.hook = [](size_t index) {
        if (index == 1)
            std::this_thread::sleep_for(500ms);
        return true;
    };
    Finished finished;
    SoundStreamer streamer(volume, relaxed_clientlib);
    streamer.add_sink(&sink);
    streamer.set_finished_callback(finished.callback());
    const size_t blocks = 8;
    write_bytes(dir / "t.raw", as_bytes(pattern_values(0, blocks * 1920)));

    testing::internal::CaptureStderr();
    streamer.start(std::make_unique<RawSoundSource>((dir / "t.raw").string()));
    const bool done = finished.wait(1, 20s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << sink.count() << " blocks\n" << err;
    // Nothing is dropped, and only the late steps are reported, each with the ClientLib's wording.
    EXPECT_EQ(sink.values(), pattern_values(0, blocks * 1920));
    ASSERT_GE(streamer.missed_deadlines(), 1u);
    std::string expected;
    for (uint64_t i = 0; i < streamer.missed_deadlines(); ++i)
        expected += "Error; missed deadline\n";
    EXPECT_EQ(err, expected);
    // The late blocks went out one after the other without sleeping, and then the pace resumed:
    // the deadlines kept their period, so the last block keeps to the original schedule.
    const auto got = sink.blocks();
    EXPECT_LT(got[3].at - got[2].at, 150ms);  // a block's time is taken before the sink's stall
    const auto ideal_last = got.front().at + milliseconds(200 * (blocks - 1) - 60);
    EXPECT_LT(got.back().at, ideal_last + 150ms);
}

}  // namespace

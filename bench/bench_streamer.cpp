// Pacing and cost of the streaming path: a real Opus file decoded, scaled and handed to both of the
// plugin's sinks (a host table that accepts every block, and a FIFO nobody reads).
//
// LYRABRIDGE_BENCH_SECONDS sets the length of the streamed file (default 30), and
// LYRABRIDGE_BENCH_PIPE_SECONDS how long the ".pipe" producer writes (default 10).

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_settings.h"
#include "captured_output.h"
#include "fifosoundsink.h"
#include "opus_fixture.h"
#include "opussoundsource.h"
#include "pcm_pattern.h"
#include "pipesoundsource.h"
#include "soundstreamer.h"
#include "temp_dir.h"
#include "tssoundsink.h"

using namespace std::chrono;

namespace {

int track_seconds()
{
    return env_count("LYRABRIDGE_BENCH_SECONDS", 30);
}

// One shared working folder with the test file, made once.
struct Files {
    TempDir dir;
    std::string opus = (dir / "track.opus").string();
    std::string fifo = (dir / "output_raw.fifo").string();
    Files()
    {
        OpusFixture fx;
        fx.samples_per_channel = 48000ull * static_cast<unsigned>(track_seconds());
        write_opus_file(opus, fx);
    }
};
Files& files()
{
    static Files f;
    return f;
}

// A host that takes every block: the cost of the real call boundary without a recording fake.
unsigned ok_close(uint64)
{
    return 0;
}
unsigned ok_open(uint64, const char*, const char*)
{
    return 0;
}
unsigned ok_preprocessor(uint64, const char*, const char*)
{
    return 0;
}
unsigned ok_capture(const char*, const short* buffer, int frames)
{
    benchmark::DoNotOptimize(buffer[frames > 0 ? frames - 1 : 0]);
    return 0;
}
TS3Functions accepting_host()
{
    TS3Functions t{};
    t.closeCaptureDevice = ok_close;
    t.closePlaybackDevice = ok_close;
    t.openCaptureDevice = ok_open;
    t.setPreProcessorConfigValue = ok_preprocessor;
    t.processCustomCaptureData = ok_capture;
    return t;
}
const TS3Functions host = accepting_host();

// Runs fn with standard output sent to /dev/null (the sink's "Opened capture device.").
template <typename Fn>
auto quietly(Fn fn)
{
    CapturedOutput quiet(1, CapturedOutput::Keep::nothing);
    return fn();
}

// Notes when each block arrives and the streaming thread's CPU clock at that moment.
class TimestampSink : public SoundSink {
public:
    bool send_samples(std::span<int16_t> block) override
    {
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        std::lock_guard<std::mutex> g(m);
        values += block.size();
        at.push_back(steady_clock::now());
        cpu_ns.push_back(cpu.tv_sec * 1000000000ll + cpu.tv_nsec);
        return true;
    }
    std::mutex m;
    std::vector<steady_clock::time_point> at;
    std::vector<long long> cpu_ns;
    size_t values = 0;
};

struct Stream {
    explicit Stream(StreamPacing pacing) : streamer(volume, pacing) {}
    std::atomic<double> volume{0.1};
    TimestampSink stamps;
    std::atomic<bool> done{false};
    SoundStreamer streamer;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Streams the file through n streamers at once (optionally with every core busy) and reports how
// far each block landed from its ideal time: block k at period k - (period - first deadline) after
// block 0.
void run_pacing(benchmark::State& state, int n_streams, bool load_all_cores, StreamPacing pacing = plugin_pacing)
{
    const auto period_ms = pacing.period.count();
    const auto lead_ms = (pacing.period - pacing.first_deadline).count();
    auto& f = files();
    std::atomic<bool> busy{load_all_cores};
    std::vector<std::thread> burners;
    if (load_all_cores)
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
            burners.emplace_back([&] {
                volatile unsigned long x = 0;
                while (busy.load(std::memory_order_relaxed))
                    x = x + 1;
            });

    std::vector<double> intervals, deviations;
    uint64_t missed = 0;
    int completed = 0;
    double cpu_per_block_us = 0;
    for (auto _ : state) {
        auto ts_sink = quietly([] { return std::make_unique<TSSoundSink>(host, 1); });
        FIFOSoundSink fifo_sink(f.fifo, 1);
        std::vector<std::unique_ptr<Stream>> streams;
        for (int i = 0; i < n_streams; ++i) {
            auto s = std::make_unique<Stream>(pacing);
            s->streamer.add_sink(ts_sink.get());
            s->streamer.add_sink(&fifo_sink);
            s->streamer.add_sink(&s->stamps);
            s->streamer.set_finished_callback([d = &s->done] { d->store(true); });
            streams.push_back(std::move(s));
        }
        for (auto& s : streams)
            s->streamer.start(std::make_unique<OpusSoundSource>(f.opus));
        for (auto& s : streams)
            while (!s->done)
                std::this_thread::sleep_for(100ms);
        for (auto& s : streams) {
            s->streamer.stop();
            missed += s->streamer.missed_deadlines();
            completed += s->done ? 1 : 0;
            const auto& at = s->stamps.at;
            for (size_t k = 1; k < at.size(); ++k) {
                intervals.push_back(duration<double, std::milli>(at[k] - at[k - 1]).count());
                const auto ideal = at[0] + milliseconds(period_ms * static_cast<long long>(k) - lead_ms);
                deviations.push_back(std::abs(duration<double, std::milli>(at[k] - ideal).count()));
            }
            const auto& cpu = s->stamps.cpu_ns;
            if (cpu.size() > 2)
                cpu_per_block_us += static_cast<double>(cpu.back() - cpu[1]) / 1000.0 /
                                    static_cast<double>(cpu.size() - 2) / static_cast<double>(n_streams);
        }
    }
    busy = false;
    for (auto& t : burners)
        t.join();

    // intervals 2.. only: the step from block 0 to block 1 is 38 ms by design
    std::vector<double> steady(intervals.size() > 1 ? intervals.begin() + 1 : intervals.begin(), intervals.end());
    state.counters["median_interval_ms"] = percentile(steady, 0.5);
    state.counters["p99_dev_ms"] = percentile(deviations, 0.99);
    state.counters["max_dev_ms"] = deviations.empty() ? 0 : *std::max_element(deviations.begin(), deviations.end());
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["completed"] = completed;
    state.counters["blocks"] = static_cast<double>(deviations.size() + static_cast<size_t>(n_streams));
    state.counters["cpu_us_per_block"] = cpu_per_block_us;
    // share of one core per playing stream: CPU per block over the period
    state.counters["core_pct_per_stream"] = cpu_per_block_us / (static_cast<double>(period_ms) * 1000.0) * 100.0;
}

void BM_Pacing_1Stream(benchmark::State& state)
{
    run_pacing(state, 1, false);
}
void BM_Pacing_4Streams(benchmark::State& state)
{
    run_pacing(state, 4, false);
}
void BM_Pacing_1Stream_AllCoresBusy(benchmark::State& state)
{
    run_pacing(state, 1, true);
}
void BM_Pacing_ClientLib_1Stream(benchmark::State& state)
{
    run_pacing(state, 1, false, clientlib_pacing);
}
BENCHMARK(BM_Pacing_1Stream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Pacing_4Streams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Pacing_1Stream_AllCoresBusy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Pacing_ClientLib_1Stream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Writes all of bytes into fd, a pipe's write end; false when a write fails (the reader went away).
bool write_all(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// A program that feeds a ".pipe" at exactly real-time speed: 20 ms of the test pattern at a time,
// each on its own deadline, for `seconds`; then it closes the pipe.
class RealTimeProducer {
public:
    RealTimeProducer(std::string fifo, int seconds) : writer([this, fifo, seconds] { run(fifo, seconds); }) {}
    ~RealTimeProducer() { writer.join(); }
    RealTimeProducer(const RealTimeProducer&) = delete;
    RealTimeProducer& operator=(const RealTimeProducer&) = delete;

private:
    static void run(const std::string& fifo, int seconds)
    {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the bot's reader
        if (fd < 0)
            return;
        constexpr size_t chunk = values_per_second / 50;  // 20 ms
        auto next = steady_clock::now();
        for (size_t from = 0; from < values_per_second * static_cast<size_t>(seconds); from += chunk) {
            if (!write_all(fd, as_bytes(pattern_values(from, chunk)))) {
                ::close(fd);
                return;
            }
            next += milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    }
    std::thread writer;
};

// A ".pipe" track whose producer writes at real-time speed, under either pace: how many steps came
// late, whether the track played to its end, and the longest gap between blocks once playing.
void run_live_pipe(benchmark::State& state, StreamPacing pacing)
{
    const int seconds = env_count("LYRABRIDGE_BENCH_PIPE_SECONDS", 10);
    std::signal(SIGPIPE, SIG_IGN);  // a producer whose reader went away sees EPIPE instead
    uint64_t missed = 0;
    int completed = 0;
    double longest_gap_ms = 0, delivered_pct = 0;
    for (auto _ : state) {
        TempDir dir;
        const std::string fifo = (dir / "live.pipe").string();
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            state.SkipWithError("mkfifo failed");
            return;
        }
        RealTimeProducer producer(fifo, seconds);
        Stream s(pacing);
        s.streamer.add_sink(&s.stamps);
        s.streamer.set_finished_callback([d = &s.done] { d->store(true); });
        s.streamer.start(std::make_unique<PipeSoundSource>(fifo));
        // The prefill waits for 5 s of audio; then the producer's time and the 5 s buffered.
        const auto bound = steady_clock::now() + std::chrono::seconds(seconds + 20);
        while (!s.done && steady_clock::now() < bound)
            std::this_thread::sleep_for(100ms);
        s.streamer.stop();
        missed += s.streamer.missed_deadlines();
        completed += s.done ? 1 : 0;
        const auto& at = s.stamps.at;
        for (size_t k = 2; k < at.size(); ++k)
            longest_gap_ms = std::max(longest_gap_ms, duration<double, std::milli>(at[k] - at[k - 1]).count());
        delivered_pct += 100.0 * static_cast<double>(at.size() * pacing.block_values) /
                         static_cast<double>(values_per_second * static_cast<size_t>(seconds));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["completed"] = completed;
    state.counters["longest_gap_ms"] = longest_gap_ms;
    state.counters["delivered_pct"] = delivered_pct / n;
}

void BM_LivePipe_Plugin(benchmark::State& state)
{
    run_live_pipe(state, plugin_pacing);
}
void BM_LivePipe_ClientLib(benchmark::State& state)
{
    run_live_pipe(state, clientlib_pacing);
}
BENCHMARK(BM_LivePipe_Plugin)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LivePipe_ClientLib)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A program that fills the prefill at once, falls silent for longer than the buffer lasts while it
// keeps the pipe open, and then writes on: 20 ms of the test pattern at a time at `speed` times
// real time, for `seconds` of audio; then it closes the pipe. It notes when it wrote again.
class StallingProducer {
public:
    StallingProducer(std::string fifo, milliseconds silence, double speed, int seconds)
        : writer([this, fifo, silence, speed, seconds] { run(fifo, silence, speed, seconds); })
    {}
    ~StallingProducer() { writer.join(); }
    StallingProducer(const StallingProducer&) = delete;
    StallingProducer& operator=(const StallingProducer&) = delete;

    std::atomic<steady_clock::time_point> back{};

private:
    void run(const std::string& fifo, milliseconds silence, double speed, int seconds)
    {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
        if (fd < 0)
            return;
        const size_t burst = SoundStreamer::prefill_values;
        constexpr size_t chunk = values_per_second / 50;  // 20 ms
        const auto every = duration_cast<microseconds>(milliseconds(20) / speed);
        if (write_all(fd, as_bytes(pattern_values(0, burst)))) {
            std::this_thread::sleep_for(silence);
            back = steady_clock::now();
            auto next = back.load();
            for (size_t from = burst; from < burst + values_per_second * static_cast<size_t>(seconds); from += chunk) {
                if (!write_all(fd, as_bytes(pattern_values(from, chunk))))
                    break;
                next += every;
                std::this_thread::sleep_until(next);
            }
        }
        ::close(fd);
    }
    std::thread writer;
};

// A ".pipe" producer that stalls past the 5 s buffer and then writes on without closing the pipe:
// how long after it wrote again the first block went out (heard_after_ms), the longest gap between
// blocks from then on, late steps, and whether every value came through. With `pause`, the
// listener pauses and resumes once everything buffered has gone out, while the producer is still
// silent (resumed_in_silence counts the runs where that came in time).
void run_stalled_pipe(benchmark::State& state, StreamPacing pacing, double speed, bool pause = false)
{
    const int seconds = env_count("LYRABRIDGE_BENCH_PIPE_SECONDS", 10);
    std::signal(SIGPIPE, SIG_IGN);
    uint64_t missed = 0;
    int completed = 0, resumed_in_silence = 0;
    double heard_after_ms = 0, longest_gap_ms = 0, delivered_pct = 0;
    for (auto _ : state) {
        TempDir dir;
        const std::string fifo = (dir / "stall.pipe").string();
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            state.SkipWithError("mkfifo failed");
            return;
        }
        StallingProducer producer(fifo, milliseconds(6500), speed, seconds);
        Stream s(pacing);
        s.streamer.add_sink(&s.stamps);
        s.streamer.set_finished_callback([d = &s.done] { d->store(true); });
        s.streamer.start(std::make_unique<PipeSoundSource>(fifo));
        const auto bound = steady_clock::now() + std::chrono::seconds(static_cast<int>(seconds / speed) + 30);
        bool paused = !pause;
        auto all_buffered_sent = [&] {
            std::lock_guard<std::mutex> g(s.stamps.m);
            return s.stamps.values >= SoundStreamer::prefill_values;
        };
        while (!s.done && steady_clock::now() < bound) {
            if (!paused && all_buffered_sent()) {
                std::this_thread::sleep_for(100ms);  // the streamer waits for the producer by now
                s.streamer.playpause();
                s.streamer.playpause();
                paused = true;
                resumed_in_silence += producer.back.load() == steady_clock::time_point{} ? 1 : 0;
            }
            std::this_thread::sleep_for(paused ? 100ms : 5ms);
        }
        s.streamer.stop();
        missed += s.streamer.missed_deadlines();
        completed += s.done ? 1 : 0;
        const auto& at = s.stamps.at;
        const size_t first_after = SoundStreamer::prefill_values / pacing.block_values;
        if (at.size() > first_after) {
            heard_after_ms =
                std::max(heard_after_ms, duration<double, std::milli>(at[first_after] - producer.back.load()).count());
            for (size_t k = first_after + 1; k < at.size(); ++k)
                longest_gap_ms = std::max(longest_gap_ms, duration<double, std::milli>(at[k] - at[k - 1]).count());
        }
        delivered_pct +=
            100.0 * static_cast<double>(s.stamps.values) /
            static_cast<double>(SoundStreamer::prefill_values + values_per_second * static_cast<size_t>(seconds));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["heard_after_ms"] = heard_after_ms;
    state.counters["longest_gap_after_ms"] = longest_gap_ms;
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["completed"] = completed;
    state.counters["delivered_pct"] = delivered_pct / n;
    if (pause)
        state.counters["resumed_in_silence"] = resumed_in_silence;
}

void BM_StalledPipe_Plugin_RealTime(benchmark::State& state)
{
    run_stalled_pipe(state, plugin_pacing, 1.0);
}
void BM_StalledPipe_Plugin_HalfSpeed(benchmark::State& state)
{
    run_stalled_pipe(state, plugin_pacing, 0.5);
}
void BM_StalledPipe_ClientLib_RealTime(benchmark::State& state)
{
    run_stalled_pipe(state, clientlib_pacing, 1.0);
}
void BM_StalledPipe_ClientLib_HalfSpeed(benchmark::State& state)
{
    run_stalled_pipe(state, clientlib_pacing, 0.5);
}
void BM_StalledPipe_Plugin_PausedInTheSilence(benchmark::State& state)
{
    run_stalled_pipe(state, plugin_pacing, 1.0, true);
}
void BM_StalledPipe_ClientLib_PausedInTheSilence(benchmark::State& state)
{
    run_stalled_pipe(state, clientlib_pacing, 1.0, true);
}
BENCHMARK(BM_StalledPipe_Plugin_RealTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StalledPipe_Plugin_HalfSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StalledPipe_ClientLib_RealTime)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StalledPipe_ClientLib_HalfSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StalledPipe_Plugin_PausedInTheSilence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StalledPipe_ClientLib_PausedInTheSilence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The work of one step without the sleep: decode 4800 values, queue them, scale, both sinks.
void BM_BlockCost(benchmark::State& state)
{
    auto& f = files();
    auto ts_sink = quietly([] { return std::make_unique<TSSoundSink>(host, 1); });
    FIFOSoundSink fifo_sink(f.fifo, 1);
    auto source = std::make_unique<OpusSoundSource>(f.opus);
    std::deque<int16_t> buffer;
    std::vector<int16_t> block(4800);
    for (auto _ : state) {
        source->insert_samples(4800, buffer);
        if (buffer.size() < 4800) {
            state.PauseTiming();
            source->seek_to(seconds(0));
            buffer.clear();
            source->insert_samples(4800, buffer);
            state.ResumeTiming();
        }
        std::copy_n(buffer.begin(), 4800, block.begin());
        buffer.erase(buffer.begin(), buffer.begin() + 4800);
        apply_volume(block, 0.1, StreamPacing::VolumeLaw::cubic);
        ts_sink->send_samples(block);
        fifo_sink.send_samples(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockCost)->Unit(benchmark::kMicrosecond);

// Decode of the whole file by the Opus source, and by ffmpeg on the same file, in one run.
void BM_DecodeVsFfmpeg(benchmark::State& state)
{
    auto& f = files();
    const double audio_s = track_seconds();
    double ours_s = 0, ffmpeg_s = 0;
    const std::string cmd = "ffmpeg -nostdin -v quiet -i '" + f.opus + "' -f s16le - > /dev/null";
    for (auto _ : state) {
        auto t0 = steady_clock::now();
        OpusSoundSource src(f.opus);
        size_t values = 0;
        for (;;) {
            auto v = src.get_samples(480000);
            if (v.empty())
                break;
            values += v.size();
        }
        benchmark::DoNotOptimize(values);
        auto t1 = steady_clock::now();
        const int rc = std::system(cmd.c_str());
        auto t2 = steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        ours_s += duration<double>(t1 - t0).count();
        ffmpeg_s += duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_x_realtime"] = audio_s * n / ours_s;
    state.counters["ffmpeg_x_realtime"] = audio_s * n / ffmpeg_s;
    state.counters["ours_over_ffmpeg"] = ffmpeg_s / ours_s;
}
BENCHMARK(BM_DecodeVsFfmpeg)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

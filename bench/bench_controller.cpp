// The controller's two costs that users feel: how long a PLAY request takes to reach the sinks
// (matching, opening, the 5 s prefill, the first block), and how long a full re-index of the music
// folder takes, which every change in the folder triggers, against the bare cost of the opusfile
// calls that indexing has to make.
//
// LYRABRIDGE_BENCH_LIBRARY sets the number of files of the re-index benchmark (default 10000).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opusfile.h>

#include "bench_settings.h"
#include "captured_output.h"
#include "fake_ts3.h"
#include "library.h"
#include "lyrabridge.h"
#include "opus_fixture.h"
#include "temp_dir.h"

using namespace std::chrono;

namespace {

int library_size()
{
    return env_count("LYRABRIDGE_BENCH_LIBRARY", 10000);
}

// ---- PLAY to the first block ----

struct RunningBot {
    TempDir dir{true};
    TS3Functions table = FakeTs3::instance().table();
    std::unique_ptr<Lyrabridge> bot;
    std::filesystem::path target;

    RunningBot()
    {
        // A library of 100 tracks, so that matching has a realistic amount of work.
        for (int i = 0; i < 99; ++i)
            write_tagged_opus(dir / "data" / ("album" + std::to_string(i % 10)) / ("t" + std::to_string(i) + ".opus"),
                              "Filler Song Number " + std::to_string(i), "Some Artist " + std::to_string(i % 7),
                              "Album " + std::to_string(i % 10), 2.0);
        target = dir / "data" / "target.opus";
        write_tagged_opus(target, "Wandering Lanterns", "The Quiet Harbour", "Night Tides", 30.0);
        FakeTs3::instance().reset();
        bot = std::make_unique<Lyrabridge>(table);
        sync();
    }
    ~RunningBot() { bot.reset(); }
    size_t replies() { return FakeTs3::instance().calls_named("requestSendChannelTextMsg").size(); }
    // Waits until every request handed in before has been handled.
    void sync()
    {
        size_t before = replies();
        bot->send_request(UserRequest{RequestType::SHOW_QUEUE, std::string(), FROM_CHAT});
        FakeTs3::instance().wait_for([&] { return replies() > before; }, seconds(30));
    }
};

RunningBot& running_bot()
{
    static RunningBot b;
    return b;
}

void play_to_first_block(benchmark::State& state, bool by_name)
{
    // The controller prints one "Option:" line per library track on every match.
    CapturedOutput quiet(1, CapturedOutput::Keep::nothing);
    auto& b = running_bot();
    auto& fake = FakeTs3::instance();
    for (auto _ : state) {
        b.bot->send_request(UserRequest{RequestType::STOP, std::string(), FROM_CHAT});
        b.sync();
        fake.reset();
        auto t0 = steady_clock::now();
        if (by_name)
            b.bot->send_request(UserRequest{RequestType::PLAY, std::string("wandering lanterns"), FROM_CHAT});
        else
            b.bot->send_request(UserRequest{RequestType::PLAYTRACK, Track(b.target), FROM_DBUS});
        if (!fake.wait_for([&] { return fake.block_count() > 0; }, seconds(10))) {
            state.SkipWithError("no block reached the sinks");
            break;
        }
        auto first = fake.blocks().front().at;
        state.SetIterationTime(duration<double>(first - t0).count());
    }
    b.bot->send_request(UserRequest{RequestType::STOP, std::string(), FROM_CHAT});
    b.sync();
}

void BM_PlayByNameToFirstBlock(benchmark::State& state)
{
    play_to_first_block(state, true);
}
BENCHMARK(BM_PlayByNameToFirstBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_PlayTrackToFirstBlock(benchmark::State& state)
{
    play_to_first_block(state, false);
}
BENCHMARK(BM_PlayTrackToFirstBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// ---- full re-index ----

struct BigLibrary {
    TempDir dir{true};
    std::vector<std::filesystem::path> files;
    BigLibrary()
    {
        // Small files, 100 folders of up to 100: the cost is in opening and reading headers.
        OpusFixture fx;
        fx.samples_per_channel = 4800;  // 0.1 s
        const int n = library_size();
        for (int i = 0; i < n; ++i) {
            fx.comments = {"TITLE=Song " + std::to_string(i), "ARTIST=Artist " + std::to_string(i % 97),
                           "ALBUM=Album " + std::to_string(i % 100)};
            auto path = dir / "data" / ("folder" + std::to_string(i % 100)) / ("song" + std::to_string(i) + ".opus");
            write_opus_file(path, fx);
            files.push_back(path);
        }
    }
};

BigLibrary& big_library()
{
    static BigLibrary l;
    return l;
}

void BM_LibraryReindex(benchmark::State& state)
{
    auto& l = big_library();
    CapturedOutput quiet(1, CapturedOutput::Keep::nothing);
    Library library;  // the working folder's "data", as the controller's
    for (auto _ : state)
        library.index();
    state.counters["files"] = static_cast<double>(l.files.size());
}
BENCHMARK(BM_LibraryReindex)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// What any index has to do per file: open it, read its tags, read its length, close it.
void BM_BareOpusfileCalls(benchmark::State& state)
{
    auto& l = big_library();
    for (auto _ : state) {
        for (const auto& path : l.files) {
            int error = 0;
            OggOpusFile* f = op_open_file(path.c_str(), &error);
            if (f == nullptr) {
                state.SkipWithError("op_open_file failed");
                return;
            }
            const OpusTags* tags = op_tags(f, -1);
            benchmark::DoNotOptimize(tags);
            benchmark::DoNotOptimize(op_pcm_total(f, -1));
            op_free(f);
        }
    }
    state.counters["files"] = static_cast<double>(l.files.size());
}
BENCHMARK(BM_BareOpusfileCalls)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

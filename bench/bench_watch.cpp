// What a copy into the music folder costs the bot: how many times it reads the whole library
// again, and how long a request handed in during the copy waits for its answer.
//
// LYRABRIDGE_BENCH_LIBRARY sets the number of files already in the library (default 1000),
// LYRABRIDGE_BENCH_BURST the number of files copied in one after the other (default 200).
//
// And, for "data" as a link to a folder elsewhere: how long after that folder comes back the
// library is read again (renamed back into place, or its disk mounted again), and how much
// processor time the bot takes while the link leads nowhere; the same for a disk mounted at "data"
// itself. And what an idle bot costs the machine with a real library (processor time and wake-ups
// of the whole process while nothing changes), and what a disk mounted and unmounted outside the
// library costs it.

#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_settings.h"
#include "captured_output.h"
#include "count_of.h"
#include "cpu_ticks.h"
#include "fake_ts3.h"
#include "lyrabridge.h"
#include "opus_fixture.h"
#include "temp_dir.h"

using namespace std::chrono;

namespace {

size_t replies()
{
    return FakeTs3::instance().calls_named("requestSendChannelTextMsg").size();
}

// Waits until the count of re-indexes has not moved for 3 s, and returns it.
size_t settle(const CapturedOutput& out)
{
    size_t last = count_of(out.text(), "Indexing library...");
    for (;;) {
        std::this_thread::sleep_for(seconds(3));
        size_t now = count_of(out.text(), "Indexing library...");
        if (now == last)
            return now;
        last = now;
    }
}

void BM_CopyBurstIntoLibrary(benchmark::State& state)
{
    const int library = env_count("LYRABRIDGE_BENCH_LIBRARY", 1000);
    const int burst = env_count("LYRABRIDGE_BENCH_BURST", 200);
    TempDir dir(true);
    OpusFixture fx;
    fx.samples_per_channel = 4800;
    for (int i = 0; i < library; ++i) {
        fx.comments = {"TITLE=Song " + std::to_string(i), "ARTIST=Artist " + std::to_string(i % 97)};
        write_opus_file(dir / "data" / ("folder" + std::to_string(i % 100)) / ("s" + std::to_string(i) + ".opus"), fx);
    }
    for (int i = 0; i < burst; ++i) {
        fx.comments = {"TITLE=Copied " + std::to_string(i), "ARTIST=Copier"};
        write_opus_file(dir / "staging" / ("c" + std::to_string(i) + ".opus"), fx);
    }
    CapturedOutput out(1);
    CapturedOutput err(2, CapturedOutput::Keep::nothing);
    TS3Functions table = FakeTs3::instance().table();
    FakeTs3::instance().reset();
    auto bot = std::make_unique<Lyrabridge>(table);
    auto ask = [&](seconds timeout) {
        size_t before = replies();
        bot->send_request(UserRequest{RequestType::TELL, std::string(), FROM_CHAT});
        return FakeTs3::instance().wait_for([&] { return replies() > before; }, timeout);
    };
    ask(seconds(60));
    // The album's folder exists and is watched before the copy, as when files are copied into
    // an existing folder.
    std::filesystem::create_directories(dir / "data" / "album");
    settle(out);

    for (auto _ : state) {
        const size_t indexed_before = count_of(out.text(), "Indexing library...");
        std::atomic<bool> copying{true};
        duration<double> worst{};
        std::thread asker([&] {
            // Asks every 20 ms while the copy runs and until the bot has caught up.
            while (copying) {
                auto t0 = steady_clock::now();
                if (!ask(seconds(600)))
                    break;
                worst = std::max<duration<double>>(worst, steady_clock::now() - t0);
                std::this_thread::sleep_for(milliseconds(20));
            }
        });
        auto t0 = steady_clock::now();
        for (int i = 0; i < burst; ++i)
            std::filesystem::copy_file(dir / "staging" / ("c" + std::to_string(i) + ".opus"),
                                       dir / "data" / "album" / ("c" + std::to_string(i) + ".opus"));
        const duration<double> copy_time = steady_clock::now() - t0;
        const size_t last = settle(out);
        copying = false;
        asker.join();
        state.counters["library"] = library;
        state.counters["copied"] = burst;
        state.counters["copy_ms"] = copy_time.count() * 1000;
        state.counters["reindexes"] = static_cast<double>(last - indexed_before);
        state.counters["worst_answer_ms"] = worst.count() * 1000;
    }
    bot.reset();
}
BENCHMARK(BM_CopyBurstIntoLibrary)->Unit(benchmark::kSecond)->Iterations(1);

size_t indexings(const CapturedOutput& out)
{
    return count_of(out.text(), "Indexing library...");
}

// Waits for a re-index after `before` re-indexes; the time it took, or a negative one when none came.
duration<double> until_indexed(const CapturedOutput& out, size_t before, steady_clock::time_point from)
{
    while (indexings(out) <= before) {
        if (steady_clock::now() - from > seconds(30))
            return duration<double>(-1);
        std::this_thread::sleep_for(milliseconds(1));
    }
    return steady_clock::now() - from;
}

// A controller on the recording host table, returned once its loop answers.
std::unique_ptr<Lyrabridge> running_bot(TS3Functions& table)
{
    FakeTs3::instance().reset();
    auto bot = std::make_unique<Lyrabridge>(table);
    size_t before = replies();
    bot->send_request(UserRequest{RequestType::TELL, std::string(), FROM_CHAT});
    FakeTs3::instance().wait_for([&] { return replies() > before; }, seconds(60));
    return bot;
}

// Argument 0: the folder is renamed away and back (a watcher sees it). Argument 1: it lies on a
// tmpfs that is unmounted and mounted again (no watcher sees that; needs the right to mount).
// Argument 2: the tmpfs is mounted at "data" itself, a plain folder, and holds the music folder.
void BM_LinkedFolderComesBack(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const bool remount = state.range(0) >= 1;
    const bool at_data = state.range(0) == 2;
    TempDir dir(true);
    const fs::path work = fs::canonical(dir.path());
    const fs::path shelf = work / (at_data ? "data" : remount ? "disk" : "shelf");
    fs::create_directories(shelf);
    bool mounted = false;
    auto mount_disk = [&] {
        mounted = ::mount("lyrabridge-bench", shelf.c_str(), "tmpfs", 0, "size=16m") == 0;
        return mounted;
    };
    if (remount && !mount_disk()) {
        state.SkipWithError("no tmpfs can be mounted here");
        for (auto _ : state) {}
        return;
    }
    std::shared_ptr<void> unmount(nullptr, [&](void*) {
        if (mounted)
            umount2(shelf.c_str(), MNT_DETACH);
    });
    // The folder with one track, made whole beside its place and moved in.
    auto make_music = [&] {
        OpusFixture fx;
        fx.samples_per_channel = 4800;
        fx.comments = {"TITLE=Far Away", "ARTIST=Other Disk"};
        write_opus_file(shelf / "staging" / "far.opus", fx);
        fs::rename(shelf / "staging", shelf / "music");
    };
    make_music();
    if (!at_data)
        fs::create_directory_symlink(shelf / "music", work / "data");
    CapturedOutput out(1);
    CapturedOutput err(2, CapturedOutput::Keep::nothing);
    TS3Functions table = FakeTs3::instance().table();
    auto bot = running_bot(table);

    for (auto _ : state) {
        size_t indexed = indexings(out);
        if (remount) {
            mounted = !FakeTs3::instance().wait_for([&] { return umount2(shelf.c_str(), 0) == 0; }, seconds(30));
        } else {
            fs::rename(shelf / "music", shelf / "away");
        }
        until_indexed(out, indexed, steady_clock::now());
        settle(out);  // also three seconds in which "data" leads nowhere
        const long ticks = process_cpu_ticks(getpid());
        const auto idle_from = steady_clock::now();
        // Plus a random part of a second, so that nothing done on a clock comes back in step.
        std::this_thread::sleep_for(seconds(3) + milliseconds(std::random_device()() % 1000));
        const double idle_cpu = static_cast<double>(process_cpu_ticks(getpid()) - ticks) / sysconf(_SC_CLK_TCK) /
                                duration<double>(steady_clock::now() - idle_from).count();
        indexed = indexings(out);
        const auto back = steady_clock::now();
        if (remount) {
            mount_disk();
            make_music();
        } else {
            fs::rename(shelf / "away", shelf / "music");
        }
        const duration<double> took = until_indexed(out, indexed, back);
        state.counters["comeback_ms"] = took.count() * 1000;
        state.counters["cpu_share_while_away"] = idle_cpu;
        settle(out);
    }
    bot.reset();
}
BENCHMARK(BM_LinkedFolderComesBack)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1);

// A library of LYRABRIDGE_BENCH_IDLE_LIBRARY Opus files (default 2000) in 100 folders, and where
// "data" reaches it: argument 0, "data" is the plain folder that holds it; argument 1, "data" is a
// link to it through three plain folders below the working folder, all of them watched.
std::filesystem::path make_idle_library(const std::filesystem::path& work, bool linked)
{
    namespace fs = std::filesystem;
    const int library = env_count("LYRABRIDGE_BENCH_IDLE_LIBRARY", 2000);
    const fs::path lib = linked ? work / "srv" / "disk" / "music" / "lib" : work / "data";
    OpusFixture fx;
    fx.samples_per_channel = 4800;
    for (int i = 0; i < library; ++i) {
        fx.comments = {"TITLE=Song " + std::to_string(i), "ARTIST=Artist " + std::to_string(i % 97)};
        write_opus_file(lib / ("folder" + std::to_string(i % 100)) / ("s" + std::to_string(i) + ".opus"), fx);
    }
    if (linked)
        fs::create_directory_symlink("srv/disk/music/lib", work / "data");
    return lib;
}

// Processor time (user and system, of every thread, as the kernel adds it up to the microsecond)
// and context switches of this whole process so far.
struct ProcessUse {
    double cpu_ms = 0;
    long switches = 0;
};

ProcessUse process_use()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return {(us(ru.ru_utime) + us(ru.ru_stime)) / 1000, ru.ru_nvcsw + ru.ru_nivcsw};
}

// Time on a processor, in ns, of every thread of this process but the calling one: the bot's
// threads while the benchmark's own thread mounts and unmounts.
double other_threads_cpu_ns()
{
    double total = 0;
    const std::string own = std::to_string(gettid());
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || entry->d_name == own)
            continue;
        std::ifstream schedstat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
        double ns = 0;
        if (schedstat >> ns)
            total += ns;
    }
    closedir(dir);
    return total;
}

// The bot idle for LYRABRIDGE_BENCH_IDLE_SECONDS (default 60) with a real library: the processor
// time of the whole process meanwhile, how often its threads were switched in (a bot that wakes on a
// clock shows it here), and how many times it read the library again (none is right).
void BM_IdleBot(benchmark::State& state)
{
    const int idle_seconds = env_count("LYRABRIDGE_BENCH_IDLE_SECONDS", 60);
    TempDir dir(true);
    const std::filesystem::path work = std::filesystem::canonical(dir.path());
    make_idle_library(work, state.range(0) == 1);
    CapturedOutput out(1);
    CapturedOutput err(2, CapturedOutput::Keep::nothing);
    TS3Functions table = FakeTs3::instance().table();
    auto bot = running_bot(table);
    settle(out);
    for (auto _ : state) {
        const size_t indexed = indexings(out);
        const ProcessUse before = process_use();
        const auto from = steady_clock::now();
        std::this_thread::sleep_for(seconds(idle_seconds));
        const ProcessUse after = process_use();
        state.counters["seconds"] = duration<double>(steady_clock::now() - from).count();
        state.counters["cpu_ms"] = after.cpu_ms - before.cpu_ms;
        state.counters["switches"] = static_cast<double>(after.switches - before.switches);
        state.counters["reindexes"] = static_cast<double>(indexings(out) - indexed);
        state.counters["library"] = env_count("LYRABRIDGE_BENCH_IDLE_LIBRARY", 2000);
    }
    bot.reset();
}
BENCHMARK(BM_IdleBot)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// A tmpfs mounted and unmounted LYRABRIDGE_BENCH_MOUNTS times (default 100) beside the library of
// BM_IdleBot (argument as there): the processor time that the bot's threads spend on each change of
// the mount table (it looks whether a folder that it reads is another one now), and how many times
// it read the library again (none is right).
void BM_MountOutsideTheLibrary(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const int mounts = env_count("LYRABRIDGE_BENCH_MOUNTS", 100);
    TempDir dir(true);
    const fs::path work = fs::canonical(dir.path());
    make_idle_library(work, state.range(0) == 1);
    const fs::path elsewhere = work / "elsewhere";
    fs::create_directories(elsewhere);
    if (::mount("lyrabridge-bench", elsewhere.c_str(), "tmpfs", 0, "size=1m") != 0 ||
        umount2(elsewhere.c_str(), 0) != 0) {
        state.SkipWithError("no tmpfs can be mounted here");
        for (auto _ : state) {}
        return;
    }
    CapturedOutput out(1);
    CapturedOutput err(2, CapturedOutput::Keep::nothing);
    TS3Functions table = FakeTs3::instance().table();
    auto bot = running_bot(table);
    settle(out);
    for (auto _ : state) {
        const size_t indexed = indexings(out);
        const double before = other_threads_cpu_ns();
        for (int i = 0; i < mounts; ++i) {
            ::mount("lyrabridge-bench", elsewhere.c_str(), "tmpfs", 0, "size=1m");
            std::this_thread::sleep_for(milliseconds(5));
            umount2(elsewhere.c_str(), 0);
            std::this_thread::sleep_for(milliseconds(5));
        }
        std::this_thread::sleep_for(seconds(1));
        const double used = other_threads_cpu_ns() - before;
        state.counters["changes"] = 2.0 * mounts;
        state.counters["us_per_change"] = used / 1000 / (2.0 * mounts);
        state.counters["reindexes"] = static_cast<double>(indexings(out) - indexed);
        state.counters["folders"] = static_cast<double>(bot->watched_folders());
    }
    bot.reset();
}
BENCHMARK(BM_MountOutsideTheLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

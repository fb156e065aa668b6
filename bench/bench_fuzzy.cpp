// Time of one request against a music library of 1k, 10k and 100k keys shaped like the index's
// (title, artist, album; 20 to 70 bytes): the scorer alone (extract_one: default_process and
// WRatio with the best score so far as cutoff, over every key), and the whole
// Library::find_matching_track over real Opus files with standard output sent to /dev/null.
//
// Extra modes, used by bench/fuzzy_peers.sh to run other libraries on the very same data:
//   bench_fuzzy --dump DIR      writes DIR/keys-N.txt (N = 1000, 10000, 100000) and DIR/queries.txt
//   bench_fuzzy --time DIR      prints, per key count and query, the best match and ms per query
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "captured_output.h"
#include "fuzzy.h"
#include "library.h"
#include "opus_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t library_sizes[] = {1000, 10000, 100000};

struct Key {
    std::string title, artist, album;
    std::string key() const { return title + " " + artist + " " + album; }
};

// Made-up words from syllables, so that keys share letters and pieces the way real titles do.
class KeyMaker {
public:
    explicit KeyMaker(std::uint64_t seed) : rng(seed) {}

    std::string word()
    {
        static const char* syllables[] = {"la", "ne", "ro", "ki",  "ma",  "tu",  "sa",  "lo", "ve", "ri", "on", "an",
                                          "el", "mo", "da", "ry",  "th",  "ght", "ing", "er", "st", "ou", "ba", "ce",
                                          "wi", "ld", "he", "art", "lov", "e",   "ni",  "go", "qu", "z",  "x",  "y"};
        std::string w;
        const std::size_t n = 1 + rng() % 3;
        for (std::size_t i = 0; i < n; ++i)
            w += syllables[rng() % std::size(syllables)];
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        return w;
    }

    std::string words(std::size_t min, std::size_t max)
    {
        std::string s;
        const std::size_t n = min + rng() % (max - min + 1);
        for (std::size_t i = 0; i < n; ++i)
            s += (i ? " " : "") + word();
        return s;
    }

    Key key()
    {
        for (;;) {
            Key k{words(1, 5), words(1, 3), words(0, 5)};
            const std::size_t len = k.key().size();
            if (len >= 20 && len <= 70)
                return k;
        }
    }

    std::mt19937_64 rng;
};

// The first n keys of one fixed sequence (unique), so that the smaller libraries are prefixes.
const std::vector<Key>& all_keys()
{
    static const std::vector<Key> keys = [] {
        KeyMaker maker(42);
        std::vector<Key> out;
        std::set<std::string> seen;
        while (out.size() < library_sizes[std::size(library_sizes) - 1]) {
            Key k = maker.key();
            if (seen.insert(k.key()).second)
                out.push_back(std::move(k));
        }
        return out;
    }();
    return keys;
}

// What users type: title and artist with a typo, artist and title in another order and case,
// one common word, and something that matches nothing well (the scorer's worst case: the best
// score stays low, so few keys can be ruled out early). The first two come from keys without an
// album among the first thousand, so that every library size holds them.
std::vector<std::string> queries()
{
    const auto& keys = all_keys();
    auto no_album = [&](std::size_t from) {
        while (!keys[from].album.empty())
            ++from;
        return keys[from];
    };
    const Key a = no_album(777);
    std::string typo = a.title + " " + a.artist;
    typo[typo.size() / 2] = typo[typo.size() / 2] == 'e' ? 'a' : 'e';
    const Key b = no_album(333);
    std::string artist_title = b.artist + " - " + b.title;
    for (auto& c : artist_title)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {typo, artist_title, "love", "qqq jjj wp"};
}

std::vector<std::string_view> key_views(std::size_t n, std::vector<std::string>& storage)
{
    storage.clear();
    for (std::size_t i = 0; i < n; ++i)
        storage.push_back(all_keys()[i].key());
    std::sort(storage.begin(), storage.end());  // the index's order
    return {storage.begin(), storage.end()};
}

void BM_Scorer(benchmark::State& state)
{
    std::vector<std::string> storage;
    const auto keys = key_views(static_cast<std::size_t>(state.range(0)), storage);
    const std::string query = queries()[static_cast<std::size_t>(state.range(1))];
    std::optional<fuzzy::Match> m;
    for (auto _ : state) {
        m = fuzzy::extract_one(query, keys);
        benchmark::DoNotOptimize(m);
    }
    state.SetLabel(query + (m ? " -> " + std::string(keys[m->index]) : " -> none"));
}

// A music folder of tiny real Opus files, grown as the benchmarks ask for more keys.
class Folder {
public:
    Library& library(std::size_t n)
    {
        if (written < n) {
            for (; written < n; ++written) {
                const Key& k = all_keys()[written];
                OpusFixture fx;
                fx.samples_per_channel = 960;
                fx.amplitude = 0;
                fx.comments = {"TITLE=" + k.title, "ARTIST=" + k.artist};
                if (!k.album.empty())
                    fx.comments.push_back("ALBUM=" + k.album);
                write_opus_file(dir / ("data/" + std::to_string(written) + ".opus"), fx);
            }
            lib.index();
        }
        return lib;
    }

private:
    TempDir dir{true};
    Library lib;
    std::size_t written = 0;
};

Folder& folder()
{
    static Folder f;
    return f;
}

void BM_FindMatchingTrack(benchmark::State& state)
{
    std::optional<Track> found;
    {
        CapturedOutput quiet(1, CapturedOutput::Keep::nothing);
        Library& lib = folder().library(static_cast<std::size_t>(state.range(0)));
        std::string query = queries()[static_cast<std::size_t>(state.range(1))];
        for (auto _ : state) {
            found = lib.find_matching_track(query);
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetLabel(queries()[static_cast<std::size_t>(state.range(1))] + (found ? " -> " + found->title : " -> none"));
}

void args(benchmark::internal::Benchmark* b)
{
    for (std::size_t n : library_sizes)
        for (int q = 0; q < 4; ++q)
            b->Args({static_cast<std::int64_t>(n), q});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Scorer)->Apply(args);
BENCHMARK(BM_FindMatchingTrack)->Apply(args);

int dump(const fs::path& dir)
{
    fs::create_directories(dir);
    for (std::size_t n : library_sizes) {
        std::vector<std::string> storage;
        key_views(n, storage);
        std::ofstream out(dir / ("keys-" + std::to_string(n) + ".txt"));
        for (const auto& k : storage)
            out << k << '\n';
    }
    std::ofstream out(dir / "queries.txt");
    for (const auto& q : queries())
        out << q << '\n';
    return 0;
}

// Processor time of this thread: on a shared, busy machine it is steadier than the wall clock.
double cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Best of five runs per query, in milliseconds of processor time, with the chosen key, as the
// peers' scripts print it.
int time_all()
{
    std::printf("impl\tkeys\tquery\tms\tscore\tmatch\n");
    for (std::size_t n : library_sizes) {
        std::vector<std::string> storage;
        const auto keys = key_views(n, storage);
        for (const auto& q : queries()) {
            double best_ms = 1e30;
            std::optional<fuzzy::Match> m;
            for (int run = 0; run < 5; ++run) {
                const double t0 = cpu_ms();
                m = fuzzy::extract_one(q, keys);
                best_ms = std::min(best_ms, cpu_ms() - t0);
            }
            std::printf("lyrabridge\t%zu\t%s\t%.3f\t%.6g\t%s\n", n, q.c_str(), best_ms, m ? m->score : 0.0,
                        m ? std::string(keys[m->index]).c_str() : "");
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0)
        return dump(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--time") == 0)
        return time_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

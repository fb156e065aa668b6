#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fifo_producer.h"
#include "opus_fixture.h"
#include "opussoundsource.h"
#include "opusutils.h"
#include "pcm_pattern.h"
#include "pipesoundsource.h"
#include "rawsoundsource.h"
#include "temp_dir.h"
#include "track.h"
#include "unique_fd.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Writes values [from, from + n) of the pattern to fd, all of it, as a producer thread: a reader
// that went away ends the writing (EPIPE) without a signal that would end the test process.
void write_pattern(int fd, size_t from, size_t n)
{
    write_all(fd, as_bytes(pattern_values(from, n)));
}

std::string make_fifo(const TempDir& dir, const std::string& name)
{
    const std::string path = (dir / name).string();
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    return path;
}

// ---------------------------------------------------------------- raw file source

TEST(RawSoundSource, ElevenBytesGiveFiveValuesThenNothing)
{
    TempDir dir;
    write_bytes(dir / "odd.raw", std::string("\x01\x00\x02\x00\x03\x00\xff\xff\x00\x80\x7f", 11));
    RawSoundSource src((dir / "odd.raw").string());
    EXPECT_EQ(src.get_samples(100), (std::vector<int16_t>{1, 2, 3, -1, -32768}));
    EXPECT_TRUE(src.get_samples(100).empty());
}

TEST(RawSoundSource, ReadsInOrderSeeksAndTells)
{
    TempDir dir;
    write_bytes(dir / "a.raw", as_bytes(pattern_values(0, 10 * values_per_second)));
    RawSoundSource src((dir / "a.raw").string());
    EXPECT_TRUE(src.get_samples(0).empty());
    EXPECT_EQ(src.tell(), 0s);
    EXPECT_EQ(src.get_samples(1000), pattern_values(0, 1000));
    EXPECT_EQ(src.get_samples(500), pattern_values(1000, 500));

    src.seek_to(7s);
    EXPECT_EQ(src.tell(), 7s);
    EXPECT_EQ(src.get_samples(4), pattern_values(7 * values_per_second, 4));

    src.seek_to(3s);  // back
    EXPECT_EQ(src.get_samples(values_per_second + 10), pattern_values(3 * values_per_second, values_per_second + 10));
    EXPECT_EQ(src.tell(), 4s);  // 4 s and 20 bytes: the fraction is dropped

    src.seek_to(60s);  // past the end is allowed and reads nothing
    EXPECT_TRUE(src.get_samples(10).empty());
}

TEST(RawSoundSource, MissingFileThrowsClearError)
{
    TempDir dir;
    try {
        RawSoundSource src((dir / "nope.raw").string());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to open file; does it exist?");
    }
}

// ---------------------------------------------------------------- what is no regular file

// Everything that opens a track's file for a user or a caller: the two file sources, the track's
// length read and the Opus helper. None may wait: a named pipe that nobody writes used to hold the
// opening thread (the loop or the D-Bus thread) until a writer came, and a device "played" without
// end. Each is refused at once with a text that names the path.
TEST(NoRegularFile, EveryTrackOpenerRefusesItAtOnce)
{
    TempDir dir;
    const std::string fifo = make_fifo(dir, "silent.opus");
    std::filesystem::create_symlink("/dev/zero", dir / "zero.opus");
    std::filesystem::create_symlink("/dev/urandom", dir / "random.opus");
    std::filesystem::create_directory(dir / "folder.opus");

    struct Opener {
        const char* name;
        std::function<void(const std::string&)> open;
    };
    const std::vector<Opener> openers{
        {"RawSoundSource", [](const std::string& p) { RawSoundSource src(p); }},
        {"OpusSoundSource", [](const std::string& p) { OpusSoundSource src(p); }},
        {"get_duration_secs", [](const std::string& p) { opus_utils::get_duration_secs(p); }},
        {"Track", [](const std::string& p) { Track t("a", "b", "c", p); }},
    };
    for (const auto& opener : openers) {
        const std::vector<std::string> paths{fifo, (dir / "zero.opus").string(), (dir / "random.opus").string(),
                                             (dir / "folder.opus").string()};
        for (const std::string& path : paths) {
            SCOPED_TRACE(std::string(opener.name) + " of " + path);
            auto attempt = std::async(std::launch::async, [&] {
                try {
                    opener.open(path);
                    return std::string("no exception");
                } catch (const std::runtime_error& e) {
                    return std::string(e.what());
                }
            });
            if (attempt.wait_for(5s) != std::future_status::ready) {
                // Release an open that waits for a writer, so that the test can end.
                UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
                ADD_FAILURE() << "the open waited";
            }
            EXPECT_EQ(attempt.get(), path + " is not a regular file");
        }
    }
}

TEST(NoRegularFile, PipeSourceRefusesDevicesButWaitsForAFifosWriter)
{
    TempDir dir;
    std::filesystem::create_symlink("/dev/zero", dir / "zero.pipe");
    try {
        PipeSoundSource src((dir / "zero.pipe").string(), 100ms);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), (dir / "zero.pipe").string() + " is neither a named pipe nor a regular file");
    }
}

// A Unix socket bound at path; closed (the entry stays) on destruction.
struct BoundSocket {
    UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    explicit BoundSocket(const std::string& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (!fd || path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("no socket for " + path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("bind failed for " + path);
    }
};

// Whether anything opened the watched entry since the watch began.
struct OpenWatch {
    UniqueFd fd{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    explicit OpenWatch(const std::string& path)
    {
        if (!fd || ::inotify_add_watch(fd.get(), path.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + path);
    }
    bool opened() const
    {
        alignas(inotify_event) char buf[4096];
        return ::read(fd.get(), buf, sizeof buf) > 0;
    }
};

// Every entry that exists and is not a regular file (for a ".pipe": neither a named pipe nor a
// regular file) is refused by its kind, with the path in the text, and without being opened: a
// socket cannot be opened at all, which used to read as a missing file or a failed Opus open, and
// opening a device can have effects of its own. That nothing is opened shows on a folder, whose
// opening the kernel reports, and on a named pipe, whose writer waits until a reader opens it.
TEST(NoRegularFile, EveryKindIsRefusedBeforeTheOpen)
{
    TempDir dir;
    const std::string socket_path = (dir / "socket").string();
    BoundSocket socket(socket_path);
    std::filesystem::create_symlink(socket_path, dir / "link-to-socket");
    std::filesystem::create_symlink("/dev/null", dir / "null");
    const std::string fifo = make_fifo(dir, "fifo");
    std::filesystem::create_directory(dir / "folder");
    std::vector<std::string> kinds{"socket", "link-to-socket", "null", "folder", "fifo"};
    struct stat tty {};
    if (::stat("/dev/tty", &tty) == 0) {
        std::filesystem::create_symlink("/dev/tty", dir / "tty");
        kinds.push_back("tty");
    }

    struct Opener {
        const char* name;
        std::function<void(const std::string&)> open;
        bool takes_fifo;
        std::string wording;  // after the path
    };
    const std::string not_regular = " is not a regular file";
    const std::vector<Opener> openers{
        {"RawSoundSource", [](const std::string& p) { RawSoundSource src(p); }, false, not_regular},
        {"OpusSoundSource", [](const std::string& p) { OpusSoundSource src(p); }, false, not_regular},
        {"get_duration_secs", [](const std::string& p) { opus_utils::get_duration_secs(p); }, false, not_regular},
        {"PipeSoundSource", [](const std::string& p) { PipeSoundSource src(p, 100ms); }, true,
         " is neither a named pipe nor a regular file"},
    };
    for (const auto& opener : openers) {
        for (const std::string& kind : kinds) {
            if (kind == "fifo" && opener.takes_fifo)
                continue;
            const std::string path = (dir / kind).string();
            SCOPED_TRACE(std::string(opener.name) + " of " + kind);
            OpenWatch folder_watch((dir / "folder").string());
            // A writer of the named pipe that waits until a reader opens it.
            auto writer = std::async(std::launch::async, [&] { return UniqueFd(::open(fifo.c_str(), O_WRONLY)); });
            std::string what = "no exception";
            try {
                opener.open(path);
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
            EXPECT_EQ(what, path + opener.wording);
            EXPECT_FALSE(folder_watch.opened()) << "the folder was opened";
            const bool writer_released = writer.wait_for(200ms) == std::future_status::ready;
            EXPECT_FALSE(writer_released) << "the named pipe was opened";
            if (!writer_released) {
                UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
                writer.wait();
            }
        }
    }
}

// The exact position, in values, of each kind of source: read, moved and read again.
TEST(ExactPosition, EverySourceTellsAndSeeksToTheValue)
{
    TempDir dir;
    write_bytes(dir / "t.raw", as_bytes(pattern_values(0, 3 * values_per_second)));
    write_tagged_opus(dir / "t.opus", "T", "A", "", 3.0);
    const std::string fifo = make_fifo(dir, "t.pipe");
    // 1.5 s and one frame: tell() drops the fraction, tell_values() does not.
    const size_t n = values_per_second + values_per_second / 2 + 2;
    // Exactly what the pipe source is asked for, so that the producer never waits for a reader.
    std::thread producer([&] {
        UniqueFd fd(::open(fifo.c_str(), O_WRONLY));
        write_pattern(fd.get(), 0, n + 1000);
    });
    std::vector<std::pair<std::string, std::unique_ptr<SoundSource>>> sources;
    sources.emplace_back("raw", std::make_unique<RawSoundSource>((dir / "t.raw").string()));
    sources.emplace_back("opus", std::make_unique<OpusSoundSource>((dir / "t.opus").string()));
    sources.emplace_back("pipe", std::make_unique<PipeSoundSource>(fifo));
    for (auto& [name, src] : sources) {
        SCOPED_TRACE(name);
        EXPECT_EQ(src->tell_values(), 0);
        const auto first = src->get_samples(n);
        ASSERT_EQ(first.size(), n);
        EXPECT_EQ(src->tell_values(), static_cast<int64_t>(n));
        EXPECT_EQ(src->tell(), 1s);
        const auto more = src->get_samples(1000);
        src->seek_to_values(static_cast<int64_t>(n));
        EXPECT_EQ(src->tell_values(), static_cast<int64_t>(n));
        const auto again = src->get_samples(1000);
        EXPECT_EQ(src->tell_values(), static_cast<int64_t>(n + 1000));
        // Decoding resumes at the very frame, though not bit for bit after a seek of the decoder.
        if (name != "opus") {
            EXPECT_EQ(again, more) << "the same values again";
        }
        // An odd count goes back to the start of its frame.
        src->seek_to_values(7);
        EXPECT_EQ(src->tell_values(), 6);
    }
    producer.join();
}

// ---------------------------------------------------------------- Opus file source

TEST(OpusSoundSource, WholeFileThenTellDropsTheFraction)
{
    TempDir dir;
    OpusFixture fx;
    fx.samples_per_channel = 3140964;  // 65.43675 s
    write_opus_file(dir / "long.opus", fx);
    OpusSoundSource src((dir / "long.opus").string());
    size_t total = 0;
    for (;;) {
        auto v = src.get_samples(480000);
        if (v.empty())
            break;
        total += v.size();
    }
    EXPECT_EQ(total, 2u * 3140964u);
    EXPECT_EQ(src.tell(), 65s);
    EXPECT_TRUE(src.get_samples(4800).empty());

    src.seek_to(10s);
    EXPECT_EQ(src.tell(), 10s);
    EXPECT_EQ(src.get_samples(4800).size(), 4800u);
}

TEST(OpusSoundSource, ShortFileGivesAllItsValuesAndNoMore)
{
    TempDir dir;
    OpusFixture fx;
    fx.samples_per_channel = 30000;
    write_opus_file(dir / "short.opus", fx);
    OpusSoundSource src((dir / "short.opus").string());
    EXPECT_TRUE(src.get_samples(0).empty());
    EXPECT_EQ(src.get_samples(480000).size(), 60000u);
    EXPECT_TRUE(src.get_samples(480000).empty());
}

TEST(OpusSoundSource, OddCountGivesWholeFramesOnly)
{
    TempDir dir;
    write_opus_file(dir / "a.opus", OpusFixture{});
    OpusSoundSource src((dir / "a.opus").string());
    const auto v = src.get_samples(4801);
    EXPECT_EQ(v.size(), 4800u);
}

TEST(OpusSoundSource, MonoFileComesOutAsStereo)
{
    TempDir dir;
    OpusFixture fx;
    fx.channels = 1;
    fx.samples_per_channel = 24000;
    write_opus_file(dir / "mono.opus", fx);
    OpusSoundSource src((dir / "mono.opus").string());
    const auto v = src.get_samples(480000);
    ASSERT_EQ(v.size(), 48000u);
    // Both channels carry the same signal.
    for (size_t i = 1000; i < 1100; i += 2)
        EXPECT_EQ(v[i], v[i + 1]);
}

TEST(OpusSoundSource, NotAnOpusFileThrowsOpusError)
{
    TempDir dir;
    write_bytes(dir / "junk.opus", "this is not an ogg stream at all");
    for (const auto& path : {dir / "junk.opus", dir / "missing.opus"}) {
        try {
            OpusSoundSource src(path.string());
            FAIL() << "no exception for " << path;
        } catch (const opus_utils::opus_error& e) {
            EXPECT_EQ(e.opus_method, "op_open_file");
            EXPECT_NE(e.opus_err, 0);
            EXPECT_NE(std::string(e.what()).find("op_open_file failed with error code"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- named-pipe source

TEST(PipeSoundSource, ProducerWritesTwoSecondsThenCloses)
{
    TempDir dir(true);
    const auto path = make_fifo(dir, "feed.pipe");
    std::thread producer([&] {
        int fd = ::open(path.c_str(), O_WRONLY);
        write_pattern(fd, 0, 2 * values_per_second);
        ::close(fd);
    });
    PipeSoundSource src(path);
    const auto first = src.get_samples(480000);
    producer.join();
    EXPECT_EQ(first.size(), 2 * values_per_second);
    EXPECT_EQ(first, pattern_values(0, 2 * values_per_second));
    EXPECT_EQ(src.tell(), 2s);
    EXPECT_TRUE(src.get_samples(4800).empty());

    // Seeking back replays from the store; the pipe has no writer any more.
    src.seek_to(0s);
    EXPECT_EQ(src.tell(), 0s);
    EXPECT_EQ(src.get_samples(values_per_second), pattern_values(0, values_per_second));
    src.seek_to(1s);
    EXPECT_EQ(src.get_samples(10), pattern_values(values_per_second, 10));
}

TEST(PipeSoundSource, SeekAheadWaitsForTheMissingData)
{
    TempDir dir(true);
    const auto path = make_fifo(dir, "feed.pipe");
    std::thread producer([&] {
        int fd = ::open(path.c_str(), O_WRONLY);
        // One second at once, then the rest in small pieces, as a live producer would.
        write_pattern(fd, 0, values_per_second);
        for (size_t at = values_per_second; at < 5 * values_per_second; at += 9600)
            write_pattern(fd, at, 9600);
        ::close(fd);
    });
    PipeSoundSource src(path);
    EXPECT_EQ(src.get_samples(1000), pattern_values(0, 1000));
    src.seek_to(3s);
    EXPECT_EQ(src.tell(), 3s);
    EXPECT_EQ(src.get_samples(values_per_second), pattern_values(3 * values_per_second, values_per_second));
    EXPECT_EQ(src.tell(), 4s);
    // The gap that the seek skipped stayed in the store.
    src.seek_to(1s);
    EXPECT_EQ(src.get_samples(10), pattern_values(values_per_second, 10));
    while (!src.get_samples(values_per_second).empty()) {}
    producer.join();
}

TEST(PipeSoundSource, NextProducerFollowsOnInTheSameStore)
{
    TempDir dir(true);
    const auto path = make_fifo(dir, "feed.pipe");
    std::thread first([&] {
        int fd = ::open(path.c_str(), O_WRONLY);
        write_pattern(fd, 0, 1000);
        ::close(fd);
    });
    PipeSoundSource src(path);
    first.join();
    EXPECT_EQ(src.get_samples(5000), pattern_values(0, 1000));
    std::thread second([&] {
        int fd = ::open(path.c_str(), O_WRONLY);
        write_pattern(fd, 1000, 2000);
        ::close(fd);
    });
    second.join();
    EXPECT_EQ(src.get_samples(5000), pattern_values(1000, 2000));
}

// A producer that stops anywhere in a frame, and the next one that writes the rest: each read,
// waiting or not, hands out whole frames only (also when asked for an odd count), and what is left
// of a frame waits in the store for its other part, so that left and right never change places.
TEST(PipeSoundSource, PartOfAFrameStaysUntilTheRestArrives)
{
    const std::vector<int16_t> frames = pattern_values(0, 8);
    const std::string bytes = as_bytes(frames);
    struct Case {
        size_t first_bytes;  // what the first producer writes before it closes the pipe
        size_t ask;          // values asked for by the first read
        size_t got;          // values it returns
    };
    const Case cases[] = {{1, 8, 0}, {2, 8, 0},  {3, 8, 0},  {5, 8, 2}, {6, 8, 2},
                          {7, 8, 2}, {14, 8, 6}, {16, 5, 4}, {16, 1, 0}};
    for (const bool now : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(now ? "read now" : "waiting read") + " after " + std::to_string(c.first_bytes) +
                         " bytes, asking for " + std::to_string(c.ask));
            TempDir dir(true);
            const auto path = make_fifo(dir, "feed.pipe");
            auto produce = [&](size_t from, size_t n) {
                UniqueFd fd(::open(path.c_str(), O_WRONLY));
                EXPECT_TRUE(write_all(fd.get(), bytes.data() + from, n));
            };
            std::thread first(produce, 0, c.first_bytes);
            PipeSoundSource src(path);
            first.join();
            auto read = [&](size_t n) { return now ? src.get_samples_now(n) : src.get_samples(n); };
            std::vector<int16_t> got = read(c.ask);
            EXPECT_EQ(got, pattern_values(0, c.got));
            EXPECT_EQ(src.tell_values(), static_cast<int64_t>(c.got));
            if (c.first_bytes < bytes.size()) {
                std::thread second(produce, c.first_bytes, bytes.size() - c.first_bytes);
                second.join();
            }
            const std::vector<int16_t> rest = read(8);
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, frames);
        }
    }
}

// A producer that ends in the middle of a frame: that part of a frame is never handed out, and a
// read after the end returns nothing.
TEST(PipeSoundSource, ProducerEndingInsideAFrameLosesThatPartOnly)
{
    const std::string bytes = as_bytes(pattern_values(0, 4 * 4800 + 2));
    for (const size_t extra : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(extra) + " bytes of the last frame");
        TempDir dir(true);
        const auto path = make_fifo(dir, "feed.pipe");
        std::thread producer([&] {
            UniqueFd fd(::open(path.c_str(), O_WRONLY));
            EXPECT_TRUE(write_all(fd.get(), bytes.data(), 4 * 4800 * 2 + extra));
        });
        PipeSoundSource src(path);
        producer.join();
        EXPECT_EQ(src.get_samples(480000), pattern_values(0, 4 * 4800));
        EXPECT_TRUE(src.get_samples(480000).empty());
        EXPECT_TRUE(src.get_samples_now(480000).empty());
        EXPECT_EQ(src.tell_values(), 4 * 4800);
    }
}

TEST(PipeSoundSource, RegularFileNamedPipeFailsOnFirstLoad)
{
    TempDir dir(true);
    write_bytes(dir / "plain.pipe", as_bytes(pattern_values(0, 100)));
    PipeSoundSource src((dir / "plain.pipe").string());
    testing::internal::CaptureStderr();
    const auto v = src.get_samples(480000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(v.empty());
    // splice refuses two regular files; the one line names the error by number and text.
    EXPECT_EQ(err, "splice failed: errno " + std::to_string(EINVAL) + " (" + std::strerror(EINVAL) + ")\n");
}

TEST(PipeSoundSource, OpenErrorsAreClear)
{
    TempDir dir(true);
    try {
        PipeSoundSource src((dir / "missing.pipe").string());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to open file; does it exist?");
    }

    // Nobody ever opens the pipe for writing: the wait is bounded.
    const auto path = make_fifo(dir, "lonely.pipe");
    const auto began = steady_clock::now();
    try {
        PipeSoundSource src(path, 300ms);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No program opened the pipe for writing within 0.3 seconds");
    }
    EXPECT_LT(steady_clock::now() - began, 5s);
}

TEST(PipeSoundSource, SilentWriterCountsAsWriterAndAbortEndsTheWait)
{
    TempDir dir(true);
    const auto path = make_fifo(dir, "quiet.pipe");
    int writer = -1;
    std::thread opener([&] { writer = ::open(path.c_str(), O_WRONLY); });
    PipeSoundSource src(path, 5s);
    opener.join();
    ASSERT_GE(writer, 0);

    auto read = std::async(std::launch::async, [&] { return src.get_samples(4800); });
    EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);  // waits for the producer
    src.abort_waits();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(read.get().empty());

    // Waits are allowed again and data that arrives later is read normally.
    src.allow_waits();
    write_pattern(writer, 0, 100);
    EXPECT_EQ(src.get_samples(100), pattern_values(0, 100));
    ::close(writer);
}

TEST(PipeSoundSource, StoreFailureClosesThePipeAndSaysWhy)
{
    // A working folder whose file system has no unnamed files: the store cannot be made there.
    TempDir dir;
    const auto path = make_fifo(dir, "feed.pipe");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path("/proc");
    std::thread producer([&] {
        int fd = ::open(path.c_str(), O_WRONLY);
        write_pattern(fd, 0, 10);
        ::close(fd);
    });
    std::string what;
    try {
        PipeSoundSource src(path);
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    producer.join();
    std::filesystem::current_path(previous);
    EXPECT_EQ(what.rfind("Error opening temporary store, ", 0), 0u) << what;
    // The pipe was closed again: a writer now finds no reader.
    EXPECT_LT(::open(path.c_str(), O_WRONLY | O_NONBLOCK), 0);
    EXPECT_EQ(errno, ENXIO);
}

}  // namespace

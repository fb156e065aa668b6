/*
 * Checks the two audio outputs, TSSoundSink and FIFOSoundSink, by feeding them known 16-bit stereo
 * values and looking at what comes out the other end. For the first, that end is a process-wide
 * fake host which logs calls and blocks and can be told to fail; for the second it is a real named
 * pipe in a temporary directory, read back without blocking. Both sinks print their messages while
 * being constructed, so output capture has to start before the sink exists. The return value of
 * send_samples matters as much as the data: a FIFO sink that drops audio still returns true, while
 * a host's refusal gives false.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ts3.h"
#include "fifosoundsink.h"
#include "temp_dir.h"
#include "tssoundsink.h"
#include "unique_fd.h"

using namespace std::chrono_literals;

namespace {

// Reduces the log to names, so one assertion can check the order of calls and their number before
// a test indexes into the arguments.
std::vector<std::string> call_names(const std::vector<FakeTs3::Call>& calls)
{
    std::vector<std::string> names;
    for (const auto& c : calls)
        names.push_back(c.name);
    return names;
}

// The fake host is a single instance shared by the whole process, so SetUp clears it before each
// test; otherwise a failure code scripted by one test could leak into the next. The function table
// is taken while the fixture is constructed, which is before that reset runs.
class TSSoundSinkTest : public testing::Test {
protected:
    void SetUp() override { fake.reset(); }
    FakeTs3& fake = FakeTs3::instance();
    TS3Functions table = fake.table();
};

TEST_F(TSSoundSinkTest, OpensTheCustomDeviceWithProcessingOff)
{
    testing::internal::CaptureStdout();
    TSSoundSink sink(table, 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opened capture device.\n");
    const auto calls = fake.calls();
    // An ASSERT, because the checks below index calls[0] to calls[5]. The order counts too: both
    // devices are closed before the custom one is opened, and the preprocessor is configured only
    // after the open.
    ASSERT_EQ(call_names(calls),
              (std::vector<std::string>{"closeCaptureDevice", "closePlaybackDevice", "openCaptureDevice",
                                        "setPreProcessorConfigValue", "setPreProcessorConfigValue",
                                        "setPreProcessorConfigValue"}));
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"7"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"7"}));
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"7", "custom", "lyrabridge"}));
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"7", "denoise", "false"}));
    EXPECT_EQ(calls[4].args, (std::vector<std::string>{"7", "vad", "false"}));
    EXPECT_EQ(calls[5].args, (std::vector<std::string>{"7", "agc", "false"}));
}

TEST_F(TSSoundSinkTest, OpenFailureIsReportedWithTheHostsTextAndReleased)
{
    fake.set_result("openCaptureDevice", 1283);
    fake.set_error_text(1283, "device busy");
    testing::internal::CaptureStdout();
    TSSoundSink sink(table, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open capture device: device busy\n");
    EXPECT_TRUE(fake.calls_named("setPreProcessorConfigValue").empty());
    // The host allocated the error text, so the sink has to give it back through freeMemory
    // exactly once; the zero count of outstanding allocations confirms nothing is left over.
    EXPECT_EQ(fake.calls_named("freeMemory").size(), 1u);
    EXPECT_EQ(fake.outstanding_allocations(), 0);

    // The sink still hands its blocks to the host.
    std::vector<int16_t> block(4800, 1);
    EXPECT_TRUE(sink.send_samples(block));
    EXPECT_EQ(fake.block_count(), 1u);
}

TEST_F(TSSoundSinkTest, NoErrorTextWhenTheHostHasNone)
{
    fake.set_result("openCaptureDevice", 1283);
    fake.set_result("getErrorMessage", 1);
    testing::internal::CaptureStdout();
    TSSoundSink sink(table, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open capture device: \n");
    // With getErrorMessage failing there is no string to give back, so a freeMemory call here
    // would pass the host something it never handed out. The message then simply ends after the
    // colon.
    EXPECT_TRUE(fake.calls_named("freeMemory").empty());
}

TEST_F(TSSoundSinkTest, BlocksGoOverInFrames)
{
    testing::internal::CaptureStdout();
    TSSoundSink sink(table, 1);
    testing::internal::GetCapturedStdout();

    std::vector<int16_t> full(4800);
    // For i below 2400 the unsigned subtraction wraps, and the cast brings it back to the negative
    // value: the block runs from -2400 to 2399. All values differ, so a swapped, lost or repeated
    // one shows.
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<int16_t>(i - 2400);
    std::vector<int16_t> five{1, -2, 3, -4, 5};
    EXPECT_TRUE(sink.send_samples(full));
    EXPECT_TRUE(sink.send_samples(five));

    const auto blocks = fake.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].device, "lyrabridge");
    EXPECT_EQ(blocks[0].values, full);
    // Five values are two stereo frames and a lone value. The 5 is dropped, not kept to be joined
    // with the next span.
    EXPECT_EQ(blocks[1].values, (std::vector<int16_t>{1, -2, 3, -4}));  // 2 frames
    const auto calls = fake.calls_named("processCustomCaptureData");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"lyrabridge", "2400"}));
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"lyrabridge", "2"}));
}

// A span without a whole frame is nothing to hand over: the host never sees a call of no frames,
// which it may refuse, and the sink counts the span as taken. Even a host that refuses everything
// has nothing to refuse.
TEST_F(TSSoundSinkTest, SpanWithoutAWholeFrameIsNotHandedOver)
{
    testing::internal::CaptureStdout();
    TSSoundSink sink(table, 1);
    testing::internal::GetCapturedStdout();
    fake.set_result("processCustomCaptureData", ERROR_undefined);

    std::vector<int16_t> lone{7};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(sink.send_samples(lone));
    EXPECT_TRUE(sink.send_samples(std::span<int16_t>()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake.calls_named("processCustomCaptureData").empty());
    EXPECT_TRUE(fake.blocks().empty());
}

TEST_F(TSSoundSinkTest, RefusedBlockIsReportedAndFalse)
{
    testing::internal::CaptureStdout();
    TSSoundSink sink(table, 1);
    testing::internal::GetCapturedStdout();
    fake.set_result("processCustomCaptureData", 1538);
    std::vector<int16_t> block(4800, 0);
    testing::internal::CaptureStderr();
    // The caller relies on this false: with the ClientLib's pacing a refused block ends the
    // sending until the listener resumes, while the plugin's pacing carries on.
    EXPECT_FALSE(sink.send_samples(block));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sending data failed?\n");
}

// ---------------------------------------------------------------- FIFO sink

// Reads whatever the FIFO holds right now (non-blocking).
std::vector<int16_t> drain(int fd)
{
    // The descriptor must be non-blocking. An empty pipe then ends the loop either with an error,
    // while a writer still has it open, or with 0 once none has; a blocking descriptor would hang
    // here instead.
    std::vector<int16_t> all;
    int16_t buf[8192];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        // An odd byte count would mean a value was cut in two, and r / 2 below would silently lose
        // its half.
        EXPECT_EQ(r % 2, 0);
        all.insert(all.end(), buf, buf + r / 2);
    }
    return all;
}

// The path is built from dir, so dir has to stay declared first. Nothing exists at the path until
// a sink or a test creates it.
struct FifoFixture {
    TempDir dir;
    std::string path = (dir / "output_raw.fifo").string();
};

TEST(FIFOSoundSink, MonoMixTable)
{
    FifoFixture f;
    FIFOSoundSink sink(f.path, 1);
    int reader = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        int16_t l, r, mono;
    };
    // Each side is halved before adding, rounding toward zero, so the sum cannot overflow: 3 and 3
    // give 1 + 1 = 2, -3 and -3 give -2, and 32767 with -32768 gives 16383 - 16384 = -1. Averaging
    // the sum instead would give 3 for the second case.
    const Case cases[] = {
        {1, 1, 0},  {3, 3, 2},          {-3, -3, -2}, {-32768, -32768, -32768}, {100, -100, 0}, {32767, 32767, 32766},
        {-1, 0, 0}, {32767, -32768, -1}};
    std::vector<int16_t> stereo;
    std::vector<int16_t> expected;
    for (const auto& c : cases) {
        stereo.push_back(c.l);
        stereo.push_back(c.r);
        expected.push_back(c.mono);
    }
    EXPECT_TRUE(sink.send_samples(stereo));
    EXPECT_EQ(drain(reader), expected);
    ::close(reader);
}

TEST(FIFOSoundSink, SizesOfWhatIsWritten)
{
    struct Case {
        int channels;
        size_t values;
        size_t bytes;
    };
    // Mono writes one 2-byte value per whole frame: 4800 values are 2400 frames, hence 4800 bytes,
    // and 5 values are 2 frames, hence 4 bytes. Stereo passes values through unchanged, even an
    // odd last one, so 5 values are 10 bytes.
    for (const Case c : {Case{1, 4800, 4800}, Case{1, 5, 4}, Case{2, 4800, 9600}, Case{2, 5, 10}}) {
        FifoFixture f;
        FIFOSoundSink sink(f.path, c.channels);
        int reader = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK);
        std::vector<int16_t> block(c.values);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<int16_t>(i * 3 - 5000);
        EXPECT_TRUE(sink.send_samples(block));
        const auto got = drain(reader);
        EXPECT_EQ(got.size() * 2, c.bytes) << "channels " << c.channels << ", values " << c.values;
        if (c.channels == 2) {
            EXPECT_EQ(got, block);
        }
        ::close(reader);
    }
}

TEST(FIFOSoundSink, CreatesTheFifoOrReusesIt)
{
    FifoFixture f;
    // The mask is process-wide and affects the mode of a new FIFO, so it is pinned for the 0644
    // check and restored right after.
    const mode_t old_mask = ::umask(022);
    {
        // The inner scope destroys the sink before the stat, which shows that the FIFO outlives
        // it.
        FIFOSoundSink sink(f.path, 1);
        EXPECT_TRUE(sink.is_open());
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A reader that was there first keeps getting the audio when the sink reopens the same FIFO.
    int reader = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK);
    // Had the sink deleted and remade the FIFO, the reader would still hold the old one and get
    // nothing. It gets 10 / 2 + 20 / 2 = 15.
    FIFOSoundSink again(f.path, 1);
    std::vector<int16_t> block{10, 20};
    again.send_samples(block);
    EXPECT_EQ(drain(reader), (std::vector<int16_t>{15}));
    ::close(reader);
}

TEST(FIFOSoundSink, NoListenerNeverBlocksNorKills)
{
    FifoFixture f;
    FIFOSoundSink sink(f.path, 2);
    struct sigaction sa {};
    // A null new action only queries the current one. Without SIGPIPE ignored, a write to a pipe
    // whose reader has gone would end the whole process.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);

    // Far more than a pipe's buffer holds: every call returns at once, the excess is dropped.
    std::vector<int16_t> block(4800, 7);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i)
        EXPECT_TRUE(sink.send_samples(block));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    // A listener that comes later reads the stale audio the pipe kept, and new audio after it.
    int reader = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK);
    // This also empties the pipe, so the fresh block below fits and is read back alone.
    const auto stale = drain(reader);
    EXPECT_GT(stale.size(), 0u);
    EXPECT_LT(stale.size(), 500u * 4800u);
    std::vector<int16_t> fresh{1, 2, 3, 4};
    sink.send_samples(fresh);
    EXPECT_EQ(drain(reader), fresh);
    ::close(reader);
}

TEST(FIFOSoundSink, UnusablePathIsReportedOnceAndBlocksAreDropped)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "a_folder");
    for (const auto& path : {dir / "a_folder", dir / "missing" / "output_raw.fifo"}) {
        testing::internal::CaptureStderr();
        FIFOSoundSink sink(path.string(), 1);
        std::vector<int16_t> block(4800, 1);
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(sink.send_samples(block));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(sink.is_open());
        // The capture spans the constructor and all 20 sends, so one newline means that dropped
        // blocks add no lines of their own.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.rfind("Unable to open FIFO " + path.string() + ": ", 0), 0u) << err;
    }
}

// Anything but a named pipe at the path keeps its content: a regular file left there would
// otherwise grow by every block until the disk is full. One line says so; the blocks are dropped.
TEST(FIFOSoundSink, PathThatIsNoFifoIsLeftAloneAndItsAudioDropped)
{
    TempDir dir;
    const auto path = (dir / "plain.out").string();
    {
        // The temporary stream closes at the end of the statement, so the 4 bytes are on disk
        // before the sink looks at the path.
        std::ofstream(path) << "keep";
    }
    testing::internal::CaptureStderr();
    {
        FIFOSoundSink sink(path, 1);
        std::vector<int16_t> block(4800, 1000);
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(sink.send_samples(block));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), path + " exists and is not a FIFO; its audio is dropped\n");
    // Ten mono blocks would have added 10 * 4800 = 48000 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Every kind of entry but a named pipe is looked at before it is opened: a socket, a device (here
// /dev/null, through a link) or a regular file is left alone with one line, and none is opened,
// which the kernel would report for the regular file.
TEST(FIFOSoundSink, KindIsLookedAtBeforeTheOpen)
{
    TempDir dir;
    const std::string socket_path = (dir / "socket").string();
    UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below includes the terminating zero.
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::filesystem::create_symlink("/dev/null", dir / "null");
    std::filesystem::create_symlink(socket_path, dir / "link-to-socket");
    {
        std::ofstream(dir / "plain") << "keep";
    }
    for (const char* kind : {"socket", "null", "link-to-socket", "plain"}) {
        SCOPED_TRACE(kind);
        const std::string path = (dir / kind).string();
        // A new watch for each kind, added after the file was written, so neither that write nor
        // an earlier round can leave an open event in it.
        UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch);
        ASSERT_GE(::inotify_add_watch(watch.get(), (dir / "plain").c_str(), IN_OPEN), 0);
        testing::internal::CaptureStderr();
        FIFOSoundSink sink(path, 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, path + " exists and is not a FIFO; its audio is dropped\n");
        EXPECT_FALSE(sink.is_open());
        alignas(inotify_event) char buf[4096];
        // The watch is non-blocking: with no event the read fails at once, and a positive count
        // means something opened the regular file.
        EXPECT_LE(::read(watch.get(), buf, sizeof buf), 0) << "the regular file was opened";
    }
    struct stat st {};
    ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "left alone";
    EXPECT_EQ(std::filesystem::file_size(dir / "plain"), 4u);
}

}  // namespace

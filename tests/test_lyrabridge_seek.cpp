// Seeks that the source refuses: a caller stated a length far longer than the file, or the file
// changed on disk. The listener is told, and the track either goes on from where it was or ends
// the normal way; it never stays current and silent.
#include <opusfile.h>

#include <regex>

#include "test_lyrabridge_fixture.h"

namespace {

using Seq = std::vector<std::string>;

constexpr int real_seconds = 4;
constexpr uint64_t frames_per_second = 48000;

// What opusfile answers to a position past the real end (OP_EINVAL).
const std::string refused_seek = "reply:Unable to seek: op_pcm_seek failed with error code -131";

}  // namespace

class SeekFailure : public ControllerTest {
protected:
    std::filesystem::path file;

    void SetUp() override
    {
        ControllerTest::SetUp();
        file = opus("a", real_seconds, "A");
    }

    // Plays A, whose caller claims ten minutes, until at least 1.5 s of it has been sent.
    void play_long_claimed_track()
    {
        start_bot();
        Track t = track("A", file);
        t.duration_secs = 600;
        send(RequestType::PLAYTRACK, t);
        ASSERT_TRUE(fake().wait_for([] { return fake().block_count() >= 30; }, 20s));
    }

    static uint64_t frames_sent()
    {
        uint64_t frames = 0;
        for (const auto& b : fake().blocks())
            frames += b.values.size() / 2;
        return frames;
    }

    // The whole seconds of a position reply "A by Band: 00:00:SS/00:10:00"; -1 when it is none.
    static int told_seconds(const std::string& entry)
    {
        std::smatch m;
        static const std::regex tell("reply:A by Band: 00:00:(\\d\\d)/00:10:00");
        return std::regex_match(entry, m, tell) ? std::stoi(m[1]) : -1;
    }

    // Every frame of the file reached the host exactly once: the refused seek went back to the
    // very value that was due next, neither replaying nor skipping any.
    void expect_played_once_from_where_it_was()
    {
        int err = 0;
        OggOpusFile* of = op_open_file(file.c_str(), &err);
        ASSERT_NE(of, nullptr);
        const auto total = static_cast<uint64_t>(op_pcm_total(of, -1));
        op_free(of);
        EXPECT_EQ(frames_sent(), total);
    }
};

TEST_F(SeekFailure, StreamingTrackIsToldAndGoesOnFromWhereItWas)
{
    play_long_claimed_track();
    size_t from = log_size();
    send(RequestType::TELL);
    send(RequestType::SEEK, std::chrono::seconds(300));
    send(RequestType::TELL);
    ASSERT_TRUE(eventually([&] { return sequence_has("finished:A", from); })) << testing::PrintToString(sequence(from));
    sync();

    auto s = sequence(from);
    ASSERT_EQ(s.size(), 6u) << testing::PrintToString(s);
    EXPECT_EQ(s[1], refused_seek);
    const int before = told_seconds(s[0]), after = told_seconds(s[2]);
    EXPECT_GE(before, 1) << s[0];
    // About the same position: the track kept streaming meanwhile, and a told position may lie a
    // second above the exact one (the source's and the buffer's whole seconds are taken apart).
    EXPECT_GE(after, before - 1) << s[2];
    EXPECT_LE(after, before + 2) << s[2];
    EXPECT_EQ((Seq{s.begin() + 3, s.end()}), (Seq{"finished:A", "stopped:A", "post:A"}));
    expect_played_once_from_where_it_was();
}

TEST_F(SeekFailure, PausedTrackStaysPausedWhereItWas)
{
    play_long_claimed_track();
    send(RequestType::PLAYPAUSE);
    sync();
    size_t from = log_size();
    send(RequestType::TELL);
    send(RequestType::SEEK, std::chrono::seconds(300));
    send(RequestType::TELL);
    sync();
    const size_t paused_blocks = fake().block_count();

    auto s = sequence(from);
    ASSERT_EQ(s.size(), 3u) << testing::PrintToString(s);
    EXPECT_EQ(s[1], refused_seek);
    EXPECT_GE(told_seconds(s[0]), 1) << s[0];
    // A paused track does not move; a told position may lie a second above the exact one.
    EXPECT_GE(told_seconds(s[2]), told_seconds(s[0]) - 1) << s[2];
    EXPECT_LE(told_seconds(s[2]), told_seconds(s[0])) << s[2];
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake().block_count(), paused_blocks) << "still paused";

    send(RequestType::PLAYPAUSE);
    ASSERT_TRUE(eventually([&] { return sequence_has("finished:A", from); })) << testing::PrintToString(sequence(from));
    expect_played_once_from_where_it_was();
}

// The file was cut short on disk: neither the seek nor the way back works, so the track ends the
// normal way and the queue moves on.
TEST_F(SeekFailure, TrackThatCannotGoOnEndsAndTheQueueMovesOn)
{
    play_long_claimed_track();
    auto b = opus("b", 1, "B");
    send(RequestType::ENQUEUETRACK, track("B", b));
    sync();
    std::filesystem::resize_file(file, 0);
    size_t from = log_size();
    send(RequestType::SEEK, std::chrono::seconds(300));
    send(RequestType::TELL);
    sync();

    auto s = sequence(from);
    ASSERT_EQ(s.size(), 8u) << testing::PrintToString(s);
    EXPECT_EQ(s[0], refused_seek);
    EXPECT_EQ((Seq{s.begin() + 1, s.end() - 1}),
              (Seq{"finished:A", "stopped:A", "post:A", "pre:B", "started:B", "reply:Now playing: B by Band"}));
    EXPECT_TRUE(std::regex_match(s.back(), std::regex("reply:B by Band: 00:00:0[01]/00:00:01"))) << s.back();
    EXPECT_TRUE(contains(captured_out.text(), "Track finished.\n"));
}

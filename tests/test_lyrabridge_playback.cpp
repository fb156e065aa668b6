// Playback, the play queue and the replies of the request dispatch, on a real loop with real Opus
// files and the recording host table.
#include <unistd.h>

#include <regex>

#include "test_lyrabridge_fixture.h"

// Declared outside the unnamed namespace, as the class itself is; inside it the name would mean
// another class. PathRow needs it for the parameter of act.
class PlaybackTest;

namespace {

using Seq = std::vector<std::string>;

// A sparse file of silent raw PCM of the given length: long tracks without encoding cost.
std::filesystem::path silent_raw(const TempDir& dir, const std::string& name, int seconds)
{
    auto path = dir.path() / "tracks" / (name + ".raw");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).close();
    // 192000 bytes for each second: 201 seconds give 38,592,000 bytes, which read as zeros without
    // being written.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(seconds) * 96000 * 2);
    return path;
}

struct PathRow {
    const char* name;
    // Runs after A (long unless short_a) has started; returns when the row's actions were handed in.
    std::function<void(PlaybackTest&)> act;
    // True gives A a length of 0.3 seconds, so that it ends by itself; false gives it 20, so that
    // the row's requests meet it playing.
    bool short_a;
    // Entry of the sequence that marks the row's end.
    const char* last;
    Seq expected;  // from just after A's "Now playing" reply
};

void PrintTo(const PathRow& row, std::ostream* os)
{
    *os << row.name;
}

}  // namespace

class PlaybackTest : public ControllerTest {
public:
    std::filesystem::path long_a, short_a, long_b, long_n;

    void SetUp() override
    {
        ControllerTest::SetUp();
        long_a = opus("a_long", 20, "A");
        short_a = opus("a_short", 0.3, "A");
        long_b = opus("b_long", 20, "B");
        long_n = opus("n_long", 20, "N");
    }

    void play(const std::filesystem::path& path, const std::string& title)
    {
        send(RequestType::PLAYTRACK, track(title, path));
        // Searches the log from its start, so a second play of the same title in one test would be
        // satisfied by the first reply and return at once.
        ASSERT_TRUE(eventually([&] { return sequence_has("reply:Now playing: " + title + " by Band"); }));
    }
    using ControllerTest::send;
    using ControllerTest::sync;
    using ControllerTest::track;
};

class PathTable : public PlaybackTest, public ::testing::WithParamInterface<PathRow> {};

TEST_P(PathTable, EventsCallbacksAndRepliesInOrder)
{
    const PathRow& row = GetParam();
    start_bot();
    size_t from = log_size();
    play(row.short_a ? short_a : long_a, "A");
    Seq start = {"pre:A", "started:A", "reply:Now playing: A by Band"};
    size_t after_start = log_size();
    row.act(*this);
    ASSERT_TRUE(eventually([&] { return sequence_has(row.last, after_start); }))
        << testing::PrintToString(sequence(from));
    // A queue listing is left out of the sequence, so this round trip adds nothing itself but lets
    // later events of the same requests show up as extra entries.
    sync();
    Seq all = sequence(from);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(Seq(all.begin(), all.begin() + 3), start);
    EXPECT_EQ(Seq(all.begin() + 3, all.end()), row.expected);
    // The row's name decides here: one that begins with "natural" must see the line on standard
    // output, the others must not, so a new row has to be named to suit.
    if (std::string(row.name).rfind("natural", 0) == 0)
        EXPECT_TRUE(contains(captured_out.text(), "Track finished.\n"));
    else
        EXPECT_FALSE(contains(captured_out.text(), "Track finished."));
}

// Each row's entries begin after A's reply. "finished" appears when a track runs out; "stopped"
// and then the post callback come at each end shown here, before the next track's pre callback.
// Stop, skip and replacement leave "finished" out.
INSTANTIATE_TEST_SUITE_P(
    Controller, PathTable,
    ::testing::Values(
        PathRow{"natural_end_empty_queue", [](PlaybackTest&) {}, true, "post:A", {"finished:A", "stopped:A", "post:A"}},
        PathRow{"natural_end_with_queue",
                [](PlaybackTest& t) { t.send(RequestType::ENQUEUETRACK, PlaybackTest::track("B", t.long_b)); },
                true,
                "reply:Now playing: B by Band",
                {"reply:Enqueued: B by Band", "finished:A", "stopped:A", "post:A", "pre:B", "started:B",
                 "reply:Now playing: B by Band"}},
        PathRow{"stop", [](PlaybackTest& t) { t.send(RequestType::STOP); }, false, "post:A", {"stopped:A", "post:A"}},
        PathRow{"skip_empty_queue",
                [](PlaybackTest& t) { t.send(RequestType::NEXT); },
                false,
                "post:A",
                {"stopped:A", "post:A"}},
        PathRow{
            "skip_with_queue",
            [](PlaybackTest& t) {
                // The queue is filled first, as NEXT takes B from it; handled the other way round,
                // A would stop and B would then start from an idle controller with no "Enqueued"
                // reply.
                t.send(RequestType::ENQUEUETRACK, PlaybackTest::track("B", t.long_b));
                t.send(RequestType::NEXT);
            },
            false,
            "reply:Now playing: B by Band",
            {"reply:Enqueued: B by Band", "stopped:A", "post:A", "pre:B", "started:B", "reply:Now playing: B by Band"}},
        PathRow{
            "replacement",
            [](PlaybackTest& t) {
                // B must not start although it is next in the queue: PLAYTRACK goes straight to
                // its own track.
                t.send(RequestType::ENQUEUETRACK, PlaybackTest::track("B", t.long_b));
                t.send(RequestType::PLAYTRACK, PlaybackTest::track("N", t.long_n));
            },
            false,
            "reply:Now playing: N by Band",
            {"reply:Enqueued: B by Band", "stopped:A", "post:A", "pre:N", "started:N", "reply:Now playing: N by Band"}},
        PathRow{"enqueue_while_paused",
                [](PlaybackTest& t) {
                    // Pausing is silent in chat. A paused track still counts as the current one,
                    // so B is queued and not started.
                    t.send(RequestType::PLAYPAUSE);
                    t.send(RequestType::ENQUEUETRACK, PlaybackTest::track("B", t.long_b));
                },
                false,
                "reply:Enqueued: B by Band",
                {"reply:Enqueued: B by Band"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, SkipWhileIdleWithEmptyQueueDoesNothing)
{
    start_bot();
    size_t from = log_size();
    send(RequestType::NEXT);
    sync();
    EXPECT_EQ(sequence(from), Seq{});
}

TEST_F(PlaybackTest, StopWhileIdleRepeatsTheLastTracksStop)
{
    start_bot();
    size_t from = log_size();
    send(RequestType::STOP);  // nothing played yet: the default track
    play(long_a, "A");
    send(RequestType::STOP);
    send(RequestType::STOP);
    sync();
    // The first STOP shows the default track's title and has no post callback to record. The last
    // STOP finds nothing playing, yet raises "stopped:A" and runs A's post callback a second time,
    // so that callback has to bear being called again.
    EXPECT_EQ(sequence(from), (Seq{"stopped:<unknown>", "pre:A", "started:A", "reply:Now playing: A by Band",
                                   "stopped:A", "post:A", "stopped:A", "post:A"}));
}

TEST_F(PlaybackTest, EnqueueWhileIdlePlaysAtOnce)
{
    start_bot();
    size_t from = log_size();
    send(RequestType::ENQUEUETRACK, track("A", long_a));
    sync();
    EXPECT_EQ(sequence(from), (Seq{"pre:A", "started:A", "reply:Now playing: A by Band"}));
}

TEST_F(PlaybackTest, QueueOfFailingTracksIsWorkedThroughOneReplyEach)
{
    start_bot();
    play(long_a, "A");
    size_t from = log_size();
    for (const char* name : {"F1", "F2", "F3"})
        send(RequestType::ENQUEUETRACK, track(name, dir.path() / (std::string(name) + ".raw")));
    send(RequestType::NEXT);
    // With all three files missing nothing is left playing; these two requests show it, the seek
    // being refused even for second 0.
    send(RequestType::TELL);
    send(RequestType::SEEK, std::chrono::seconds(0));
    sync();
    const std::string failed = "reply:Unable to play track: Unable to open file; does it exist?";
    // The pre callback runs before the file is opened, so each failing track has one; "started",
    // "stopped" and the post callback are absent for it.
    EXPECT_EQ(sequence(from),
              (Seq{"reply:Enqueued: F1 by Band", "reply:Enqueued: F2 by Band", "reply:Enqueued: F3 by Band",
                   "stopped:A", "post:A", "pre:F1", failed, "pre:F2", failed, "pre:F3", failed,
                   "reply:No track is playing.", "reply:I can't seek past the end of the current track!"}));
    EXPECT_EQ(replies().back(), "Queue:\n\n");
}

TEST_F(PlaybackTest, FailingFirstQueuedTrackMovesOnToTheNext)
{
    start_bot();
    play(long_a, "A");
    size_t from = log_size();
    send(RequestType::ENQUEUETRACK, track("F", dir.path() / "missing.pipe"));
    send(RequestType::ENQUEUETRACK, track("B", long_b));
    send(RequestType::NEXT);
    sync();
    EXPECT_EQ(sequence(from), (Seq{"reply:Enqueued: F by Band", "reply:Enqueued: B by Band", "stopped:A", "post:A",
                                   "pre:F", "reply:Unable to play track: Unable to open file; does it exist?", "pre:B",
                                   "started:B", "reply:Now playing: B by Band"}));
    EXPECT_EQ(replies().back(), "Queue:\n\n");
}

TEST_F(PlaybackTest, ReplacementThatFailsLeavesNothingPlaying)
{
    start_bot();
    play(long_a, "A");
    size_t from = log_size();
    send(RequestType::PLAYTRACK, track("F", dir.path() / "missing.raw"));
    send(RequestType::TELL);
    sync();
    // A is stopped before the new file is tried, so a failed replacement doesn't bring it back.
    EXPECT_EQ(sequence(from),
              (Seq{"stopped:A", "post:A", "pre:F", "reply:Unable to play track: Unable to open file; does it exist?",
                   "reply:No track is playing."}));
}

TEST_F(PlaybackTest, BrokenOpusFileAnswersWithOpusfilesError)
{
    start_bot();
    auto broken = dir.path() / "broken.opus";
    write_bytes(broken, "not an ogg stream");
    Track t = track("X", long_a);
    t.path = broken;
    size_t from = log_size();
    send(RequestType::PLAYTRACK, t);
    sync();
    auto s = sequence(from);
    ASSERT_EQ(s.size(), 2u) << testing::PrintToString(s);
    EXPECT_EQ(s[1].rfind("reply:Unable to play track: op_open_file failed with error code ", 0), 0u) << s[1];
}

// An end-of-track report that was still on its way when its track was replaced must not end the
// track that replaced it.
TEST_F(PlaybackTest, LateEndReportDoesNotEndTheReplacement)
{
    make_bot();
    // Holds the loop inside A's start long enough for A (0.3 s) to run out before N replaces it.
    bot->ev_track_started.push_back([](const TrackInfo& t) {
        // A has run out after 0.3 seconds, so its end is reported while the loop is held here and
        // can't take it up before N's request in the same batch.
        if (t.title == "A")
            std::this_thread::sleep_for(1500ms);
    });
    size_t from = log_size();
    // Handed in during start-up, so that both are handled in one batch.
    send(RequestType::PLAYTRACK, track("A", short_a));
    send(RequestType::PLAYTRACK, track("N", long_n));
    ASSERT_TRUE(eventually([&] { return sequence_has("reply:Now playing: N by Band", from); }));
    // Gives a report still on its way time to arrive, so that one wrongly applied to N would show
    // up in the sequence.
    std::this_thread::sleep_for(300ms);
    sync();
    EXPECT_EQ(sequence(from), (Seq{"pre:A", "started:A", "reply:Now playing: A by Band", "stopped:A", "post:A", "pre:N",
                                   "started:N", "reply:Now playing: N by Band"}));
    EXPECT_FALSE(contains(captured_out.text(), "Track finished."));
}

TEST_F(PlaybackTest, SeekBounds)
{
    struct Case {
        double duration;
        int target;
        bool refused;
    };
    start_bot();
    // One second longer than 200, so that audio follows even the farthest accepted target; the
    // length under test is the one set in duration_secs.
    auto raw = silent_raw(dir, "long", 201);
    const std::string refused = "reply:I can't seek past the end of the current track!";
    // The target is measured against the untruncated length and must lie below it: 200 is refused
    // for 200 but accepted for 200.7, where 201 is refused.
    for (Case c : {Case{200, 200, true}, Case{200, 199, false}, Case{200.7, 200, false}, Case{200.7, 201, true}}) {
        Track t = track("S", raw);
        t.duration_secs = c.duration;
        send(RequestType::PLAYTRACK, t);
        sync();
        size_t from = log_size();
        send(RequestType::SEEK, std::chrono::seconds(c.target));
        send(RequestType::TELL);
        sync();
        auto s = sequence(from);
        SCOPED_TRACE(testing::PrintToString(s));
        ASSERT_EQ(s.size(), c.refused ? 2u : 1u);
        EXPECT_EQ(s[0] == refused, c.refused);
        if (!c.refused) {
            // 199 seconds are 00:03:19 and 200 are 00:03:20, with a second or so of playing on
            // top. Both lengths, 200 and 200.7, are shown as 00:03:20.
            EXPECT_TRUE(std::regex_match(s.back(), std::regex("reply:S by Band: 00:03:(19|2[01])/00:03:20")))
                << s.back();
        }
    }
}

TEST_F(PlaybackTest, SeekBeforeAnyTrackIsRefused)
{
    start_bot();
    size_t from = log_size();
    send(RequestType::SEEK, std::chrono::seconds(0));
    sync();
    EXPECT_EQ(sequence(from), Seq{"reply:I can't seek past the end of the current track!"});
}

TEST_F(PlaybackTest, TellShowsPositionAndTruncatedLength)
{
    start_bot();
    send(RequestType::TELL);
    Track t = track("Song", long_a);
    t.album = "Disc";
    // Shown as 00:03:20; rounding would give 00:03:21.
    t.duration_secs = 200.9;
    send(RequestType::PLAYTRACK, t);
    send(RequestType::TELL);
    sync();
    auto r = replies();
    ASSERT_GE(r.size(), 4u);
    // Counted from the end, where the listing from sync is last: before it stand the second TELL,
    // the start and the first TELL.
    EXPECT_EQ(r[r.size() - 4], "No track is playing.");
    EXPECT_EQ(r[r.size() - 3], "Now playing: Song by Band, from Disc");
    EXPECT_TRUE(std::regex_match(r[r.size() - 2], std::regex("Song by Band, from Disc: 00:00:0[0-2]/00:03:20")))
        << r[r.size() - 2];
}

TEST_F(PlaybackTest, PlaypauseWhileIdleAnswers)
{
    start_bot();
    size_t from = log_size();
    send(RequestType::PLAYPAUSE);
    sync();
    EXPECT_EQ(sequence(from), Seq{"reply:No track is playing."});
}

TEST_F(PlaybackTest, ShowQueueAndPopQueueTexts)
{
    start_bot();
    play(long_a, "A");
    // The braces must come out as they went in, so a title or artist may not be used as a format
    // string.
    send(RequestType::ENQUEUETRACK, track("One {}", long_b, "Band", "Album"));
    send(RequestType::ENQUEUETRACK, track("Two", long_n, "{} Band"));
    sync();
    EXPECT_EQ(replies().back(), "Queue:\n\nOne {} by Band, from Album\nTwo by {} Band\n");
    size_t from = log_size();
    send(RequestType::POPQUEUE);
    send(RequestType::POPQUEUE);
    send(RequestType::POPQUEUE);  // empty queue: nothing
    sync();
    // Popping works from the front, One before Two, and doesn't touch A, which would otherwise
    // show "stopped:A".
    EXPECT_EQ(sequence(from), (Seq{"reply:Popped track One {} by Band, from Album from front of queue.",
                                   "reply:Popped track Two by {} Band from front of queue."}));
    EXPECT_EQ(replies().back(), "Queue:\n\n");
}

TEST_F(PlaybackTest, DequeueIsReportedAsUnhandled)
{
    start_bot();
    size_t from = log_size();
    send(RequestType::DEQUEUE);
    sync();
    EXPECT_EQ(sequence(from), Seq{});
    EXPECT_TRUE(contains(captured_err.text(), "Unhandled enumeration value: 7\n"));
}

TEST_F(PlaybackTest, VolumeIsPrintedAndChangesTheLevel)
{
    start_bot();
    play(long_a, "A");
    auto peak_of_last = [&](size_t n) {
        auto blocks = fake().blocks();
        int peak = 0;
        for (size_t i = blocks.size() > n ? blocks.size() - n : 0; i < blocks.size(); ++i)
            for (int16_t v : blocks[i].values)
                peak = std::max(peak, std::abs(static_cast<int>(v)));
        return peak;
    };
    ASSERT_TRUE(eventually([&] { return fake().block_count() >= 4; }));
    EXPECT_LT(peak_of_last(3), 50);  // 0.1 at start
    size_t from = log_size();
    send(RequestType::VOLUME, 0.5);
    sync();
    EXPECT_EQ(sequence(from), Seq{});
    EXPECT_TRUE(contains(captured_err.text(), "Setting volume to 0.5\n"));
    size_t count = fake().block_count();
    ASSERT_TRUE(eventually([&] { return fake().block_count() >= count + 4; }));
    // Four new blocks are awaited and the last two examined, so that blocks made before the change
    // are passed over. The setting grows fivefold, which in plain proportion would lift a steady
    // peak from under 50 to under 250, so the level has to rise faster than the number.
    EXPECT_GT(peak_of_last(2), 500);
}

TEST_F(PlaybackTest, NoMatchAnswers)
{
    start_bot();
    size_t from = log_size();
    send(RequestType::PLAY, std::string("nothing like this exists"));
    send(RequestType::ENQUEUE, std::string("nothing like this exists"));
    sync();
    EXPECT_EQ(sequence(from), (Seq{"reply:No matching song found.", "reply:No matching song found."}));
}

TEST_F(PlaybackTest, RepliesGoToTheOwnChannelOnTheConnection)
{
    fake().set_connection_handler(7);
    start_bot();
    // 70000 doesn't fit in 16 bits, where it would become 4464.
    bot->set_client_info(3, 70000);
    bot->send_message("braces {} stay");
    send(RequestType::TELL);
    sync();
    auto calls = fake().calls_named("requestSendChannelTextMsg");
    ASSERT_GE(calls.size(), 3u);
    auto n = calls.size();
    EXPECT_EQ(calls[n - 3].args, (std::vector<std::string>{"7", "braces {} stay", "70000", "<null>"}));
    EXPECT_EQ(calls[n - 2].args, (std::vector<std::string>{"7", "No track is playing.", "70000", "<null>"}));

    // The whole channel id, also across the 16-bit boundary and far above it.
    for (uint64_t channel :
         {uint64_t{65535}, uint64_t{65536}, uint64_t{65537}, (uint64_t{1} << 32) + 5, UINT64_MAX - 1}) {
        // Cut to 32 bits, the fourth id would become 5. Each message is read back at once, so it
        // must be logged before send_message returns.
        bot->set_client_info(3, channel);
        bot->send_message("here");
        EXPECT_EQ(fake().calls_named("requestSendChannelTextMsg").back().args.at(2), std::to_string(channel));
    }
}

TEST_F(PlaybackTest, DescriptionFollowsTheStartedTrack)
{
    fake().set_connection_handler(5);
    start_bot();
    bot->set_client_info(12, 1);
    play(long_a, "A");
    // Read as soon as the "Now playing" reply is seen, so the edit has to come before that reply.
    auto edits = fake().calls_named("requestClientEditDescription");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].args,
              (std::vector<std::string>{"5", "12", "Currently playing: A by Band", "setClientSelfDescription"}));
    EXPECT_TRUE(contains(captured_err.text(), "Changing description to: Currently playing: A by Band\n"));
}

// No exception leaves a loop callback: the rest of the batch is still handled, in order.
TEST_F(PlaybackTest, FailingRequestIsReportedAndTheBatchGoesOn)
{
    start_bot();
    Track odd = track("Odd", long_a);
    // std::logic_error isn't derived from std::runtime_error, so a handler for the latter alone
    // would let it through.
    odd.pre_callback = [](const TrackInfo&) { throw std::logic_error("not a runtime error"); };
    size_t from = log_size();
    // PLAY takes a string, as in NoMatchAnswers; a double in its place makes the request fail and
    // leaves the next ones to be handled.
    send(RequestType::PLAY, 0.5);  // the wrong alternative
    send(RequestType::PLAYTRACK, odd);
    send(RequestType::PLAYPAUSE);
    sync();
    // Odd's own pre callback replaces the recording one, so no "pre:Odd" appears, and PLAYPAUSE
    // finds nothing playing after the failure.
    EXPECT_EQ(sequence(from), Seq{"reply:No track is playing."});
    auto err = captured_err.text();
    EXPECT_TRUE(contains(err, "Request 1 failed: ")) << err;
    EXPECT_TRUE(contains(err, "Request 14 failed: not a runtime error\n")) << err;
}

TEST_F(PlaybackTest, FailingStartedHandlerStopsTheNewTrack)
{
    start_bot();
    // Subscribed after the fixture's recorder, and callbacks run in order of subscription, so
    // "started:X" is logged before this one throws.
    bot->ev_track_started.push_back([](const TrackInfo& t) {
        if (t.title == "X")
            throw std::runtime_error("handler refused");
    });
    size_t from = log_size();
    send(RequestType::PLAYTRACK, track("X", long_a));
    send(RequestType::TELL);
    sync();
    // The event carries the default title "<unknown>", not X, so X has been cleared by the time
    // "stopped" is raised, and its post callback doesn't run.
    EXPECT_EQ(sequence(from), (Seq{"pre:X", "started:X", "reply:Unable to play track: handler refused",
                                   "stopped:<unknown>", "reply:No track is playing."}));
}

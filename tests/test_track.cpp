/*
 * Checks the ways of building a Track, then the callbacks it carries and its text form. Opus files
 * are written into a TempDir by write_opus_file, so the lengths read back can be compared with
 * sample counts chosen in the fixture. A path alone is opened whatever its extension, tags plus a
 * path open just a ".opus" file, and with_length opens nothing. The callback and text tests use
 * paths that are not opened, so they need no file on disk.
 */
#include "track.h"

#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "library.h"
#include "opus_fixture.h"
#include "temp_dir.h"

namespace {

std::string text_of(const TrackInfo& t)
{
    std::ostringstream os;
    os << t;
    return os.str();
}

TEST(Track, DefaultTrack)
{
    const Track t;
    EXPECT_EQ(t.artist, "<unknown>");
    EXPECT_EQ(t.album, "");
    EXPECT_EQ(t.title, "<unknown>");
    EXPECT_EQ(t.duration_secs, 0);
    EXPECT_EQ(t.path, "/dev/null");
    EXPECT_FALSE(t.pre_callback);
    EXPECT_FALSE(t.post_callback);
    t.pre_play();
    t.played();
#ifdef LYRABRIDGE_STANDALONE
    EXPECT_EQ(t.source, "<unknown>");
#endif
}

TEST(Track, FromOpusFileKeepsDefaultTagsAndReadsExactLength)
{
    TempDir dir;
    OpusFixture fx;
    // Opus decodes at 48000 samples a second, so 3140964 / 48000 = 65.43675 seconds. The division
    // and the literal round to the same double, so exact equality can be expected.
    fx.samples_per_channel = 3140964;
    fx.comments = {"TITLE=Ignored by this constructor"};
    write_opus_file(dir / "a.opus", fx);

    Track t(dir / "a.opus");
    EXPECT_EQ(t.artist, "<unknown>");
    EXPECT_EQ(t.album, "");
    EXPECT_EQ(t.title, "<unknown>");
    EXPECT_EQ(t.path, dir / "a.opus");
    EXPECT_EQ(t.duration_secs, 65.43675);
}

TEST(Track, FromPathReadsLengthWhateverTheExtension)
{
    TempDir dir;
    OpusFixture fx;
    fx.samples_per_channel = 24000;
    fx.channels = 1;
    write_opus_file(dir / "mono.dat", fx);
    // 24000 / 48000 = 0.5; the sample count is per channel.
    EXPECT_EQ(Track(dir / "mono.dat").duration_secs, 0.5);
    EXPECT_THROW(Track(dir / "missing.opus"), opus_utils::opus_error);
}

TEST(Track, WithLengthIsTheLibraryTrackWithoutOpeningTheFile)
{
    TempDir dir;
    OpusFixture fx;
    fx.samples_per_channel = 3140964;
    write_opus_file(dir / "a.opus", fx);
    const Track read(dir / "a.opus");
    const Track given = Track::with_length(dir / "a.opus", 65.43675);
    EXPECT_EQ(given.artist, read.artist);
    EXPECT_EQ(given.album, read.album);
    EXPECT_EQ(given.title, read.title);
    EXPECT_EQ(given.path, read.path);
    EXPECT_EQ(given.duration_secs, read.duration_secs);
    EXPECT_FALSE(given.pre_callback);
    EXPECT_FALSE(given.post_callback);
#ifdef LYRABRIDGE_STANDALONE
    EXPECT_EQ(given.source, "<unknown>");
#endif

    // Nothing is opened: a missing file and a FIFO without a writer (whose open would block).
    EXPECT_EQ(Track::with_length(dir / "missing.opus", 1.5).duration_secs, 1.5);
    ASSERT_EQ(mkfifo((dir / "fifo.opus").c_str(), 0644), 0);
    EXPECT_EQ(Track::with_length(dir / "fifo.opus", 0).path, dir / "fifo.opus");
}

TEST(Track, FromTagsReadsLengthOfOpusFile)
{
    TempDir dir;
    OpusFixture fx;
    fx.samples_per_channel = 3140964;
    write_opus_file(dir / "song.opus", fx);

    Track t("artist", "album", "title", dir / "song.opus");
    EXPECT_EQ(t.artist, "artist");
    EXPECT_EQ(t.album, "album");
    EXPECT_EQ(t.title, "title");
    EXPECT_EQ(t.path, dir / "song.opus");
    EXPECT_EQ(t.duration_secs, 65.43675);
    // Four arguments leave two set callbacks that do nothing.
    ASSERT_TRUE(t.pre_callback);
    ASSERT_TRUE(t.post_callback);
    t.pre_play();
    t.played();
#ifdef LYRABRIDGE_STANDALONE
    EXPECT_EQ(t.source, "");
#endif
}

TEST(Track, FromTagsOpensOnlyExactOpusExtension)
{
    TempDir dir;
    OpusFixture fx;
    // Real Opus data under names that are not ".opus": still no file is opened and the length is 0.
    for (const char* name : {"x.pipe", "x.OPUS", "x.raw", "noext", ".opus", "x.opus.bak"}) {
        write_opus_file(dir / name, fx);
        EXPECT_EQ(Track("a", "b", "c", dir / name).duration_secs, 0) << name;
        // Opening a file in a directory that does not exist would throw, so a length of 0 here
        // shows that no open was tried.
        EXPECT_EQ(Track("a", "b", "c", dir / "missing" / name).duration_secs, 0) << name;
    }
}

TEST(Track, FromTagsWithMissingOpusFileThrows)
{
    TempDir dir;
    // Catching by hand, unlike EXPECT_THROW, lets the test read which call failed and its error
    // code.
    try {
        Track t("a", "b", "c", dir / "missing.opus");
        FAIL() << "no exception";
    } catch (const opus_utils::opus_error& e) {
        EXPECT_EQ(e.opus_method, "op_open_file");
        EXPECT_NE(e.opus_err, 0);
    }
}

TEST(Track, CallbacksRunOnEveryCopyAndPassTheTrack)
{
    int ended = 0;
    std::string started_title;
    // The fifth argument runs in played(), the sixth in pre_play(). The lambdas capture by
    // reference, so the original and its copy count into the same variable: two played() calls
    // give 2.
    Track t(
        "Band", "", "Song", "/tmp/not-read.pipe", [&] { ++ended; },
        [&](const TrackInfo& info) { started_title = info.title; });
    t.played();
    Track copy = t;
    copy.played();
    EXPECT_EQ(ended, 2);
    copy.title = "Other";
    copy.pre_play();
    EXPECT_EQ(started_title, "Other") << "the start callback receives the track it is run on";
}

TEST(Track, CallbackExceptionsPassToCaller)
{
    // "x.raw" is not opened, so the exceptions can come just from the two callbacks.
    Track t(
        "a", "b", "c", "x.raw", [] { throw std::runtime_error("end"); },
        [](const TrackInfo&) { throw std::runtime_error("start"); });
    EXPECT_THROW(t.pre_play(), std::runtime_error);
    EXPECT_THROW(t.played(), std::runtime_error);
}

TEST(Track, TextForm)
{
    Track t("Band", "", "Song", "x.raw");
    EXPECT_EQ(text_of(t), "Song by Band");
    // The album part appears just when the album is not empty.
    t.album = "LP";
    EXPECT_EQ(text_of(t), "Song by Band, from LP");
    EXPECT_EQ(text_of(Track()), "<unknown> by <unknown>");
    TrackInfo info{.artist = "A", .album = "", .title = "T"};
    EXPECT_EQ(text_of(info), "T by A");
}

}  // namespace

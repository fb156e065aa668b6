// Library::find_matching_track over a real music folder of Opus files: what it writes, which key
// it picks and what it returns.

#include "library.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "opus_fixture.h"
#include "temp_dir.h"

namespace {

struct Tags {
    std::string title, artist, album;
};

struct MatchRun {
    std::optional<Track> track;
    std::string out;
};

class MatchingTest : public testing::Test {
protected:
    TempDir dir{true};

    // Writes one file per entry into "data" (numbered, so that file names say nothing of the
    // order) and indexes the folder.
    Library& library(const std::vector<Tags>& tracks)
    {
        for (std::size_t i = 0; i < tracks.size(); ++i)
            write_tagged_opus(dir / ("data/t" + std::to_string(i) + ".opus"), tracks[i].title, tracks[i].artist,
                              tracks[i].album, 0.5 + 0.25 * static_cast<double>(i));
        std::filesystem::create_directories(dir / "data");
        lib = std::make_unique<Library>();
        testing::internal::CaptureStdout();
        lib->index();
        testing::internal::GetCapturedStdout();
        return *lib;
    }

    MatchRun find(std::string input)
    {
        const std::string before = input;
        testing::internal::CaptureStdout();
        MatchRun r;
        r.track = lib->find_matching_track(input);
        r.out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(input, before) << "the request text is read, not changed";
        return r;
    }

    std::unique_ptr<Library> lib;
};

TEST_F(MatchingTest, EmptyIndexWritesNothing)
{
    library({});
    const auto r = find("anything at all");
    EXPECT_FALSE(r.track);
    EXPECT_EQ(r.out, "");
    // Before the first index() as well.
    Library fresh;
    std::string input = "song";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fresh.find_matching_track(input));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MatchingTest, OptionsInKeyOrderBeforeTheMatch)
{
    library({{"B", "b", "c"}, {"A", "b", "c"}});
    const auto r = find("a b c");
    EXPECT_EQ(r.out, "Option: A b c\nOption: B b c\nMatch: A b c percentage: 100\n");
    ASSERT_TRUE(r.track);
    EXPECT_EQ(r.track->title, "A");
}

TEST_F(MatchingTest, NothingSimilarWritesOnlyTheOptions)
{
    library({{"A", "b", "c"}, {"B", "b", "c"}});
    const auto r = find("xyz");
    EXPECT_FALSE(r.track);
    EXPECT_EQ(r.out, "Option: A b c\nOption: B b c\n");
    // A request with no letters or digits prepares to nothing and scores 0 everywhere.
    const auto punct = find("?!.");
    EXPECT_FALSE(punct.track);
    EXPECT_EQ(punct.out, "Option: A b c\nOption: B b c\n");
}

// The threshold: a best score just below 60 is written and refused, exactly 60 is accepted.
TEST_F(MatchingTest, SixtyIsTheThreshold)
{
    struct Row {
        Tags key;
        const char* request;
        const char* out;
        bool accepted;
    };
    const Row rows[] = {
        // "gn  bend" against "song band": 59.375
        {{"Song", "Band", ""}, "gn, bend", "Option: Song Band \nMatch: Song Band  percentage: 59.375\n", false},
        // "song title" against "song band": 58.461538..., written with six significant digits
        {{"Song", "Band", ""}, "Song Title", "Option: Song Band \nMatch: Song Band  percentage: 58.4615\n", false},
        // "song" against "song band the greatest hits vol 2" (length ratio above 8): exactly 60
        {{"Song", "Band", "The Greatest Hits Vol 2"},
         "song",
         "Option: Song Band The Greatest Hits Vol 2\nMatch: Song Band The Greatest Hits Vol 2 percentage: 60\n",
         true},
    };
    for (const auto& row : rows) {
        lib.reset();
        std::filesystem::remove_all(dir / "data");
        library({row.key});
        const auto r = find(row.request);
        EXPECT_EQ(r.out, row.out) << row.request;
        EXPECT_EQ(r.track.has_value(), row.accepted) << row.request;
        if (r.track) {
            EXPECT_EQ(r.track->album, row.key.album);
        }
    }
}

// Equal best scores: the key that sorts first wins, though a later one scores the same.
TEST_F(MatchingTest, TieGoesToTheFirstKey)
{
    library({{"song", "band", ""}, {"Song", "Band", ""}, {"Sang", "Band", ""}});
    const auto r = find("song");
    EXPECT_EQ(r.out, "Option: Sang Band \nOption: Song Band \nOption: song band \nMatch: Song Band  percentage: 90\n");
    ASSERT_TRUE(r.track);
    EXPECT_EQ(r.track->title, "Song");
    EXPECT_EQ(r.track->artist, "Band");
}

// A later key that scores more replaces an earlier one (the cutoff passed on is the best so far,
// not a bar that hides better keys).
TEST_F(MatchingTest, BetterLaterKeyWins)
{
    library({{"Alpha", "Band", ""}, {"Song", "Band", "Album"}, {"Zeta", "Song", "Bandits"}});
    const auto r = find("SONG band ALBUM");
    EXPECT_NE(r.out.find("Match: Song Band Album percentage: 100\n"), std::string::npos) << r.out;
    ASSERT_TRUE(r.track);
    EXPECT_EQ(r.track->title, "Song");
}

TEST_F(MatchingTest, ReturnsACopyOfTheStoredTrack)
{
    library({{"Song", "Band", "Album"}});
    const Track stored = lib->indexed().begin()->second;
    auto r = find("song band");
    ASSERT_TRUE(r.track);
    EXPECT_EQ(r.track->title, "Song");
    EXPECT_EQ(r.track->artist, "Band");
    EXPECT_EQ(r.track->album, "Album");
    EXPECT_DOUBLE_EQ(r.track->duration_secs, stored.duration_secs);
    EXPECT_NEAR(r.track->duration_secs, 0.5, 1e-6);
    EXPECT_EQ(r.track->path, stored.path);
    EXPECT_TRUE(r.track->path.is_absolute());
    EXPECT_FALSE(r.track->pre_callback);
    EXPECT_FALSE(r.track->post_callback);

    r.track->title = "Changed";
    r.track->post_callback = [] {};
    const Track& after = lib->indexed().begin()->second;
    EXPECT_EQ(after.title, "Song");
    EXPECT_FALSE(after.post_callback);
    const auto again = find("song band");
    ASSERT_TRUE(again.track);
    EXPECT_EQ(again.track->title, "Song");
}

// Whatever formatting another part of the program left on std::cout, the score is written the
// default way.
TEST_F(MatchingTest, ScoreFormatIgnoresStreamState)
{
    library({{"Song", "Band", ""}});
    const auto flags = std::cout.flags();
    const auto precision = std::cout.precision();
    std::cout << std::fixed << std::setprecision(2);
    const auto r = find("Song Title");
    std::cout.flags(flags);
    std::cout.precision(precision);
    EXPECT_NE(r.out.find("percentage: 58.4615\n"), std::string::npos) << r.out;
}

}  // namespace

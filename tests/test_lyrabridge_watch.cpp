// Watching the music folder "data" with real inotify: new files and folders are indexed at once.
#include <regex>

#include "test_lyrabridge_fixture.h"

namespace {

// Writes a whole Opus file outside the music folder and moves it into place in one step, so that
// the one change reported names a complete file.
void copy_in(const TempDir& dir, const std::filesystem::path& to, const std::string& title)
{
    auto staging = dir / ("staging-" + title + ".opus");
    write_tagged_opus(staging, title, "Watcher", "", 1.0);
    std::filesystem::rename(staging, to);
}

}  // namespace

class WatchTest : public ControllerTest {
protected:
    bool printed_change(const std::filesystem::path& folder, const std::string& name)
    {
        return contains(output.out(), "Handle for path: " + folder.string() + " Path changed: " + name + " events: ");
    }
    void expect_playable(const std::string& title)
    {
        size_t from = log_size();
        send(RequestType::PLAY, title + " Watcher");
        sync();
        std::vector<std::string> expected = {"started:" + title, "reply:Now playing: " + title + " by Watcher"};
        EXPECT_EQ(sequence(from), expected);
    }
};

TEST_F(WatchTest, FileCopiedIntoANestedFolderBecomesPlayable)
{
    std::filesystem::create_directories(dir / "data" / "outer" / "inner");
    start_bot();
    auto inner = std::filesystem::canonical(dir / "data" / "outer" / "inner");
    copy_in(dir, inner / "fresh.opus", "Freshly Copied Tune");
    ASSERT_TRUE(eventually([&] { return printed_change(inner, "fresh.opus"); })) << output.out();
    expect_playable("Freshly Copied Tune");
}

TEST_F(WatchTest, NewFolderGetsAWatcher)
{
    std::filesystem::create_directories(dir / "data");
    start_bot();
    auto data = std::filesystem::canonical(dir / "data");
    std::filesystem::create_directory(data / "later");
    ASSERT_TRUE(eventually([&] { return printed_change(data, "later"); }));
    sync();  // the change has been handled: the new folder is watched
    copy_in(dir, data / "later" / "x.opus", "Arrived Later");
    ASSERT_TRUE(eventually([&] { return printed_change(data / "later", "x.opus"); })) << output.out();
    expect_playable("Arrived Later");
}

TEST_F(WatchTest, RemovedFileCanNoLongerBePlayed)
{
    write_tagged_opus(dir / "data" / "gone.opus", "Soon Removed Song", "Watcher", "", 1.0);
    start_bot();
    expect_playable("Soon Removed Song");
    send(RequestType::STOP);
    auto data = std::filesystem::canonical(dir / "data");
    std::filesystem::remove(data / "gone.opus");
    ASSERT_TRUE(eventually([&] { return printed_change(data, "gone.opus"); }));
    size_t from = log_size();
    send(RequestType::PLAY, std::string("Soon Removed Song Watcher"));
    sync();
    EXPECT_EQ(sequence(from), std::vector<std::string>{"reply:No matching song found."});
}

TEST_F(WatchTest, WithoutAMusicFolderTheBotRunsOn)
{
    start_bot();
    EXPECT_TRUE(contains(output.err(), "Unable to index the music library at start-up: ")) << output.err();
    size_t from = log_size();
    send(RequestType::PLAY, std::string("anything"));
    sync();
    EXPECT_EQ(sequence(from), std::vector<std::string>{"reply:No matching song found."});
}

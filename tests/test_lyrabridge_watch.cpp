// Watching the music folder "data" with real inotify: new files and folders are indexed at once.
#include <dirent.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>

#include "count_of.h"
#include "cpu_ticks.h"
#include "test_lyrabridge_fixture.h"

namespace {

// Makes folders with mode 000 unreadable for this thread and the threads it starts from now on,
// also when the tests run as root: root reads any folder through two capabilities, which are taken
// out of the thread's effective set (and put back on destruction). Capabilities belong to a thread,
// so the controller's loop thread, started while this object lives, keeps the reduced set.
class WithoutReadOverride {
public:
    WithoutReadOverride()
    {
        if (geteuid() != 0)
            return;
        if (syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutReadOverride()
    {
        if (changed)
            syscall(SYS_capset, &header, saved);
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2]{};
    bool changed = false;
};

bool can_list(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    return !ec;
}

// Writes a whole Opus file outside the music folder and moves it into place in one step, so that
// the one change reported names a complete file.
void copy_in(const TempDir& dir, const std::filesystem::path& to, const std::string& title)
{
    auto staging = dir / ("staging-" + title + ".opus");
    write_tagged_opus(staging, title, "Watcher", "", 1.0);
    std::filesystem::rename(staging, to);
}

// As copy_in, but staged in the folder itself under a name that the index does not read: a folder
// on a file system of its own (a tmpfs) takes no rename from elsewhere.
void copy_in_beside(const std::filesystem::path& folder, const std::string& title)
{
    auto staging = folder / (title + ".part");
    write_tagged_opus(staging, title, "Watcher", "", 1.0);
    std::filesystem::rename(staging, folder / (title + ".opus"));
}

// A disk at a folder: a tmpfs standing in for one, or another folder bound there. Mounted by
// mount(), taken away by unmount() or at the latest on destruction.
class DiskMount {
public:
    explicit DiskMount(std::filesystem::path at, std::filesystem::path bound = {})
        : at(std::move(at)), bound(std::move(bound))
    {}
    ~DiskMount()
    {
        if (mounted)
            umount2(at.c_str(), MNT_DETACH);
    }
    DiskMount(const DiskMount&) = delete;
    DiskMount& operator=(const DiskMount&) = delete;

    // False (errno says why) where this process may not mount.
    bool mount()
    {
        mounted = bound.empty() ? ::mount("lyrabridge-test", at.c_str(), "tmpfs", 0, "size=16m") == 0
                                : ::mount(bound.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        return mounted;
    }
    // The bot may be reading the disk at that moment, which makes it busy for a while.
    bool unmount()
    {
        mounted = !eventually([&] { return umount2(at.c_str(), 0) == 0; });
        return !mounted;
    }

private:
    std::filesystem::path at;
    std::filesystem::path bound;  // empty: a tmpfs
    bool mounted = false;
};

}  // namespace

class WatchTest : public ControllerTest {
protected:
    static std::string change_line(const std::filesystem::path& folder, const std::string& name)
    {
        return "Handle for path: " + folder.string() + " Path changed: " + name + " events: ";
    }
    bool printed_change(const std::filesystem::path& folder, const std::string& name)
    {
        return contains(captured_out.text(), change_line(folder, name));
    }
    size_t changes_printed(const std::filesystem::path& folder, const std::string& name)
    {
        return count_of(captured_out.text(), change_line(folder, name));
    }
    size_t indexings() { return count_of(captured_out.text(), "Indexing library..."); }
    // A new file in the folder is reported (once its change has been handled, it can be played).
    void expect_noticed(const std::filesystem::path& folder, const std::string& title)
    {
        copy_in(dir, folder / (title + ".opus"), title);
        ASSERT_TRUE(eventually([&] { return printed_change(folder, title + ".opus"); }))
            << "nothing reported for a file in " << folder;
        expect_playable(title);
    }
    void expect_playable(const std::string& title)
    {
        size_t from = log_size();
        send(RequestType::PLAY, title + " Watcher");
        sync();
        std::vector<std::string> expected = {"started:" + title, "reply:Now playing: " + title + " by Watcher"};
        EXPECT_EQ(sequence(from), expected);
    }
    // Asks for the track by name; true when it starts (it is stopped again at once).
    bool plays(const std::string& title)
    {
        size_t from = log_size();
        send(RequestType::PLAY, title + " Watcher");
        send(RequestType::STOP);
        sync();
        return sequence_has("reply:Now playing: " + title + " by Watcher", from);
    }
    // Whether the index holds the track (even one that can no longer be played): a request lists
    // every key that it is matched against, and the track's is among them.
    bool indexed(const std::string& title)
    {
        size_t from = captured_out.text().size();
        send(RequestType::PLAY, title + " Watcher");
        send(RequestType::STOP);
        sync();
        return captured_out.text().find("Option: " + title + " Watcher \n", from) != std::string::npos;
    }
    // A stopped track's file stays open until another one plays, and keeps its disk busy.
    void release_files()
    {
        send(RequestType::PLAYTRACK, track("Elsewhere", opus("elsewhere", 1.0)));
        send(RequestType::STOP);
        sync();
    }
};

TEST_F(WatchTest, FileCopiedIntoANestedFolderBecomesPlayable)
{
    std::filesystem::create_directories(dir / "data" / "outer" / "inner");
    start_bot();
    auto inner = std::filesystem::canonical(dir / "data" / "outer" / "inner");
    copy_in(dir, inner / "fresh.opus", "Freshly Copied Tune");
    ASSERT_TRUE(eventually([&] { return printed_change(inner, "fresh.opus"); })) << captured_out.text();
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
    ASSERT_TRUE(eventually([&] { return printed_change(data / "later", "x.opus"); })) << captured_out.text();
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
    EXPECT_TRUE(contains(captured_err.text(), "Unable to index the music library at start-up: "))
        << captured_err.text();
    size_t from = log_size();
    send(RequestType::PLAY, std::string("anything"));
    sync();
    EXPECT_EQ(sequence(from), std::vector<std::string>{"reply:No matching song found."});
}

// libuv keeps reporting a renamed folder under its old name: a folder made inside it afterwards is
// still found and watched under the new name.
TEST_F(WatchTest, FolderMadeInsideARenamedFolderIsWatched)
{
    std::filesystem::create_directories(dir / "data" / "before");
    start_bot();
    auto data = std::filesystem::canonical(dir / "data");
    std::filesystem::rename(data / "before", data / "after");
    ASSERT_TRUE(eventually([&] { return printed_change(data, "after"); }));
    sync();
    std::filesystem::create_directory(data / "after" / "inner");
    ASSERT_TRUE(eventually([&] { return contains(captured_out.text(), " Path changed: inner events: "); }));
    sync();
    expect_noticed(data / "after" / "inner", "Inside Renamed");
    EXPECT_EQ(changes_printed(data / "after" / "inner", "Inside Renamed.opus"), 1u);
}

// Changing a watched folder's attributes, again and again, leaves it with one watcher: a later
// change inside it is reported and indexed once.
TEST_F(WatchTest, AttributeChangesAddNoSecondWatcher)
{
    std::filesystem::create_directories(dir / "data" / "x");
    start_bot();
    auto data = std::filesystem::canonical(dir / "data");
    auto x = data / "x";
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"chmod", [&] { std::filesystem::permissions(x, std::filesystem::perms::owner_all); }},
        {"touch", [&] { std::filesystem::last_write_time(x, std::filesystem::file_time_type::clock::now()); }},
        {"chmod again", [&] { std::filesystem::permissions(x, std::filesystem::perms(0755)); }},
        {"touch again", [&] { std::filesystem::last_write_time(x, std::filesystem::file_time_type::clock::now()); }},
    };
    for (auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        size_t before = changes_printed(data, "x");
        change();
        ASSERT_TRUE(eventually([&] { return changes_printed(data, "x") > before; }));
        sync();
    }
    size_t indexed_before = indexings();
    copy_in(dir, x / "once.opus", "Once Only");
    ASSERT_TRUE(eventually([&] { return printed_change(x, "once.opus"); }));
    ASSERT_TRUE(eventually([&] { return indexings() > indexed_before; }));
    sync();
    EXPECT_EQ(changes_printed(x, "once.opus"), 1u);
    EXPECT_EQ(indexings() - indexed_before, 1u);
}

// A folder that cannot be read is passed over with one line on standard error; the folders after
// it are still watched, and it is watched once it can be read.
TEST_F(WatchTest, UnreadableFolderIsSkippedAndTheOthersAreWatched)
{
    auto data = dir / "data";
    std::filesystem::create_directories(data / "locked");
    // Enough siblings that at least one of them comes after the locked folder in the listing.
    std::vector<std::string> siblings;
    auto last_listed = [&] {
        std::string last;
        for (auto& entry : std::filesystem::directory_iterator(data))
            last = entry.path().filename();
        return last;
    };
    while (siblings.size() < 3 || (last_listed() == "locked" && siblings.size() < 64)) {
        siblings.push_back("s" + std::to_string(siblings.size()));
        std::filesystem::create_directory(data / siblings.back());
    }
    std::filesystem::permissions(data / "locked", std::filesystem::perms::none);
    // Readable again however the test ends, so that the working folder can be removed.
    std::shared_ptr<void> unlock(nullptr, [&](void*) {
        std::error_code ec;
        std::filesystem::permissions(dir / "data" / "locked", std::filesystem::perms(0755), ec);
    });
    WithoutReadOverride unprivileged;
    if (can_list(data / "locked"))
        GTEST_SKIP() << "folders with mode 000 stay readable here";
    start_bot();
    data = std::filesystem::canonical(data);
    for (auto& sibling : siblings) {
        write_bytes(data / sibling / "marker.opus", "x");
        ASSERT_TRUE(eventually([&] { return printed_change(data / sibling, "marker.opus"); }))
            << sibling << " is not watched";
    }
    sync();
    EXPECT_EQ(count_of(captured_err.text(), (data / "locked").string()), 1u) << captured_err.text();

    std::filesystem::permissions(data / "locked", std::filesystem::perms(0755));
    ASSERT_TRUE(eventually([&] { return printed_change(data, "locked"); }));
    sync();
    expect_noticed(data / "locked", "Unlocked Later");
    EXPECT_EQ(count_of(captured_err.text(), (data / "locked").string()), 1u) << captured_err.text();
}

// "data" itself may come and go: each time it is made again (also when it was missing at start or
// renamed away), it is watched and indexed. Other names in the working folder are not reported.
TEST_F(WatchTest, MusicFolderMadeAgainIsWatchedAgain)
{
    start_bot();
    auto work = std::filesystem::canonical(dir.path());
    auto data = work / "data";
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"missing at start", [] {}},
        {"removed", [&] { std::filesystem::remove_all(data); }},
        {"renamed away", [&] { std::filesystem::rename(data, work / "old-data"); }},
    };
    int round = 0;
    for (auto& [what, take_away] : cases) {
        SCOPED_TRACE(what);
        take_away();
        write_bytes(work / "unrelated", "x");
        size_t before = changes_printed(work, "data");
        std::filesystem::create_directory(data);
        ASSERT_TRUE(eventually([&] { return changes_printed(work, "data") > before; })) << captured_out.text();
        sync();
        expect_noticed(data, "Round " + std::to_string(++round));
        send(RequestType::STOP);
    }
    EXPECT_FALSE(contains(captured_out.text(), "Path changed: unrelated ")) << captured_out.text();
}

// Watchers follow the folders that exist: made, renamed, removed; links to folders are not
// followed when they lead to a folder walked anyway or outside "data".
TEST_F(WatchTest, WatchersFollowTheFoldersThatExist)
{
    std::filesystem::create_directories(dir / "data" / "a" / "b");
    std::filesystem::create_directories(dir / "outside");
    start_bot();
    EXPECT_EQ(bot->watched_folders(), 3u);
    auto data = std::filesystem::canonical(dir / "data");
    namespace fs = std::filesystem;
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* reported;  // the name that the change reports in "data"
        size_t watched;
    };
    const std::vector<Step> steps = {
        {"folders made at once", [&] { fs::create_directories(data / "c" / "d" / "e"); }, "c", 6},
        {"renamed", [&] { fs::rename(data / "a", data / "z"); }, "z", 6},
        {"removed", [&] { fs::remove_all(data / "c"); }, "c", 3},
        {"link to a watched folder", [&] { fs::create_directory_symlink(data / "z", data / "again"); }, "again", 3},
        {"link to a folder outside", [&] { fs::create_directory_symlink(dir / "outside", data / "out"); }, "out", 3},
        // The removal of a link that is not followed changes nothing that the index reads: the
        // folder made after it shows that the removal has been handled.
        {"link removed",
         [&] {
             fs::remove(data / "out");
             fs::create_directory(data / "later");
         },
         "later", 4},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        size_t before = changes_printed(data, step.reported);
        step.change();
        ASSERT_TRUE(eventually([&] { return changes_printed(data, step.reported) > before; }));
        sync();
        EXPECT_EQ(bot->watched_folders(), step.watched);
    }
    expect_noticed(data / "z" / "b", "Deep After Rename");
}

// The bot's own log, written into the working folder, into a folder outside "data" or into a file
// inside "data" that the index does not read, never makes it read the library again, however the
// folders are linked: a link to a folder outside "data" or to one already walked is not followed.
// Each case stands in for the bot's standard output by copying what it prints into the log file
// for a while, so that a bot that re-indexed on the log's changes would feed itself.
TEST_F(WatchTest, OwnLogCausesNoReindex)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir / "data" / "real");
    fs::create_directories(dir / "logs");
    write_tagged_opus(dir / "logs" / "outside.opus", "Outside Song", "Watcher", "", 1.0);
    start_bot();
    auto work = fs::canonical(dir.path());
    auto data = work / "data";
    struct Case {
        const char* what;
        const char* link;  // made in "data" before the log is written; empty: none
        fs::path target;
        fs::path log;
    };
    const std::vector<Case> cases = {
        {"link to the working folder", "up", "..", work / "out.txt"},
        {"link to the folder of the log", "logs", work / "logs", work / "logs" / "out.txt"},
        {"link to a folder inside", "again", "real", data / "real" / "out.txt"},
        {"log inside data", "", {}, data / "out.txt"},
    };
    size_t watched = bot->watched_folders();
    int round = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.link) {
            size_t unlinked = indexings();
            fs::create_directory_symlink(c.target, data / c.link);
            ASSERT_TRUE(eventually([&] { return printed_change(data, c.link); }));
            ASSERT_TRUE(eventually([&] { return indexings() > unlinked; }));  // a link to a folder counts
            sync();
        }
        EXPECT_EQ(bot->watched_folders(), watched);
        size_t before = indexings();
        size_t copied = captured_out.text().size();
        for (int i = 0; i < 40; ++i) {
            std::string text = captured_out.text();
            std::ofstream(c.log, std::ios::app)
                << text.substr(std::min(copied, text.size())) << "log line " << i << "\n";
            copied = text.size();
            std::this_thread::sleep_for(5ms);
        }
        // The marker's change comes after every change of the log: once it has been handled, so
        // have they.
        expect_noticed(data, "Marker " + std::to_string(++round));
        send(RequestType::STOP);
        EXPECT_EQ(indexings() - before, 1u) << "the log's changes were indexed";
        EXPECT_FALSE(contains(captured_out.text(), "Path changed: out.txt ")) << c.what;
    }
    sync();
    size_t from = log_size();
    send(RequestType::PLAY, std::string("Outside Song Watcher"));
    sync();
    EXPECT_EQ(sequence(from), std::vector<std::string>{"reply:No matching song found."});
}

// A folder removed and made again under the same name (the file system gives it the old folder's
// numbers) is watched again: a file copied into it afterwards is noticed, every time. The folder is
// replaced while the loop is busy answering a request, so that both changes wait for it together.
TEST_F(WatchTest, FolderMadeAgainUnderTheSameNameIsWatched)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir / "data" / "sub");
    start_bot();
    auto work = fs::canonical(dir.path());
    auto data = work / "data";
    std::mutex mutex;
    fs::path replace;  // the folder to replace during the next answer; guarded by mutex
    fake().set_observer([&](const FakeTs3::Call& call) {
        if (call.name != "requestSendChannelTextMsg" || call.args[1] != "No track is playing.")
            return;
        std::lock_guard<std::mutex> guard(mutex);
        if (replace.empty())
            return;
        fs::remove_all(replace);
        fs::create_directories(replace);
        replace.clear();
    });
    std::shared_ptr<void> no_observer(nullptr, [](void*) { fake().set_observer(nullptr); });
    struct Case {
        const char* what;
        fs::path folder, parent;
    };
    const std::vector<Case> cases = {{"a folder below", data / "sub", data}, {"the music folder", data, work}};
    int round = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            size_t before = changes_printed(c.parent, c.folder.filename());
            {
                std::lock_guard<std::mutex> guard(mutex);
                replace = c.folder;
            }
            send(RequestType::TELL);
            sync();
            ASSERT_TRUE(eventually([&] { return changes_printed(c.parent, c.folder.filename()) >= before + 2; }));
            sync();
            std::string title = "Made Again " + std::to_string(++round);
            copy_in(dir, c.folder / (title + ".opus"), title);
            ASSERT_TRUE(eventually([&] { return printed_change(c.folder, title + ".opus"); }, 10s))
                << "the folder made again is not watched";
            expect_playable(title);
            send(RequestType::STOP);
        }
    }
}

// A copy of many files costs a few re-indexes, not some per file, and requests handed in during
// the copy are answered meanwhile; every file ends up indexed.
TEST_F(WatchTest, BurstOfCopiesIsIndexedInFewPasses)
{
    namespace fs = std::filesystem;
    constexpr int files = 300;
    for (int i = 0; i < files; ++i)
        write_tagged_opus(dir / "staging" / (std::to_string(i) + ".opus"), "Burst Track " + std::to_string(i), "Copier",
                          "", 0.02);
    fs::create_directories(dir / "data");
    start_bot();
    auto data = fs::canonical(dir / "data");
    size_t before = indexings();
    std::atomic<bool> copying{true};
    std::chrono::steady_clock::duration worst{};
    std::thread asker([&] {
        while (copying) {
            auto sent = std::chrono::steady_clock::now();
            size_t replies_before = fake().calls_named("requestSendChannelTextMsg").size();
            send(RequestType::TELL);
            if (!eventually([&] { return fake().calls_named("requestSendChannelTextMsg").size() > replies_before; },
                            30s, 1ms))
                break;
            worst = std::max(worst, std::chrono::steady_clock::now() - sent);
            std::this_thread::sleep_for(50ms);
        }
    });
    for (int i = 0; i < files; ++i)
        fs::copy_file(dir / "staging" / (std::to_string(i) + ".opus"), data / (std::to_string(i) + ".opus"));
    ASSERT_TRUE(eventually([&] { return printed_change(data, std::to_string(files - 1) + ".opus"); }));
    copying = false;
    asker.join();
    for (int i : {0, files / 2, files - 1}) {
        size_t from = log_size();
        send(RequestType::PLAY, "Burst Track " + std::to_string(i) + " Copier");
        sync();
        EXPECT_TRUE(sequence_has("reply:Now playing: Burst Track " + std::to_string(i) + " by Copier", from));
    }
    size_t passes = indexings() - before;
    EXPECT_LE(passes, 40u) << "re-indexes for " << files << " copies";
    EXPECT_LT(worst, 10s);
    std::cerr << "re-indexes: " << passes
              << ", slowest answer: " << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms"
              << std::endl;
}

// Changes of a watched folder itself are reported with the folder where it is, also after a rename
// and when it can no longer be read.
TEST_F(WatchTest, ChangeOfAFolderItselfNamesTheFolder)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir / "data" / "a");
    fs::create_directories(dir / "data" / "c");
    std::shared_ptr<void> unlock(nullptr, [&](void*) {
        std::error_code ec;
        fs::permissions(dir / "data" / "c", fs::perms(0755), ec);
    });
    WithoutReadOverride unprivileged;
    start_bot();
    auto data = fs::canonical(dir / "data");
    auto touch = [](const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now()); };
    struct Case {
        const char* what;
        std::function<void()> change;
        fs::path folder;  // where the changed folder is afterwards
    };
    const std::vector<Case> cases = {
        {"touched", [&] { touch(data / "a"); }, data / "a"},
        {"renamed, then touched",
         [&] {
             fs::rename(data / "a", data / "b");
             ASSERT_TRUE(eventually([&] { return printed_change(data, "b"); }));
             sync();
             touch(data / "b");
         },
         data / "b"},
        {"made unreadable", [&] { fs::permissions(data / "c", fs::perms::none); }, data / "c"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = changes_printed(c.folder, c.folder.filename());
        c.change();
        ASSERT_TRUE(eventually([&] { return changes_printed(c.folder, c.folder.filename()) > before; }))
            << captured_out.text();
        sync();
    }
    EXPECT_FALSE(contains(captured_out.text(), change_line(data / "b", "a"))) << captured_out.text();
    for (auto& wrong : {data / "a" / "a", data / "b" / "b", data / "b" / "a", data / "c" / "c"})
        EXPECT_FALSE(contains(captured_err.text(), wrong.string())) << captured_err.text();
}

// An indexed file replaced in one step by a link that cannot be looked at: the failed look-up is
// reported, and the change counts like any other, so the track leaves the index.
namespace {

struct FailedLookUpCase {
    const char* name;
    const char* link;  // the text of the link that replaces "x.opus"
    bool locked;       // the link leads into a folder that the bot may not enter
};

std::ostream& operator<<(std::ostream& os, const FailedLookUpCase& c)
{
    return os << c.name;
}

}  // namespace

class FailedLookUpTest : public WatchTest, public ::testing::WithParamInterface<FailedLookUpCase> {};

TEST_P(FailedLookUpTest, IsReportedAndTheTrackLeavesTheIndex)
{
    namespace fs = std::filesystem;
    const FailedLookUpCase& c = GetParam();
    write_tagged_opus(dir / "data" / "x.opus", "Replaced Song", "Watcher", "", 1.0);
    fs::create_symlink("x.opus", dir / "data" / "y");  // a loop with "x.opus" once that leads to it
    write_tagged_opus(dir / "locked" / "hidden.opus", "Hidden Song", "Watcher", "", 1.0);
    fs::permissions(dir / "locked", fs::perms::none);
    std::shared_ptr<void> unlock(nullptr, [&](void*) {
        std::error_code ec;
        fs::permissions(dir / "locked", fs::perms(0755), ec);
    });
    WithoutReadOverride unprivileged;
    struct stat st {};
    if (c.locked && ::stat((dir / "locked" / "hidden.opus").c_str(), &st) == 0)
        GTEST_SKIP() << "a folder with mode 000 can still be entered here";
    start_bot();
    const auto data = fs::canonical(dir / "data");
    ASSERT_TRUE(plays("Replaced Song"));
    const size_t reported = changes_printed(data, "x.opus"), indexed = indexings();
    fs::create_symlink(c.link, dir / "staged-link");
    fs::rename(dir / "staged-link", data / "x.opus");
    ASSERT_TRUE(eventually([&] { return changes_printed(data, "x.opus") > reported; }));
    sync();
    EXPECT_TRUE(contains(captured_err.text(), "Unable to look at \"" + (data / "x.opus").string() + "\": "))
        << captured_err.text();
    EXPECT_TRUE(eventually([&] { return indexings() > indexed; })) << "the change was not indexed";
    size_t from = log_size();
    send(RequestType::PLAY, std::string("Replaced Song Watcher"));
    sync();
    EXPECT_EQ(sequence(from), std::vector<std::string>{"reply:No matching song found."});
}

INSTANTIATE_TEST_SUITE_P(
    Links, FailedLookUpTest,
    ::testing::Values(FailedLookUpCase{"LinkToItself", "x.opus", false}, FailedLookUpCase{"LoopOfTwoLinks", "y", false},
                      FailedLookUpCase{"LinkIntoAFolderNotToBeEntered", "../locked/hidden.opus", true}),
    [](const ::testing::TestParamInfo<FailedLookUpCase>& info) { return std::string(info.param.name); });

// Changes that keep coming closer together than the quiet time before a re-index may delay it, but
// never beyond the bound: with nothing asking for a track, the library is read again within 2 s
// (and a margin for a busy machine) of the first change, and again and again while they go on.
TEST_F(WatchTest, SteadyChangesAreIndexedWithinTheBound)
{
    namespace fs = std::filesystem;
    using clock = std::chrono::steady_clock;
    write_tagged_opus(dir / "data" / "steady.opus", "Steady", "Watcher", "", 1.0);
    start_bot();
    const auto file = fs::canonical(dir / "data" / "steady.opus");
    constexpr auto spacing = 100ms;  // half the quiet time
    constexpr auto length = 7s;
    constexpr auto limit = 2s + 3s;
    size_t counted = indexings();
    std::vector<clock::duration> seen;  // when each re-index was seen, from the first change
    const auto start = clock::now();
    auto now = start;
    for (; now - start < length; now = clock::now()) {
        fs::last_write_time(file, fs::file_time_type::clock::now());
        std::this_thread::sleep_for(spacing);
        if (size_t n = indexings(); n > counted) {
            counted = n;
            seen.push_back(clock::now() - start);
        }
    }
    auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::string times;
    for (auto t : seen)
        times += " " + std::to_string(ms(t));
    ASSERT_FALSE(seen.empty()) << "no re-index in " << ms(length) << " ms of changes every " << ms(spacing) << " ms";
    EXPECT_LT(seen.front(), limit) << "re-indexes seen at (ms):" << times;
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i] - seen[i - 1], limit) << "re-indexes seen at (ms):" << times;
    EXPECT_LT(now - start - seen.back(), limit) << "re-indexes seen at (ms):" << times;
    std::cerr << "re-indexes seen at (ms):" << times << std::endl;
}

// "data" as a link to a folder elsewhere (a library on another disk): when the folder it leads to
// goes and comes back, however it goes, the folder is watched and indexed again without a restart.
namespace {

enum class Away {
    missing_at_start,
    removed,
    renamed,
    removed_with_its_folder,
    unmounted,
};

struct LinkedFolderCase {
    const char* name;
    // Links made before the bot starts: where, below the working folder, and the link's text; a
    // text beginning with "@/" is made absolute with the working folder.
    std::vector<std::pair<std::string, std::string>> links;
    std::string target;  // the folder that "data" leads to, below the working folder
    Away away;
};

std::ostream& operator<<(std::ostream& os, const LinkedFolderCase& c)
{
    return os << c.name;
}

}  // namespace

class LinkedMusicFolderTest : public WatchTest, public ::testing::WithParamInterface<LinkedFolderCase> {};

TEST_P(LinkedMusicFolderTest, FolderThatComesBackIsWatchedAndIndexed)
{
    namespace fs = std::filesystem;
    const LinkedFolderCase& c = GetParam();
    const fs::path work = fs::canonical(dir.path());
    const fs::path data = work / "data";
    const fs::path target = work / c.target;
    DiskMount disk(work / "disk");
    if (c.away == Away::unmounted) {
        fs::create_directories(work / "disk");
        if (!disk.mount())
            GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    for (auto& [where, text] : c.links) {
        fs::create_directories((work / where).parent_path());
        fs::create_symlink(text.rfind("@/", 0) == 0 ? (work / text.substr(2)).string() : text, work / where);
    }
    if (c.away != Away::missing_at_start) {
        fs::create_directories(target);
        copy_in_beside(target, "Before Leaving");
    }
    start_bot();

    if (c.away != Away::missing_at_start) {
        ASSERT_TRUE(plays("Before Leaving"));
        size_t indexed = indexings();
        switch (c.away) {
        case Away::removed:
            fs::remove_all(target);
            break;
        case Away::renamed:
            fs::rename(target, target.string() + "-away");
            break;
        case Away::removed_with_its_folder:
            fs::remove_all(target.parent_path());
            break;
        case Away::unmounted:
            release_files();
            ASSERT_TRUE(disk.unmount()) << std::strerror(errno);
            break;
        case Away::missing_at_start:
            break;
        }
        ASSERT_TRUE(eventually([&] { return indexings() > indexed; })) << "the loss went unnoticed";
        sync();
        EXPECT_FALSE(plays("Before Leaving"));
    }

    // Back it comes: the folder is read again and watched.
    switch (c.away) {
    case Away::renamed: {
        const fs::path away = target.string() + "-away";
        copy_in_beside(away, "While Away");
        fs::rename(away, target);
        break;
    }
    case Away::unmounted:
        ASSERT_TRUE(disk.mount()) << std::strerror(errno);
        [[fallthrough]];
    default:
        fs::create_directories(target);
        copy_in_beside(target, "While Away");
        break;
    }
    ASSERT_TRUE(eventually([&] { return plays("While Away"); }, 20s, 100ms)) << "the folder is not read again";
    if (c.away == Away::renamed) {
        EXPECT_TRUE(plays("Before Leaving"));
    }
    copy_in_beside(target, "Arrived After");
    ASSERT_TRUE(eventually([&] { return printed_change(data, "Arrived After.opus"); }))
        << "the folder is not watched again";
    EXPECT_TRUE(plays("Arrived After"));
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedMusicFolderTest,
    ::testing::Values(
        LinkedFolderCase{"TargetRemovedAndMadeAgain", {{"data", "@/shelf/music"}}, "shelf/music", Away::removed},
        LinkedFolderCase{"TargetRenamedAwayAndBack", {{"data", "@/shelf/music"}}, "shelf/music", Away::renamed},
        LinkedFolderCase{"TargetMissingAtStart", {{"data", "shelf/music"}}, "shelf/music", Away::missing_at_start},
        LinkedFolderCase{"TargetAndItsFolderMissingAtStart",
                         {{"data", "shelf/deep/music"}},
                         "shelf/deep/music",
                         Away::missing_at_start},
        LinkedFolderCase{
            "TargetRemovedWithItsFolder", {{"data", "@/shelf/music"}}, "shelf/music", Away::removed_with_its_folder},
        // Each relative text is read from the link's own folder: "music" from "shelf".
        LinkedFolderCase{"ChainOfRelativeLinks",
                         {{"data", "hop"}, {"hop", "./shelf/../shelf/next"}, {"shelf/next", "music"}},
                         "shelf/music",
                         Away::removed},
        LinkedFolderCase{"DiskUnmountedAndMountedAgain", {{"data", "disk/music"}}, "disk/music", Away::unmounted}),
    [](const ::testing::TestParamInfo<LinkedFolderCase>& info) { return std::string(info.param.name); });

// Ways for "data" to come to lead elsewhere that no watcher sees: a disk mounted or unmounted where
// it leads, at "data" itself or at the end of a link, and a plain folder on the way moved away.
// Each case moves the library that "data" reaches away (its tracks leave the index), then makes a
// library reachable again, and the index holds what "data" reaches each time, without a restart.
namespace {

// The working folder of a case and the disks it mounted, unmounted by the case's end however the
// test ends.
struct MoveScene {
    std::filesystem::path work;
    std::vector<std::unique_ptr<DiskMount>> disks;

    // Mounts a tmpfs at the folder (made first), or binds the folder `bound` there.
    void mount(const std::string& at, const std::string& bound = "")
    {
        std::filesystem::create_directories(work / at);
        disks.push_back(std::make_unique<DiskMount>(work / at, bound.empty() ? "" : work / bound));
        if (!disks.back()->mount())
            throw std::system_error(errno, std::generic_category(), "mount");
    }
    void unmount()
    {
        if (!disks.back()->unmount())
            throw std::system_error(errno, std::generic_category(), "umount");
        disks.pop_back();
    }
    // Whether this process may mount a tmpfs here; errno says why not.
    bool can_mount()
    {
        try {
            mount("probe");
            unmount();
            return std::filesystem::remove(work / "probe");
        } catch (const std::system_error&) {
            return false;
        }
    }
    void link(const std::string& where, const std::string& text)
    {
        std::filesystem::create_symlink(text.rfind("@/", 0) == 0 ? (work / text.substr(2)).string() : text,
                                        work / where);
    }
};

struct MoveCase {
    const char* name;
    // Makes the library that "data" reaches at first and gives its folder below the working folder.
    std::function<std::string(MoveScene&)> make;
    // Moves it away: "data" leads to no folder, or to another one without its tracks.
    std::function<void(MoveScene&)> away;
    // Makes a library reachable again and gives its folder, where a new track is to be copied.
    std::function<std::string(MoveScene&)> back;
    bool first_tracks_back;  // whether the first library's tracks are reachable again
    bool mounts;
};

std::ostream& operator<<(std::ostream& os, const MoveCase& c)
{
    return os << c.name;
}

const MoveCase move_cases[] = {
    {"TmpfsAtTheMusicFolder",
     [](MoveScene& s) {
         s.mount("data");
         return "data";
     },
     [](MoveScene& s) { s.unmount(); },
     [](MoveScene& s) {
         s.mount("data");
         return "data";
     },
     false, true},
    {"TmpfsAtTheEndOfALink",
     [](MoveScene& s) {
         s.link("data", "mnt");
         s.mount("mnt");
         return "mnt";
     },
     [](MoveScene& s) { s.unmount(); },
     [](MoveScene& s) {
         s.mount("mnt");
         return "mnt";
     },
     false, true},
    {"BindMountAtTheMusicFolder",
     [](MoveScene& s) {
         std::filesystem::create_directories(s.work / "shelf");
         s.mount("data", "shelf");
         return "shelf";
     },
     [](MoveScene& s) { s.unmount(); },
     [](MoveScene& s) {
         s.mount("data", "shelf");
         return "shelf";
     },
     true, true},
    {"FolderOnTheWayRenamedAndMadeAgain",
     [](MoveScene& s) {
         std::filesystem::create_directories(s.work / "srv/disk/music/lib");
         s.link("data", "@/srv/disk/music/lib");
         return "srv/disk/music/lib";
     },
     [](MoveScene& s) { std::filesystem::rename(s.work / "srv/disk", s.work / "srv/old-disk"); },
     [](MoveScene& s) {
         std::filesystem::create_directories(s.work / "srv/disk/music/lib");
         return "srv/disk/music/lib";
     },
     false, false},
    {"FolderPassedThroughRenamedAndBack",
     [](MoveScene& s) {
         std::filesystem::create_directories(s.work / "hop");
         std::filesystem::create_directories(s.work / "lib");
         s.link("data", "hop/../lib");
         return "lib";
     },
     [](MoveScene& s) { std::filesystem::rename(s.work / "hop", s.work / "hop-away"); },
     [](MoveScene& s) {
         // A track copied in while "data" leads nowhere, and then the way back.
         copy_in_beside(s.work / "lib", "While Away");
         std::filesystem::rename(s.work / "hop-away", s.work / "hop");
         return "";
     },
     true, false},
};

}  // namespace

class MusicFolderMoveTest : public WatchTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MusicFolderMoveTest, IndexHoldsWhatTheMusicFolderReaches)
{
    namespace fs = std::filesystem;
    const MoveCase& c = GetParam();
    MoveScene scene{fs::canonical(dir.path()), {}};
    if (c.mounts && !scene.can_mount())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    const std::string first = c.make(scene);
    copy_in_beside(scene.work / first, "Before Leaving");
    start_bot();
    ASSERT_TRUE(plays("Before Leaving"));

    release_files();
    c.away(scene);
    EXPECT_TRUE(eventually([&] { return !indexed("Before Leaving"); }, 10s, 100ms))
        << "the library that left is still indexed";

    const std::string again = c.back(scene);
    if (!again.empty())
        copy_in_beside(scene.work / again, "While Away");
    ASSERT_TRUE(eventually([&] { return indexed("While Away"); }, 10s, 100ms)) << "the library is not read again";
    EXPECT_EQ(indexed("Before Leaving"), c.first_tracks_back);
    ASSERT_TRUE(plays("While Away"));

    // And it is watched again.
    copy_in_beside(scene.work / (again.empty() ? first : again), "Arrived After");
    ASSERT_TRUE(eventually([&] { return printed_change(scene.work / "data", "Arrived After.opus"); }))
        << "the library is not watched again";
    EXPECT_TRUE(plays("Arrived After"));
    bot.reset();  // before the disks go
}

INSTANTIATE_TEST_SUITE_P(Moves, MusicFolderMoveTest, ::testing::ValuesIn(move_cases),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// While nothing changes, the bot neither prints, nor reads the library, nor keeps the processor
// busy, wherever "data" leads.
namespace {

struct QuietCase {
    const char* name;
    std::function<void(MoveScene&)> make;
    bool mounts = false;
};

std::ostream& operator<<(std::ostream& os, const QuietCase& c)
{
    return os << c.name;
}

}  // namespace

class QuietMusicFolderTest : public WatchTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietMusicFolderTest, CostsNothingWhileNothingChanges)
{
    const QuietCase& c = GetParam();
    MoveScene scene{std::filesystem::canonical(dir.path()), {}};
    if (c.mounts && !scene.can_mount())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    c.make(scene);
    start_bot();
    sync();
    const std::string out = captured_out.text(), err = captured_err.text();
    const long ticks = process_cpu_ticks(getpid());
    std::this_thread::sleep_for(4s);
    EXPECT_LT(process_cpu_ticks(getpid()) - ticks, sysconf(_SC_CLK_TCK)) << "a second of processor time in 4 s";
    EXPECT_EQ(captured_out.text(), out);
    EXPECT_EQ(captured_err.text(), err);
    bot.reset();  // before the disks go
}

INSTANTIATE_TEST_SUITE_P(Ways, QuietMusicFolderTest,
                         ::testing::Values(QuietCase{"LinkLeadingNowhere",
                                                     [](MoveScene& s) {
                                                         std::filesystem::create_directories(s.work / "shelf");
                                                         s.link("data", "shelf/music");
                                                     }},
                                           QuietCase{"PlainFolder",
                                                     [](MoveScene& s) {
                                                         std::filesystem::create_directories(s.work / "data" / "sub");
                                                         copy_in_beside(s.work / "data" / "sub", "Quiet");
                                                     }},
                                           QuietCase{"LinkThroughAFolderAndBack",
                                                     [](MoveScene& s) {
                                                         std::filesystem::create_directories(s.work / "hop");
                                                         std::filesystem::create_directories(s.work / "lib");
                                                         s.link("data", "hop/../lib");
                                                         copy_in_beside(s.work / "lib", "Quiet");
                                                     }},
                                           QuietCase{"TmpfsAtTheMusicFolder",
                                                     [](MoveScene& s) {
                                                         s.mount("data");
                                                         copy_in_beside(s.work / "data", "Quiet");
                                                     },
                                                     true}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

// A disk mounted on a folder inside "data" while the bot runs (a USB stick put into the library),
// at any depth, and unmounted again: no watcher sees a disk come, nor a bound one go, yet within a
// few seconds the index holds what "data" reaches (the disk's tracks in place of what lies underneath, and back), and the
// watchers sit on the folders that are reached (a file copied onto the disk, or underneath once it
// is gone, is picked up).
namespace {

struct DiskInLibraryCase {
    const char* name;
    std::string at;  // the folder below "data" where the disk is mounted
    // The disk comes with a track on it (a filled tmpfs bound there, whose unmount leaves the disk
    // itself mounted elsewhere); else an empty tmpfs is mounted there.
    bool filled;
    bool before_start;
};

std::ostream& operator<<(std::ostream& os, const DiskInLibraryCase& c)
{
    return os << c.name;
}

}  // namespace

class DiskInLibraryTest : public WatchTest, public ::testing::WithParamInterface<DiskInLibraryCase> {};

TEST_P(DiskInLibraryTest, IsReadAndWatchedUntilUnmounted)
{
    namespace fs = std::filesystem;
    const DiskInLibraryCase& c = GetParam();
    MoveScene scene{fs::canonical(dir.path()), {}};
    if (!scene.can_mount())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    const fs::path folder = scene.work / "data" / c.at;
    fs::create_directories(folder);
    copy_in_beside(folder, "Underneath");
    auto mount_disk = [&] {
        if (c.filled) {
            scene.mount("stick");
            copy_in_beside(scene.work / "stick", "On Disk");
            scene.mount("data/" + c.at, "stick");
        } else {
            scene.mount("data/" + c.at);
        }
    };
    if (c.before_start)
        mount_disk();
    start_bot();
    ASSERT_EQ(indexed("Underneath"), !c.before_start);
    if (!c.before_start) {
        mount_disk();
        EXPECT_TRUE(eventually([&] { return !indexed("Underneath"); }, 10s, 100ms))
            << "what lies underneath the disk is still indexed";
    }
    if (c.filled) {
        EXPECT_TRUE(eventually([&] { return indexed("On Disk"); }, 10s, 100ms)) << "the disk is not read";
    }
    copy_in_beside(folder, "Copied Onto Disk");
    ASSERT_TRUE(eventually([&] { return printed_change(folder, "Copied Onto Disk.opus"); }))
        << "the disk is not watched";
    EXPECT_TRUE(plays("Copied Onto Disk"));

    release_files();
    scene.unmount();
    EXPECT_TRUE(eventually([&] { return indexed("Underneath"); }, 10s, 100ms))
        << "what lies underneath the disk is not read again";
    EXPECT_FALSE(indexed("Copied Onto Disk"));
    if (c.filled) {
        EXPECT_FALSE(indexed("On Disk"));
    }
    copy_in_beside(folder, "Back Underneath");
    ASSERT_TRUE(eventually([&] { return printed_change(folder, "Back Underneath.opus"); }))
        << "the folder underneath is not watched again";
    EXPECT_TRUE(plays("Back Underneath"));
    bot.reset();  // before the disks go
}

INSTANTIATE_TEST_SUITE_P(
    Disks, DiskInLibraryTest,
    ::testing::Values(DiskInLibraryCase{"FilledDiskAtDepthOne", "usb", true, false},
                      DiskInLibraryCase{"FilledDiskDeeper", "shelf/box/usb", true, false},
                      DiskInLibraryCase{"EmptyDiskThenCopiedOnto", "usb", false, false},
                      DiskInLibraryCase{"EmptyDiskDeeperThenCopiedOnto", "shelf/usb", false, false},
                      DiskInLibraryCase{"MountedBeforeStart", "shelf/usb", true, true}),
    [](const ::testing::TestParamInfo<DiskInLibraryCase>& info) { return std::string(info.param.name); });

// A disk mounted or unmounted outside the library (however often other programs do so) makes the
// bot neither print nor read the library again.
TEST_F(WatchTest, DiskMountedOutsideTheLibraryReadsNothing)
{
    namespace fs = std::filesystem;
    MoveScene scene{fs::canonical(dir.path()), {}};
    if (!scene.can_mount())
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    fs::create_directories(scene.work / "data" / "sub");
    copy_in_beside(scene.work / "data" / "sub", "Stays");
    start_bot();
    sync();
    const std::string out = captured_out.text();
    for (int i = 0; i < 5; ++i) {
        scene.mount("elsewhere");
        std::this_thread::sleep_for(100ms);
        scene.unmount();
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    sync();
    EXPECT_EQ(captured_out.text(), out);
    EXPECT_TRUE(plays("Stays"));
}

// The plain folders that the way to "data" passes through are watched only for their own move or
// removal: whatever else happens in them (files made, changed, their rights changed, removed, as in
// a busy "/tmp") neither prints, nor reads the library, nor wakes the bot at all.
namespace {

// How often the threads of this process other than the calling one were switched in so far.
long other_threads_switches()
{
    long total = 0;
    const std::string own = std::to_string(gettid());
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        throw std::runtime_error("cannot list /proc/self/task");
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || entry->d_name == own)
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    closedir(tasks);
    return total;
}

}  // namespace

TEST_F(WatchTest, ChangesInAFolderPassedOnTheWayWakeNothing)
{
    namespace fs = std::filesystem;
    const fs::path work = fs::canonical(dir.path());
    const fs::path busy = work / "shelf";
    fs::create_directories(busy / "deep" / "music");
    copy_in_beside(busy / "deep" / "music", "Far Away");
    // Through "shelf" and "deep", neither of which holds a link or the folder that "data" leads to.
    fs::create_directory_symlink(busy / "deep" / "music", work / "data");
    start_bot();
    ASSERT_TRUE(plays("Far Away"));
    const std::string out = captured_out.text();
    const long before = other_threads_switches();
    constexpr int rounds = 200;
    for (int i = 0; i < rounds; ++i) {
        const fs::path file = busy / ("busy" + std::to_string(i) + ".opus");
        write_bytes(file, "x");
        fs::permissions(file, fs::perms(0600));
        fs::last_write_time(file, fs::file_time_type::clock::now());
        fs::rename(file, busy / "moved.opus");
        fs::remove(busy / "moved.opus");
        fs::create_directory(busy / "sub");
        fs::remove(busy / "sub");
    }
    std::this_thread::sleep_for(500ms);
    const long woken = other_threads_switches() - before;
    // A mount elsewhere on the machine wakes the bot once each; a watch of the folder's entries
    // would wake it for nearly every one of these changes.
    EXPECT_LT(woken, rounds / 4) << "the bot was woken " << woken << " times";
    EXPECT_EQ(captured_out.text(), out);
    EXPECT_TRUE(plays("Far Away"));
}

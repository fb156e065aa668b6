#include "library.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "opus_fixture.h"
#include "opusutils.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::Pair;

namespace {

std::vector<std::string> keys(const Library& lib)
{
    std::vector<std::string> out;
    for (const auto& [key, track] : lib.indexed())
        out.push_back(key);
    return out;
}

void write_comments(const fs::path& path, std::vector<std::string> comments, uint64_t samples = 4800)
{
    OpusFixture fx;
    fx.samples_per_channel = samples;
    fx.comments = std::move(comments);
    write_opus_file(path, fx);
}

// Indexes with standard output and standard error captured.
struct IndexRun {
    std::string out, err;
};
IndexRun run_index(Library& lib)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        lib.index();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        throw;
    }
    IndexRun r;
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

class LibraryTest : public testing::Test {
protected:
    TempDir dir{true};
    fs::path data = fs::current_path() / "data";
};

TEST_F(LibraryTest, EmptyUntilIndexedAndKeyedByTitleArtistAlbum)
{
    write_comments(data / "a.opus", {"TITLE=Song", "Artist=Band"}, 3140964);
    write_comments(data / "b.opus", {"title=Other", "artist=Group", "album=LP"});
    Library lib;
    EXPECT_TRUE(lib.indexed().empty());

    IndexRun r = run_index(lib);
    EXPECT_EQ(r.out, "Indexing library...\n");
    EXPECT_EQ(r.err, "");
    ASSERT_THAT(keys(lib), ElementsAre("Other Group LP", "Song Band "));
    const Track& song = lib.indexed().at("Song Band ");
    EXPECT_EQ(song.title, "Song");
    EXPECT_EQ(song.artist, "Band");
    EXPECT_EQ(song.album, "");
    EXPECT_EQ(song.duration_secs, 65.43675);
    EXPECT_EQ(song.path, data / "a.opus");
    EXPECT_TRUE(song.path.is_absolute());
    EXPECT_FALSE(song.pre_callback);
    EXPECT_FALSE(song.post_callback);
}

TEST_F(LibraryTest, CommentParsing)
{
    struct Case {
        std::vector<std::string> comments;
        std::string title, artist, album;
    };
    const Case cases[] = {
        {{"title=a=b", "artist=X"}, "a=b", "X", ""},
        {{"title=T", "artist=A", "album="}, "T", "A", ""},
        {{"no equals sign", "TiTlE=T", "=nameless", "artist=A"}, "T", "A", ""},
        {{"title=A", "title=B", "artist=C"}, "B", "C", ""},
        {{"title= spaced ", "artist=A", "ALBUM=Mixed Case"}, " spaced ", "A", "Mixed Case"},
        {{"titles=no", "genre=rock", "artist=A", "title=T"}, "T", "A", ""},
        {{}, "<unknown>", "<unknown>", ""},
        {{"artist=Only"}, "<unknown>", "Only", ""},
    };
    for (const Case& c : cases) {
        TempDir sub(true);
        write_comments(fs::current_path() / "data" / "f.opus", c.comments);
        Library lib;
        run_index(lib);
        std::string key = c.title + " " + c.artist + " " + c.album;
        ASSERT_THAT(keys(lib), ElementsAre(key)) << testing::PrintToString(c.comments);
        const Track& t = lib.indexed().at(key);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.artist, c.artist);
        EXPECT_EQ(t.album, c.album);
    }
}

TEST_F(LibraryTest, BinaryAndHugeValuesAreStoredAsTheyAre)
{
    const std::string binary("bin\0ary\x80\xff\x01", 11);
    const std::string huge(1 << 20, 'h');
    write_comments(data / "f.opus", {"title=" + binary, "artist=" + huge, "album=\xc3\xa9t\xc3\xa9"});
    Library lib;
    run_index(lib);
    ASSERT_EQ(lib.indexed().size(), 1u);
    const Track& t = lib.indexed().begin()->second;
    EXPECT_EQ(t.title, binary);
    EXPECT_EQ(t.artist, huge);
    EXPECT_EQ(t.album, "\xc3\xa9t\xc3\xa9");
}

TEST_F(LibraryTest, OnlyExactOpusExtensionAtAnyDepth)
{
    write_comments(data / "x.OPUS", {"title=upper"});
    write_comments(data / "x.opus.bak", {"title=bak"});
    write_comments(data / ".opus", {"title=dotfile"});
    write_comments(data / "one" / "two" / "three" / "deep.opus", {"title=deep"});
    write_comments(data / "one" / "mono.opus", {"title=mono"});
    {
        OpusFixture mono;
        mono.channels = 1;
        mono.samples_per_channel = 24000;
        mono.comments = {"title=mono"};
        write_opus_file(data / "one" / "mono.opus", mono);
    }
    Library lib;
    run_index(lib);
    ASSERT_THAT(keys(lib), ElementsAre("deep <unknown> ", "mono <unknown> "));
    EXPECT_EQ(lib.indexed().at("deep <unknown> ").path, data / "one" / "two" / "three" / "deep.opus");
    EXPECT_EQ(lib.indexed().at("mono <unknown> ").duration_secs, 0.5);
}

TEST_F(LibraryTest, UnreadableEntriesArePassedOverSilently)
{
    std::string pcm(96000, '\0');
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<char>(i * 31);
    write_bytes(data / "raw.opus", pcm);
    write_bytes(data / "empty.opus", "");
    fs::create_directories(data / "folder.opus" / "inner");
    write_comments(data / "folder.opus" / "inner" / "in.opus", {"title=inside"});
    // A truncated copy of a real file: the headers are gone.
    write_comments(data / "whole.opus", {"title=whole"});
    {
        std::ifstream in(data / "whole.opus", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        write_bytes(data / "cut.opus", bytes.substr(0, 40));
    }
    ASSERT_EQ(mkfifo((data / "fifo.opus").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", data / "zero.opus");
    fs::create_symlink(data / "nowhere", data / "dangling.opus");

    Library lib;
    IndexRun r = run_index(lib);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(keys(lib), ElementsAre("inside <unknown> ", "whole <unknown> "));
}

TEST_F(LibraryTest, SameKeyLastInWalkOrderWins)
{
    write_comments(data / "a" / "one.opus", {"title=T", "artist=A"});
    write_comments(data / "b" / "two.opus", {"title=T", "artist=A"});
    write_comments(data / "u1.opus", {});
    write_comments(data / "u2.opus", {"vendor-only=1"});
    fs::path last_tagged, last_untagged;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (e.path().filename().string().starts_with("u"))
            last_untagged = e.path();
        else if (e.path().extension() == ".opus")
            last_tagged = e.path();
    }
    Library lib;
    run_index(lib);
    ASSERT_THAT(keys(lib), ElementsAre("<unknown> <unknown> ", "T A "));
    EXPECT_EQ(lib.indexed().at("T A ").path, last_tagged);
    EXPECT_EQ(lib.indexed().at("<unknown> <unknown> ").path, last_untagged);
}

TEST_F(LibraryTest, ReindexDropsDeletedFilesAndPicksUpNewOnes)
{
    write_comments(data / "a.opus", {"title=A"});
    write_comments(data / "b.opus", {"title=B"});
    Library lib;
    run_index(lib);
    ASSERT_EQ(lib.indexed().size(), 2u);
    fs::remove(data / "a.opus");
    write_comments(data / "c.opus", {"title=C"});
    run_index(lib);
    EXPECT_THAT(keys(lib), ElementsAre("B <unknown> ", "C <unknown> "));
}

TEST_F(LibraryTest, EmptyFolderGivesEmptyIndex)
{
    fs::create_directories(data);
    Library lib;
    EXPECT_NO_THROW(run_index(lib));
    EXPECT_TRUE(lib.indexed().empty());
}

TEST_F(LibraryTest, MissingFolderThrowsAndLeavesIndexEmpty)
{
    write_comments(data / "a.opus", {"title=A"});
    Library lib;
    run_index(lib);
    ASSERT_EQ(lib.indexed().size(), 1u);
    fs::remove_all(data);
    EXPECT_THROW(run_index(lib), fs::filesystem_error);
    EXPECT_TRUE(lib.indexed().empty());
}

TEST_F(LibraryTest, FolderIsFixedAtConstruction)
{
    write_comments(data / "a.opus", {"title=A"});
    Library lib;
    TempDir elsewhere(true);  // the working folder moves; the library keeps its folder
    run_index(lib);
    EXPECT_THAT(keys(lib), ElementsAre("A <unknown> "));
}

// Folders we may not read are passed over; the rest is indexed. As root, the walk runs in a
// child that has dropped to an unprivileged user, since root reads every folder.
TEST_F(LibraryTest, UnreadableFolderIsSkipped)
{
    write_comments(data / "open" / "ok.opus", {"title=ok"});
    write_comments(data / "closed" / "hidden.opus", {"title=hidden"});
    write_comments(data / "z.opus", {"title=z"});
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(data / "closed", fs::perms::none);

    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                std::_Exit(3);
            Library lib;
            try {
                lib.index();
            } catch (...) {
                std::_Exit(2);
            }
            std::_Exit(keys(lib) == std::vector<std::string>{"ok <unknown> ", "z <unknown> "} ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    fs::permissions(data / "closed", fs::perms::owner_all);
}

// The length comes from the handle that gave the tags, and is the value get_duration_secs reads.
TEST_F(LibraryTest, LengthIsTheOneGetDurationSecsReads)
{
    struct Case {
        uint64_t samples;
        int channels;
    };
    const Case cases[] = {{1, 2}, {960, 2}, {4800, 1}, {47999, 2}, {3140964, 2}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        OpusFixture fx;
        fx.samples_per_channel = cases[i].samples;
        fx.channels = cases[i].channels;
        fx.comments = {"title=" + std::to_string(i)};
        write_opus_file(data / (std::to_string(i) + ".opus"), fx);
    }
    Library lib;
    run_index(lib);
    ASSERT_EQ(lib.indexed().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Track& t = lib.indexed().at(std::to_string(i) + " <unknown> ");
        EXPECT_EQ(t.duration_secs, opus_utils::get_duration_secs(t.path.string())) << i;
        EXPECT_EQ(t.duration_secs, static_cast<double>(cases[i].samples) / 48000.0) << i;
#ifdef LYRABRIDGE_STANDALONE
        EXPECT_EQ(t.source, "<unknown>");
#endif
    }
}

// A FIFO that takes a file's place between the walk and the open is looked at through the open
// descriptor, so it is never read as a stream: every walk either indexes the file whole or passes
// it over, without waiting for a writer and without an error. (Checked by name before the open, a
// FIFO swapped in at the right moment used to block the walk, or give a stream with no length.)
TEST_F(LibraryTest, FileSwappedForFifoIsIndexedWholeOrPassedOver)
{
    write_comments(data / "keep.opus", {"title=keep"});
    fs::path good = dir / "good", fifo = dir / "fifo", tmp = dir / "tmp";
    write_comments(good, {"title=flip"});
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::copy_file(good, data / "flip.opus");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (bool use_fifo = true; !stop; use_fifo = !use_fifo) {
            std::error_code ec;
            fs::remove(tmp, ec);
            fs::create_hard_link(use_fifo ? fifo : good, tmp, ec);
            fs::rename(tmp, data / "flip.opus", ec);
        }
    });
    Library lib;
    int whole = 0, passed_over = 0;
    for (int run = 0; run < 300; ++run) {
        IndexRun r = run_index(lib);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(lib.indexed().contains("keep <unknown> "));
        if (lib.indexed().contains("flip <unknown> "))
            ++whole;
        else
            ++passed_over;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(whole + passed_over, 300);
}

}  // namespace

// The walk enters "data" and every real folder below it, and a link to a folder only when it leads
// to a folder inside "data" that the walk has not entered: nothing outside is indexed, nothing twice,
// and links that lead back up end no walk in a loop.
TEST_F(LibraryTest, WalkEntersEveryFolderOnceAndNothingOutside)
{
    write_comments(data / "real" / "x.opus", {"title=inside"});
    fs::create_directories(data / "real" / "sub");
    write_comments(dir.path() / "outside" / "y.opus", {"title=outside"});
    write_comments(dir.path() / "up.opus", {"title=working folder"});
    struct Link {
        const char* name;
        const char* target;
    };
    const std::vector<Link> links = {
        {"again", "real"},           // a folder that is walked anyway
        {"out", "../outside"},       // a folder outside "data"
        {"up", ".."},                // the working folder
        {"self", "."},               // "data" itself
        {"real/sub/loop", "../.."},  // back up to "data" from below
        {"real/sub/far", "../../../outside"},
        {"dangling", "nowhere"},
        {"song-link", "real/x.opus"},  // a link to a file is no folder
    };
    for (auto& link : links)
        fs::create_symlink(link.target, data / link.name);

    std::vector<fs::path> entered;
    LibraryWalk walk;
    walk.enter = [&](const LibraryFolder& f) {
        entered.push_back(f.path);
        return true;
    };
    walk.failed = [&](const fs::path& p, const std::error_code& ec) { ADD_FAILURE() << p << ": " << ec.message(); };
    walk_library(data, data, walk);
    std::sort(entered.begin(), entered.end());
    EXPECT_THAT(entered, ElementsAre(data, data / "real", data / "real" / "sub"));

    Library lib;
    IndexRun r = run_index(lib);
    EXPECT_EQ(r.err, "");
    ASSERT_THAT(keys(lib), ElementsAre("inside <unknown> "));
    EXPECT_EQ(lib.indexed().at("inside <unknown> ").path, data / "real" / "x.opus");
}

// A folder inside "data" that only a link reaches (its parent may be searched but not listed) is
// walked through that link, once, and after every real folder.
TEST_F(LibraryTest, LinkIsTheOnlyWayToAFolderInside)
{
    write_comments(data / "hidden" / "inner" / "z.opus", {"title=through the link"});
    write_comments(data / "plain" / "p.opus", {"title=plain"});
    fs::create_directory_symlink("hidden/inner", data / "a-link");
    fs::create_directory_symlink("hidden/inner", data / "b-link");
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(data / "hidden", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);

    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                std::_Exit(3);
            std::vector<fs::path> entered;
            LibraryWalk walk;
            walk.enter = [&](const LibraryFolder& f) {
                entered.push_back(f.path);
                return true;
            };
            walk_library(data, data, walk);
            // "data", its two folders ("hidden" is entered, but cannot be listed), then the first link
            // listed; the second leads to the same folder.
            std::sort(entered.begin() + 1, entered.begin() + std::min<size_t>(entered.size(), 3));
            if (entered.size() != 4 || entered[0] != data || entered[1] != data / "hidden" ||
                entered[2] != data / "plain" || (entered[3] != data / "a-link" && entered[3] != data / "b-link"))
                std::_Exit(4);
            Library lib;
            try {
                lib.index();
            } catch (...) {
                std::_Exit(2);
            }
            if (keys(lib) != std::vector<std::string>{"plain <unknown> ", "through the link <unknown> "})
                std::_Exit(1);
            std::_Exit(lib.indexed().at("through the link <unknown> ").path == entered[3] / "z.opus" ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
    fs::permissions(data / "hidden", fs::perms::owner_all);
}

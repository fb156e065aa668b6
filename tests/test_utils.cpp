#include "utils.h"

#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct ParseCase {
    const char* text;
    std::optional<std::chrono::seconds> expected;
};

TEST(ParseTimestamp, ReadsTheThreeFormsAndNothingElse)
{
    const ParseCase cases[] = {
        {"50", 50s},
        {"0", 0s},
        {"7", 7s},
        {"1:03", 63s},
        {"20:20", 1220s},
        {"2:00", 120s},
        {"1:03:30", 3810s},
        {"01:00:00", 3600s},
        // "%S" reads at most two digits and leaves the rest behind; two minutes are "2:00".
        {"120", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"5:", std::nullopt},
        {"50 ", std::nullopt},
        {"50x", std::nullopt},
        {":30", std::nullopt},
        {"1:03:", std::nullopt},
        {"-5", std::nullopt},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(utils::parse_timestamp(c.text), c.expected) << "text: \"" << c.text << "\"";
}

TEST(FormatTimestamp, HoursGrowPastADay)
{
    EXPECT_EQ(utils::format_timestamp(12345s), "03:25:45");
    EXPECT_EQ(utils::format_timestamp(0s), "00:00:00");
    EXPECT_EQ(utils::format_timestamp(59s), "00:00:59");
    EXPECT_EQ(utils::format_timestamp(90000s), "25:00:00");
    EXPECT_EQ(utils::format_timestamp(360000s), "100:00:00");
}

TEST(FormatTimestamp, ParsesBackWhatItWritesWithinADay)
{
    for (auto s : {0s, 1s, 59s, 60s, 3599s, 3600s, 12345s, 86399s})
        EXPECT_EQ(utils::parse_timestamp(utils::format_timestamp(s)), s);
}

TEST(EofManipulator, SucceedsOnlyWhenNothingIsLeft)
{
    {
        std::istringstream in("42");
        int v = 0;
        in >> v >> eof;
        EXPECT_FALSE(in.fail());
        EXPECT_EQ(v, 42);
    }
    {
        std::istringstream in("42 ");
        int v = 0;
        in >> v >> eof;
        EXPECT_TRUE(in.fail());
        in.clear();
        EXPECT_EQ(in.get(), ' ') << "the character looked at is put back";
    }
    {
        std::istringstream in("x");
        int v = 0;
        in >> v >> eof;  // the read failed already: stays failed, reads nothing
        EXPECT_TRUE(in.fail());
        in.clear();
        EXPECT_EQ(in.get(), 'x');
    }
}

}  // namespace

namespace {

// Threads that write lines through print_line into one real pipe at once, with a thread writing whole lines through stdio the way a C library does: every line
// that comes out of the pipe is one of the lines written, whole, and each comes once.
TEST(PrintLine, LinesOfConcurrentThreadsNeverMix)
{
    constexpr int threads = 6;
    constexpr int lines = 1500;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::fflush(stdout);
    const int saved = dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(ends[1], 1), 0);
    close(ends[1]);

    std::string out;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
    });
    // Lengths that vary, some longer than stdio's buffer, so that writes land at every offset.
    const auto padding = [](int t, int i) {
        return std::string(static_cast<size_t>((i * 37 + t * 11) % 9000), 'a' + t);
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                if (t == 0) {
                    // What a C library does for its own lines: one fprintf, no flush.
                    std::fprintf(stdout, "[c] %d %s\n", i, padding(t, i).c_str());
                } else {
                    utils::print_line(stdout, "thread ", t, " line ", i, " ", padding(t, i));
                }
            }
        });
    }
    for (auto& w : writers)
        w.join();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(ends[0]);

    std::set<std::string> seen;
    std::istringstream text(out);
    std::string line;
    size_t count = 0;
    while (std::getline(text, line)) {
        ++count;
        // "[c] <i> <padding>" or "thread <t> line <i> <padding>"
        int t = 0, i = -1, used = 0;
        if (std::sscanf(line.c_str(), "[c] %d %n", &i, &used) != 1 &&
            (std::sscanf(line.c_str(), "thread %d line %d %n", &t, &i, &used) != 2 || t == 0))
            used = 0;
        ASSERT_GT(used, 0) << line.substr(0, 200);
        ASSERT_EQ(line.substr(static_cast<size_t>(used)), padding(t, i)) << line.substr(0, 200);
        EXPECT_TRUE(seen.insert(std::to_string(t) + "/" + std::to_string(i)).second) << line.substr(0, 200);
    }
    EXPECT_EQ(count, size_t(threads * lines));
}

}  // namespace

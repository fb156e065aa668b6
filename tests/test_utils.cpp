#include "utils.h"

#include <sstream>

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

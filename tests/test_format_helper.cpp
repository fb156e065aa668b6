/*
 * Pins down fmt::format_helper, which writes a format text to a stream and puts the given values
 * into its places from left to right. The formatter writes zero bytes into the text it works on,
 * so the local format() gives it a fresh copy, and the tests of cuts and exceptions use char
 * arrays of their own. The later tests cover too few and too many values, the returned rest and
 * the call without a format.
 */
#include "format_helper.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "track.h"

namespace {

// Runs the formatter on a private copy of the format, as the reply path does.
template <typename... Args>
std::string format(const std::string& fmt, const Args&... args)
{
    std::vector<char> buffer(fmt.begin(), fmt.end());
    // The vector holds the bytes without a terminator, but the formatter works on a C string, so
    // the zero byte is added here.
    buffer.push_back('\0');
    std::ostringstream os;
    fmt::format_helper(os, buffer.data(), args...);
    return os.str();
}

TEST(FormatHelper, FillsPlacesLeftToRight)
{
    Track track("Band", "", "Song", "/nowhere/song.raw");
    EXPECT_EQ(format("{}", 60), "60");
    EXPECT_EQ(format("eat a {}!", "pear"), "eat a pear!");
    EXPECT_EQ(format("{}, {} and {}", std::string("red"), 1, "blue"), "red, 1 and blue");
    EXPECT_EQ(format("{}: {}/{}", track, std::string("00:01:05"), std::string("00:03:20")),
              "Song by Band: 00:01:05/00:03:20");
    EXPECT_EQ(format("Now playing: {}", Track()), "Now playing: <unknown> by <unknown>");
    EXPECT_EQ(format("{}", 2.5), "2.5");
}

TEST(FormatHelper, PlaceIsTheBraceAndAnyOneCharacter)
{
    EXPECT_EQ(format("{x} y", "V"), "V} y");
    // The first '{' takes the value and the second is swallowed as the character after it, which
    // leaves the '}' and the b.
    EXPECT_EQ(format("a{{}b", "V"), "aV}b");
    EXPECT_EQ(format("end {", "V"), "end V") << "a '{' at the very end reads nothing beyond the text";
    EXPECT_EQ(format("} {}", "V"), "} V");
}

TEST(FormatHelper, FewerValuesLeaveLaterPlaces)
{
    EXPECT_EQ(format("a {} b {}", "X"), "a X b {}");
}

TEST(FormatHelper, ValuesAreNotFilledAgainAndBytesPassUnchanged)
{
    EXPECT_EQ(format("{} and {}", "{}", "x"), "{} and x");
    EXPECT_EQ(format("\xc3\xa9t\xc3\xa9 {} \xe2\x99\xaa", "\xf0\x9f\x8e\xb5"),
              "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xb5 \xe2\x99\xaa");
}

TEST(FormatHelper, MoreValuesThanPlacesThrowsAfterPartialOutput)
{
    const std::string message = "no replace location found in format string, but replacement args given.";
    {
        char buffer[] = "no places";
        std::ostringstream os;
        try {
            fmt::format_helper(os, buffer, 1);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        EXPECT_EQ(os.str(), "");
    }
    {
        char buffer[] = "a {} b";
        std::ostringstream os;
        try {
            fmt::format_helper(os, buffer, "first", "second");
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // The second value finds no place in " b", and the exception comes before that rest is
        // written.
        EXPECT_EQ(os.str(), "a first");
    }
}

TEST(FormatHelper, ConsumesTheBufferAndReturnsTheRest)
{
    char buffer[] = "x{}y{}z";
    std::ostringstream os;
    char* rest = fmt::format_helper(os, buffer, 1, 2);
    EXPECT_EQ(os.str(), "x1y2z");
    EXPECT_STREQ(rest, "z");
    EXPECT_EQ(buffer[1], '\0') << "each used '{' is cut to a zero byte";
    EXPECT_EQ(buffer[4], '\0');
}

TEST(FormatHelper, WithoutFormatWritesTheValueAlone)
{
    std::ostringstream os;
    EXPECT_EQ(fmt::format_helper(os, 60), nullptr);
    EXPECT_EQ(os.str(), "60");
}

}  // namespace

// The scorer against RapidFuzz's own numbers, and against a slow reference written straight from
// the definitions (dynamic-programming LCS, every window tried) on many generated pairs.

#include "fuzzy.h"
#include "fuzzy_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Scores lie between 0 and 100. Two ways of computing the same fraction may differ in their last
// bits; this margin absorbs that and stays far below the 1e-7 by which the cutoff checks further
// down step away from a score.
constexpr double tolerance = 1e-9;

// A new scorer needs a case in fn_name, in call and in the switch of MatchRapidFuzz, plus an entry
// in the list of SimpleUnicode.
enum class Fn { Ratio, QRatio, Partial, TokenSort, TokenSet, Token, PTokenSort, PTokenSet, PToken, W };

// Gives the name a failure message uses. The switch has no default, so a compiler that warns about
// missing cases can point at a forgotten scorer.
const char* fn_name(Fn f)
{
    switch (f) {
    case Fn::Ratio:
        return "ratio";
    case Fn::QRatio:
        return "QRatio";
    case Fn::Partial:
        return "partial_ratio";
    case Fn::TokenSort:
        return "token_sort_ratio";
    case Fn::TokenSet:
        return "token_set_ratio";
    case Fn::Token:
        return "token_ratio";
    case Fn::PTokenSort:
        return "partial_token_sort_ratio";
    case Fn::PTokenSet:
        return "partial_token_set_ratio";
    case Fn::PToken:
        return "partial_token_ratio";
    case Fn::W:
        return "WRatio";
    }
    return "?";
}

// Runs the free function chosen by f. c is the score cutoff: a score at or above it comes back
// unchanged and a lower one as 0, so passing 0 leaves the score as it is.
double call(Fn f, std::string_view a, std::string_view b, double c)
{
    switch (f) {
    case Fn::Ratio:
        return fuzzy::ratio(a, b, c);
    case Fn::QRatio:
        return fuzzy::QRatio(a, b, c);
    case Fn::Partial:
        return fuzzy::partial_ratio(a, b, c);
    case Fn::TokenSort:
        return fuzzy::token_sort_ratio(a, b, c);
    case Fn::TokenSet:
        return fuzzy::token_set_ratio(a, b, c);
    case Fn::Token:
        return fuzzy::token_ratio(a, b, c);
    case Fn::PTokenSort:
        return fuzzy::partial_token_sort_ratio(a, b, c);
    case Fn::PTokenSet:
        return fuzzy::partial_token_set_ratio(a, b, c);
    case Fn::PToken:
        return fuzzy::partial_token_ratio(a, b, c);
    case Fn::W:
        return fuzzy::WRatio(a, b, c);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// RapidFuzz's published and computed vectors.

const std::string partial_257_a = "aaaaaaaaaaaaaaaaaaaaaaaabacaaaaaaaabaaabaaaaaaaababbbbbbbbbbabbcb";
// Differs from partial_257_a in one byte of 65, so 64 are common and the score is 2 * 64 / 130 *
// 100 = 98.46. With 65 bytes the pattern is one longer than a 64-bit word has bits.
const std::string partial_257_b = "aaaaaaaaaaaaaaaaaaaaaaaababaaaaaaaabaaabaaaaaaaababbbbbbbbbbabbcb";
// The last 51 of these 103 bytes are the first 51 of partial_231_b. The best window is therefore a
// short one at the start of the other text, not one of full length: 2 * 51 / (103 + 51) * 100 =
// 66.23.
const std::string partial_231_a =
    "er merkantilismus f/rderte handel und verkehr mit teils marktkonformen, teils dirigistischen ma_nahmen.";
const std::string partial_231_b =
    "ils marktkonformen, teils dirigistischen ma_nahmen. an der schwelle zum 19. jahrhundert entstand ein neu";

std::string rep(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Builds the text searched in row B21: the 70-byte needle after ten bytes of padding, with its
// byte 35, an 'f', replaced by 'Z'. The full window at offset 10 shares 69 bytes, which gives 2 *
// 69 / 140 * 100 = 98.57.
std::string b21_haystack()
{
    std::string n = rep("abcdefghij", 7);
    n[35] = 'Z';
    return rep("x", 10) + n + rep("y", 10);
}

// One known score. MatchRapidFuzz runs the row as it stands; CutoffJustBelowAndAbove reuses the
// rows with a cutoff of 0 and an expected score other than 0, and sets its own cutoffs.
struct Vector {
    const char* id;
    Fn fn;
    std::string s1, s2;
    bool processed;  // both sides through default_process first
    double cutoff;
    // The score after the cutoff is applied, so a row whose full score lies below its cutoff has 0
    // here.
    double expected;
};

// The scores rest on the longest common subsequence: ratio is 2 * common / (length a + length b) *
// 100, so A6, abcd against abce, gives 6 / 8, or 75. partial_ratio takes the best ratio over
// windows of the longer text, including shorter ones at either end: in B17 abcd meets the window
// cd, 4 / 6, or 66.67, where the full window cdxx gives 50. With equal lengths both texts serve as
// needle: B19 reaches 80 through aba against aa.
const std::vector<Vector>& vectors()
{
    // WRatio chooses by longer length / shorter length. Below 1.5 the plain ratio competes with
    // token scores times 0.95; from 1.5 on partial scores count times 0.9, above 8 times 0.6. D9
    // has 8 / 6 and keeps 12 / 14, or 85.71; D10 has 6 / 4 and gets 90. D19 has 40 / 5, exactly 8,
    // and gets 90; one byte more in D20 drops it to 60. As a function-local static the table is
    // built on the first call, after the strings above are initialised.
    static const std::vector<Vector> v = {
        // ratio and QRatio
        {"A1", Fn::Ratio, "new york mets", "new york mets", false, 0, 100.0},
        {"A2", Fn::Ratio, "new york mets", "new YORK mets", false, 0, 69.23076923076923},
        {"A3", Fn::Ratio, "new york mets", "new YORK mets", true, 0, 100.0},
        {"A4", Fn::Ratio, "new york mets", "the wonderful new york mets", false, 0, 65.0},
        {"A5", Fn::Ratio, "this is a test", "this is a test!", false, 0, 96.55172413793103},
        {"A6", Fn::Ratio, "abcd", "abce", false, 0, 75.0},
        {"A7", Fn::Ratio, "{", "{", false, 0, 100.0},
        {"A8", Fn::Ratio, "{a", "{a", false, 0, 100.0},
        {"A9", Fn::Ratio, "", "", false, 0, 100.0},
        {"A10", Fn::Ratio, "test", "", false, 0, 0.0},
        {"A11", Fn::Ratio, "South Korea", "North Korea", false, 0, 81.81818181818181},
        {"A12", Fn::Ratio, "bc", "bca", false, 0, 80.0},
        {"A13", Fn::Ratio, "new york mets vs atlanta braves", "atlanta braves vs new york mets", false, 0,
         45.16129032258065},
        {"A14", Fn::QRatio, "new york mets", "new YORK mets", true, 0, 100.0},
        {"A15", Fn::QRatio, "new york mets", "the wonderful new york mets", false, 0, 65.0},
        {"A16", Fn::QRatio, "", "", false, 0, 0.0},
        // partial_ratio
        {"B1", Fn::Partial, "new york mets", "the wonderful new york mets", false, 0, 100.0},
        {"B2", Fn::Partial, "new york mets", "new york mets", false, 0, 100.0},
        {"B3", Fn::Partial, "this is a test", "this is a test!", false, 0, 100.0},
        {"B4", Fn::Partial, "001", "220222", false, 0, 33.333333333333336},
        {"B5", Fn::Partial, "physics 2 vid", "study physics physics 2", false, 0, 81.81818181818181},
        {"B6", Fn::Partial, "physics 2 vid", "study physics physics 2 video", false, 0, 100.0},
        {"B7", Fn::Partial, "ax b", "a b a c b", false, 0, 85.71428571428572},
        {"B8", Fn::Partial, rep("a", 65), "ab" + rep("a", 63), false, 0, 99.2248062015504},
        {"B9", Fn::Partial, partial_257_a, partial_257_b, false, 0, 98.46153846153847},
        {"B10", Fn::Partial, partial_257_b, partial_257_a, false, 0, 98.46153846153847},
        {"B11", Fn::Partial, partial_231_a, partial_231_b, false, 0, 66.23376623376623},
        {"B12", Fn::Partial, "a certain string", "cetain", false, 0, 83.33333333333334},
        {"B13", Fn::Partial, "South Korea", "North Korea", false, 0, 85.71428571428572},
        {"B14", Fn::Partial, "bc", "bca", false, 0, 100.0},
        {"B15", Fn::Partial, "", "", false, 0, 100.0},
        {"B16", Fn::Partial, "test", "", false, 0, 0.0},
        {"B17", Fn::Partial, "abcd", "cdxxxxxx", false, 0, 66.66666666666667},
        {"B18", Fn::Partial, "abcd", "xxxxxxab", false, 0, 66.66666666666667},
        {"B19", Fn::Partial, "aaa", "aba", false, 0, 80.0},
        {"B20", Fn::Partial, "aba", "aaa", false, 0, 80.0},
        {"B21", Fn::Partial, rep("abcdefghij", 7), b21_haystack(), false, 0, 98.57142857142858},
        // token scorers
        {"C1", Fn::TokenSort, "new york mets", "new york mets", false, 0, 100.0},
        {"C2", Fn::TokenSort, "metss new york hello", "metss new york hello", false, 0, 100.0},
        {"C3", Fn::TokenSort, "fuzzy wuzzy was a bear", "wuzzy fuzzy was a bear", false, 0, 100.0},
        {"C4", Fn::TokenSort, "fuzzy was a bear", "fuzzy fuzzy was a bear", false, 0, 84.21052631578947},
        {"C5", Fn::TokenSort, "new york mets vs atlanta braves", "atlanta braves vs new york mets", false, 0, 100.0},
        {"C6", Fn::TokenSort, "a a a", "a", false, 0, 33.333333333333336},
        {"C7", Fn::TokenSort, "\tnew  york\n", "new york", false, 0, 100.0},
        {"C8", Fn::TokenSet, "new york mets vs atlanta braves", "atlanta braves vs new york mets", false, 0, 100.0},
        {"C9", Fn::TokenSet, "js", "vue js", false, 0, 100.0},
        {"C10", Fn::TokenSet, "fuzzy was a bear", "fuzzy fuzzy was a bear", false, 0, 100.0},
        {"C11", Fn::TokenSet, "fuzzy was a bear but not a dog", "fuzzy was a bear", false, 0, 100.0},
        {"C12", Fn::TokenSet, "fuzzy was a bear but not a dog", "fuzzy was a bear but not a cat", false, 0,
         92.3076923076923},
        {"C13", Fn::TokenSet, "{", "{", false, 0, 100.0},
        {"C14", Fn::TokenSet, "{a", "{a", false, 0, 100.0},
        {"C15", Fn::TokenSet, "a{", "{b", false, 0, 50.0},
        {"C16", Fn::TokenSet, "new york mets", "new york yankees", false, 0, 76.19047619047619},
        {"C17", Fn::TokenSet, "a a a", "a", false, 0, 100.0},
        {"C18", Fn::TokenSet, "", "", false, 0, 0.0},
        {"C19", Fn::TokenSet, "    ", "    ", false, 0, 0.0},
        {"C20", Fn::TokenSet, "South Korea", "North Korea", false, 0, 81.81818181818181},
        {"C21", Fn::TokenSet, "bc", "bca", false, 0, 80.0},
        {"C22", Fn::Token, "new york mets", "new york yankees", false, 0, 76.19047619047619},
        {"C23", Fn::Token, "", "", false, 0, 100.0},
        {"C24", Fn::Token, "South Korea", "North Korea", false, 0, 81.81818181818181},
        {"C25", Fn::PTokenSort, "new york mets", "new york mets", false, 0, 100.0},
        {"C26", Fn::PTokenSort, "new york mets vs atlanta braves", "atlanta braves vs new york mets", false, 0, 100.0},
        {"C27", Fn::PTokenSort, "new york mets", "mets new york the wonderful", false, 0, 81.81818181818181},
        {"C28", Fn::PTokenSort, "", "", false, 0, 100.0},
        {"C29", Fn::PTokenSet, "new york mets vs atlanta braves", "atlanta braves vs new york mets", false, 0, 100.0},
        {"C30", Fn::PTokenSet, "new york mets vs atlanta braves", "new york city mets - atlanta braves", false, 0,
         100.0},
        {"C31", Fn::PTokenSet, "South Korea", "North Korea", false, 0, 100.0},
        {"C32", Fn::PTokenSet, "", "", false, 0, 0.0},
        {"C33", Fn::PTokenSet, "    ", "    ", false, 0, 0.0},
        {"C34", Fn::PToken, "", "", false, 0, 100.0},
        {"C35", Fn::PToken, "bc", "bca", false, 0, 100.0},
        {"C36", Fn::PToken, "abc xyz", "xyz abd", false, 0, 100.0},
        {"C37", Fn::Token, "", "abc", false, 0, 0.0},
        {"C38", Fn::PToken, "", "abc", false, 0, 0.0},
        {"C39", Fn::PToken, "ab ab", "abx", false, 0, 100.0},
        {"C40", Fn::PTokenSort, "ab ab", "abx", false, 0, 80.0},
        // WRatio, every branch
        {"D1", Fn::W, "new york mets", "new york mets", false, 0, 100.0},
        {"D2", Fn::W, "new york mets", "new york mets", true, 0, 100.0},
        {"D3", Fn::W, "new york mets", "new YORK mets", true, 0, 100.0},
        {"D4", Fn::W, "new york mets", "new YORK mets", false, 0, 72.38095238095238},
        {"D5", Fn::W, "new york mets vs atlanta braves", "atlanta braves vs new york mets", false, 0, 95.0},
        {"D6", Fn::W, "South Korea", "North Korea", false, 0, 81.81818181818181},
        {"D7", Fn::W, "new york mets", "new york yankees", false, 0, 75.86206896551724},
        {"D8", Fn::W, "abcd", "abcdx", false, 0, 88.88888888888889},
        {"D9", Fn::W, "abcdef", "abcdefxy", false, 0, 85.71428571428572},
        {"D10", Fn::W, "abcd", "abcdxy", false, 0, 90.0},
        {"D11", Fn::W, "new york mets", "the wonderful new york mets", false, 0, 90.0},
        {"D12", Fn::W, "js", "vue js", false, 0, 90.0},
        {"D13", Fn::W, "bc", "bca", false, 0, 90.0},
        {"D14", Fn::W, "test", "tes", false, 0, 85.71428571428572},
        {"D15", Fn::W, "test", "test lemon", false, 0, 90.0},
        {"D16", Fn::W, "test", "test lavender", false, 0, 90.0},
        {"D17", Fn::W, "test", "test color brightness", false, 0, 90.0},
        {"D18", Fn::W, "new york mets at atlanta braves", "braves vs mets", false, 0, 85.5},
        {"D19", Fn::W, "hello", "hello" + rep("abcde", 7), false, 0, 90.0},
        {"D20", Fn::W, "hello", "hello" + rep("abcde", 7) + "x", false, 0, 60.0},
        {"D21", Fn::W, "b", " b daadabbb", false, 0, 60.0},
        {"D22", Fn::W, "", "", false, 0, 0.0},
        {"D23", Fn::W, "test", "", false, 0, 0.0},
        {"D24", Fn::W, "", "test", false, 0, 0.0},
        {"D25", Fn::W, "abc xyz", "zyx cba", false, 0, 40.714285714285715},
        // score cutoffs
        {"E1", Fn::W, "South Korea", "North Korea", false, 85.4, 0.0},
        {"E2", Fn::W, "South Korea", "North Korea", false, 85.5, 0.0},
        {"E3", Fn::W, "South Korea", "North Korea", false, 81.8181, 81.81818181818181},
        {"E4", Fn::W, "South Korea", "North Korea", false, 81.8183, 0.0},
        {"E5", Fn::W, "b", " b daadabbb", false, 59.9, 60.0},
        {"E6", Fn::W, "b", " b daadabbb", false, 61, 0.0},
        {"E7", Fn::W, "bc", "bca", false, 90, 90.0},
        {"E8", Fn::W, "bc", "bca", false, 90.0000001, 0.0},
        {"E9", Fn::W, "new york mets", "the wonderful new york mets", false, 90, 90.0},
        {"E10", Fn::W, "livebxb", "liveb", false, 83.33333333333334, 0.0},
        {"E11", Fn::Ratio, "abcd", "abcd", false, 100, 100.0},
        {"E12", Fn::Ratio, "abcd", "abcd", false, 100.1, 0.0},
        {"E13", Fn::Partial, "abcd", "abcd", false, 100, 100.0},
        {"E14", Fn::Partial, "abcd", "abcd", false, 100.1, 0.0},
        {"E15", Fn::TokenSet, "abcd", "abcd", false, 100, 100.0},
        {"E16", Fn::TokenSet, "abcd", "abcd", false, 100.1, 0.0},
        {"E17", Fn::TokenSort, "abcd", "abcd", false, 100, 100.0},
        {"E18", Fn::TokenSort, "abcd", "abcd", false, 100.1, 0.0},
        {"E19", Fn::Token, "abcd", "abcd", false, 100, 100.0},
        {"E20", Fn::Token, "abcd", "abcd", false, 100.1, 0.0},
        {"E21", Fn::PTokenSet, "abcd", "abcd", false, 100, 100.0},
        {"E22", Fn::PTokenSet, "abcd", "abcd", false, 100.1, 0.0},
        {"E23", Fn::PTokenSort, "abcd", "abcd", false, 100, 100.0},
        {"E24", Fn::PTokenSort, "abcd", "abcd", false, 100.1, 0.0},
        {"E25", Fn::PToken, "abcd", "abcd", false, 100, 100.0},
        {"E26", Fn::PToken, "abcd", "abcd", false, 100.1, 0.0},
        {"E27", Fn::W, "abcd", "abcd", false, 100, 100.0},
        {"E28", Fn::W, "abcd", "abcd", false, 100.1, 0.0},
        {"E29", Fn::QRatio, "abcd", "abcd", false, 100, 100.0},
        {"E30", Fn::QRatio, "abcd", "abcd", false, 100.1, 0.0},
        {"E31", Fn::Ratio, "bc", "bca", false, 80, 80.0},
        {"E32", Fn::Ratio, "bc", "bca", false, 80.0001, 0.0},
        {"E33", Fn::Partial, "001", "220222", false, 33.3, 33.333333333333336},
        {"E34", Fn::Partial, "001", "220222", false, 33.34, 0.0},
        {"E35", Fn::TokenSet, "new york mets", "new york yankees", false, 76.19, 76.19047619047619},
        {"E36", Fn::TokenSet, "new york mets", "new york yankees", false, 76.2, 0.0},
        // UTF-8 as bytes
        {"U1", Fn::Partial, rep("a", 65), "a\xC4\x80" + rep("a", 63), false, 0, 98.4375},
        {"U2", Fn::Ratio, "Beyonc\xC3\xA9", "beyonce", true, 0, 80.0},
        {"U3", Fn::W, "Beyonc\xC3\xA9", "beyonce", true, 0, 80.0},
        {"U4", Fn::W, "\xC3\x89LAN", "\xC3\xA9lan", true, 0, 80.0},
        {"U5", Fn::W, "Mot\xC3\xB6rhead", "Motorhead", true, 0, 84.21052631578947},
        {"U6", Fn::TokenSort, "b \xC3\xA9", "\xC3\xA9 c", false, 0, 75.0},
        {"U7", Fn::Partial,
         "er merkantilismus f\xC3\xB6rderte handle und verkehr mit teils marktkonformen, teils dirigistischen "
         "ma\xC3\x9fnahmen.",
         "ils marktkonformen, teils dirigistischen ma\xC3\x9fnahmen. an der schwelle zum 19. jahrhundert entstand "
         "ein neu",
         false, 0, 66.24203821656052},
        // Music-library keys, both sides prepared
        {"M1", Fn::W, "song", "Song Band ", true, 0, 90.0},
        {"M2", Fn::W, "song", "Song Band The Greatest Hits 1999", true, 0, 90.0},
        {"M3", Fn::W, "song", "Song Band The Greatest Hits Vol 2", true, 0, 60.0},
        {"M4", Fn::W, "song", "Song Band The Greatest Hits Vol 2", true, 60, 60.0},
        {"M5", Fn::W, "Song Title", "Song Band ", true, 0, 58.46153846153846},
        {"M6", Fn::W, "Song Title", "Song Band ", true, 60, 0.0},
        {"M7", Fn::W, "song live", "Song Band The Greatest Hits Of All Time Remastered Deluxe Edition 2011 Disc", true,
         0, 57.0},
        {"M8", Fn::W, "song live", "Song Band The Greatest Hits Of All Time Remastered Deluxe Edition 2011 Disc", true,
         57, 57.0},
        {"M9", Fn::W, "song live", "Song Band The Greatest Hits Of All Time Remastered Deluxe Edition 2011 Disc", true,
         60, 0.0},
        {"M10", Fn::W, "song", "Sang Band ", true, 0, 67.5},
        {"M11", Fn::W, "song", "Sign Band ", true, 0, 51.42857142857142},
        {"M12", Fn::W, "Songs", "Song Band ", true, 0, 80.0},
        {"M13", Fn::W, "Band Song", "Song Band ", true, 0, 95.0},
        {"M14", Fn::W, "Song Title", "Title Band ", true, 0, 66.5},
        {"M15", Fn::W, "song", "Band ", true, 0, 25.0},
        {"M16", Fn::W, "song", "SONG!!", true, 0, 100.0},
        // Where older RapidFuzz versions differ, the current one's numbers
        {"V1", Fn::W, "song", "sign band", false, 0, 51.42857142857142},
        {"V2", Fn::W, "songs", "song band", false, 0, 80.0},
        {"V3", Fn::W, "song", "song band the greatest hits 1999", false, 0, 90.0},
        {"V4", Fn::Partial, "aaa", "aba", false, 0, 80.0},
        {"V5", Fn::Partial, "aba", "aaa", false, 0, 80.0},
        {"V6", Fn::Partial, "ax b", "a b a c b", false, 0, 85.71428571428572},
        {"V7", Fn::Partial, "abcd", "cdxxxxxx", false, 0, 66.66666666666667},
        {"V8", Fn::TokenSet, " x aa the ", "ba the bx the baband", false, 60, 66.66666666666666},
        {"V9", Fn::W, "test", "tes", false, 0, 85.71428571428572},
    };
    return v;
}

TEST(FuzzyVectors, MatchRapidFuzz)
{
    for (const auto& v : vectors()) {
        // Preparing lowers ASCII letters alone, and the scorers count bytes. In U2 the prepared
        // first side has 8 bytes, two of them for the accented letter, and shares 6 with the 7 of
        // beyonce, so the score is 12 / 15, or 80.
        const std::string a = v.processed ? fuzzy::default_process(v.s1) : v.s1;
        const std::string b = v.processed ? fuzzy::default_process(v.s2) : v.s2;
        EXPECT_NEAR(call(v.fn, a, b, v.cutoff), v.expected, tolerance) << v.id << " " << fn_name(v.fn);
        // A cached query scores exactly as the free function does.
        if (v.fn != Fn::QRatio) {
            fuzzy::Query q(a);
            // Stays -1 if no case assigns it, which the comparison below would report. The QRatio
            // case cannot be reached inside this if and is there so that the switch names each
            // enumerator.
            double got = -1;
            switch (v.fn) {
            case Fn::Ratio:
                got = q.ratio(b, v.cutoff);
                break;
            case Fn::Partial:
                got = q.partial_ratio(b, v.cutoff);
                break;
            case Fn::TokenSort:
                got = q.token_sort_ratio(b, v.cutoff);
                break;
            case Fn::TokenSet:
                got = q.token_set_ratio(b, v.cutoff);
                break;
            case Fn::Token:
                got = q.token_ratio(b, v.cutoff);
                break;
            case Fn::PTokenSort:
                got = q.partial_token_sort_ratio(b, v.cutoff);
                break;
            case Fn::PTokenSet:
                got = q.partial_token_set_ratio(b, v.cutoff);
                break;
            case Fn::PToken:
                got = q.partial_token_ratio(b, v.cutoff);
                break;
            case Fn::W:
                got = q.WRatio(b, v.cutoff);
                break;
            case Fn::QRatio:
                break;
            }
            // Compared without the tolerance: the cached path has to end in the same arithmetic as
            // the free function, down to the last bit.
            EXPECT_EQ(got, call(v.fn, a, b, v.cutoff)) << v.id;
        }
    }
}

// Every scorer, on text without any common byte and on identical non-ASCII text.
TEST(FuzzyVectors, SimpleUnicode)
{
    // Holds each value of Fn once. The bytes of the non-ASCII text are 0x80 or above, so it can
    // share none with ABCD.
    const Fn all[] = {Fn::Ratio, Fn::QRatio,     Fn::Partial,   Fn::TokenSort, Fn::TokenSet,
                      Fn::Token, Fn::PTokenSort, Fn::PTokenSet, Fn::PToken,    Fn::W};
    for (Fn f : all) {
        EXPECT_EQ(call(f, "\xC3\x81\xC3\x84", "ABCD", 0), 0.0) << "U8 " << fn_name(f);
        EXPECT_EQ(call(f, "\xC3\x81\xC3\x84", "\xC3\x81\xC3\x84", 0), 100.0) << "U9 " << fn_name(f);
    }
}

// The same score with the exact score as cutoff less or more a hair: the first keeps it, the
// second drops it (the pattern of RapidFuzz's issue 206/210 tests), for every row without a cutoff.
TEST(FuzzyVectors, CutoffJustBelowAndAbove)
{
    for (const auto& v : vectors()) {
        // Rows with a cutoff of their own test it already. A row expecting 0 shows nothing, since
        // it gives 0 on both sides of its score.
        if (v.cutoff != 0 || v.expected == 0)
            continue;
        const std::string a = v.processed ? fuzzy::default_process(v.s1) : v.s1;
        const std::string b = v.processed ? fuzzy::default_process(v.s2) : v.s2;
        // For A6 the cutoffs are 74.9999, which has to leave 75 as it is, and 75.0001, which has
        // to give 0. For a score of 100 the second cutoff lies above the reachable range.
        EXPECT_NEAR(call(v.fn, a, b, v.expected - 0.0001), v.expected, tolerance) << v.id;
        EXPECT_EQ(call(v.fn, a, b, v.expected + 0.0001), 0.0) << v.id;
    }
}

// default_process lowers ASCII letters, keeps digits and bytes from 0x80 up, turns the other bytes
// into blanks and trims blanks at both ends. Blanks inside are not merged: in P10 the " - "
// becomes three blanks and the " (" two, while the closing bracket is trimmed away. In P14 the
// no-break spaces are non-ASCII bytes, so they are neither replaced nor trimmed.
TEST(FuzzyProcess, Vectors)
{
    const struct {
        const char* id;
        // Some literals are split because a hex escape takes in the hex digits that follow it:
        // \x87 directly before the a of "a va" would be read as one longer escape. P12 passes its
        // length, since a string built from the bare pointer would end at the leading zero byte.
        std::string in, out;
    } rows[] = {
        {"P1", "Lorem Ipsum is simply dummy text of the printing and typesetting industry.",
         "lorem ipsum is simply dummy text of the printing and typesetting industry"},
        {"P2", "C'est la vie", "c est la vie"},
        {"P3",
         "\xC3\x87"
         "a va?",
         "\xC3\x87"
         "a va"},
        {"P4",
         "C\xC3\xA3"
         "es danados",
         "c\xC3\xA3"
         "es danados"},
        {"P5",
         "\xC2\xAC"
         "Camar\xC3\xB5"
         "es assados",
         "\xC2\xAC"
         "camar\xC3\xB5"
         "es assados"},
        {"P6", "a\xC2\xAC\xE1\x88\xB4\xE2\x82\xAC\xE8\x80\x80", "a\xC2\xAC\xE1\x88\xB4\xE2\x82\xAC\xE8\x80\x80"},
        {"P7", "\xC3\x81", "\xC3\x81"},
        {"P8", "new YORK mets", "new york mets"},
        {"P9", "  New_York\tMets!! ", "new york mets"},
        {"P10", "AC/DC - Back In Black (Live)", "ac dc   back in black  live"},
        {"P11", "Guns N' Roses", "guns n  roses"},
        {"P12", std::string("\0abc\x1f", 5), "abc"},
        {"P13", "!!!", ""},
        {"P13", "   ", ""},
        {"P13", "", ""},
        {"P14", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {"P15", "\xC3\x84\xC3\x96\xC3\x9C \xC3\xA4\xC3\xB6\xC3\xBC \xC3\x9F",
         "\xC3\x84\xC3\x96\xC3\x9C \xC3\xA4\xC3\xB6\xC3\xBC \xC3\x9F"},
        {"P16", "AbC123xYz", "abc123xyz"},
        {"P17", "SONG!!", "song"},
        {"P18", "Song Band ", "song band"},
        {"DEL",
         "a\x7f"
         "b",
         "a b"},
    };
    // Goes into the two-argument form row after row without being cleared, so a result that was
    // appended or not cut short would show. The long P1 is followed by the short P2.
    std::string reused = "left over from before, longer than any row";
    for (const auto& r : rows) {
        EXPECT_EQ(fuzzy::default_process(r.in), r.out) << r.id;
        fuzzy::default_process(r.in, reused);
        EXPECT_EQ(reused, r.out) << r.id;
    }
    // Every single byte maps as the reference says.
    for (int c = 0; c < 256; ++c) {
        // Count and byte are given separately so that the zero byte makes a string of one byte,
        // not an empty one. The counter is an int because an unsigned char could not reach 256 to
        // end the loop.
        const std::string s(1, static_cast<char>(c));
        EXPECT_EQ(fuzzy::default_process(s), fuzzy_ref::process(s)) << c;
    }
}

// extract_one returns the index and score of the best choice, or nothing if no score is above 0.
// The choices are prepared on the way: X6 reaches 100 against "new YORK mets", which needs lowered
// letters.
TEST(FuzzyExtract, Vectors)
{
    const std::vector<std::string_view> baseball = {"new york mets vs chicago cubs",
                                                    "chicago cubs vs chicago white sox",
                                                    "philladelphia phillies vs atlanta braves", "braves vs mets"};
    const std::vector<std::string_view> games = {"new york mets vs chicago cubs", "chicago cubs at new york mets",
                                                 "atlanta braves vs pittsbugh pirates",
                                                 "new york yankees vs boston red sox"};
    const std::vector<std::string_view> tes = {"tes", "tes"};
    const std::vector<std::string_view> with_empty = {"", "new york mets vs chicago cubs",
                                                      "new york yankees vs boston red sox", "", ""};
    const std::vector<std::string_view> test3 = {"test color brightness", "test lemon", "test lavender"};
    // Prepared, the second and third choices are the same text and score 90 against song, and the
    // earlier one has to win. The first choice reaches 0.9 * 75 = 67.5.
    const std::vector<std::string_view> songs = {"Sang Band ", "Song Band ", "song band"};
    const std::vector<std::string_view> one = {"new YORK mets"};
    const struct {
        const char* id;
        std::string_view query;
        const std::vector<std::string_view>* choices;
        bool found;
        std::size_t index;
        double score;
    } rows[] = {
        {"X1", "new york mets at atlanta braves", &baseball, true, 3, 85.5},
        {"X2", "philadelphia phillies at atlanta braves", &baseball, true, 2, 93.67088607594937},
        {"X3", "atlanta braves at philadelphia phillies", &baseball, true, 2, 86.58227848101265},
        {"X4", "chicago cubs vs new york mets", &baseball, true, 0, 95.0},
        {"X6", "new york mets", &one, true, 0, 100.0},
        {"X7", "new york mets at chicago cubs", &games, true, 1, 95.0},
        {"X10", "los angeles dodgers vs san francisco giants", &games, true, 0, 44.44444444444444},
        {"X12", "", &games, false, 0, 0},
        {"X13", "test", &tes, true, 0, 85.71428571428572},
        {"X14", "new york mets at chicago cubs", &with_empty, true, 1, 93.10344827586206},
        {"X15", "test", &test3, true, 0, 90.0},
        {"X16", "song", &songs, true, 1, 90.0},
    };
    for (const auto& r : rows) {
        const auto m = fuzzy::extract_one(r.query, *r.choices);
        // Has to be an assertion that ends the test: if a result were missing, the code below
        // would dereference an empty optional. Where none is expected, the continue skips index
        // and score.
        ASSERT_EQ(m.has_value(), r.found) << r.id;
        if (!m)
            continue;
        EXPECT_EQ(m->index, r.index) << r.id;
        EXPECT_NEAR(m->score, r.score, tolerance) << r.id;
    }
    EXPECT_FALSE(fuzzy::extract_one("song", {}).has_value());
    // Nothing similar at all: every score is 0, so there is no result.
    const std::vector<std::string_view> unrelated = {"xyz", "!!!", ""};
    EXPECT_FALSE(fuzzy::extract_one("abc", unrelated).has_value());
}

// ---------------------------------------------------------------------------------------------
// Bad input.

TEST(FuzzyBadInput, EmbeddedNulAndInvalidUtf8AreBytes)
{
    // The lengths are passed so that the zero byte inside does not end the strings. The first has
    // one byte more, the 0xfe, and both hold bytes that are not valid UTF-8.
    const std::string a("a\0b\xff\xfe c", 7), b("a\0b\xff c", 6);
    const auto r = fuzzy_ref::all(a, b);
    EXPECT_NEAR(fuzzy::WRatio(a, b), r.wratio, tolerance);
    EXPECT_NEAR(fuzzy::partial_ratio(a, b), r.partial, tolerance);
    EXPECT_NEAR(fuzzy::token_set_ratio(a, b), r.token_set, tolerance);
    // NUL is punctuation to default_process; lone continuation bytes are kept.
    EXPECT_EQ(fuzzy::default_process(a), std::string("a b\xff\xfe c"));
    // Without preparation these are two texts of three bytes with nothing in common. The next line
    // prepares them, both become empty, and WRatio gives 0 for two empty texts, unlike ratio,
    // which gives 100 (rows D22 and A9).
    EXPECT_EQ(fuzzy::WRatio("!!!", "???"), 0.0);
    EXPECT_EQ(fuzzy::WRatio(fuzzy::default_process("!!!"), fuzzy::default_process("???")), 0.0);
}

TEST(FuzzyBadInput, NegativeAndNanCutoffsMeanNone)
{
    EXPECT_NEAR(fuzzy::WRatio("South Korea", "North Korea", -5), 81.81818181818181, tolerance);
    // Comparisons such as < and >= with NaN are false, so a cutoff check written one way round
    // keeps the score and the other way round drops it. Here the score has to survive: the window
    // cd gives 4 / 6.
    EXPECT_NEAR(fuzzy::partial_ratio("abcd", "cdxxxxxx", std::nan("")), 66.66666666666667, tolerance);
}

TEST(FuzzyBadInput, TenKilobyteKeys)
{
    std::mt19937_64 rng(7);
    std::string big(10240, ' ');
    for (auto& ch : big)
        ch = static_cast<char>(rng() % 256);
    // The s suffix keeps the zero byte and what follows it, 13 bytes in all; a conversion from a
    // plain literal would stop after the 10 of "Song Title".
    const std::string query = "Song Title\0x\xC3"s;
    // Against a short query: the reference is affordable, so check the value too.
    const auto r = fuzzy_ref::all(query, big);
    fuzzy::Query q(query);
    EXPECT_NEAR(q.WRatio(big), r.wratio, tolerance);
    EXPECT_NEAR(q.partial_ratio(big), r.partial, tolerance);
    EXPECT_NEAR(q.partial_token_ratio(big), r.ptoken, tolerance);
    EXPECT_NEAR(q.token_ratio(big), r.token, tolerance);
    EXPECT_NEAR(fuzzy::WRatio(big, query), r.wratio, tolerance);
    // Two long ones of equal length (many words of the pattern): identical, and one byte apart.
    std::string other = big;
    // XOR with a non-zero value changes the byte whatever it was, so the texts are sure to differ
    // in this one place.
    other[5000] = static_cast<char>(other[5000] ^ 0x55);
    EXPECT_EQ(fuzzy::WRatio(big, big), 100.0);
    // A replaced byte counts as one deletion and one insertion, hence 2 out of 2 * 10240 = 20480,
    // a score of about 99.99. WRatio gives the same, because token scores are weighted by 0.95 and
    // cannot pass 95.
    EXPECT_NEAR(fuzzy::ratio(big, other), (1.0 - 2.0 / 20480) * 100, tolerance);
    EXPECT_NEAR(fuzzy::WRatio(big, other), (1.0 - 2.0 / 20480) * 100, tolerance);
    const std::string processed = fuzzy::default_process(big);
    // Bytes are replaced one for one and the ends trimmed, so the text can shrink but not grow.
    EXPECT_LE(processed.size(), big.size());
    // Once prepared, the changed byte may still differ or may have become the same character, for
    // instance a blank in both texts. The exact score therefore depends on the random bytes, and
    // bounds are checked instead.
    const double s = fuzzy::WRatio(processed, fuzzy::default_process(other));
    EXPECT_GT(s, 99.0);
    EXPECT_LE(s, 100.0);
}

// ---------------------------------------------------------------------------------------------
// Differential test: the fast scorer against the reference on generated pairs.

class Generator {
public:
    // Each draw moves rng on, so an extra draw anywhere changes the strings that follow. The same
    // seed with the same sequence of calls repeats them.
    explicit Generator(std::uint64_t seed) : rng(seed) {}

    // Returns a number from 0 to n - 1. n must not be 0, since the remainder would divide by it.
    // The remainder of a std::mt19937_64 value is the same with each standard library, which the
    // results of std::uniform_int_distribution need not be.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

    // A character listed more than once in the alphabet comes up more often: in that of kind 1 the
    // blank has two chances in seven.
    std::string from(std::string_view alphabet, std::size_t len)
    {
        std::string s;
        for (std::size_t i = 0; i < len; ++i)
            s += alphabet[below(alphabet.size())];
        return s;
    }

    // Joins words from the vocabulary, about one time in five with two blanks, so that splitting
    // into tokens meets an empty gap. Repeated draws give duplicate tokens, song beside songs and
    // Song gives near misses, and one entry is the byte-wise tail of another.
    std::string words(std::size_t count)
    {
        static const char* vocab[] = {"song", "songs", "band", "the",  "a",         "ab",       "b",   "love",
                                      "live", "sang",  "s",    "Song", "b\xC3\xA9", "\xC3\xA9", "1999"};
        std::string s;
        for (std::size_t i = 0; i < count; ++i) {
            if (i)
                s += below(5) == 0 ? "  " : " ";
            s += vocab[below(std::size(vocab))];
        }
        return s;
    }

    std::string bytes(std::size_t len)
    {
        std::string s;
        for (std::size_t i = 0; i < len; ++i)
            s += static_cast<char>(below(256));
        return s;
    }

    // A string of one kind, length up to `max`.
    std::string any(int kind, std::size_t max)
    {
        // Kind 0 draws from two letters and a blank, which makes repeated bytes and tokens likely;
        // kind 3 is raw bytes, zero and broken UTF-8 included. Kind 2 counts words, 0 to 6, and
        // does not look at max. Lengths start at 0, so empty strings occur.
        switch (kind) {
        case 0:
            return from("ab ", below(max + 1));
        case 1:
            return from("abcd  \t", below(max + 1));
        case 2:
            return words(below(7));
        case 3:
            return bytes(below(max + 1));
        default:
            return from("abcdefghijklmnopqrstuvwxyz  ", below(max + 1));
        }
    }

    // A near copy: a piece of s with a few bytes inserted, deleted or replaced.
    std::string mutate(const std::string& s)
    {
        std::string t = s;
        if (!t.empty() && below(2)) {
            // a lies inside the text and b between a and its end, so the piece may be empty. With
            // 10 bytes and a = 4, below(7) gives 0 to 6 and b runs from 4 to 10.
            const std::size_t a = below(t.size()), b = a + below(t.size() - a + 1);
            t = t.substr(a, b - a);
        }
        const std::size_t edits = below(4);
        for (std::size_t i = 0; i < edits; ++i) {
            // The cut or an earlier erase may have emptied the text, and below(0) would divide by
            // zero. Otherwise pos is a valid index for all three edits.
            const std::size_t pos = t.empty() ? 0 : below(t.size());
            switch (below(3)) {
            case 0:
                // The five characters have the indexes 0 to 4, so the closing zero byte of the
                // literal is not drawn.
                t.insert(t.begin() + static_cast<std::ptrdiff_t>(pos), "ab xy"[below(5)]);
                break;
            case 1:
                if (!t.empty())
                    t.erase(pos, 1);
                break;
            default:
                if (!t.empty())
                    t[pos] = "ab xy"[below(5)];
                break;
            }
        }
        // In about a third of the cases a word goes in front, and in half of those another one
        // behind. The shared part then starts at an offset, where the partial scorers have to find
        // it.
        if (below(3) == 0)
            t = "x " + t + (below(2) ? " tail" : "");
        return t;
    }

private:
    std::mt19937_64 rng;
};

// Two results for the same pair of texts. In the cutoff checks ref still holds the full score, and
// the cutoff is applied to it at the comparison.
struct Check {
    Fn fn;
    double fast;
    double ref;
};

std::string show(const std::string& s)
{
    std::string out = "\"";
    // With a signed char a byte from 0x80 up would be negative and %02X would print eight digits.
    // As unsigned char it takes two, so the four characters and the zero byte fit into buf.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

// Sanitizers slow the reference down: ASan several times, TSan ten times and more.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t pair_count = 8000;
#elif defined(__SANITIZE_ADDRESS__)
// GCC announces its sanitizers through these __SANITIZE_ macros; the branches below ask through
// __has_feature, as Clang provides it. That query sits in an #if of its own, because a
// preprocessor without it could not parse it even after a defined() on the same line.
constexpr std::size_t pair_count = 25000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::size_t pair_count = 8000;
#elif __has_feature(address_sanitizer)
constexpr std::size_t pair_count = 25000;
#else
constexpr std::size_t pair_count = 100000;
#endif
#else
constexpr std::size_t pair_count = 100000;
#endif

TEST(FuzzyDifferential, FastEqualsReference)
{
    // 100k pairs in a plain build; fewer under sanitizers (still every kind of pair), so that
    // the run stays within seconds there too.
    const std::size_t pairs = pair_count;
    // 8000, 25000 and 100000 are multiples of 8, so the outer loop ends exactly at the number of
    // pairs it reports.
    const std::size_t keys_per_query = 8;
    const std::uint64_t seed = 20261217;
    Generator gen(seed);
    // Cutoffs have a generator of their own, so drawing more or fewer of them does not change
    // which strings are made.
    std::mt19937_64 cut_rng(seed + 1);
    std::size_t checked = 0, failures = 0;
    const auto start = std::chrono::steady_clock::now();

    for (std::size_t done = 0; done < pairs; done += keys_per_query) {
        // 0 to 4 are the kinds of Generator::any. With 5 the query is made as kind 4 and its keys
        // are near copies of it.
        const int kind = static_cast<int>(gen.below(6));
        // One query in two hundred is long (more than one 64-bit word per bit mask), its keys near
        // copies of it, so that the needle of partial_ratio is long as well.
        const bool long_strings = gen.below(200) == 0;
        // Apart from the word kind, queries have up to 14 bytes and independent keys up to 42.
        // Length ratios on both sides of WRatio's limits of 1.5 and 8 can therefore occur, for
        // instance 42 / 5 = 8.4.
        const std::size_t max = 14;
        // A long query has 65 to 94 bytes and is made without regard to kind.
        std::string a = long_strings ? gen.from("abcd efgh", 65 + gen.below(30))
                        : kind == 5  ? gen.any(4, max)
                                     : gen.any(kind, max);
        if (gen.below(4) == 0)
            a = fuzzy::default_process(a);
        fuzzy::Query q(a);  // reused for every key: stale scratch state would show here
        // The library search over this query's keys: best score so far as the cutoff, strict
        // improvement; checked against the reference's plain maximum (first of equals) below.
        double fast_best = 0, ref_best = 0;
        // One past the last key, meaning that no key has beaten 0 yet.
        std::size_t fast_index = keys_per_query;
        std::vector<double> ref_scores;

        for (std::size_t k = 0; k < keys_per_query; ++k) {
            // Long queries, kind 5 and about a third of the remaining pairs get a mutated copy;
            // the others get an independent text. Unrelated random texts alone would seldom reach
            // high scores.
            const std::string b =
                long_strings || kind == 5 || gen.below(3) == 0 ? gen.mutate(a) : gen.any(kind == 5 ? 4 : kind, max * 3);
            const auto r = fuzzy_ref::all(a, b);
            // The best score so far is the cutoff. A key below it comes back as 0, and a key equal
            // to it fails the strict comparison, so the earlier one stays. With the scores 60, 90,
            // 75, 90 the calls get the cutoffs 0, 60, 90, 90, and fast_index ends at 1.
            const double running = q.WRatio(b, fast_best);
            if (running > fast_best) {
                fast_best = running;
                fast_index = k;
            }
            ref_scores.push_back(r.wratio);
            ref_best = std::max(ref_best, r.wratio);
            // These calls pass no cutoff and follow the one with the running cutoff on the same
            // Query, so a bound left over from that call would show as a difference.
            const Check checks[] = {
                {Fn::Ratio, q.ratio(b), r.ratio},
                {Fn::Partial, q.partial_ratio(b), r.partial},
                {Fn::TokenSort, q.token_sort_ratio(b), r.token_sort},
                {Fn::TokenSet, q.token_set_ratio(b), r.token_set},
                {Fn::Token, q.token_ratio(b), r.token},
                {Fn::PTokenSort, q.partial_token_sort_ratio(b), r.ptoken_sort},
                {Fn::PTokenSet, q.partial_token_set_ratio(b), r.ptoken_set},
                {Fn::PToken, q.partial_token_ratio(b), r.ptoken},
                {Fn::W, q.WRatio(b), r.wratio},
            };
            for (const auto& c : checks) {
                ++checked;
                // failures++ is evaluated after a mismatch has been found, so mismatches are
                // counted in full but no more than 20 are printed. One broken formula could
                // otherwise fill the log with thousands of lines.
                if (std::fabs(c.fast - c.ref) > tolerance && failures++ < 20)
                    ADD_FAILURE() << fn_name(c.fn) << "(" << show(a) << ", " << show(b) << ") = " << c.fast
                                  << ", reference " << c.ref;
            }
            // Symmetric.
            if (std::fabs(fuzzy::WRatio(b, a) - r.wratio) > tolerance && failures++ < 20)
                ADD_FAILURE() << "WRatio(" << show(b) << ", " << show(a) << ") not symmetric";
            // Cutoffs: a random one, and the score itself less and more a hair. A score at or above
            // the cutoff comes back whole, one below it as 0.
            const struct {
                double c;
                bool hair;
            } cuts[] = {{static_cast<double>(cut_rng() % 10001) / 100.0, false},
                        {r.wratio - 1e-7, true},
                        {r.wratio + 1e-7, true}};
            for (const auto [c, hair] : cuts) {
                // A random cutoff that falls on the score itself is skipped, since the last bits
                // of two formulas would decide between the score and 0. The deliberate cutoffs are
                // 1e-7 away, a hundred times the tolerance, and have to be judged correctly.
                if (!hair && std::fabs(c - r.wratio) < 1e-6)
                    continue;
                // The reference score is a full one, so the cutoff is applied here. For a score of
                // 0 both hair cutoffs expect 0; for 100 the upper one is out of reach and expects
                // 0 as well.
                const double expect = r.wratio >= c ? r.wratio : 0;
                const double got = q.WRatio(b, c);
                ++checked;
                if (std::fabs(got - expect) > tolerance && failures++ < 20)
                    ADD_FAILURE() << "WRatio(" << show(a) << ", " << show(b) << ", cutoff " << c << ") = " << got
                                  << ", expected " << expect;
            }
            // The sub-scorers with a random cutoff.
            const double c = static_cast<double>(cut_rng() % 10001) / 100.0;
            // The fast scores have already been cut by c and the reference scores have not; the
            // loop below applies c to them.
            const Check cut_checks[] = {
                {Fn::Partial, q.partial_ratio(b, c), r.partial},
                {Fn::Token, q.token_ratio(b, c), r.token},
                {Fn::TokenSet, q.token_set_ratio(b, c), r.token_set},
                {Fn::PToken, q.partial_token_ratio(b, c), r.ptoken},
            };
            for (const auto& cc : cut_checks) {
                if (std::fabs(cc.ref - c) < 1e-6)
                    continue;
                const double expect = cc.ref >= c ? cc.ref : 0;
                ++checked;
                if (std::fabs(cc.fast - expect) > tolerance && failures++ < 20)
                    ADD_FAILURE() << fn_name(cc.fn) << "(" << show(a) << ", " << show(b) << ", cutoff " << c
                                  << ") = " << cc.fast << ", expected " << expect;
            }
        }
        // The search found the best score, on a key that has it (equal scores computed by
        // different formulas may differ in the last bit, so which of them wins is not checked).
        ++checked;
        // If the best reference score is 0, the search must have found nothing. Otherwise the
        // index is tested first, because keys_per_query would be out of range for ref_scores. Then
        // the score found and the reference score of that same key both have to equal the best.
        const bool found_ok = ref_best == 0
                                  ? fast_index == keys_per_query
                                  : fast_index < keys_per_query && std::fabs(fast_best - ref_best) <= tolerance &&
                                        std::fabs(ref_scores[fast_index] - ref_best) <= tolerance;
        if (!found_ok && failures++ < 20)
            ADD_FAILURE() << "search for " << show(a) << ": got key " << fast_index << " at " << fast_best
                          << ", best is " << ref_best;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("differential: %zu pairs, %zu comparisons, %.2f s\n", pairs, checked, secs);
    // Fails the test for mismatches beyond the first 20 too, and gives their full number.
    EXPECT_EQ(failures, 0u);
}

}  // namespace

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Fuzzy string scores as RapidFuzz (rapidfuzz-cpp 3.3.3) computes them for std::string: every
// function works on bytes (UTF-8 is not decoded), returns a double from 0 to 100, never rounded,
// and takes a score cutoff: a score below the cutoff comes back as 0, a cutoff above 100 gives 0,
// and the cutoff lets the scorer skip work that cannot reach it without changing any score that does.
// A negative or NaN cutoff counts as 0.
//
// Stateless free functions, safe on any thread. A `Query` keeps scratch space and is meant for one
// thread at a time.
namespace fuzzy {

// RapidFuzz's default preparation of a text: ASCII letters folded to lower case, ASCII digits and
// every byte of 0x80 or above kept, every other ASCII byte (punctuation, controls, NUL, blanks)
// turned into a blank, then blanks trimmed at both ends. Inner runs of blanks stay.
std::string default_process(std::string_view text);
// The same into a buffer that the caller reuses (no allocation once it is large enough).
void default_process(std::string_view text, std::string& out);

// Normalized Indel similarity: 100 * (1 - (n + m - 2 * LCS) / (n + m)); 100 for two empty strings.
double ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
// ratio, but 0 when either string is empty.
double QRatio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
// Best ratio of the shorter string against every window of the longer one, windows hanging over
// either end included; both ways round when the lengths are equal.
double partial_ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
// ratio of the blank-separated words, sorted and joined with one blank.
double token_sort_ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
// Compares the common words with what each side has beyond them; 0 when either side has no word.
double token_set_ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
// The greater of token_sort_ratio and token_set_ratio, computed in one go (100 for two wordless texts).
double token_ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
double partial_token_sort_ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
double partial_token_set_ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
// The greater of the two above, computed in one go.
double partial_token_ratio(std::string_view s1, std::string_view s2, double score_cutoff = 0);
// The weighted ratio: picks among the scores above by the length ratio of the two strings.
// 0 when either string is empty.
double WRatio(std::string_view s1, std::string_view s2, double score_cutoff = 0);

// One string (the query, s1 of every score) prepared once, to be scored against many others:
// its bit masks, words and sorted join are built in the constructor and reused for every call.
// Scores are exactly those of the free functions. Not for use by two threads at once.
class Query {
public:
    explicit Query(std::string_view s1);
    ~Query();
    Query(Query&&) noexcept;
    Query& operator=(Query&&) noexcept;

    const std::string& text() const;

    double ratio(std::string_view s2, double score_cutoff = 0);
    double partial_ratio(std::string_view s2, double score_cutoff = 0);
    double token_sort_ratio(std::string_view s2, double score_cutoff = 0);
    double token_set_ratio(std::string_view s2, double score_cutoff = 0);
    double token_ratio(std::string_view s2, double score_cutoff = 0);
    double partial_token_sort_ratio(std::string_view s2, double score_cutoff = 0);
    double partial_token_set_ratio(std::string_view s2, double score_cutoff = 0);
    double partial_token_ratio(std::string_view s2, double score_cutoff = 0);
    double WRatio(std::string_view s2, double score_cutoff = 0);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

struct Match {
    std::size_t index;  // position of the chosen choice
    double score;       // its WRatio, greater than 0
};

// The best choice for a query: both sides go through default_process, each choice is scored with
// WRatio in order, passing the best score so far as the cutoff, and replaces the best only when it
// scores strictly more (so the first of equal choices wins). Nothing when no choice scores above 0.
std::optional<Match> extract_one(std::string_view query, std::span<const std::string_view> choices);

}  // namespace fuzzy

#pragma once

#include <string>
#include <string_view>

// A slow, plainly correct model of the fuzzy scorer, each score written as its definition reads:
// the LCS by the textbook table, every window of partial_ratio tried, the token scores built from
// real strings, no cutoff and nothing skipped. The fast scorer (src/fuzzy.cpp) is checked against
// it; small strings only (partial_ratio is cubic here).
namespace fuzzy_ref {

std::string process(std::string_view s);
std::size_t lcs(std::string_view a, std::string_view b);
double ratio(std::string_view a, std::string_view b);
double partial(std::string_view a, std::string_view b);
double token_sort(std::string_view a, std::string_view b);
double token_set(std::string_view a, std::string_view b);
double partial_token_sort(std::string_view a, std::string_view b);
double partial_token_set(std::string_view a, std::string_view b);

struct Scores {
    double ratio, partial, token_sort, token_set, token, ptoken_sort, ptoken_set, ptoken, wratio;
};

// Every score of the pair; token = max(token_sort, token_set), ptoken likewise, and the weighted
// ratio as the maximum of the scaled scores its length ratio selects.
Scores all(std::string_view a, std::string_view b);

}  // namespace fuzzy_ref

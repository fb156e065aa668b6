#include "fuzzy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

// The scores must equal RapidFuzz's to the last bit, cutoffs included, because the library search
// passes each best score back in as the next cutoff and keeps a key only on a strict improvement.
// So every comparison below is made the way RapidFuzz makes it (in the 0..1 scale for ratio,
// in percent for the best full window of partial_ratio, with the running cutoff raised after
// each accepted window), and the work that is skipped is only work whose outcome is known.

namespace fuzzy {
namespace {

using u64 = std::uint64_t;

constexpr double unbase_scale = 0.95;
constexpr std::size_t unset = std::numeric_limits<std::size_t>::max();

// Word separators of the token scorers: ASCII whitespace and the four information separators.
// No byte of 0x80 or above separates words (a UTF-8 no-break space does not).
constexpr std::array<bool, 256> make_separator_table()
{
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return t;
}
constexpr std::array<bool, 256> separator_table = make_separator_table();

bool is_separator(unsigned char c)
{
    return separator_table[c];
}

// A cheap fingerprint of a word: equal words get equal ones. Used to find likely repeats and
// likely common words before comparing the words themselves.
std::uint64_t word_hash(std::string_view w, std::uint64_t byte_sum)
{
    return (byte_sum << 24) ^ (static_cast<std::uint64_t>(w.size()) << 8) ^ static_cast<unsigned char>(w[0]);
}

constexpr std::array<char, 256> make_process_table()
{
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80)
            t[c] = static_cast<char>(c);
        else if (c >= 'A' && c <= 'Z')
            t[c] = static_cast<char>(c + 32);
        else
            t[c] = ' ';
    }
    return t;
}
constexpr std::array<char, 256> process_table = make_process_table();

// Words compare byte by byte with the bytes taken as signed, as RapidFuzz's sort sees a
// std::string's elements on x86-64: a word whose first differing byte is 0x80 or above sorts
// before ASCII. Spelt out so that the order does not depend on the platform's char.
bool token_less(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<signed char>(a[i]) < static_cast<signed char>(b[i]);
    return a.size() < b.size();
}

using Tokens = std::vector<std::string_view>;

void split(std::string_view s, Tokens& out)
{
    out.clear();
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        while (i < n && is_separator(static_cast<unsigned char>(s[i])))
            ++i;
        const std::size_t start = i;
        while (i < n && !is_separator(static_cast<unsigned char>(s[i])))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
}

void split_sorted(std::string_view s, Tokens& out)
{
    split(s, out);
    std::sort(out.begin(), out.end(), token_less);
}

// Words are short: a plain loop beats a call to memcmp.
bool same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

void dedupe(const Tokens& sorted, Tokens& out)
{
    out.assign(sorted.begin(), sorted.end());
    out.erase(std::unique(out.begin(), out.end(), same), out.end());
}

// Length of the words joined with one blank between them.
std::size_t joined_length(const Tokens& t)
{
    if (t.empty())
        return 0;
    std::size_t len = t.size() - 1;
    for (auto w : t)
        len += w.size();
    return len;
}

void join(const Tokens& t, std::string& out)
{
    out.resize(joined_length(t));
    char* p = out.data();
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i)
            *p++ = ' ';
        for (char c : t[i])
            *p++ = c;
    }
}

// Both lists sorted and free of duplicates: the words they share and those only one has, each
// in sorted order.
void decompose(const Tokens& a, const Tokens& b, Tokens& common, Tokens& only_a, Tokens& only_b)
{
    common.clear();
    only_a.clear();
    only_b.clear();
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (same(a[i], b[j])) {
            common.push_back(a[i]);
            ++i;
            ++j;
        } else if (token_less(a[i], b[j])) {
            only_a.push_back(a[i++]);
        } else {
            only_b.push_back(b[j++]);
        }
    }
    only_a.insert(only_a.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
    only_b.insert(only_b.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
}

// Normalized Indel similarity from the LCS, compared with the cutoff in the 0..1 scale.
double norm_sim_score(std::size_t lcs, std::size_t len1, std::size_t len2, double cutoff)
{
    const std::size_t maximum = len1 + len2;
    double sim = 1.0;
    if (maximum)
        sim = 1.0 - static_cast<double>(maximum - 2 * lcs) / static_cast<double>(maximum);
    return sim >= cutoff / 100 ? sim * 100 : 0;
}

// The token-set scores' normalisation: 100 - 100 * dist / lensum, compared in percent.
double norm_distance(std::size_t dist, std::size_t lensum, double cutoff)
{
    const double score = lensum > 0 ? 100 - 100.0 * static_cast<double>(dist) / static_cast<double>(lensum) : 100;
    return score >= cutoff ? score : 0;
}

// The bit masks of one byte string: for every byte value, where it occurs, forwards and
// backwards, in one 64-bit word per 64 bytes. Rebuilding clears only the rows the last string used.
class Pattern {
public:
    void assign(std::string_view s)
    {
        const std::size_t w = (s.size() + 63) / 64;
        if (w != nwords) {
            nwords = w;
            fwd_masks.assign(256 * w, 0);
            rev_masks.assign(256 * w, 0);
        } else {
            for (unsigned char c : used) {
                std::fill_n(fwd_masks.begin() + static_cast<std::ptrdiff_t>(c * w), w, u64{0});
                std::fill_n(rev_masks.begin() + static_cast<std::ptrdiff_t>(c * w), w, u64{0});
            }
        }
        for (unsigned char c : used)
            present[c] = false;
        used.clear();
        text = s;
        const std::size_t n = s.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (!present[c]) {
                present[c] = true;
                used.push_back(c);
            }
            fwd_masks[c * w + i / 64] |= u64{1} << (i % 64);
            const std::size_t r = n - 1 - i;
            rev_masks[c * w + r / 64] |= u64{1} << (r % 64);
        }
    }

    std::string_view str() const { return text; }
    std::size_t size() const { return text.size(); }
    std::size_t words() const { return nwords; }
    const u64* fwd(unsigned char c) const { return fwd_masks.data() + c * nwords; }
    const u64* rev(unsigned char c) const { return rev_masks.data() + c * nwords; }
    bool contains(unsigned char c) const { return present[c]; }

private:
    std::string_view text;
    std::size_t nwords = 0;
    std::vector<u64> fwd_masks, rev_masks;
    std::array<bool, 256> present{};
    std::vector<unsigned char> used;
};

// One step of Hyyro's bit-parallel LCS over several words, the addition carried across them.
inline void lcs_step(u64* S, const u64* M, std::size_t w)
{
    u64 carry = 0;
    for (std::size_t i = 0; i < w; ++i) {
        const u64 sv = S[i];
        const u64 u = sv & M[i];
        u64 sum = sv + u;
        u64 out = sum < sv;
        sum += carry;
        out |= sum < carry;
        S[i] = sum | (sv - u);
        carry = out;
    }
}

inline std::size_t lcs_count(const std::vector<u64>& S)
{
    std::size_t n = 0;
    for (u64 v : S)
        n += static_cast<std::size_t>(std::popcount(~v));
    return n;
}

// Length of the longest common subsequence of the pattern's string and s. Bits above the
// pattern's length start as ones and stay ones, so they never count.
std::size_t lcs(const Pattern& p, std::string_view s, std::vector<u64>& state)
{
    if (p.size() == 0 || s.empty())
        return 0;
    if (p.words() == 1) {
        const u64* masks = p.fwd(0);
        u64 S = ~u64{0};
        for (char ch : s) {
            const u64 u = S & masks[static_cast<unsigned char>(ch)];
            S = (S + u) | (S - u);
        }
        return static_cast<std::size_t>(std::popcount(~S));
    }
    const std::size_t w = p.words();
    state.assign(w, ~u64{0});
    for (char ch : s)
        lcs_step(state.data(), p.fwd(static_cast<unsigned char>(ch)), w);
    return lcs_count(state);
}

// A string with, when the caller has one ready, its pattern.
struct Text {
    std::string_view s;
    const Pattern* p = nullptr;
};

}  // namespace

void default_process(std::string_view text, std::string& out)
{
    std::size_t first = 0, last = text.size();
    while (first < last && process_table[static_cast<unsigned char>(text[first])] == ' ')
        ++first;
    while (last > first && process_table[static_cast<unsigned char>(text[last - 1])] == ' ')
        --last;
    out.resize(last - first);
    for (std::size_t i = first; i < last; ++i)
        out[i - first] = process_table[static_cast<unsigned char>(text[i])];
}

std::string default_process(std::string_view text)
{
    std::string out;
    default_process(text, out);
    return out;
}

struct Query::Impl {
    std::string s1;
    Pattern p1;
    Tokens tokens1;  // sorted, duplicates kept
    Tokens dedup1;
    std::string sorted1;  // tokens1 joined
    Pattern p_sorted1;
    bool repeats1 = false;               // tokens1 holds a word more than once
    std::vector<std::uint64_t> hashes1;  // word_hash of each word of dedup1, sorted
    // How often each byte occurs in the words of s1, and the bytes that do.
    std::array<std::uint32_t, 256> word_bytes1{};
    std::vector<unsigned char> word_byte_set1;

    // Scratch space, reused from call to call.
    Pattern scratch;
    std::vector<u64> state;
    std::vector<std::size_t> window_dist;
    std::vector<std::pair<std::size_t, std::size_t>> windows, next_windows;
    std::vector<std::size_t> suffix_lcs;
    Tokens tokens2, dedup2, common, only1, only2;
    std::string sorted2, joined_only1, joined_only2;
    std::array<std::uint32_t, 256> word_bytes2{};
    std::vector<std::uint64_t> word_hashes;

    explicit Impl(std::string_view s) : s1(s)
    {
        p1.assign(s1);
        split_sorted(s1, tokens1);
        dedupe(tokens1, dedup1);
        join(tokens1, sorted1);
        p_sorted1.assign(sorted1);
        repeats1 = dedup1.size() != tokens1.size();
        for (auto t : dedup1) {
            std::uint64_t sum = 0;
            for (char ch : t)
                sum += static_cast<unsigned char>(ch);
            hashes1.push_back(word_hash(t, sum));
        }
        std::sort(hashes1.begin(), hashes1.end());
        for (auto t : tokens1)
            for (char ch : t) {
                const auto c = static_cast<unsigned char>(ch);
                if (word_bytes1[c]++ == 0)
                    word_byte_set1.push_back(c);
            }
    }

    const Pattern& pattern_of(const Text& t)
    {
        if (t.p)
            return *t.p;
        scratch.assign(t.s);
        return scratch;
    }

    std::size_t lcs_of(const Text& a, const Text& b)
    {
        if (a.s.empty() || b.s.empty())
            return 0;
        if (a.p && a.p->words() == 1)
            return lcs(*a.p, b.s, state);
        if (b.p && b.p->words() == 1)
            return lcs(*b.p, a.s, state);
        const Text& shorter = a.s.size() <= b.s.size() ? a : b;
        const Text& longer = a.s.size() <= b.s.size() ? b : a;
        return lcs(pattern_of(shorter), longer.s, state);
    }

    double ratio_of(const Text& a, const Text& b, double cutoff)
    {
        return norm_sim_score(lcs_of(a, b), a.s.size(), b.s.size(), cutoff);
    }

    std::size_t indel(const Text& a, const Text& b) { return a.s.size() + b.s.size() - 2 * lcs_of(a, b); }

    // Best window of the haystack for the needle (the pattern's string, 1 <= n <= m), in the
    // order RapidFuzz visits them: full windows but the last by interval halving on the Indel
    // distance (one step moves a full window's distance by 0 or 2, which bounds every interval),
    // then the windows clipped at the start, then those clipped at the end. A clipped window is
    // skipped when its outer byte is not in the needle: the window one shorter beats it.
    //
    // common_len is the LCS of needle and whole haystack: no window shares more with the needle,
    // so no full window gets a distance below 2 * (n - common_len), and when that already misses
    // the cutoff the interval search would find nothing.
    double partial_core(const Pattern& np, std::string_view hay, double cutoff, std::size_t common_len)
    {
        const std::size_t n = np.size(), m = hay.size();
        double res = 0;
        const std::size_t maximum = 2 * n;
        const double norm_cutoff = std::min(1.0, 1.0 - cutoff / 100 + 0.00001);
        std::size_t cutoff_dist = static_cast<std::size_t>(std::ceil(static_cast<double>(maximum) * norm_cutoff));
        if (m > n && maximum - 2 * std::min(common_len, n) < cutoff_dist) {
            std::size_t best = unset;
            window_dist.assign(m - n, unset);
            windows.assign(1, {0, m - n - 1});
            auto eval = [&](std::size_t i) {
                if (window_dist[i] != unset)
                    return false;
                const std::size_t d = maximum - 2 * lcs(np, hay.substr(i, n), state);
                window_dist[i] = d;
                if (d < cutoff_dist) {
                    cutoff_dist = best = d;
                    return d == 0;
                }
                return false;
            };
            while (!windows.empty()) {
                next_windows.clear();
                for (const auto& [first, second] : windows) {
                    if (eval(first) || eval(second))
                        return 100;
                    const std::size_t cell_diff = second - first;
                    if (cell_diff <= 1)
                        continue;
                    const std::size_t d1 = window_dist[first], d2 = window_dist[second];
                    const std::size_t known_edits = d1 > d2 ? d1 - d2 : d2 - d1;
                    const std::size_t improvement = (cell_diff - known_edits / 2) / 2 * 2;
                    const auto min_score =
                        static_cast<std::ptrdiff_t>(std::min(d1, d2)) - static_cast<std::ptrdiff_t>(improvement);
                    if (min_score < static_cast<std::ptrdiff_t>(cutoff_dist)) {
                        const std::size_t center = cell_diff / 2;
                        next_windows.emplace_back(first, first + center);
                        next_windows.emplace_back(first + center, second);
                    }
                }
                std::swap(windows, next_windows);
            }
            if (best != unset) {
                const double score = (1.0 - static_cast<double>(best) / static_cast<double>(maximum)) * 100;
                if (score >= cutoff)
                    cutoff = res = score;
            }
        }

        const std::size_t w = np.words();
        // Windows clipped at the start: hay[0, k) for k = 1 .. n-1, one LCS pass over them all.
        if (n > 1) {
            if (w == 1) {
                const u64* masks = np.fwd(0);
                u64 S = ~u64{0};
                for (std::size_t k = 1; k < n; ++k) {
                    const auto c = static_cast<unsigned char>(hay[k - 1]);
                    const u64 u = S & masks[c];
                    S = (S + u) | (S - u);
                    if (!np.contains(c))
                        continue;
                    const double ls = norm_sim_score(static_cast<std::size_t>(std::popcount(~S)), n, k, cutoff);
                    if (ls > res)
                        cutoff = res = ls;
                }
            } else {
                state.assign(w, ~u64{0});
                for (std::size_t k = 1; k < n; ++k) {
                    const auto c = static_cast<unsigned char>(hay[k - 1]);
                    lcs_step(state.data(), np.fwd(c), w);
                    if (!np.contains(c))
                        continue;
                    const double ls = norm_sim_score(lcs_count(state), n, k, cutoff);
                    if (ls > res)
                        cutoff = res = ls;
                }
            }
        }

        // Windows clipped at the end: hay[i, m) for i = m-n .. m-1 (the first is the last full
        // window). Their LCS values come from one pass backwards with the reversed needle.
        suffix_lcs.resize(n + 1);
        if (w == 1) {
            const u64* masks = np.rev(0);
            u64 S = ~u64{0};
            for (std::size_t j = 1; j <= n; ++j) {
                const u64 u = S & masks[static_cast<unsigned char>(hay[m - j])];
                S = (S + u) | (S - u);
                suffix_lcs[j] = static_cast<std::size_t>(std::popcount(~S));
            }
        } else {
            state.assign(w, ~u64{0});
            for (std::size_t j = 1; j <= n; ++j) {
                lcs_step(state.data(), np.rev(static_cast<unsigned char>(hay[m - j])), w);
                suffix_lcs[j] = lcs_count(state);
            }
        }
        for (std::size_t i = m - n; i < m; ++i) {
            if (!np.contains(static_cast<unsigned char>(hay[i])))
                continue;
            const std::size_t len = m - i;
            const double ls = norm_sim_score(suffix_lcs[len], n, len, cutoff);
            if (ls > res) {
                cutoff = res = ls;
                if (res == 100.0)
                    return res;
            }
        }
        return res;
    }

    // common_len: the LCS of the two strings when the caller knows it already, else unset.
    double partial(Text a, Text b, double cutoff, std::size_t common_len = unset)
    {
        if (a.s.size() > b.s.size())
            std::swap(a, b);
        const std::size_t len1 = a.s.size(), len2 = b.s.size();
        if (cutoff > 100)
            return 0;
        if (!len1 || !len2)
            return len1 == len2 ? 100 : 0;
        // A window of length k shares at most min(k, LCS) bytes with the needle, so none scores
        // more than 200 * LCS / (n + LCS); when that misses the cutoff every window does, and
        // with no byte in common every window scores 0. Either way the answer is 0.
        if (common_len == unset)
            common_len = lcs_of(a, b);
        if (common_len == 0)
            return 0;
        const double bound = 200.0 * static_cast<double>(common_len) / static_cast<double>(len1 + common_len);
        if (bound + 1e-9 < cutoff)
            return 0;
        const double score = partial_core(pattern_of(a), b.s, cutoff, common_len);
        if (score != 100 && len1 == len2) {
            const double score2 = partial_core(pattern_of(b), a.s, std::max(cutoff, score), common_len);
            if (score2 > score)
                return score2;
        }
        return score;
    }

    // tokens2 (split, not yet sorted) against the query's words.
    void sort_and_decompose()
    {
        std::sort(tokens2.begin(), tokens2.end(), token_less);
        dedupe(tokens2, dedup2);
        decompose(dedup1, dedup2, common, only1, only2);
    }

    void split_key(std::string_view s2)
    {
        split(s2, tokens2);
        sort_and_decompose();
    }

    // What a cheap pass over s2 can tell before any sorting: it splits s2 into tokens2 and
    // bounds the token scores. The sorted joins of both sides hold the same bytes as their words
    // plus one blank between words, so the LCS of any strings made of their words is at most
    // `shared`, the size of the intersection of those byte multisets. Words repeated on either
    // side shrink the de-duplicated strings in ways this cannot see, so then there is no bound.
    struct KeyWords {
        std::size_t shared = 0;      // bytes the two sorted joins have in common, as multisets
        std::size_t sorted_len = 0;  // length of s2's sorted join
        bool maybe_repeats = true;
    };

    KeyWords scan_words(std::string_view s2)
    {
        KeyWords k;
        tokens2.clear();
        word_hashes.clear();
        std::size_t word_bytes = 0;
        const std::size_t n = s2.size();
        std::size_t i = 0;
        while (i < n) {
            while (i < n && is_separator(static_cast<unsigned char>(s2[i])))
                ++i;
            const std::size_t start = i;
            std::uint64_t sum = 0;
            while (i < n && !is_separator(static_cast<unsigned char>(s2[i]))) {
                const auto c = static_cast<unsigned char>(s2[i]);
                word_bytes2[c] += word_bytes1[c] != 0;
                sum += c;
                ++i;
            }
            if (i > start) {
                tokens2.push_back(s2.substr(start, i - start));
                word_hashes.push_back(word_hash(tokens2.back(), sum));
                word_bytes += i - start;
            }
        }
        for (unsigned char c : word_byte_set1) {
            k.shared += std::min(word_bytes1[c], word_bytes2[c]);
            word_bytes2[c] = 0;
        }
        const std::size_t t1 = tokens1.size(), t2 = tokens2.size();
        if (t1 && t2)
            k.shared += std::min(t1, t2) - 1;
        k.sorted_len = t2 ? word_bytes + t2 - 1 : 0;
        // Equal hashes may be equal words: only a list without any is known to be free of them.
        if (!repeats1 && t2 <= 32) {
            k.maybe_repeats = false;
            for (std::size_t a = 0; a < t2 && !k.maybe_repeats; ++a)
                for (std::size_t b = a + 1; b < t2; ++b)
                    if (word_hashes[a] == word_hashes[b]) {
                        k.maybe_repeats = true;
                        break;
                    }
        }
        return k;
    }

    // Without repeated words, token_ratio and the partial_ratio of the sorted joins are at most
    // 200 * shared / (shared + the shorter sorted join): every part of them compares strings made
    // of the words, and the "one side contains the other" rule needs shared to reach that length.
    // True when that misses the cutoff, so that the score would be 0.
    bool words_cannot_reach(const KeyWords& k, double cutoff) const
    {
        if (k.maybe_repeats)
            return false;
        const std::size_t shorter = std::min(sorted1.size(), k.sorted_len);
        if (shorter == 0)
            return false;
        const double bound = 200.0 * static_cast<double>(k.shared) / static_cast<double>(k.shared + shorter);
        return bound + 1e-9 < cutoff;
    }

    // Shared tail of token_set_ratio and token_ratio: the differences against each other, and
    // the common words against the common words plus each side's difference.
    double set_part(double result, double cutoff)
    {
        join(only1, joined_only1);
        join(only2, joined_only2);
        const std::size_t ab_len = joined_only1.size(), ba_len = joined_only2.size();
        const std::size_t sect_len = joined_length(common);
        const std::size_t glue = sect_len ? 1 : 0;
        const std::size_t sect_ab_len = sect_len + glue + ab_len;
        const std::size_t sect_ba_len = sect_len + glue + ba_len;
        const std::size_t lensum = sect_ab_len + sect_ba_len;
        const auto cutoff_distance =
            static_cast<std::size_t>(std::ceil(static_cast<double>(lensum) * (1.0 - cutoff / 100)));
        const std::size_t dist = indel({joined_only1}, {joined_only2});
        if (dist <= cutoff_distance)
            result = std::max(result, norm_distance(dist, lensum, cutoff));
        if (!sect_len)
            return result;
        const double ab = norm_distance(glue + ab_len, sect_len + sect_ab_len, cutoff);
        const double ba = norm_distance(glue + ba_len, sect_len + sect_ba_len, cutoff);
        return std::max({result, ab, ba});
    }

    double ratio(std::string_view s2, double cutoff) { return ratio_of({s1, &p1}, {s2}, cutoff); }

    double partial_ratio(std::string_view s2, double cutoff) { return partial({s1, &p1}, {s2}, cutoff); }

    double token_sort_ratio(std::string_view s2, double cutoff)
    {
        if (cutoff > 100)
            return 0;
        split_sorted(s2, tokens2);
        join(tokens2, sorted2);
        return ratio_of({sorted1, &p_sorted1}, {sorted2}, cutoff);
    }

    double partial_token_sort_ratio(std::string_view s2, double cutoff)
    {
        if (cutoff > 100)
            return 0;
        split_sorted(s2, tokens2);
        join(tokens2, sorted2);
        return partial({sorted1, &p_sorted1}, {sorted2}, cutoff);
    }

    double token_set_ratio(std::string_view s2, double cutoff)
    {
        if (cutoff > 100)
            return 0;
        split_key(s2);
        // Compatibility with FuzzyWuzzy: a side without words scores 0.
        if (tokens1.empty() || tokens2.empty())
            return 0;
        if (!common.empty() && (only1.empty() || only2.empty()))
            return 100;
        return set_part(0, cutoff);
    }

    // token_ratio on tokens2 as split from the key.
    double token_ratio_split(double cutoff)
    {
        sort_and_decompose();
        if (!common.empty() && (only1.empty() || only2.empty()))
            return 100;
        join(tokens2, sorted2);
        const double result = ratio_of({sorted1, &p_sorted1}, {sorted2}, cutoff);
        return set_part(result, cutoff);
    }

    double token_ratio(std::string_view s2, double cutoff)
    {
        if (cutoff > 100)
            return 0;
        split(s2, tokens2);
        return token_ratio_split(cutoff);
    }

    double partial_token_set_ratio(std::string_view s2, double cutoff)
    {
        if (cutoff > 100)
            return 0;
        split_key(s2);
        if (tokens1.empty() || tokens2.empty())
            return 0;
        if (!common.empty())
            return 100;
        join(only1, joined_only1);
        join(only2, joined_only2);
        return partial({joined_only1}, {joined_only2}, cutoff);
    }

    // A word in common settles partial_token_ratio at 100; looking each of the key's words up in
    // the query's (by fingerprint first) is cheaper than sorting the key's. Needs scan_words.
    bool shares_a_word() const
    {
        for (std::size_t i = 0; i < tokens2.size(); ++i)
            if (std::binary_search(hashes1.begin(), hashes1.end(), word_hashes[i]) &&
                std::binary_search(dedup1.begin(), dedup1.end(), tokens2[i], token_less))
                return true;
        return false;
    }

    // partial_token_ratio on tokens2 as split from the key, known to share no word with the query.
    double partial_token_ratio_split(double cutoff)
    {
        std::sort(tokens2.begin(), tokens2.end(), token_less);
        join(tokens2, sorted2);
        const double result = partial({sorted1, &p_sorted1}, {sorted2}, cutoff);
        // With no word in common, the differences are the de-duplicated word lists; without
        // repeated words they are the sorted strings just scored.
        dedupe(tokens2, dedup2);
        if (tokens1.size() == dedup1.size() && tokens2.size() == dedup2.size())
            return result;
        join(dedup1, joined_only1);
        join(dedup2, joined_only2);
        return std::max(result, partial({joined_only1}, {joined_only2}, std::max(cutoff, result)));
    }

    double partial_token_ratio(std::string_view s2, double cutoff)
    {
        if (cutoff > 100)
            return 0;
        scan_words(s2);
        if (shares_a_word())
            return 100;
        return partial_token_ratio_split(cutoff);
    }

    double WRatio(std::string_view s2, double cutoff)
    {
        if (cutoff > 100)
            return 0;
        const std::size_t len1 = s1.size(), len2 = s2.size();
        if (!len1 || !len2)
            return 0;
        const double len_ratio = len1 > len2 ? static_cast<double>(len1) / static_cast<double>(len2)
                                             : static_cast<double>(len2) / static_cast<double>(len1);
        const std::size_t common_len = lcs_of({s1, &p1}, {s2});
        double end_ratio = norm_sim_score(common_len, len1, len2, cutoff);

        if (len_ratio < 1.5) {
            cutoff = std::max(cutoff, end_ratio) / unbase_scale;
            if (cutoff > 100)
                return end_ratio;
            const KeyWords k = scan_words(s2);
            if (words_cannot_reach(k, cutoff))
                return end_ratio;
            return std::max(end_ratio, token_ratio_split(cutoff) * unbase_scale);
        }

        const double partial_scale = len_ratio <= 8.0 ? 0.9 : 0.6;
        cutoff = std::max(cutoff, end_ratio) / partial_scale;
        end_ratio = std::max(end_ratio, partial({s1, &p1}, {s2}, cutoff, common_len) * partial_scale);

        cutoff = std::max(cutoff, end_ratio) / unbase_scale;
        if (cutoff > 100)
            return end_ratio;
        const KeyWords k = scan_words(s2);
        double ptr = 100;
        if (!shares_a_word())
            ptr = words_cannot_reach(k, cutoff) ? 0 : partial_token_ratio_split(cutoff);
        return std::max(end_ratio, ptr * unbase_scale * partial_scale);
    }
};

namespace {

// Negative and NaN cutoffs mean "no cutoff".
double sanitize(double cutoff)
{
    return cutoff >= 0 ? cutoff : 0;
}

}  // namespace

Query::Query(std::string_view s1) : impl(std::make_unique<Impl>(s1)) {}
Query::~Query() = default;
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;

const std::string& Query::text() const
{
    return impl->s1;
}

double Query::ratio(std::string_view s2, double c)
{
    return impl->ratio(s2, sanitize(c));
}
double Query::partial_ratio(std::string_view s2, double c)
{
    return impl->partial_ratio(s2, sanitize(c));
}
double Query::token_sort_ratio(std::string_view s2, double c)
{
    return impl->token_sort_ratio(s2, sanitize(c));
}
double Query::token_set_ratio(std::string_view s2, double c)
{
    return impl->token_set_ratio(s2, sanitize(c));
}
double Query::token_ratio(std::string_view s2, double c)
{
    return impl->token_ratio(s2, sanitize(c));
}
double Query::partial_token_sort_ratio(std::string_view s2, double c)
{
    return impl->partial_token_sort_ratio(s2, sanitize(c));
}
double Query::partial_token_set_ratio(std::string_view s2, double c)
{
    return impl->partial_token_set_ratio(s2, sanitize(c));
}
double Query::partial_token_ratio(std::string_view s2, double c)
{
    return impl->partial_token_ratio(s2, sanitize(c));
}
double Query::WRatio(std::string_view s2, double c)
{
    return impl->WRatio(s2, sanitize(c));
}

double ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).ratio(s2, c);
}
double QRatio(std::string_view s1, std::string_view s2, double c)
{
    if (s1.empty() || s2.empty())
        return 0;
    return Query(s1).ratio(s2, c);
}
double partial_ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).partial_ratio(s2, c);
}
double token_sort_ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).token_sort_ratio(s2, c);
}
double token_set_ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).token_set_ratio(s2, c);
}
double token_ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).token_ratio(s2, c);
}
double partial_token_sort_ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).partial_token_sort_ratio(s2, c);
}
double partial_token_set_ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).partial_token_set_ratio(s2, c);
}
double partial_token_ratio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).partial_token_ratio(s2, c);
}
double WRatio(std::string_view s1, std::string_view s2, double c)
{
    return Query(s1).WRatio(s2, c);
}

std::optional<Match> extract_one(std::string_view query, std::span<const std::string_view> choices)
{
    Query q(default_process(query));
    std::string processed;
    double best = 0;
    std::optional<Match> result;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // Choices usually live in separate heap blocks (map nodes, strings): ask for the bytes of
        // the ones a few steps ahead so that they are in cache when their turn comes.
        if (i + 4 < choices.size())
            __builtin_prefetch(choices[i + 4].data());
        default_process(choices[i], processed);
        const double score = q.WRatio(processed, best);
        if (score > best) {
            best = score;
            result = Match{i, score};
        }
    }
    return result;
}

}  // namespace fuzzy

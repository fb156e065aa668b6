/*
 * Scores how alike two strings are, from 0 to 100, on one primitive: lcs feeds ratio, ratio feeds
 * partial, and the token scores split the strings into sorted words, join them again and hand them
 * to those two. all() runs the whole set and picks the weighted score from the strings' length
 * ratio. Bytes are compared as given: the scorers never call process, so a caller who wants case
 * and punctuation ignored applies it first.
 */
#include "fuzzy_reference.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace fuzzy_ref {

static bool is_sep(unsigned char c)
{
    // Tab to carriage return, and the four ASCII information separators. No byte from 0x80 up
    // splits a word, so UTF-8 sequences stay whole.
    return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x1F);
}

// Each replaced byte becomes its own space and only the ends are trimmed, so "A--b!" gives "a",
// two spaces, "b".
std::string process(std::string_view s)
{
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80)
            out += ch;
        else
            out += ' ';
    }
    // With nothing but spaces, b is npos and substr would throw.
    const auto b = out.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

// The textbook table, two rows at a time.
std::size_t lcs(std::string_view a, std::string_view b)
{
    static thread_local std::vector<std::size_t> prev, cur;
    // The rows outlive the call, so both are cleared here; the loops never write column 0 and rely
    // on it being 0.
    prev.assign(b.size() + 1, 0);
    cur.assign(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        // prev now holds row i, also after the last round, which is why the result is read from
        // it. The stale cells in cur are overwritten before they are read.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

double ratio(std::string_view a, std::string_view b)
{
    const std::size_t total = a.size() + b.size();
    if (total == 0)
        return 100;
    // The numerator counts the bytes outside the common subsequence. "abcd" and "abed" share 3 of
    // 8 in total: 100 * (1 - 2/8) = 75. lcs is at most the shorter length, so the subtraction
    // cannot wrap.
    return 100.0 * (1.0 - static_cast<double>(total - 2 * lcs(a, b)) / static_cast<double>(total));
}

// The shorter string against every window of the longer, hanging over either end; both ways
// round when the lengths are equal.
double partial(std::string_view a, std::string_view b)
{
    if (a.size() > b.size())
        std::swap(a, b);
    const auto n = static_cast<std::ptrdiff_t>(a.size()), m = static_cast<std::ptrdiff_t>(b.size());
    if (n == 0)
        return m == 0 ? 100 : 0;
    double best = 0;
    for (int pass = 0; pass < (n == m ? 2 : 1); ++pass) {
        // Signed, since windows start before the string. For n = 3 and m = 5, off runs from -2,
        // window [0, 1), to 4, window [4, 5); none is empty.
        for (std::ptrdiff_t off = -(n - 1); off < m; ++off) {
            const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, off), hi = std::min(m, off + n);
            best = std::max(best, ratio(a, b.substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo))));
        }
        std::swap(a, b);
    }
    return best;
}

static bool signed_less(const std::string& x, const std::string& y)
{
    // Bytes from 0x80 up sort before ASCII, whatever the platform's plain char is. The order
    // shapes the joined strings and so the scores.
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return static_cast<signed char>(p) < static_cast<signed char>(q);
    });
}

static std::vector<std::string> words(std::string_view s)
{
    std::vector<std::string> out;
    std::string w;
    for (char ch : s) {
        if (is_sep(static_cast<unsigned char>(ch))) {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += ch;
        }
    }
    if (!w.empty())
        out.push_back(w);
    std::sort(out.begin(), out.end(), signed_less);
    return out;
}

static std::string join(const std::vector<std::string>& w)
{
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i)
        out += (i ? " " : "") + w[i];
    return out;
}

namespace {
struct Sets {
    std::vector<std::string> common, only_a, only_b;
};
}  // namespace

// Both lists must be sorted, as words() leaves them: unique drops only neighbouring duplicates.
static Sets sets(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    Sets s;
    auto ua = a, ub = b;
    ua.erase(std::unique(ua.begin(), ua.end()), ua.end());
    ub.erase(std::unique(ub.begin(), ub.end()), ub.end());
    for (const auto& w : ua)
        (std::find(ub.begin(), ub.end(), w) != ub.end() ? s.common : s.only_a).push_back(w);
    for (const auto& w : ub)
        if (std::find(ua.begin(), ua.end(), w) == ua.end())
            s.only_b.push_back(w);
    return s;
}

double token_sort(std::string_view a, std::string_view b)
{
    return ratio(join(words(a)), join(words(b)));
}

// FuzzyWuzzy's definition with the strings actually built.
double token_set(std::string_view a, std::string_view b)
{
    const auto wa = words(a), wb = words(b);
    if (wa.empty() || wb.empty())
        return 0;
    const Sets s = sets(wa, wb);
    // One side's words all occur in the other, as with "b a" and "a b c".
    if (!s.common.empty() && (s.only_a.empty() || s.only_b.empty()))
        return 100;
    const std::string sect = join(s.common);
    // Without common words, a leading space on both sides would count as a match and raise the
    // score.
    const std::string glue = sect.empty() ? "" : " ";
    const std::string with_a = sect + glue + join(s.only_a), with_b = sect + glue + join(s.only_b);
    double best = ratio(with_a, with_b);
    if (!sect.empty())
        best = std::max({best, ratio(sect, with_a), ratio(sect, with_b)});
    return best;
}

double partial_token_sort(std::string_view a, std::string_view b)
{
    return partial(join(words(a)), join(words(b)));
}

double partial_token_set(std::string_view a, std::string_view b)
{
    const auto wa = words(a), wb = words(b);
    if (wa.empty() || wb.empty())
        return 0;
    const Sets s = sets(wa, wb);
    // A shared word is already a perfect partial match.
    if (!s.common.empty())
        return 100;
    return partial(join(s.only_a), join(s.only_b));
}

Scores all(std::string_view a, std::string_view b)
{
    Scores s{};
    s.ratio = ratio(a, b);
    s.token_sort = token_sort(a, b);
    s.token_set = token_set(a, b);
    s.token = std::max(s.token_sort, s.token_set);
    const std::size_t la = a.size(), lb = b.size();
    const double lr = la && lb ? static_cast<double>(std::max(la, lb)) / static_cast<double>(std::min(la, lb)) : 0;
    // The partial scores are the costly ones; work them out only where they are checked or used.
    s.partial = partial(a, b);
    s.ptoken_sort = partial_token_sort(a, b);
    s.ptoken_set = partial_token_set(a, b);
    s.ptoken = std::max(s.ptoken_sort, s.ptoken_set);
    if (!la || !lb) {
        s.wratio = 0;
    } else if (lr < 1.5) {
        s.wratio = std::max(s.ratio, s.token * 0.95);
    } else {
        // Lengths 10 and 15 give exactly 1.5 and land here; 4 and 40 give 10, so a perfect partial
        // score counts as 60.
        const double ps = lr <= 8.0 ? 0.9 : 0.6;
        s.wratio = std::max({s.ratio, s.partial * ps, s.ptoken * 0.95 * ps});
    }
    return s;
}

}  // namespace fuzzy_ref

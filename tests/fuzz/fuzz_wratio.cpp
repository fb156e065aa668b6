// Arbitrary bytes as two strings: the fast scorer must agree with the slow reference on every
// score (NUL bytes, invalid UTF-8 and all), honour any cutoff, and never read out of range.
// Layout: byte 0 picks the cutoff, byte 1 where the rest splits into the two strings.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzzy.h"
#include "fuzzy_reference.h"

namespace {

void agree(const char* what, double fast, double slow, std::string_view a, std::string_view b)
{
    if (std::fabs(fast - slow) <= 1e-9)
        return;
    std::fprintf(stderr, "%s: fast %.17g, reference %.17g (lengths %zu, %zu)\n", what, fast, slow, a.size(), b.size());
    std::abort();
}

void in_range(double s)
{
    if (!(s >= 0 && s <= 100))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const double cutoff = data[0] * (101.0 / 255.0);
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t split = rest.size() * data[1] / 255;
    const std::string a(rest.substr(0, split)), b(rest.substr(split));

    fuzzy::Query q(a);
    const double w = q.WRatio(b);
    in_range(w);
    const double wc = q.WRatio(b, cutoff);
    if (wc != 0 && wc != w)
        std::abort();
    in_range(fuzzy::WRatio(fuzzy::default_process(a), fuzzy::default_process(b)));

    if (a.size() > 160 || b.size() > 160)
        return 0;  // the reference would take too long
    if (fuzzy::default_process(a) != fuzzy_ref::process(a))
        std::abort();
    agree("ratio", q.ratio(b), fuzzy_ref::ratio(a, b), a, b);
    // Needles of more than 64 bytes take several words per bit mask.
    agree("partial_ratio", q.partial_ratio(b), fuzzy_ref::partial(a, b), a, b);
    if (a.size() > 48 || b.size() > 48)
        return 0;

    const auto r = fuzzy_ref::all(a, b);
    agree("WRatio", w, r.wratio, a, b);
    agree("WRatio swapped", fuzzy::WRatio(b, a), r.wratio, a, b);
    if (std::fabs(r.wratio - cutoff) > 1e-6)
        agree("WRatio cutoff", wc, r.wratio >= cutoff ? r.wratio : 0, a, b);
    agree("token_sort_ratio", q.token_sort_ratio(b), r.token_sort, a, b);
    agree("token_set_ratio", q.token_set_ratio(b), r.token_set, a, b);
    agree("token_ratio", q.token_ratio(b), r.token, a, b);
    agree("partial_token_sort_ratio", q.partial_token_sort_ratio(b), r.ptoken_sort, a, b);
    agree("partial_token_set_ratio", q.partial_token_set_ratio(b), r.ptoken_set, a, b);
    agree("partial_token_ratio", q.partial_token_ratio(b), r.ptoken, a, b);
    // The same query object again, on the key the other way round: no stale state.
    const std::string b2(b.rbegin(), b.rend());
    agree("WRatio reused", q.WRatio(b2), fuzzy_ref::all(a, b2).wratio, a, b2);
    return 0;
}

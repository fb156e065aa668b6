#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A recognisable 16-bit PCM stream for the raw and pipe source tests: value i of the whole stream
// is pattern(i), so any lost, doubled or shifted value shows where it happened.

// Values in one second of 48 kHz stereo.
inline constexpr size_t values_per_second = 96000;

inline int16_t pattern(size_t i)
{
    return static_cast<int16_t>((i * 31 + 7) & 0xFFFF);
}

// Values [from, from + n) of the pattern.
inline std::vector<int16_t> pattern_values(size_t from, size_t n)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = pattern(from + i);
    return v;
}

// The values as the native-endian bytes a raw file or pipe holds.
inline std::string as_bytes(const std::vector<int16_t>& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

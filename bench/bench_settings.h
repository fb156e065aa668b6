#pragma once

#include <cstdlib>

// A positive whole number from the environment variable `name`, or `fallback` when it is unset or
// holds anything else: how the benchmarks take the size of what they measure.
inline int env_count(const char* name, int fallback)
{
    const char* s = std::getenv(name);
    const int v = s ? std::atoi(s) : 0;
    return v > 0 ? v : fallback;
}

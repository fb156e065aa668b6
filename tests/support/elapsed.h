#pragma once

#include <gtest/gtest.h>

#include <chrono>

// Records the milliseconds since `since` as the running test's property `key`, for the XML report.
inline void record_elapsed_ms(const char* key, std::chrono::steady_clock::time_point since)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    ::testing::Test::RecordProperty(key, static_cast<int>(ms.count()));
}

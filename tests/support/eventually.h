#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Asks pred every `step` until it holds or the timeout passed; false when it still fails then. It
// is asked once more after the deadline, so that a machine that was too busy to ask in time does
// not fail the test. Bounds are generous: a sanitizer build among parallel suites is slow.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "soundsink.h"

// A sink that keeps every block it is handed, with the time it arrived. A hook may stall or refuse
// chosen blocks. Thread-safe: the streaming thread sends, the test reads.
class RecordingSink : public SoundSink {
public:
    struct Block {
        std::chrono::steady_clock::time_point at;
        std::vector<int16_t> values;
    };
    // Called with the block's index before it is recorded; returns the sink's result.
    std::function<bool(size_t index)> hook;

    bool send_samples(std::span<int16_t> samples) override
    {
        const auto at = std::chrono::steady_clock::now();
        size_t index;
        {
            std::lock_guard<std::mutex> g(mutex);
            index = received.size();
        }
        const bool ok = hook ? hook(index) : true;
        {
            std::lock_guard<std::mutex> g(mutex);
            received.push_back({at, std::vector<int16_t>(samples.begin(), samples.end())});
        }
        changed.notify_all();
        return ok;
    }

    std::vector<Block> blocks() const
    {
        std::lock_guard<std::mutex> g(mutex);
        return received;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> g(mutex);
        return received.size();
    }
    // Every value received, in order.
    std::vector<int16_t> values() const
    {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<int16_t> all;
        for (const auto& b : received)
            all.insert(all.end(), b.values.begin(), b.values.end());
        return all;
    }
    bool wait_for_count(size_t n, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> g(mutex);
        return changed.wait_for(g, timeout, [&] { return received.size() >= n; });
    }

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Block> received;
};

#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

template <typename Signature>
class Event;

// A list of callbacks, raised in order of subscription. Subscribing and raising may happen on
// different threads: the list is guarded by its own lock, and a raise calls the list as it stood
// when the raise began (a callback added meanwhile is first called by the next raise). The lock is
// not held while callbacks run, so a callback may subscribe, but it must not wait for anything
// that raises the same event.
template <typename... Args>
class Event<void(Args...)> {
public:
    using Callback = std::function<void(Args...)>;

    void push_back(Callback callback)
    {
        std::lock_guard<std::mutex> guard(lock);
        callbacks.push_back(std::move(callback));
    }

    void operator()(Args... args) const
    {
        std::vector<Callback> snapshot;
        {
            std::lock_guard<std::mutex> guard(lock);
            snapshot = callbacks;
        }
        for (const auto& callback : snapshot)
            callback(args...);
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return callbacks.size();
    }

private:
    mutable std::mutex lock;
    std::vector<Callback> callbacks;  // guarded by lock
};

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Releases a wait that should have ended long ago (a shutdown stuck on the bus or on a client):
// unless destroyed within `after`, runs `release` on a thread of its own, so that a regression
// fails on the clock instead of hanging the suite. The destructor waits for a running release.
class Tripwire {
public:
    Tripwire(std::chrono::milliseconds after, std::function<void()> release)
        : thread([this, after, release = std::move(release)] {
              std::unique_lock<std::mutex> guard(lock);
              if (!changed.wait_for(guard, after, [this] { return disarmed; })) {
                  guard.unlock();
                  release();
              }
          })
    {}
    ~Tripwire()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            disarmed = true;
        }
        changed.notify_all();
        thread.join();
    }
    Tripwire(const Tripwire&) = delete;
    Tripwire& operator=(const Tripwire&) = delete;

private:
    std::mutex lock;
    std::condition_variable changed;
    bool disarmed = false;
    std::thread thread;
};

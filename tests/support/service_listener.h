#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

// A client of the service on the bus at `address`: its proxy serves the test's method calls, and
// the signals the test names are written down as lines of text, in the order they came:
//   command <uid> <text>
//   trackStarted <title> by <artist>   (likewise trackStopped and trackFinished)
// The connection's event loop runs on a thread of its own until destruction.
class ServiceListener {
public:
    static constexpr const char* service = "org.lyrabridge.Lyrabridge";
    static constexpr const char* object = "/org/lyrabridge/Lyrabridge";

    // Throws sdbus::Error when the bus cannot be reached, std::invalid_argument for a signal the
    // service does not have.
    explicit ServiceListener(const std::string& address, const std::vector<std::string>& signals = {});
    ~ServiceListener();
    ServiceListener(const ServiceListener&) = delete;
    ServiceListener& operator=(const ServiceListener&) = delete;

    sdbus::IProxy& proxy() { return *service_proxy; }

    // The service's playTrack: the track at `path` by `artist` (no album), `seconds` long.
    void play_track(const std::string& artist, const std::string& title, const std::string& path, double seconds);

    std::vector<std::string> events() const;
    // Wait until at least n signals were written down, or until `event` was; false on timeout.
    bool wait_events(size_t n, std::chrono::milliseconds timeout);
    bool wait_event(const std::string& event, std::chrono::milliseconds timeout);

private:
    void record(std::string event);

    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> service_proxy;
    mutable std::mutex lock;
    std::vector<std::string> log;  // guarded by lock
};

#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "bus_client.h"

// A client of the service on the bus at `address`: its proxy serves the test's method calls, and
// the signals the test names are written down as lines of text, in the order they came:
//   command <uid> <text>
//   trackStarted <title> by <artist>   (likewise trackStopped and trackFinished)
// and, once it serves the call-back interface, the calls back it gets:
//   preTrack <title> by <artist> <arg>
//   postTrack <arg>
// The connection is served by a BusClient until destruction, so the listener outlives a bus that
// is stopped or killed; lost() tells whether its loop saw the bus go.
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
    bool lost() const { return client.lost(); }
    bool wait_lost(std::chrono::milliseconds timeout) const { return client.wait_lost(timeout); }

    // Serves the call-back interface at callback_path. preTrack is answered at once, or, with
    // answer_pre false, never: the call stays open until the listener goes. postTrack is answered.
    static constexpr const char* callback_path = "/org/example/listener";
    void serve_callbacks(bool answer_pre);
    // The service's playTrackEx or queueTrackEx for the track at `path` by `artist` (no album),
    // `seconds` long, calling back this listener's object with `arg`.
    void track_ex(const std::string& method, const std::string& arg, const std::string& artist,
                  const std::string& title, const std::string& path, double seconds);

    // The service's playTrack: the track at `path` by `artist` (no album), `seconds` long.
    void play_track(const std::string& artist, const std::string& title, const std::string& path, double seconds);

    std::vector<std::string> events() const;
    // Wait until at least n signals were written down, or until `event` was; false on timeout.
    bool wait_events(size_t n, std::chrono::milliseconds timeout);
    bool wait_event(const std::string& event, std::chrono::milliseconds timeout);

private:
    void record(std::string event);

    BusClient client;
    std::unique_ptr<sdbus::IProxy> service_proxy;
    std::unique_ptr<sdbus::IObject> callbacks;
    mutable std::mutex lock;
    std::vector<std::string> log;             // guarded by lock
    std::vector<sdbus::Result<>> unanswered;  // guarded by lock; released before the connection
};

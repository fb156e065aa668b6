/*
 * Records the service's signals and callback calls as lines of text, in the order they are
 * handled, for tests to compare or wait for. The constructor registers a handler for each
 * requested signal; serve_callbacks adds an object on the same connection for the service to call,
 * and track_ex passes that object's path along with a track. Handlers and test threads share the
 * log and the held replies under one lock.
 */
#include "service_listener.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "eventually.h"

namespace {

// What the track signals carry: artist, album, title and length in seconds.
using TrackStruct = sdbus::Struct<std::string, std::string, std::string, double>;

bool is_track_signal(const std::string& name)
{
    return name == "trackStarted" || name == "trackStopped" || name == "trackFinished";
}

}  // namespace

ServiceListener::ServiceListener(const std::string& address, const std::vector<std::string>& signals) : client(address)
{
    service_proxy = sdbus::createProxy(client.connection(), service, object);
    for (const std::string& name : signals) {
        if (name == "command") {
            service_proxy->registerSignalHandler(service, name, [this](sdbus::Signal& s) {
                std::string uid, text;
                s >> uid >> text;
                record("command " + uid + " " + text);
            });
        } else if (is_track_signal(name)) {
            service_proxy->registerSignalHandler(service, name, [this, name](sdbus::Signal& s) {
                TrackStruct track;
                s >> track;
                // Album and length are left out: artist "Artist" and title "Title" give
                // "trackStarted Title by Artist".
                record(name + " " + std::get<2>(track) + " by " + std::get<0>(track));
            });
        } else {
            throw std::invalid_argument("the service has no signal " + name);
        }
    }
    service_proxy->finishRegistration();
    // Comes last, so that all signal handlers are in place before the client is set going.
    client.start();
}

ServiceListener::~ServiceListener()
{
    // No handler may run while the proxy goes away; the open calls hold the connection's library.
    client.stop();
    {
        // Released outside our lock, since releasing them takes the library's.
        std::vector<sdbus::Result<>> open_calls;
        {
            std::lock_guard<std::mutex> g(lock);
            open_calls.swap(unanswered);
        }
    }
    callbacks.reset();
    service_proxy.reset();
}

// With answer_pre false, each preTrack call is recorded but its reply is held in unanswered, so
// the caller gets no answer while the listener lives.
void ServiceListener::serve_callbacks(bool answer_pre)
{
    callbacks = sdbus::createObject(client.connection(), callback_path);
    const std::string interface = std::string(service) + ".CustomTrackManager";
    callbacks->registerMethod("preTrack")
        .onInterface(interface)
        .implementedAs([this, answer_pre](sdbus::Result<>&& result, const TrackStruct& track, const std::string& arg) {
            // Recorded before the reply goes out, so a caller that has its answer finds the event
            // in the log. record takes the lock itself and must be called without it.
            record("preTrack " + std::get<2>(track) + " by " + std::get<0>(track) + " " + arg);
            if (answer_pre) {
                result.returnResults();
                return;
            }
            std::lock_guard<std::mutex> g(lock);
            unanswered.push_back(std::move(result));
        });
    callbacks->registerMethod("postTrack").onInterface(interface).implementedAs([this](const std::string& arg) {
        record("postTrack " + arg);
    });
    callbacks->finishRegistration();
}

void ServiceListener::track_ex(const std::string& method, const std::string& arg, const std::string& artist,
                               const std::string& title, const std::string& path, double seconds)
{
    // Album is empty, and the call blocks until the service replies, throwing sdbus::Error if the
    // reply is an error.
    service_proxy->callMethod(method).onInterface(service).withArguments(sdbus::ObjectPath(callback_path), arg, artist,
                                                                         std::string(""), title, path, seconds);
}

void ServiceListener::play_track(const std::string& artist, const std::string& title, const std::string& path,
                                 double seconds)
{
    service_proxy->callMethod("playTrack")
        .onInterface(service)
        .withArguments(artist, std::string(""), title, path, seconds);
}

std::vector<std::string> ServiceListener::events() const
{
    std::lock_guard<std::mutex> g(lock);
    return log;
}

bool ServiceListener::wait_events(size_t n, std::chrono::milliseconds timeout)
{
    // events() takes the lock itself, so the condition must not hold it.
    return eventually([&] { return events().size() >= n; }, timeout);
}

bool ServiceListener::wait_event(const std::string& event, std::chrono::milliseconds timeout)
{
    // Matches the whole line, and an event recorded before this call counts too.
    return eventually(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return std::find(log.begin(), log.end(), event) != log.end();
        },
        timeout);
}

void ServiceListener::record(std::string event)
{
    std::lock_guard<std::mutex> g(lock);
    log.push_back(std::move(event));
}

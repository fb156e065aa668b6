#include "lyrabridgedbus.h"

#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

// Threading of the one connection. sdbus-c++ 1.2 serialises every sd-bus call of a connection
// under one internal mutex, which makes emitting a signal from any thread safe while the event
// loop runs (IObject: "creating and emitting signals is thread-safe by design"). A synchronous
// method call from a thread other than the loop's is sent and its reply is handed over to the
// event-loop thread, which keeps serving other calls meanwhile (IProxy: "creating and sending
// method calls is thread-safe by design"); this is what lets a client's preTrack handler call our
// methods while the loop thread waits for its answer. What the library leaves to us is the
// lifetime: the track handlers and the client call-backs outlive the service, so they reach the
// connection only through `Shared`, which the destructor closes before it releases anything.
struct LyrabridgeDbus::Shared {
    std::mutex lock;
    std::condition_variable idle;  // notified when `running` drops to 0
    // Set by the destructor's first step; also stops init before the event loop. Guarded by lock.
    bool closed = false;
    // Set once the object is published, cleared when the D-Bus thread fails. Guarded by lock.
    sdbus::IConnection* connection = nullptr;
    sdbus::IObject* object = nullptr;
    // Track handlers and call-backs using the connection right now. Guarded by lock.
    int running = 0;
};

namespace {

using TrackStruct = sdbus::Struct<std::string, std::string, std::string, double>;

const char* const track_error_name = "org.lyrabridge.Lyrabridge.Error.TrackUnavailable";
const char* const failure_error_name = "org.lyrabridge.Lyrabridge.Error.Failed";

TrackStruct to_struct(const TrackInfo& ti)
{
    return TrackStruct{ti.artist, ti.album, ti.title, ti.duration_secs};
}

// One use of the published connection by a track handler or a call-back. Empty when the service
// is not published, has failed or is being destroyed; otherwise the destructor of the service
// waits until this use ends.
class Use {
public:
    explicit Use(std::shared_ptr<LyrabridgeDbus::Shared> s) : shared(std::move(s))
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->closed || shared->object == nullptr)
            return;
        ++shared->running;
        connection = shared->connection;
        object = shared->object;
    }
    ~Use()
    {
        if (object == nullptr)
            return;
        std::lock_guard<std::mutex> guard(shared->lock);
        if (--shared->running == 0)
            shared->idle.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    explicit operator bool() const { return object != nullptr; }

    sdbus::IConnection* connection = nullptr;
    sdbus::IObject* object = nullptr;

private:
    std::shared_ptr<LyrabridgeDbus::Shared> shared;
};

void emit_track_signal(const std::shared_ptr<LyrabridgeDbus::Shared>& shared, const char* member,
                       const TrackInfo& ti)
{
    Use use(shared);
    if (!use)
        return;
    use.object->emitSignal(member).onInterface(LyrabridgeDbus::service_name).withArguments(to_struct(ti));
}

// Handlers registered on the event loop must answer every failure as a D-Bus error: sdbus-c++
// turns an sdbus::Error into an error reply, and nothing else may unwind into sd-bus.
template <typename F>
auto answer_errors(const char* error_name, F&& work) -> decltype(work())
{
    try {
        return work();
    } catch (const sdbus::Error&) {
        throw;
    } catch (const std::exception& e) {
        throw sdbus::Error(error_name, e.what());
    } catch (...) {
        throw sdbus::Error(failure_error_name, "unknown failure");
    }
}

// Calls a client back: a fresh proxy for this one call, released right after it. Throws
// sdbus::Error when the call fails; does nothing when the service is gone.
template <typename... Args>
void call_client(const std::shared_ptr<LyrabridgeDbus::Shared>& shared, const std::string& sender,
                 const sdbus::ObjectPath& ctm, const char* member, const Args&... args)
{
    Use use(shared);
    if (!use)
        return;
    auto proxy = sdbus::createProxy(*use.connection, sender, ctm);
    auto call = proxy->createMethodCall(LyrabridgeDbus::callback_interface, member);
    (call << ... << args);
    proxy->callMethod(call);
}

}  // namespace

LyrabridgeDbus::LyrabridgeDbus(ILyrabridge& lyrabridge)
    : lyrabridge(lyrabridge), shared(std::make_shared<Shared>()), dbus_thread([this] { init(); })
{
}

LyrabridgeDbus::~LyrabridgeDbus()
{
    sdbus::IConnection* to_leave = nullptr;
    {
        std::unique_lock<std::mutex> guard(shared->lock);
        shared->closed = true;
        // A call-back waiting for its client's answer still needs the event loop: leave it only
        // once nothing of ours uses the connection any more.
        shared->idle.wait(guard, [this] { return shared->running == 0; });
        to_leave = connection.get();
    }
    if (dbus_thread.joinable() && to_leave != nullptr) {
        try {
            to_leave->leaveEventLoop();
        } catch (const std::exception& e) {
            std::cerr << "Lyrabridge DBUS: leaving the event loop failed: " << e.what() << std::endl;
        }
    }
    if (dbus_thread.joinable())
        dbus_thread.join();
    object.reset();
    connection.reset();
}

void LyrabridgeDbus::init()
{
    try {
        auto conn = sdbus::createSystemBusConnection(service_name);
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            connection = std::move(conn);
            if (shared->closed)
                return;
        }
        std::cout << "Lyrabridge DBUS connection: created" << std::endl;

        auto obj = sdbus::createObject(*connection, object_path);

        obj->registerSignal("trackFinished").onInterface(service_name).withParameters<TrackStruct>();
        obj->registerSignal("trackStarted").onInterface(service_name).withParameters<TrackStruct>();
        obj->registerSignal("trackStopped").onInterface(service_name).withParameters<TrackStruct>();
        obj->registerSignal("command").onInterface(service_name).withParameters<std::string, std::string>();

        obj->registerMethod("playName").onInterface(service_name).implementedAs([this](const std::string& name) {
            answer_errors(failure_error_name, [&] { playName(name); });
        });
        obj->registerMethod("playTrack")
            .onInterface(service_name)
            .implementedAs([this](const std::string& artist, const std::string& album, const std::string& title,
                                  const std::string& path, double duration_secs) {
                answer_errors(track_error_name, [&] { playTrack(artist, album, title, path, duration_secs); });
            });
        obj->registerMethod("playTrackEx")
            .onInterface(service_name)
            .implementedAs([this](const sdbus::ObjectPath& ctm, const std::string& arg, const std::string& artist,
                                  const std::string& album, const std::string& title, const std::string& path,
                                  double duration_secs) {
                answer_errors(track_error_name, [&] {
                    xTrackEx(RequestType::PLAYTRACK, ctm, arg, artist, album, title, path, duration_secs);
                });
            });
        obj->registerMethod("queueTrackEx")
            .onInterface(service_name)
            .implementedAs([this](const sdbus::ObjectPath& ctm, const std::string& arg, const std::string& artist,
                                  const std::string& album, const std::string& title, const std::string& path,
                                  double duration_secs) {
                answer_errors(track_error_name, [&] {
                    xTrackEx(RequestType::ENQUEUETRACK, ctm, arg, artist, album, title, path, duration_secs);
                });
            });
        obj->registerMethod("sendMessage").onInterface(service_name).implementedAs([this](const std::string& msg) {
            answer_errors(failure_error_name, [&] { lyrabridge.send_message(msg); });
        });
        obj->registerMethod("getUsers").onInterface(service_name).implementedAs([this]() {
            return answer_errors(failure_error_name, [&] { return getUsers(); });
        });
        obj->finishRegistration();

        {
            std::lock_guard<std::mutex> guard(shared->lock);
            object = std::move(obj);
            if (shared->closed)
                return;
            shared->connection = connection.get();
            shared->object = object.get();
        }

        // The handlers stay in the controller's lists after the service is gone; they reach it only
        // through `shared`, which the destructor closes.
        auto s = shared;
        lyrabridge.ev_track_finished.push_back([s](const TrackInfo& ti) {
            try {
                emit_track_signal(s, "trackFinished", ti);
            } catch (const std::exception& e) {
                std::cerr << "Lyrabridge DBUS: trackFinished not sent: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << "Lyrabridge DBUS: trackFinished not sent" << std::endl;
            }
        });
        lyrabridge.ev_track_stopped.push_back([s](const TrackInfo& ti) {
            try {
                emit_track_signal(s, "trackStopped", ti);
            } catch (const std::exception& e) {
                std::cerr << "Lyrabridge DBUS: trackStopped not sent: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << "Lyrabridge DBUS: trackStopped not sent" << std::endl;
            }
        });
        // A refused trackStarted reaches the controller, which handles it like any failed start.
        lyrabridge.ev_track_started.push_back([s](const TrackInfo& ti) { emit_track_signal(s, "trackStarted", ti); });

        {
            std::lock_guard<std::mutex> guard(shared->lock);
            if (shared->closed)
                return;
        }
        // A leave request made after the check above is kept by the connection and ends the loop
        // as soon as it is entered.
        connection->enterEventLoop();
    } catch (const std::exception& e) {
        std::cerr << "Lyrabridge DBUS: service unavailable: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Lyrabridge DBUS: service unavailable: unknown failure" << std::endl;
    }
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->connection = nullptr;
    shared->object = nullptr;
}

void LyrabridgeDbus::sendCommandSignal(uint16_t clientID, const std::string& command)
{
    try {
        std::optional<std::string> uid = lyrabridge.get_user_manager().unique_id_for_client(clientID);
        if (!uid)
            return;
        Use use(shared);
        if (!use)
            return;
        use.object->emitSignal("command").onInterface(service_name).withArguments(*uid, command);
    } catch (const std::exception& e) {
        std::cerr << "Lyrabridge DBUS: command not sent: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Lyrabridge DBUS: command not sent" << std::endl;
    }
}

void LyrabridgeDbus::playName(const std::string& name)
{
    std::cout << "DBUS: got play request: " << name << std::endl;
    lyrabridge.send_request(UserRequest{RequestType::PLAY, name, FROM_DBUS});
}

void LyrabridgeDbus::playTrack(const std::string& artist, const std::string& album, const std::string& title,
                               const std::string& path, double duration_secs)
{
    Track t(artist, album, title, std::filesystem::path(path));
    t.duration_secs = duration_secs;
    lyrabridge.send_request(UserRequest{RequestType::PLAYTRACK, std::move(t), FROM_DBUS});
}

void LyrabridgeDbus::xTrackEx(RequestType req_type, const sdbus::ObjectPath& ctm, const std::string& arg,
                              const std::string& artist, const std::string& album, const std::string& title,
                              const std::string& path, double duration_secs)
{
    std::string sender = object->getCurrentlyProcessedMessage()->getSender();
    auto s = shared;
    auto proxy_pre = [s, arg, ctm, sender](const TrackInfo& ti) {
        // A failed preTrack passes on: the controller reports it and moves to the next track.
        call_client(s, sender, ctm, "preTrack", to_struct(ti), arg);
    };
    auto proxy_post = [s, arg, ctm, sender]() {
        try {
            call_client(s, sender, ctm, "postTrack", arg);
        } catch (const std::exception& e) {
            std::cerr << "Lyrabridge DBUS: postTrack to " << sender << " failed: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Lyrabridge DBUS: postTrack to " << sender << " failed" << std::endl;
        }
    };
    Track t(artist, album, title, std::filesystem::path(path), std::move(proxy_post), std::move(proxy_pre));
    t.duration_secs = duration_secs;
    lyrabridge.send_request(UserRequest{req_type, std::move(t), FROM_DBUS});
}

std::vector<std::string> LyrabridgeDbus::getUsers()
{
    IUserManager& um = lyrabridge.get_user_manager();
    std::vector<std::string> unique_ids;
    for (uint16_t clid : um.clients_for_channel(um.own_channel.load())) {
        if (auto uid = um.unique_id_for_client(clid))
            unique_ids.push_back(std::move(*uid));
    }
    return unique_ids;
}

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ilyrabridge.h"
#include "userrequest.h"

namespace sdbus {
class IConnection;
class IObject;
class ObjectPath;
}  // namespace sdbus
struct sd_bus;

// The D-Bus control service: publishes the bot on the system bus as "org.lyrabridge.Lyrabridge"
// (object "/org/lyrabridge/Lyrabridge"), mirrors the controller's track events as signals, hands
// chat texts on as `command` signals, and turns method calls into controller requests.
//
// Threads: the constructor and destructor run on the host's thread; the D-Bus thread (owned here,
// joined by the destructor unless it is still opening the connection then) opens the connection,
// serves method calls and alone reads the bus socket; the controller's loop thread emits the track signals and calls clients back; host
// callback threads call sendCommandSignal. What the socket does not take at once (a bus slow to
// read) stays queued, and the D-Bus thread writes it out as soon as the bus takes it, without
// waiting for any other traffic. When the bus cannot be reached or the name cannot be owned, the service prints
// one line on standard error and does nothing from then on; it never ends the process. A name that
// another connection owns (often that of the instance unloaded just before, which the bus lets go
// of only once it has read what that connection left) is asked for again for up to `name_bound`
// first. A bus that goes away later ends the service the same way: it stops using the connection,
// then prints its line; a signal or call-back that finds the connection gone in the meantime is
// dropped and fails no track, while a live bus's refusal of trackStarted still fails that track.
//
// Shutdown never waits on the bus or on a client: a call-back still waiting for its client's
// answer is released with an error, and what the bus has not taken within a short bound is
// dropped, with one line on standard error that says how many messages were left, or, when the
// bus went away meanwhile, how many were waiting for it.
class LyrabridgeDbus {
public:
    // The bus name, the interface name and the object path of the service.
    static constexpr const char* service_name = "org.lyrabridge.Lyrabridge";
    static constexpr const char* object_path = "/org/lyrabridge/Lyrabridge";
    // The interface that clients of playTrackEx/queueTrackEx serve for preTrack/postTrack.
    static constexpr const char* callback_interface = "org.lyrabridge.Lyrabridge.CustomTrackManager";

    // Starts the D-Bus thread and returns at once: nothing of the bus is ready yet.
    // The controller must outlive the service. Throws std::system_error when no thread starts.
    explicit LyrabridgeDbus(ILyrabridge& lyrabridge);
    // From its first step on, the track handlers and client call-backs do nothing, and a call-back
    // waiting for its client's answer is released with an error; waits for any that is still
    // running, makes the event loop leave, joins the D-Bus thread, writes out what is still queued
    // for at most `flush_bound` and drops the rest, then releases the bus. A D-Bus thread that has
    // not opened its connection within `connect_bound` (a bus that does not answer) is not joined
    // but left to end by itself: it releases what it gets without a word and keeps this library
    // loaded until the process ends.
    ~LyrabridgeDbus();

    // How long shutdown goes on writing out what the bus has not taken yet.
    static constexpr std::chrono::milliseconds flush_bound{1000};
    // How long shutdown waits for a D-Bus thread that is still opening its connection.
    static constexpr std::chrono::milliseconds connect_bound{500};
    // How long the service name is asked for again, from its first refusal, while the bus answers
    // that another connection owns it.
    static constexpr std::chrono::milliseconds name_bound{5000};
    // The name the D-Bus thread carries in the process's thread list.
    static constexpr const char* thread_name = "lyrabridge-dbus";

    LyrabridgeDbus(const LyrabridgeDbus&) = delete;
    LyrabridgeDbus& operator=(const LyrabridgeDbus&) = delete;

    // Emits `command` (unique identifier of the client, whole text) when the user manager has
    // recorded the sender; otherwise, or when the service is not published, drops the text.
    // Any thread; never throws.
    void sendCommandSignal(uint16_t clientID, const std::string& command);

    // For a process about to end (".quit"): a call-back waiting for its client's answer is released
    // with an error at once, and no call-back waits for a client any more; signals and methods go
    // on as before. Any thread; never throws.
    void abandon_calls() noexcept;

    // State shared with the track handlers and the client call-backs, which outlive the service.
    struct Shared;

private:
    // The D-Bus thread's body: opens the connection, then runs init unless the service is closed by
    // then. Until it hands the connection over it uses only `shared`, never `service`.
    static void run(LyrabridgeDbus* service, const std::shared_ptr<Shared>& shared);
    // On the D-Bus thread, with the connection open (`bus` the sd-bus one under it): publish, hook
    // the track events, serve until left.
    void init(std::unique_ptr<sdbus::IConnection> conn, sd_bus* bus, int wake_fd);

    // Method handlers; D-Bus thread only, one call at a time. They hand work to the controller's
    // inbox and never wait for its loop thread.
    void playName(const std::string& name);
    void playTrack(const std::string& artist, const std::string& album, const std::string& title,
                   const std::string& path, double duration_secs);
    void xTrackEx(RequestType req_type, const sdbus::ObjectPath& ctm, const std::string& arg, const std::string& artist,
                  const std::string& album, const std::string& title, const std::string& path, double duration_secs);
    std::vector<std::string> getUsers();

    // Writes out what the connection still holds for at most flush_bound, drops the rest with one
    // line, and closes it, so that releasing it cannot wait for the bus. Destructor only, once the
    // D-Bus thread has ended.
    void drain_connection() noexcept;

    std::unique_ptr<sdbus::IConnection> connection;  // written once on the D-Bus thread under shared->lock
    std::unique_ptr<sdbus::IObject> object;          // written once on the D-Bus thread under shared->lock
    ILyrabridge& lyrabridge;
    std::shared_ptr<Shared> shared;
    // The sd-bus connection under `connection`, for counting and dropping its outgoing queue at
    // shutdown (sdbus-c++ offers neither). Written once on the D-Bus thread under shared->lock.
    sd_bus* raw_bus = nullptr;
    std::thread dbus_thread;  // runs run; joined by the destructor unless still connecting
};

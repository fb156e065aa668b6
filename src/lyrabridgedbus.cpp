#include "lyrabridgedbus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include "unique_fd.h"
#include "utils.h"

// Threading of the one connection. sdbus-c++ 1.2 serialises every sd-bus call of a connection
// under one internal mutex, so building and sending a message is safe from any thread. Sending is
// not the same as leaving, though: sd-bus writes what the socket takes at once and keeps the rest
// in the connection's outgoing queue, and only a loop that polls for writability writes it out.
// The library's own event loop computes its poll events only when it wakes for another reason,
// so a signal queued by the controller's loop thread or a host thread while the bus was slow could
// wait there until some unrelated call arrived. Hence the D-Bus thread runs the loop itself
// (`serve`): it polls the connection's descriptor with the events and time-out that sd-bus asks
// for, plus an eventfd of ours (`Shared::wake`) that another thread writes after it left work for
// the loop: an outgoing queue, or a pending call whose answer and time-out the loop must watch.
//
// With the library's loop not running, its synchronous method call would block inside sd-bus
// while holding that mutex, and with it our loop; a client's preTrack handler that calls our
// methods while the loop thread waits would then wait for ever. So the call-backs send their call
// asynchronously and wait for the answer that the D-Bus thread hands over. What the library leaves
// to us as well is the lifetime: the track handlers and the client call-backs outlive the service,
// so they reach the connection only through `Shared`, which the destructor closes before it
// releases anything.
//
// Shutdown must not wait on the bus or on a client. A call-back waiting for its answer is released
// at once with an error (`abandoned`), not left to the bus's 25 s method-call time-out. And the
// library's release of the connection flushes the outgoing queue with no time limit, which never
// returns while the bus does not read: so the destructor writes out what it can within a bound,
// then closes the sd-bus connection itself, dropping the rest, before the library releases it.
//
// Opening the connection is the one step that cannot be bounded: sdbus-c++ 1.2 makes the sd-bus
// connection itself and waits for the handshake without a time limit, it takes no sd-bus
// connection of ours, and owning the name is a blocking call as well. A thread still in there when
// the service is destroyed is left to end by itself (see the destructor): up to the moment it hands
// its connection over, it uses nothing but this state, which it co-owns. It asks for the name only
// after the handshake and only while the service still wants it, so that a thread left behind never
// takes the name from the next instance of the service.
//
// A refused name is asked for again for a while (`name_bound`): the connection of an instance just
// destroyed keeps the name until the bus has read what that connection's socket still held, which
// takes a moment after a stall. The wait between two requests ends at once when the service closes.
namespace {
struct Answer;
}

struct LyrabridgeDbus::Shared {
    std::mutex lock;
    std::condition_variable idle;      // notified when `running` drops to 0
    std::condition_variable answered;  // notified when a client's answer came or the loop ended
    std::condition_variable opened;    // notified when `opening` drops
    std::condition_variable closing;   // notified when `closed` is set
    // Set by the destructor's first step; also stops the D-Bus thread before it connects and before
    // the event loop. Guarded by lock.
    bool closed = false;
    // True until the D-Bus thread got its connection or gave up on it. From then on, unless `closed`
    // was set first, the thread uses the service, and the destructor waits for it. Guarded by lock.
    bool opening = true;
    // Set by the destructor's first step or by abandon_calls: a waiting call-back is released with
    // an error and no call-back waits any more. Guarded by lock.
    bool abandoned = false;
    // Set once the object is published, cleared when the D-Bus thread ends. Guarded by lock.
    sdbus::IConnection* connection = nullptr;
    sdbus::IObject* object = nullptr;
    // Set when the D-Bus thread has left its loop: sd-bus hands it no answer any more. Guarded by
    // lock.
    bool loop_over = false;
    // Track handlers and call-backs using the connection right now. Guarded by lock.
    int running = 0;
    // The eventfd that wakes the D-Bus thread's loop; created by init before anything else can
    // use it and kept until the last holder of this state is gone. Set under lock.
    UniqueFd wake;
    // Set by the destructor once nothing of ours uses the connection: the loop returns.
    std::atomic<bool> stop{false};
    // Answers that nobody waits for any more while the bus library may still hand one in: it knows
    // them by address until it calls back or the connection is freed, which happens before this
    // state goes. At most one per call-back given up on. Guarded by lock.
    std::vector<std::shared_ptr<Answer>> parked;

    // Makes the D-Bus thread look at the connection again. Any thread; never fails that matters:
    // the counter cannot overflow with one increment per use.
    static void wake_loop(int fd)
    {
        uint64_t one = 1;
        while (fd >= 0 && ::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
    }
};

namespace {

using TrackStruct = sdbus::Struct<std::string, std::string, std::string, double>;

const char* const track_error_name = "org.lyrabridge.Lyrabridge.Error.TrackUnavailable";
const char* const failure_error_name = "org.lyrabridge.Lyrabridge.Error.Failed";

TrackStruct to_struct(const TrackInfo& ti)
{
    return TrackStruct{ti.artist, ti.album, ti.title, ti.duration_secs};
}

// True when the bus library's error says that the connection itself is gone (the bus died or
// hung up), as opposed to a live bus refusing this one message. sd-bus answers a send on a closed
// connection with ENOTCONN and one that finds the socket broken with ECONNRESET (which sdbus-c++
// names org.freedesktop.DBus.Error.Disconnected); the others are the socket's own words for it.
bool connection_gone(const sdbus::Error& error)
{
    const std::string name = error.getName();
    const sd_bus_error raw = SD_BUS_ERROR_MAKE_CONST(name.c_str(), nullptr);
    switch (sd_bus_error_get_errno(&raw)) {
    case ENOTCONN:
    case ECONNRESET:
    case EPIPE:
    case ESHUTDOWN:
    case ECONNABORTED:
        return true;
    default:
        return false;
    }
}

// The answer to one call to a client: set on the D-Bus thread, read by the caller, both under
// Shared::lock.
struct Answer {
    explicit Answer(LyrabridgeDbus::Shared& s) : shared(s) {}
    LyrabridgeDbus::Shared& shared;
    bool done = false;
    std::optional<sdbus::Error> error;
    bool unreadable = false;  // an error reply that could not be copied
};

// sd-bus's reply handler for a call to a client (`userdata` the Answer): runs on the D-Bus thread
// inside the bus library's lock, once, with the client's reply, or with an error when the call
// timed out or the connection ended first. It only records and notifies.
int take_answer(sd_bus_message* reply, void* userdata, sd_bus_error* /*ret_error*/) noexcept
{
    auto& answer = *static_cast<Answer*>(userdata);
    std::lock_guard<std::mutex> guard(answer.shared.lock);
    answer.done = true;
    try {
        if (const sd_bus_error* error = sd_bus_message_get_error(reply))
            answer.error.emplace(error->name, error->message != nullptr ? error->message : "");
    } catch (...) {
        answer.unreadable = true;
    }
    answer.shared.answered.notify_all();
    return 0;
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
        wake = shared->wake.get();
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

    // The connection was found gone: from now on the service counts as failed, so that no handler
    // or call-back tries it again, and whoever waits for an answer on it is released. The D-Bus
    // thread sees the same end on its socket and says so in its one line.
    void connection_lost() const noexcept
    {
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            if (shared->connection == connection) {
                shared->connection = nullptr;
                shared->object = nullptr;
                shared->answered.notify_all();
            }
        }
        LyrabridgeDbus::Shared::wake_loop(wake);
    }

    // After a message was sent from a thread other than the D-Bus thread: when the socket did
    // not take all of it, the D-Bus thread must start polling for writability to send the rest.
    // Never throws: the message is sent already, and a needless wake-up costs one loop turn.
    void flush_later() const noexcept
    {
        try {
            if (!(connection->getEventLoopPollData().events & POLLOUT))
                return;
        } catch (...) {}
        LyrabridgeDbus::Shared::wake_loop(wake);
    }

    enum class Outcome { answered, loop_ended, abandoned };
    // Waits for the answer to a call sent on this connection, which the D-Bus thread receives,
    // until the service has failed or the calls are abandoned; with `whole_loop`, until the D-Bus
    // thread has left its loop, after which no answer can come.
    Outcome wait_for_answer(const std::shared_ptr<Answer>& answer, bool whole_loop) const;

    sdbus::IConnection* connection = nullptr;
    sdbus::IObject* object = nullptr;
    int wake = -1;

private:
    std::shared_ptr<LyrabridgeDbus::Shared> shared;
};

Use::Outcome Use::wait_for_answer(const std::shared_ptr<Answer>& answer, bool whole_loop) const
{
    std::unique_lock<std::mutex> guard(shared->lock);
    // A failed service leaves the object unpublished; the D-Bus thread may still hand in the
    // answers to what was sent until it has left its loop.
    shared->answered.wait(guard, [&] {
        return answer->done || shared->abandoned || (whole_loop ? shared->loop_over : shared->object == nullptr);
    });
    if (answer->done)
        return Outcome::answered;
    return shared->abandoned ? Outcome::abandoned : Outcome::loop_ended;
}

// Emits one signal from the published object; does nothing while the service is not published, has
// failed or is being destroyed. A signal that cannot leave because the connection is gone is the
// service's failure, not the caller's: it is dropped without a word and the service fails. A live
// bus's refusal of the signal is thrown.
template <typename... Args>
void emit_signal(const std::shared_ptr<LyrabridgeDbus::Shared>& shared, const char* member, const Args&... args)
{
    Use use(shared);
    if (!use)
        return;
    try {
        use.object->emitSignal(member).onInterface(LyrabridgeDbus::service_name).withArguments(args...);
    } catch (const sdbus::Error& e) {
        if (!connection_gone(e))
            throw;
        use.connection_lost();
        return;
    }
    use.flush_later();
}

// The D-Bus thread's event loop: handles what sd-bus has to do (write the outgoing queue, time out
// calls, dispatch one incoming message) until nothing is left, then sleeps in poll until the bus
// wants attention or another thread wakes it. Returns once the destructor asked it to stop.
void serve(sdbus::IConnection& connection, LyrabridgeDbus::Shared& shared, int wake)
{
    while (!shared.stop.load()) {
        if (connection.processPendingRequest())
            continue;
        auto bus = connection.getEventLoopPollData();
        pollfd fds[2] = {{bus.fd, bus.events, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, bus.getPollTimeout()) < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll on the bus connection");
        }
        if (fds[1].revents & POLLIN) {
            // Cleared before the work it announces is looked at, so no wake-up is lost.
            uint64_t count;
            while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {}
        }
    }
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

// Calls a client back and waits for its answer. Throws sdbus::Error when the call fails; does
// nothing when the service is gone, and makes no call when the connection is found gone before
// the call left.
//
// The call is sent with a reply handler of our own rather than through a proxy: sdbus-c++ 1.2
// looks at the connection once more after the call has left, which fails once the bus is gone.
// Through a proxy that failure would read as a call that never left, and would leave the library
// holding the proxy's record of the call after it was freed. Here the record is the library's
// (a floating slot), and whether the call left shows in whether its handler runs: sd-bus hands
// every call that left an answer, an error at the latest when it has seen the connection end,
// which is before the D-Bus thread ends.
template <typename... Args>
void call_client(const std::shared_ptr<LyrabridgeDbus::Shared>& shared, const std::string& sender,
                 const sdbus::ObjectPath& ctm, const char* member, const Args&... args)
{
    Use use(shared);
    if (!use)
        return;
    {
        // A process about to end starts no wait for a client.
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->abandoned)
            return;
    }
    auto answer = std::make_shared<Answer>(*shared);
    bool surely_sent = true;
    try {
        auto proxy = sdbus::createProxy(*use.connection, sender, ctm);
        auto call = proxy->createMethodCall(LyrabridgeDbus::callback_interface, member);
        (call << ... << args);
        call.send(reinterpret_cast<void*>(&take_answer), answer.get(), 0, sdbus::floating_slot_t{});
    } catch (const sdbus::Error& e) {
        if (!connection_gone(e))
            throw;
        // The connection is gone, before or just after the call left; the D-Bus thread is about
        // to see its end too, and the wait below tells which.
        surely_sent = false;
    }
    // The call may sit in the outgoing queue, and its time-out is new to the loop's poll.
    LyrabridgeDbus::Shared::wake_loop(use.wake);
    const Use::Outcome outcome = use.wait_for_answer(answer, !surely_sent);
    if (outcome != Use::Outcome::answered) {
        // The library may still call the handler, with a late answer or with the connection's end.
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->parked.push_back(answer);
    }
    if (outcome == Use::Outcome::abandoned)
        throw sdbus::Error(failure_error_name, "the bot is shutting down; the call was abandoned");
    if (outcome == Use::Outcome::loop_ended) {
        // A failed service makes no call: one that never left is no failure of the track.
        if (!surely_sent)
            return;
        throw sdbus::Error(failure_error_name, "the D-Bus service stopped before the answer came");
    }
    if (answer->unreadable)
        throw sdbus::Error(failure_error_name, "the client's answer could not be read");
    if (answer->error)
        throw *answer->error;
}

// sdbus-c++ 1.2 keeps the sd-bus message of a Message in a protected member and has no way to
// reach the sd-bus connection under an IConnection. A pointer to that member, formed in a derived
// class as the language allows, reads it from any message; the message names its connection.
struct RawMessage : sdbus::Message {
    static sd_bus* bus_of(const sdbus::Message& message)
    {
        void* raw = message.*(&RawMessage::msg_);
        return raw != nullptr ? sd_bus_message_get_bus(static_cast<sd_bus_message*>(raw)) : nullptr;
    }
};

// The sd-bus connection under `connection`: the one that a message made on it belongs to.
sd_bus* raw_bus_of(sdbus::IConnection& connection)
{
    auto proxy = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return RawMessage::bus_of(proxy->createMethodCall("org.freedesktop.DBus.Peer", "Ping"));
}

// Marks the D-Bus thread's connect as over; true when the service still waits for the connection.
bool finish_opening(LyrabridgeDbus::Shared& shared)
{
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.opening = false;
    shared.opened.notify_all();
    return !shared.closed;
}

// The bus's refusal of a name that another connection owns.
constexpr const char* name_taken_error = "org.freedesktop.DBus.Error.FileExists";
// The pauses between two requests for a refused name: short at first, for a name that the bus lets
// go of a moment later, then longer.
constexpr std::chrono::milliseconds first_name_pause{20};
constexpr std::chrono::milliseconds longest_name_pause{250};

// Owns the service's name on `conn`, asking again while the bus answers that another connection
// owns it, for at most name_bound after the first refusal; then, or on any other failure, throws
// the bus's error. False, without the name, once the service is closed: it never asks after that.
bool own_name(sdbus::IConnection& conn, LyrabridgeDbus::Shared& shared)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> give_up;
    std::optional<Clock::time_point> next_try;
    std::chrono::milliseconds pause = first_name_pause;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(shared.lock);
            if (next_try)
                shared.closing.wait_until(guard, *next_try, [&] { return shared.closed; });
            if (shared.closed)
                return false;
        }
        try {
            conn.requestName(LyrabridgeDbus::service_name);
            return true;
        } catch (const sdbus::Error& e) {
            if (e.getName() != name_taken_error)
                throw;
            const auto now = Clock::now();
            if (!give_up)
                give_up = now + LyrabridgeDbus::name_bound;
            else if (now >= *give_up)
                throw;
            next_try = std::min(now + pause, *give_up);
            pause = std::min(2 * pause, longest_name_pause);
        }
    }
}

// Closes a connection that nothing of ours was sent on, so that releasing it has nothing to flush.
void close_unused(sd_bus*& raw_bus) noexcept
{
    if (raw_bus != nullptr)
        sd_bus_close(raw_bus);
    raw_bus = nullptr;
}

// Connects to the system bus and then, while the service still wants it, owns the service's name,
// for as long as the bus takes. Returns the connection when the service still waits for it. Once
// the service is closed, the connection, or the failure to get one, is nobody's business: the
// connection is released at once and nothing is printed. Uses only `shared`: the service may be
// gone by the time the bus answers.
std::unique_ptr<sdbus::IConnection> open_connection(LyrabridgeDbus::Shared& shared, sd_bus*& raw_bus)
{
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        if (shared.closed)
            return nullptr;
    }
    std::unique_ptr<sdbus::IConnection> conn;
    bool owned = false;
    try {
        conn = sdbus::createSystemBusConnection();
        raw_bus = raw_bus_of(*conn);
        owned = own_name(*conn, shared);
    } catch (...) {
        close_unused(raw_bus);
        if (finish_opening(shared))
            throw;
        return nullptr;
    }
    if (finish_opening(shared) && owned)
        return conn;
    close_unused(raw_bus);
    return nullptr;
}

// Keeps the code of the library that holds this file loaded until the process ends, for a thread
// that outlives the service: a plugin is unloaded right after its shutdown. When the code is the
// main program's, there is no library to keep and dlopen finds none.
void keep_code_loaded() noexcept
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keep_code_loaded), &info) == 0 || info.dli_fname == nullptr)
        return;
    // The handle is never closed: the library stays for good.
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

LyrabridgeDbus::LyrabridgeDbus(ILyrabridge& lyrabridge)
    : lyrabridge(lyrabridge), shared(std::make_shared<Shared>()), dbus_thread([this, s = shared] { run(this, s); })
{}

LyrabridgeDbus::~LyrabridgeDbus()
{
    int wake = -1;
    bool done_opening = true;
    {
        std::unique_lock<std::mutex> guard(shared->lock);
        shared->closed = true;
        shared->closing.notify_all();
        shared->abandoned = true;
        shared->answered.notify_all();
        // A released call-back still lets go of its call on the connection: leave the event loop
        // only once nothing of ours uses the connection any more. Nothing of ours waits on the bus
        // now, so this is short.
        shared->idle.wait(guard, [this] { return shared->running == 0; });
        wake = shared->wake.get();
        // A bus that answers connects in milliseconds; a stopped one holds the connect for as
        // long as it stays stopped.
        done_opening = shared->opened.wait_for(guard, connect_bound, [this] { return !shared->opening; });
    }
    // Without a wake-up descriptor yet, init has not reached its check of `closed` before the
    // loop, and will not enter it.
    shared->stop = true;
    LyrabridgeDbus::Shared::wake_loop(wake);
    if (!done_opening) {
        // The thread is still connecting: it sees `closed` when it is done, releases its connection
        // without waiting and ends, using nothing of ours but `shared` and this library's code. So
        // it is left to end by itself, and `connection` and `object` stay empty.
        keep_code_loaded();
        if (dbus_thread.joinable())
            dbus_thread.detach();
        return;
    }
    if (dbus_thread.joinable())
        dbus_thread.join();
    // Incoming calls that the last writes let in find no object any more, instead of a service
    // that is half gone.
    object.reset();
    drain_connection();
    connection.reset();
}

void LyrabridgeDbus::abandon_calls() noexcept
{
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->abandoned = true;
    shared->answered.notify_all();
}

void LyrabridgeDbus::drain_connection() noexcept
{
    // Alone on the connection now: the D-Bus thread has ended and no handler or call-back uses it.
    if (!connection || raw_bus == nullptr)
        return;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + flush_bound;
    // How many messages the connection still holds, or nothing once the bus has gone: sd-bus then
    // closes the connection and drops its queue, after which a count would be 0 or fail.
    const auto still_queued = [this]() -> std::optional<uint64_t> {
        uint64_t n = 0;
        if (sd_bus_is_open(raw_bus) <= 0 || sd_bus_get_n_queued_write(raw_bus, &n) < 0)
            return std::nullopt;
        return n;
    };
    // The last count while the bus was there.
    uint64_t waiting = 0;
    for (auto queued = still_queued(); queued && *queued > 0; queued = still_queued()) {
        waiting = *queued;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        try {
            // Writes what the socket takes (and answers what came in); true while it got anywhere.
            if (connection->processPendingRequest())
                continue;
            pollfd fd{connection->getEventLoopPollData().fd, POLLOUT, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                break;
        } catch (...) {
            break;  // the bus is gone: nothing more leaves
        }
    }
    const auto plural = [](uint64_t n) { return n == 1 ? " message" : " messages"; };
    if (const auto left_over = still_queued()) {
        if (*left_over > 0)
            utils::print_line(stderr, "Lyrabridge DBUS: ", *left_over, plural(*left_over),
                              " could not be sent before shutdown; dropped");
    } else if (waiting > 0) {
        utils::print_line(stderr, "Lyrabridge DBUS: the bus went away at shutdown with ", waiting, plural(waiting),
                          " unsent; dropped");
    }
    // A closed connection has nothing left to flush, so the library's release returns at once.
    sd_bus_close(raw_bus);
}

void LyrabridgeDbus::run(LyrabridgeDbus* service, const std::shared_ptr<Shared>& shared)
{
    // Best effort: a thread without its name works all the same.
    (void)pthread_setname_np(pthread_self(), thread_name);
    std::optional<std::string> failure;
    try {
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake)
            throw std::system_error(errno, std::generic_category(), "eventfd");
        const int wake_fd = wake.get();
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->wake = std::move(wake);
        }
        sd_bus* bus = nullptr;
        // Until it returns a connection, the service may be gone: `service` is not used before.
        if (auto conn = open_connection(*shared, bus))
            service->init(std::move(conn), bus, wake_fd);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    {
        // The service stops using the connection before it says that it failed: a track that
        // starts once the line is out must not find the dead connection still published.
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->opening = false;
        shared->opened.notify_all();
        shared->connection = nullptr;
        shared->object = nullptr;
        shared->loop_over = true;
        shared->answered.notify_all();
    }
    if (failure)
        utils::print_line(stderr, "Lyrabridge DBUS: service unavailable: ", *failure);
}

void LyrabridgeDbus::init(std::unique_ptr<sdbus::IConnection> conn, sd_bus* bus, int wake_fd)
{
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        connection = std::move(conn);
        raw_bus = bus;
        if (shared->closed)
            return;
    }
    utils::print_line(stdout, "Lyrabridge DBUS connection: created");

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
            emit_signal(s, "trackFinished", to_struct(ti));
        } catch (const std::exception& e) {
            utils::print_line(stderr, "Lyrabridge DBUS: trackFinished not sent: ", e.what());
        } catch (...) {
            utils::print_line(stderr, "Lyrabridge DBUS: trackFinished not sent");
        }
    });
    lyrabridge.ev_track_stopped.push_back([s](const TrackInfo& ti) {
        try {
            emit_signal(s, "trackStopped", to_struct(ti));
        } catch (const std::exception& e) {
            utils::print_line(stderr, "Lyrabridge DBUS: trackStopped not sent: ", e.what());
        } catch (...) {
            utils::print_line(stderr, "Lyrabridge DBUS: trackStopped not sent");
        }
    });
    // A refused trackStarted reaches the controller, which handles it like any failed start.
    lyrabridge.ev_track_started.push_back([s](const TrackInfo& ti) { emit_signal(s, "trackStarted", to_struct(ti)); });

    {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->closed)
            return;
    }
    // A stop request made after the check above leaves the eventfd readable and ends the loop
    // as soon as it is entered.
    serve(*connection, *shared, wake_fd);
}

void LyrabridgeDbus::sendCommandSignal(uint16_t clientID, const std::string& command)
{
    try {
        std::optional<std::string> uid = lyrabridge.get_user_manager().unique_id_for_client(clientID);
        if (!uid)
            return;
        emit_signal(shared, "command", *uid, command);
    } catch (const std::exception& e) {
        utils::print_line(stderr, "Lyrabridge DBUS: command not sent: ", e.what());
    } catch (...) {
        utils::print_line(stderr, "Lyrabridge DBUS: command not sent");
    }
}

void LyrabridgeDbus::playName(const std::string& name)
{
    utils::print_line(stdout, "DBUS: got play request: ", name);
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
            utils::print_line(stderr, "Lyrabridge DBUS: postTrack to ", sender, " failed: ", e.what());
        } catch (...) {
            utils::print_line(stderr, "Lyrabridge DBUS: postTrack to ", sender, " failed");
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

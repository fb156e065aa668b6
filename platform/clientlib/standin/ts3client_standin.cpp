// Our own stand-in for the TeamSpeak 3 ClientLib: the functions of clientlib.h over one simulated
// server, so that lyrabridge-bot builds, runs and can be tested on a machine without the vendor's
// library. See README.md beside this file for what it simulates and its control interface.

#include <clientlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "call_script.h"
#include "console.h"
#include "threads.h"

namespace standin {
namespace {

using std::chrono::milliseconds;

// The bot's id on the simulated server. A connection has it only while joined; before that, and
// after a stop, its own_id is 0.
constexpr anyID own_client_id = 1;
constexpr anyID listener_id = 2;
constexpr uint64 default_channel_id = 1;
constexpr const char* default_channel_name = "Default Channel";
constexpr const char* listener_uid = "listener-uid";

// A client of the simulated server other than the bot. channel 0: not on the server.
struct SimClient {
    // A client that leaves keeps its entry with channel 0, so lookups have to test the channel as
    // well as the presence of the entry.
    uint64 channel = 0;
    std::optional<std::string> uid;       // nothing: the library cannot read it
    std::optional<std::string> nickname;  // nothing: the library cannot read it
};

// One server connection handler, created by ts3client_spawnNewServerConnectionHandler and kept
// until the library is destroyed or initialised again. Stopping it only resets its status, so the
// same handler can be started again.
struct Connection {
    int status = STATUS_DISCONNECTED;
    unsigned generation = 0;  // bumped by every start and stop, so that stale steps do nothing
    std::string identity;
    std::string address;
    std::string nickname;
    std::string uid;
    anyID own_id = 0;
    // Set by startConnection already, before the bot has joined; the status decides whether it
    // counts.
    uint64 channel = 0;
    bool capture_open = false;
};

struct Device {
    int channels = 2;
    // -1 when the file could not be opened; the device then still works and its audio is dropped.
    int fd = -1;  // the raw PCM file the device's capture audio goes to
};

// Everything the simulated library knows, shared by the program's threads, the two readers and the
// dispatcher. The mutex is not recursive, so neither a callback nor an exported function may be
// called while it is held.
struct State {
    std::mutex lock;  // guards every member below but the threads
    bool initialised = false;
    // A copy of the caller's table, so the caller need not keep its own alive after
    // initialisation.
    ClientUIFunctions callbacks{};
    bool console = false;
    int step_ms = 50;
    std::string listener_name = "Listener";
    size_t identity_bytes = 0;  // 0: identities of the usual length
    std::map<uint64, Connection> connections;
    // Starts at 1, which leaves 0 free to mean "no connection" in active_connection() and its
    // callers.
    uint64 next_handler = 1;
    std::map<anyID, SimClient> clients;
    // Channel id to full path. It holds the default channel from initialisation on, so it is not
    // empty while the library is in use.
    std::map<uint64, std::string> channels;
    std::map<std::string, Device> devices;
    std::vector<std::string> pending_lines;  // typed before the connection was established
    // Filled by hand_out_text() and the client list, emptied by ts3client_freeMemory. It survives
    // do_destroy(), so a text can still be given back after the library has been shut down.
    std::set<void*> handed_out;              // texts and lists not yet given back

    Dispatcher events;   // the callback thread
    LineReader input;    // the listener's keyboard (standard input by default)
    LineReader control;  // the control FIFO for tests
};

// Never destroyed: the library's threads may still run while the process exits.
State& state()
{
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static State* s = new State;
    return *s;
}

CallLog& call_log()
{
    static CallLog* log = [] {
        auto* l = new CallLog;
        l->open_from_environment();
        return l;
    }();
    return *log;
}

CallScript& script()
{
    // The rules are loaded on first use, before any call is counted. ts3client_initClientLib asks
    // for a load again at the start of each run.
    static CallScript* s = [] {
        auto* c = new CallScript;
        c->load_environment();
        return c;
    }();
    return *s;
}

// What the rules make of this call: the error to answer at once (after any scripted delay), or 0.
unsigned int scripted(const char* function)
{
    // The delay is slept on the calling thread. Callers must not hold the state lock here, or a
    // scripted delay would also stall the dispatcher and all other calls.
    CallScript::Outcome outcome = script().on_call(function);
    if (outcome.delay_ms > 0)
        std::this_thread::sleep_for(milliseconds(outcome.delay_ms));
    return outcome.error;
}

using L = CallLog;

void console_line(const std::string& line)
{
    console_write(stdout, "[ts3client] " + line + "\n");
}

// The caller must hold the state lock, because the set of handed-out pointers is changed. The
// memory comes from malloc since ts3client_freeMemory releases it with free; the extra byte is the
// terminating zero.
char* hand_out_text(State& st, const std::string& text)
{
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    st.handed_out.insert(p);
    return p;
}

Connection* find_connection(State& st, uint64 schID)
{
    // The pointer is good only while the state lock is held: once it is released, a shutdown may
    // clear the map. Inserting other connections does not move this one.
    auto it = st.connections.find(schID);
    return it == st.connections.end() ? nullptr : &it->second;
}

// The connection that events of the simulated server go to: the first one that has joined a channel.
std::pair<uint64, Connection*> active_connection(State& st)
{
    // Relies on the numeric order of the status values: establishing and established are the two
    // highest, so a connection counts from the moment the server has placed it in a channel. The
    // map is ordered, so the lowest handler id wins.
    for (auto& [id, c] : st.connections)
        if (c.status >= STATUS_CONNECTION_ESTABLISHING)
            return {id, &c};
    return {0, nullptr};
}

// Covers the codes this library answers and a few more; another code is shown by number, so a
// scripted failure with an unlisted code 9999 reads "unknown error 9999".
std::string error_text(unsigned int code)
{
    switch (code) {
    case ERROR_ok:
        return "ok";
    case ERROR_undefined:
        return "undefined error";
    case ERROR_not_implemented:
        return "not implemented";
    case ERROR_client_invalid_id:
        return "invalid clientID";
    case ERROR_channel_invalid_id:
        return "invalid channelID";
    case ERROR_parameter_invalid:
        return "invalid parameter";
    case ERROR_connection_lost:
        return "connection lost";
    case ERROR_not_connected:
        return "not connected";
    case ERROR_currently_not_possible:
        return "currently not possible";
    case ERROR_invalid_server_connection_handler_id:
        return "invalid serverConnectionHandlerID";
    case ERROR_clientlibrary_not_initialised:
        return "client library not initialized";
    case ERROR_sound_preprocessor_disabled:
        return "preprocessor disabled";
    case ERROR_sound_could_not_open_capture_device:
        return "could not open capture device";
    case ERROR_sound_handler_has_device:
        return "sound handler has a device";
    case ERROR_sound_unknown_device:
        return "unknown device";
    default:
        return "unknown error " + std::to_string(code);
    }
}

// A random identity text; padded to `bytes` (when longer than the usual text) so that a test can
// make writing it take a while. It always begins "91V" and ends "==".
std::string new_identity(size_t bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device seed;
    // Two 32-bit draws make one 64-bit seed: the shift binds tighter than the xor, so the first
    // draw fills the upper half and the second the lower.
    std::mt19937_64 random(static_cast<uint64_t>(seed()) << 32 ^ seed());
    std::string id = "91V";
    for (int i = 0; i < 120; ++i)
        id += alphabet[random() % 64];
    // The usual text has 3 + 120 + 2 = 125 characters. For bytes = 200 the id holds 123 here, so
    // 200 - 123 - 2 = 75 letters are added, and the final "==" brings it to exactly 200. A request
    // of 125 or less changes nothing.
    if (bytes > id.size() + 2)
        id.append(bytes - id.size() - 2, 'A');
    id += "==";
    return id;
}

// Derived from the identity alone, so within one process the same identity gets the same uid on
// each connection. The hash is padded to 16 hex digits.
std::string uid_of(const std::string& identity)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016zx", std::hash<std::string>{}(identity));
    return std::string("bot-") + buf + "=";
}

std::string capture_file_name(const std::string& device)
{
    std::string name;
    // A slash becomes an underscore too, so the file stays in the working directory: "bot/mic 1"
    // gives "bot_mic_1_capture.raw". The cast matters because isalnum is undefined for negative
    // char values.
    for (char c : device)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return name + "_capture.raw";
}

// ---- Callbacks, always made on the dispatcher thread without the state lock.

void fire_status(uint64 schID, int status, unsigned int error)
{
    // The callback is copied under the lock and called after it is released, because the program
    // may call straight back into the library, which takes the same lock. The other fire functions
    // follow this pattern.
    State& st = state();
    decltype(st.callbacks.onConnectStatusChangeEvent) cb;
    {
        std::lock_guard guard(st.lock);
        cb = st.callbacks.onConnectStatusChangeEvent;
    }
    // Logged before the callback runs, so that calls the program makes from inside it appear after
    // the event in the log. It is logged even when no callback is set.
    call_log().write("event:onConnectStatusChangeEvent", "-", {L::number(schID), L::number(status), L::code(error)});
    if (cb)
        cb(schID, status, error);
}

void fire_text(uint64 schID, anyID mode, anyID to, anyID from, const std::string& name, const std::string& uid,
               const std::string& message)
{
    State& st = state();
    decltype(st.callbacks.onTextMessageEvent) cb;
    {
        std::lock_guard guard(st.lock);
        cb = st.callbacks.onTextMessageEvent;
    }
    call_log().write("event:onTextMessageEvent", "-",
                     {L::number(schID), L::number(mode), L::number(to), L::number(from), L::text(name), L::text(uid),
                      L::text(message)});
    if (cb)
        cb(schID, mode, to, from, name.c_str(), uid.c_str(), message.c_str());
}

// The order must match the names array in fire_move(), which is indexed by this value.
enum class MoveKind { self, moved, kicked, server_kicked };

void fire_move(MoveKind kind, uint64 schID, anyID client, uint64 from, uint64 to, int visibility)
{
    State& st = state();
    // The whole table is copied since the kind decides later which entry is used. The listener's
    // name is copied along with it, because it is passed as the one who moved or kicked the
    // client.
    ClientUIFunctions cbs;
    std::string actor_name;
    {
        std::lock_guard guard(st.lock);
        cbs = st.callbacks;
        actor_name = st.listener_name;
    }
    static const char* names[] = {"onClientMoveEvent", "onClientMoveMovedEvent", "onClientKickFromChannelEvent",
                                  "onClientKickFromServerEvent"};
    call_log().write(std::string("event:") + names[static_cast<int>(kind)], "-",
                     {L::number(schID), L::number(client), L::number(from), L::number(to), L::number(visibility)});
    // Each kind has its own callback signature. Only a client's own move lacks an actor; for the
    // other three the listener is named as the one who did it.
    switch (kind) {
    case MoveKind::self:
        if (cbs.onClientMoveEvent)
            cbs.onClientMoveEvent(schID, client, from, to, visibility, "");
        break;
    case MoveKind::moved:
        if (cbs.onClientMoveMovedEvent)
            cbs.onClientMoveMovedEvent(schID, client, from, to, visibility, listener_id, actor_name.c_str(),
                                       listener_uid, "");
        break;
    case MoveKind::kicked:
        if (cbs.onClientKickFromChannelEvent)
            cbs.onClientKickFromChannelEvent(schID, client, from, to, visibility, listener_id, actor_name.c_str(),
                                             listener_uid, "kicked");
        break;
    case MoveKind::server_kicked:
        if (cbs.onClientKickFromServerEvent)
            cbs.onClientKickFromServerEvent(schID, client, from, to, visibility, listener_id, actor_name.c_str(),
                                            listener_uid, "kicked");
        break;
    }
}

// Only tells the program about a subscription; the simulated server keeps no record of subscribed
// channels, and the id is not checked.
void fire_subscribe(uint64 schID, uint64 channel)
{
    State& st = state();
    decltype(st.callbacks.onChannelSubscribeEvent) cb;
    {
        std::lock_guard guard(st.lock);
        cb = st.callbacks.onChannelSubscribeEvent;
    }
    call_log().write("event:onChannelSubscribeEvent", "-", {L::number(schID), L::number(channel)});
    if (cb)
        cb(schID, channel);
}

// A line the listener typed: a channel message once the connection is up, kept until then.
void listener_says(const std::string& line)
{
    if (line.empty())
        return;
    State& st = state();
    uint64 schID;
    uint64 channel;
    std::string name;
    {
        std::lock_guard guard(st.lock);
        // A connection that is still establishing has joined its channel but cannot take chat yet,
        // so the line waits in pending_lines for connection_step() to deliver it.
        auto [id, conn] = active_connection(st);
        if (conn == nullptr || conn->status != STATUS_CONNECTION_ESTABLISHED) {
            st.pending_lines.push_back(line);
            return;
        }
        schID = id;
        channel = conn->channel;
        name = st.listener_name;
    }
    // The target of a channel message is the channel id, narrowed to the width of a client id
    // because the callback has a single type for both kinds of target.
    fire_text(schID, TextMessageTarget_CHANNEL, static_cast<anyID>(channel), listener_id, name, listener_uid, line);
}

// ---- The connection's steps after startConnection, on the dispatcher thread.

void connection_step(uint64 schID, unsigned generation, int status)
{
    State& st = state();
    // What is needed after the lock is released is collected here: the console output, the
    // callback and the waiting lines all come after the locked block.
    std::vector<std::string> typed;
    std::string banner;
    bool console;
    {
        std::lock_guard guard(st.lock);
        Connection* conn = find_connection(st, schID);
        // A stop or a new start has changed the generation since this step was posted. Without the
        // test, a late step of an old attempt would mark a stopped connection as established.
        if (conn == nullptr || conn->generation != generation)
            return;
        console = st.console;
        conn->status = status;
        if (status == STATUS_CONNECTION_ESTABLISHING) {
            // The server places the bot and the listener in the requested channel.
            conn->own_id = own_client_id;
            // The listener follows the bot into its channel, so there is somebody to chat with
            // whatever channel was requested.
            st.clients[listener_id].channel = conn->channel;
        }
        if (status == STATUS_CONNECTION_ESTABLISHED) {
            // Taken in one swap, so lines that arrive from now on find the connection established
            // and are not queued behind these.
            typed.swap(st.pending_lines);
            banner = "connected to " + conn->address + " as \"" + conn->nickname + "\" (client " +
                     std::to_string(conn->own_id) + ") in channel \"" + st.channels[conn->channel] + "\" with " +
                     st.listener_name + "; lines typed here are " + st.listener_name + "'s chat";
        }
    }
    if (!banner.empty() && console)
        console_line(banner);
    // The program learns that the connection is up before it gets the waiting lines. If its
    // callback stops the connection, listener_says() finds none active and puts the lines back
    // into pending_lines.
    fire_status(schID, status, ERROR_ok);
    for (const std::string& line : typed)
        listener_says(line);
}

// ---- Control commands (tests), on the dispatcher thread. Answers "" or what went wrong.

std::string control_command(const std::string& line)
{
    State& st = state();
    std::istringstream in(line);
    std::string word;
    in >> word;
    // Takes the remainder of the line with inner spaces intact and drops only the one space that
    // separates it from the previous word: after "text 2", the remainder "  hi" becomes " hi".
    auto rest = [&in] {
        std::string r;
        std::getline(in, r);
        if (!r.empty() && r[0] == ' ')
            r.erase(0, 1);
        return r;
    };

    // Handled before a connection is looked up, as are report and status, so that tests can script
    // calls at any time during a run. The rule is a single word, and its counting starts in the
    // call script.
    if (word == "fail" || word == "delay") {
        std::string rule_text;
        in >> rule_text;
        auto kind = word == "fail" ? CallScript::Kind::failure : CallScript::Kind::delay;
        return script().add_rule(kind, rule_text) ? "" : "malformed rule";
    }
    if (word == "report") {
        size_t outstanding;
        {
            std::lock_guard guard(st.lock);
            // Texts and lists the program has not given back. Tests can compare this number across
            // reports to find memory that was never freed.
            outstanding = st.handed_out.size();
        }
        call_log().write("report", "-", {"allocations=" + std::to_string(outstanding)});
        return "";
    }
    if (word == "status") {
        // Sends the status event only; the stored status of the connection stays as it is. The
        // error is optional: "status 0" reports it as 0.
        int status = -1;
        unsigned int error = 0;
        in >> status;
        if (!in)
            return "status needs a number";
        in >> error;
        uint64 schID;
        {
            std::lock_guard guard(st.lock);
            if (st.connections.empty())
                return "no connection handler";
            // Prefers a joined connection but falls back to the lowest handler, so a failed
            // attempt can be reported before the bot has joined.
            schID = active_connection(st).first;
            if (schID == 0)
                schID = st.connections.begin()->first;
        }
        fire_status(schID, status, error);
        return "";
    }

    // The rest needs a connection that has joined its channel.
    uint64 schID;
    {
        std::lock_guard guard(st.lock);
        schID = active_connection(st).first;
    }
    // Past this point schID names an existing connection, which is why the commands below can
    // index the map directly. Commands and shutdown do not overlap: do_destroy() stops the
    // dispatcher before it clears the map.
    if (schID == 0)
        return "not connected";

    if (word == "text" || word == "privmsg") {
        unsigned from = 0;
        in >> from;
        if (!in)
            return "text needs a client id";
        std::string message = rest();
        std::string name, uid;
        anyID to;
        {
            std::lock_guard guard(st.lock);
            Connection& conn = st.connections[schID];
            // With the bot's own id the message looks like an echo of the bot's own chat, with its
            // nickname and uid.
            if (from == conn.own_id) {
                name = conn.nickname;
                uid = conn.uid;
            } else {
                auto it = st.clients.find(static_cast<anyID>(from));
                if (it == st.clients.end() || it->second.channel == 0)
                    return "no such client";
                // A name or uid the library cannot read reaches the callback as an empty text,
                // never as a null pointer.
                name = it->second.nickname.value_or("");
                uid = it->second.uid.value_or("");
            }
            // A channel message is addressed to the bot's channel whatever channel the sender is
            // in; a private one goes to the bot's own id.
            to = word == "text" ? static_cast<anyID>(conn.channel) : conn.own_id;
        }
        fire_text(schID, word == "text" ? TextMessageTarget_CHANNEL : TextMessageTarget_CLIENT, to,
                  static_cast<anyID>(from), name, uid, message);
        return "";
    }
    if (word == "join") {
        unsigned id = 0;
        uint64 channel = 0;
        std::string uid;
        in >> id >> channel >> uid;
        std::string nickname = rest();
        // The stream is tested after the nickname has been read, so one check covers a missing
        // number, uid or nickname. "join 5 1 uid5 Ann Lee" gives the nickname "Ann Lee", since it
        // runs to the end of the line.
        if (!in || id == 0 || channel == 0 || nickname.empty())
            return "join needs: id channel uid|- nickname|-";
        {
            std::lock_guard guard(st.lock);
            if (id == st.connections[schID].own_id)
                return "that is the bot's id";
            // Creates the entry, or finds the one left behind by a client that was here before;
            // channel 0 in it means that the id is free to join again.
            SimClient& c = st.clients[static_cast<anyID>(id)];
            if (c.channel != 0)
                return "client already on the server";
            c.channel = channel;
            // A "-" leaves the value unset, so that asking for it through
            // ts3client_getClientVariableAsString fails with an invalid client id.
            c.uid = uid == "-" ? std::nullopt : std::optional(uid);
            c.nickname = nickname == "-" ? std::nullopt : std::optional(nickname);
        }
        fire_move(MoveKind::self, schID, static_cast<anyID>(id), 0, channel, ENTER_VISIBILITY);
        return "";
    }
    if (word == "move" || word == "moved" || word == "kick" || word == "leave" || word == "skick") {
        unsigned id = 0;
        uint64 channel = 0;
        in >> id;
        // The words leave and skick take no channel, so theirs stays 0, which is how leaving the
        // server is stored.
        if (word == "move" || word == "moved" || word == "kick")
            in >> channel;
        if (!in || id == 0)
            return word + " needs a client id" + (word == "leave" || word == "skick" ? "" : " and a channel");
        uint64 from;
        {
            std::lock_guard guard(st.lock);
            Connection& conn = st.connections[schID];
            if (id == conn.own_id) {
                // The bot goes away only through stopConnection, which also changes the status and
                // the generation; channel 0 here would leave it joined but nowhere.
                if (channel == 0)
                    return "the bot cannot leave this way";
                from = conn.channel;
                conn.channel = channel;
            } else {
                auto it = st.clients.find(static_cast<anyID>(id));
                if (it == st.clients.end() || it->second.channel == 0)
                    return "no such client";
                from = it->second.channel;
                it->second.channel = channel;
            }
        }
        MoveKind kind = word == "moved"   ? MoveKind::moved
                        : word == "kick"  ? MoveKind::kicked
                        : word == "skick" ? MoveKind::server_kicked
                                          : MoveKind::self;
        // Channel 0 means that the client has left: "move 2 3" is reported as staying visible,
        // "leave 2" as a move to channel 0 that ends visibility. The event goes out after the
        // state has changed, so queries from the callback see the new channel.
        fire_move(kind, schID, static_cast<anyID>(id), from, channel,
                  channel == 0 ? LEAVE_VISIBILITY : RETAIN_VISIBILITY);
        return "";
    }
    if (word == "subscribe") {
        uint64 channel = 0;
        in >> channel;
        if (!in)
            return "subscribe needs a channel";
        fire_subscribe(schID, channel);
        return "";
    }
    return "unknown command";
}

void on_input_line(std::string line)
{
    // Handed to the dispatcher instead of being handled on the reader's thread, so that a typed
    // line takes its turn with the connection steps and callbacks.
    state().events.post([line = std::move(line)] { listener_says(line); });
}

void on_control_line(std::string line)
{
    if (line.empty())
        return;
    // Control commands run one after another on the dispatcher, in order with the callbacks. The
    // log record is written after the command, so a test that sees it knows that the command's
    // event callback has returned.
    state().events.post([line] {
        std::string problem = control_command(line);
        call_log().write("control", problem.empty() ? "ok" : "error", {L::text(line), L::text(problem)});
        if (!problem.empty())
            console_write(stderr, "[ts3client] control \"" + line + "\": " + problem + "\n");
    });
}

// A FIFO opened for reading alone would block until a writer appears. If the path cannot be
// examined, the plain open below fails and the caller reports it.
int open_reader(const char* path)
{
    struct stat sb {};
    if (stat(path, &sb) == 0 && S_ISFIFO(sb.st_mode))
        return ::open(path, O_RDWR | O_CLOEXEC);  // never sees the end of file when writers come and go
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

// ---- Implementations. Each runs after the call script let the call through.

unsigned int do_init(const ClientUIFunctions* functions, int log_types)
{
    State& st = state();
    if (functions == nullptr)
        return ERROR_parameter_invalid;
    std::string input_path;
    std::string control_path;
    {
        std::lock_guard guard(st.lock);
        // Initialising twice without a destroy in between is refused, since the threads of the
        // first run are still at work.
        if (st.initialised)
            return ERROR_currently_not_possible;
        st.initialised = true;
        st.callbacks = *functions;
        st.console = (log_types & LogType_CONSOLE) != 0;
        const char* step = std::getenv("LYRABRIDGE_CLIENTLIB_CONNECT_STEP_MS");
        // A negative number, or a text that is not a number, gives 0; the four connection steps
        // are then due at once but still run in order.
        st.step_ms = step ? std::max(0, std::atoi(step)) : 50;
        const char* listener = std::getenv("LYRABRIDGE_CLIENTLIB_LISTENER");
        // An empty variable counts like an unset one, so the listener always has a name.
        st.listener_name = listener && *listener ? listener : "Listener";
        const char* identity_bytes = std::getenv("LYRABRIDGE_CLIENTLIB_IDENTITY_BYTES");
        st.identity_bytes = identity_bytes ? std::strtoul(identity_bytes, nullptr, 10) : 0;
        // Handlers, clients and channels start afresh, so ids repeat from run to run: the first
        // handler is 1 again and the first created channel is 2.
        st.connections.clear();
        st.next_handler = 1;
        st.clients.clear();
        // The listener exists from the start but with channel 0, that is, off the server until the
        // bot joins a channel.
        st.clients[listener_id] = SimClient{0, listener_uid, st.listener_name};
        st.channels = {{default_channel_id, default_channel_name}};
        st.pending_lines.clear();
        const char* input = std::getenv("LYRABRIDGE_CLIENTLIB_INPUT");
        // The value "-" stands for standard input, which is also the choice when the variable is
        // unset, and "none" turns the keyboard off. An unset or empty control path means no
        // control FIFO.
        input_path = input ? input : "-";
        const char* control = std::getenv("LYRABRIDGE_CLIENTLIB_CONTROL");
        control_path = control ? control : "";
    }

    // The simulated console interleaves its lines with the program's, line by line, also when the
    // output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Started before the readers, because the dispatcher drops work posted while it is not running
    // and a line may arrive as soon as a reader starts.
    st.events.start();
    if (input_path == "-") {
        st.input.start(STDIN_FILENO, false, on_input_line);
    } else if (input_path != "none") {
        // A path that cannot be opened is reported but does not fail the initialisation. The
        // reader owns this descriptor and closes it, unlike standard input above.
        int fd = open_reader(input_path.c_str());
        if (fd >= 0)
            st.input.start(fd, true, on_input_line);
        else
            std::perror(("[ts3client] " + input_path).c_str());
    }
    if (!control_path.empty()) {
        // A FIFO left over from an earlier run is used again, so an existing path is not an error.
        if (mkfifo(control_path.c_str(), 0600) != 0 && errno != EEXIST)
            std::perror(("[ts3client] mkfifo " + control_path).c_str());
        int fd = open_reader(control_path.c_str());
        if (fd >= 0)
            st.control.start(fd, true, on_control_line);
        else
            std::perror(("[ts3client] " + control_path).c_str());
    }
    if (st.console)
        console_line("stand-in ClientLib: one simulated server, no network");
    return ERROR_ok;
}

// Shuts the run down in stages: the threads first, then the scripted rules, and the shared state
// last, when none of the library's own threads can use it any more.
unsigned int do_destroy()
{
    State& st = state();
    {
        std::lock_guard guard(st.lock);
        // The flag stays set while the threads are being stopped, so an initialisation attempted
        // meanwhile is refused. The lock is released first, because the running callbacks need it
        // and the joins below would otherwise wait for ever.
        if (!st.initialised)
            return ERROR_clientlibrary_not_initialised;
    }
    // The sources of work stop before the dispatcher that runs it. With the dispatcher ended, no
    // control command can add a rule after the reset below.
    st.input.stop();
    st.control.stop();
    st.events.stop();
    // The next initialisation starts a new run with the environment's rules alone.
    script().reset();
    std::lock_guard guard(st.lock);
    for (auto& [name, device] : st.devices)
        if (device.fd >= 0)
            ::close(device.fd);
    st.devices.clear();
    st.connections.clear();
    st.clients.clear();
    st.pending_lines.clear();
    st.callbacks = ClientUIFunctions{};
    st.initialised = false;
    return ERROR_ok;
}

// Returns from the enclosing function or lambda, and needs a local named st with its lock held.
// Inside a lambda it leaves only the lambda, so the exported function still gets to write its log
// record.
#define REQUIRE_INIT()                                                                                                 \
    if (!st.initialised)                                                                                               \
        return ERROR_clientlibrary_not_initialised;

// Declares the given name in the caller's scope, so it must stand as a statement of its own and
// not as the body of an if.
#define REQUIRE_CONNECTION(schID, conn)                                                                                \
    Connection* conn = find_connection(st, schID);                                                                     \
    if (conn == nullptr)                                                                                               \
        return ERROR_invalid_server_connection_handler_id;

unsigned int do_start_connection(uint64 schID, const char* identity, const char* address, const char* nickname,
                                 const char** channel_path)
{
    State& st = state();
    unsigned generation;
    int step;
    {
        std::lock_guard guard(st.lock);
        REQUIRE_INIT();
        REQUIRE_CONNECTION(schID, conn);
        // Tested before the pointers are stored in strings, since building a string from a null
        // pointer is undefined.
        if (identity == nullptr || address == nullptr || nickname == nullptr)
            return ERROR_parameter_invalid;
        // A started connection has to be stopped before it can be started again, even if it is not
        // established yet.
        if (conn->status != STATUS_DISCONNECTED)
            return ERROR_currently_not_possible;
        conn->identity = identity;
        conn->address = address;
        conn->nickname = nickname;
        conn->uid = uid_of(identity);
        conn->status = STATUS_CONNECTING;
        // The steps posted below carry this number; connection_step() ignores them once a stop or
        // another start has raised it.
        generation = ++conn->generation;

        // The channel path names a channel of the simulated server; an empty path is its default
        // channel, and a path it does not know yet is created.
        std::string path;
        // Joins the null-terminated parts with slashes: {"Music", "Rock", null} gives
        // "Music/Rock". A null array gives an empty path.
        for (const char** p = channel_path; p != nullptr && *p != nullptr; ++p)
            path += (path.empty() ? "" : "/") + std::string(*p);
        conn->channel = default_channel_id;
        if (!path.empty()) {
            auto it =
                std::find_if(st.channels.begin(), st.channels.end(), [&](const auto& c) { return c.second == path; });
            if (it != st.channels.end()) {
                conn->channel = it->first;
            } else {
                // One more than the highest id, as the map is ordered by id. With only the default
                // channel 1 present, a new path gets 2, and later connections naming the same path
                // find it again.
                conn->channel = st.channels.rbegin()->first + 1;
                st.channels[conn->channel] = path;
            }
        }
        step = st.step_ms;
        if (st.console)
            console_line(std::string("connecting to ") + address + " as \"" + nickname + "\"");
    }
    const int statuses[] = {STATUS_CONNECTING, STATUS_CONNECTED, STATUS_CONNECTION_ESTABLISHING,
                            STATUS_CONNECTION_ESTABLISHED};
    // The call returns before anything has happened, as connecting is asynchronous. With a step of
    // 50 ms the four statuses are due after 50, 100, 150 and 200 ms; the first one only reports
    // the connecting status already stored above.
    for (int i = 0; i < 4; ++i)
        st.events.post([schID, generation, s = statuses[i]] { connection_step(schID, generation, s); },
                       milliseconds(step * (i + 1)));
    return ERROR_ok;
}

unsigned int do_stop_connection(uint64 schID, const char* quit_message)
{
    State& st = state();
    {
        std::lock_guard guard(st.lock);
        REQUIRE_INIT();
        REQUIRE_CONNECTION(schID, conn);
        if (conn->status == STATUS_DISCONNECTED)
            return ERROR_not_connected;
        conn->status = STATUS_DISCONNECTED;
        // Makes the remaining steps of an unfinished start stale, so a connection stopped halfway
        // does not come up later.
        ++conn->generation;
        conn->own_id = 0;
        // Only the listener leaves with the bot; clients added by a join command stay on the
        // server.
        st.clients[listener_id].channel = 0;
        if (st.console)
            console_line("disconnected from " + conn->address + ": " + (quit_message ? quit_message : ""));
    }
    // The stored status has changed already, but the program hears of it from the dispatcher
    // thread and not from inside its own call.
    st.events.post([schID] { fire_status(schID, STATUS_DISCONNECTED, ERROR_ok); });
    return ERROR_ok;
}

// The connection, when it has joined its channel.
#define REQUIRE_JOINED(schID, conn)                                                                                    \
    REQUIRE_INIT();                                                                                                    \
    REQUIRE_CONNECTION(schID, conn);                                                                                   \
    if (conn->status < STATUS_CONNECTION_ESTABLISHING)                                                                 \
        return ERROR_not_connected;

unsigned int do_get_client_variable(uint64 schID, anyID client, size_t flag, char** result)
{
    State& st = state();
    std::lock_guard guard(st.lock);
    REQUIRE_JOINED(schID, conn);
    // Only the unique identifier and the nickname are simulated. On any error the caller's pointer
    // is left unwritten.
    if (result == nullptr || (flag != CLIENT_UNIQUE_IDENTIFIER && flag != CLIENT_NICKNAME))
        return ERROR_parameter_invalid;
    std::optional<std::string> value;
    // The bot is not in the clients map; its own values come from the connection.
    if (client == conn->own_id) {
        value = flag == CLIENT_NICKNAME ? conn->nickname : conn->uid;
    } else {
        auto it = st.clients.find(client);
        if (it == st.clients.end() || it->second.channel == 0)
            return ERROR_client_invalid_id;
        value = flag == CLIENT_NICKNAME ? it->second.nickname : it->second.uid;
    }
    // The client is there but was joined with "-" for this value, so the answer is the same as for
    // an unknown client.
    if (!value)
        return ERROR_client_invalid_id;
    *result = hand_out_text(st, *value);
    return ERROR_ok;
}

unsigned int do_get_channel_client_list(uint64 schID, uint64 channel, anyID** result)
{
    State& st = state();
    std::lock_guard guard(st.lock);
    REQUIRE_JOINED(schID, conn);
    if (result == nullptr)
        return ERROR_parameter_invalid;
    // Without this test, channel 0 would list the clients that are off the server, because that is
    // how they are stored.
    if (channel == 0)
        return ERROR_channel_invalid_id;
    std::vector<anyID> ids;
    if (conn->channel == channel)
        ids.push_back(conn->own_id);
    for (const auto& [id, c] : st.clients)
        if (c.channel == channel)
            ids.push_back(id);
    // Ascending ids closed by a 0: the bot and the listener in the same channel give {1, 2, 0}. An
    // unknown channel is not an error and gives a list of just the 0.
    std::sort(ids.begin(), ids.end());
    ids.push_back(0);
    auto* list = static_cast<anyID*>(std::malloc(ids.size() * sizeof(anyID)));
    std::copy(ids.begin(), ids.end(), list);
    // Recorded like the texts, so the program returns the list through ts3client_freeMemory too.
    st.handed_out.insert(list);
    *result = list;
    return ERROR_ok;
}

unsigned int do_send_channel_text(uint64 schID, const char* message, uint64 channel)
{
    State& st = state();
    std::string nickname, uid;
    anyID own;
    {
        std::lock_guard guard(st.lock);
        REQUIRE_JOINED(schID, conn);
        // Stricter than the joined test above: while the connection is still establishing, clients
        // can be queried but chat is refused.
        if (conn->status != STATUS_CONNECTION_ESTABLISHED)
            return ERROR_not_connected;
        if (message == nullptr)
            return ERROR_parameter_invalid;
        // The server only takes messages to the channel the sender is in.
        if (channel != conn->channel)
            return ERROR_channel_invalid_id;
        nickname = conn->nickname;
        uid = conn->uid;
        // The sender's data is copied out so that the console write and the post can happen
        // without the lock.
        own = conn->own_id;
    }
    console_write(stdout, "[chat] " + nickname + ": " + message + "\n");
    // The server sends every channel message back to its sender too.
    st.events.post([schID, channel, own, nickname, uid, text = std::string(message)] {
        fire_text(schID, TextMessageTarget_CHANNEL, static_cast<anyID>(channel), own, nickname, uid, text);
    });
    return ERROR_ok;
}

unsigned int do_register_device(const char* id, int capture_rate, int capture_channels, int playback_rate,
                                int playback_channels)
{
    State& st = state();
    std::lock_guard guard(st.lock);
    REQUIRE_INIT();
    // Rates only have to be positive and are not stored; channels may be 1 or 2.
    if (id == nullptr || *id == '\0' || capture_rate <= 0 || playback_rate <= 0 || capture_channels < 1 ||
        capture_channels > 2 || playback_channels < 1 || playback_channels > 2)
        return ERROR_parameter_invalid;
    // A device id is unique until it is unregistered. Replacing the entry would lose its open
    // descriptor.
    if (st.devices.count(id) != 0)
        return ERROR_currently_not_possible;
    Device device;
    device.channels = capture_channels;
    std::string file = capture_file_name(id);
    // Emptied at registration, so the file holds the audio of one registration only. A failed open
    // is reported, yet the device is registered all the same.
    device.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (device.fd < 0)
        std::perror(("[ts3client] " + file).c_str());
    st.devices[id] = device;
    return ERROR_ok;
}

unsigned int do_unregister_device(const char* id)
{
    State& st = state();
    std::lock_guard guard(st.lock);
    REQUIRE_INIT();
    // A null id is turned into the end iterator, so it gets the same answer as an id that was
    // never registered.
    auto it = id ? st.devices.find(id) : st.devices.end();
    if (it == st.devices.end())
        return ERROR_sound_unknown_device;
    if (it->second.fd >= 0)
        ::close(it->second.fd);
    st.devices.erase(it);
    return ERROR_ok;
}

unsigned int do_open_capture(uint64 schID, const char* mode, const char* device)
{
    State& st = state();
    std::lock_guard guard(st.lock);
    REQUIRE_INIT();
    REQUIRE_CONNECTION(schID, conn);
    if (mode == nullptr || device == nullptr)
        return ERROR_parameter_invalid;
    // A connection holds at most one capture device, and it has to be closed before another is
    // opened.
    if (conn->capture_open)
        return ERROR_sound_handler_has_device;
    // The only mode is "custom", with a device that has been registered before.
    if (std::strcmp(mode, "custom") != 0 || st.devices.count(device) == 0)
        return ERROR_sound_unknown_device;
    conn->capture_open = true;
    return ERROR_ok;
}

unsigned int do_capture_data(const char* device, const short* buffer, int frames)
{
    State& st = state();
    std::lock_guard guard(st.lock);
    REQUIRE_INIT();
    auto it = device ? st.devices.find(device) : st.devices.end();
    if (it == st.devices.end())
        return ERROR_sound_unknown_device;
    // A call with no frames is valid even without a buffer and writes nothing.
    if (frames < 0 || (buffer == nullptr && frames > 0))
        return ERROR_parameter_invalid;
    if (it->second.fd >= 0 && frames > 0) {
        // A frame holds one sample per channel: 960 frames of a stereo device are 960 * 2 * 2 =
        // 3840 bytes with 16-bit samples. The channel count comes from the registration, so the
        // buffer must match it.
        size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(it->second.channels) * sizeof(short);
        [[maybe_unused]] ssize_t n = ::write(it->second.fd, buffer, bytes);
    }
    return ERROR_ok;
}

// The shared body of the two close functions; e is the scripted outcome, and the work is skipped
// when it is already an error. Closing something that is not open succeeds.
unsigned int close_device(const char* fn, unsigned int e, uint64 schID, bool capture)
{
    if (e == 0) {
        State& st = state();
        std::lock_guard guard(st.lock);
        e = [&]() -> unsigned int {
            REQUIRE_INIT();
            REQUIRE_CONNECTION(schID, conn);
            // The playback side keeps no state, so for it only the library and the handler are
            // checked.
            if (capture)
                conn->capture_open = false;
            return ERROR_ok;
        }();
    }
    call_log().write(fn, CallLog::code(e), {CallLog::number(schID)});
    return e;
}

}  // namespace
}  // namespace standin

// ---- The exported functions: scripted outcome, implementation, record.

using namespace standin;

// Counts the call and sleeps any scripted delay, so it stands before the state lock is taken. It
// leaves fn and e in scope: a function does its work only while e is 0 and logs the outcome either
// way, so scripted failures are recorded too.
#define BEGIN(name)                                                                                                    \
    static const char* const fn = name;                                                                                \
    unsigned int e = scripted(fn);

extern "C" {

unsigned int ts3client_initClientLib(const ClientUIFunctions* functionPointers,
                                     const ClientUIFunctionsRare* functionRarePointers, int usedLogTypes,
                                     const char* logFileFolder, const char* resourcesFolder)
{
    {
        // A new run of the library reads its test settings anew.
        std::lock_guard guard(state().lock);
        // Only when no run is active, so a mistaken second initialisation leaves the rules and
        // counts alone. It comes before BEGIN so that a rule from the environment can already
        // apply to this very call.
        if (!state().initialised) {
            standin::script().load_environment();
            call_log().open_from_environment();
        }
    }
    BEGIN("ts3client_initClientLib");
    if (e == 0)
        e = standin::do_init(functionPointers, usedLogTypes);
    // Of the two callback tables only the first is used; for the second, the log notes just
    // whether one was passed. The folders are logged and not used.
    call_log().write(fn, CallLog::code(e),
                     {functionPointers ? "table" : "null", functionRarePointers ? "table" : "null",
                      CallLog::number(static_cast<uint64_t>(usedLogTypes)), CallLog::text(logFileFolder),
                      CallLog::text(resourcesFolder)});
    return e;
}

unsigned int ts3client_destroyClientLib(void)
{
    BEGIN("ts3client_destroyClientLib");
    // A scripted failure skips the shutdown altogether: the library stays initialised and its
    // threads keep running.
    if (e == 0)
        e = standin::do_destroy();
    call_log().write(fn, CallLog::code(e), {});
    return e;
}

unsigned int ts3client_getErrorMessage(unsigned int errorCode, char** error)
{
    BEGIN("ts3client_getErrorMessage");
    if (e == 0) {
        // Works without an initialised library, so the program can also turn a failed
        // initialisation into text. The returned text has to be freed like any other.
        if (error == nullptr) {
            e = ERROR_parameter_invalid;
        } else {
            std::lock_guard guard(state().lock);
            *error = standin::hand_out_text(state(), standin::error_text(errorCode));
        }
    }
    call_log().write(fn, CallLog::code(e), {CallLog::code(errorCode)});
    return e;
}

unsigned int ts3client_freeMemory(void* pointer)
{
    BEGIN("ts3client_freeMemory");
    // A null pointer is accepted and does nothing.
    if (e == 0 && pointer != nullptr) {
        std::lock_guard guard(state().lock);
        // The pointer is freed only if it is still on record, and the record goes first. A second
        // free of the same pointer, or one that came from elsewhere, is answered with an error and
        // a message instead of reaching free.
        if (state().handed_out.erase(pointer) == 1) {
            std::free(pointer);
        } else {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%p", pointer);
            console_write(stderr,
                          std::string("[ts3client] freeMemory: ") + shown + " was not handed out by the library\n");
            e = ERROR_parameter_invalid;
        }
    }
    call_log().write(fn, CallLog::code(e), {pointer ? "pointer" : "null"});
    return e;
}

// The text is also kept in a local, so it can be logged in full after the lock is released, when
// the program may already have freed its copy.
unsigned int ts3client_createIdentity(char** result)
{
    BEGIN("ts3client_createIdentity");
    std::string identity;
    if (e == 0) {
        std::lock_guard guard(state().lock);
        if (!state().initialised)
            e = ERROR_clientlibrary_not_initialised;
        else if (result == nullptr)
            e = ERROR_parameter_invalid;
        else
            *result = standin::hand_out_text(state(), identity = standin::new_identity(state().identity_bytes));
    }
    call_log().write(fn, CallLog::code(e), {e == 0 ? CallLog::text(identity) : "-"});
    return e;
}

unsigned int ts3client_spawnNewServerConnectionHandler(int port, uint64* result)
{
    BEGIN("ts3client_spawnNewServerConnectionHandler");
    uint64 id = 0;
    if (e == 0) {
        std::lock_guard guard(state().lock);
        if (!state().initialised) {
            e = ERROR_clientlibrary_not_initialised;
        } else if (result == nullptr || port < 0) {
            e = ERROR_parameter_invalid;
        } else {
            // Ids count up and are not reused within a run. The new handler starts disconnected; a
            // failed call logs the id as 0.
            id = state().next_handler++;
            state().connections[id] = {};
            *result = id;
        }
    }
    call_log().write(fn, CallLog::code(e), {CallLog::number(static_cast<uint64_t>(port)), CallLog::number(id)});
    return e;
}

unsigned int ts3client_startConnection(uint64 serverConnectionHandlerID, const char* identity, const char* ip,
                                       unsigned int port, const char* nickname, const char** defaultChannelArray,
                                       const char* defaultChannelPassword, const char* serverPassword)
{
    BEGIN("ts3client_startConnection");
    // The port and both passwords go to the log only; the simulated server accepts whatever is
    // given.
    if (e == 0)
        e = standin::do_start_connection(serverConnectionHandlerID, identity, ip, nickname, defaultChannelArray);
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), CallLog::text(identity), CallLog::text(ip),
                      CallLog::number(port), CallLog::text(nickname), CallLog::path(defaultChannelArray),
                      CallLog::text(defaultChannelPassword), CallLog::text(serverPassword)});
    return e;
}

unsigned int ts3client_stopConnection(uint64 serverConnectionHandlerID, const char* quitMessage)
{
    BEGIN("ts3client_stopConnection");
    if (e == 0)
        e = standin::do_stop_connection(serverConnectionHandlerID, quitMessage);
    call_log().write(fn, CallLog::code(e), {CallLog::number(serverConnectionHandlerID), CallLog::text(quitMessage)});
    return e;
}

unsigned int ts3client_getClientID(uint64 serverConnectionHandlerID, anyID* result)
{
    BEGIN("ts3client_getClientID");
    if (e == 0) {
        auto& st = state();
        std::lock_guard guard(st.lock);
        // The checks return from this lambda and not from the function, so the log record below is
        // written on failure as well.
        e = [&]() -> unsigned int {
            REQUIRE_JOINED(serverConnectionHandlerID, conn);
            if (result == nullptr)
                return ERROR_parameter_invalid;
            *result = conn->own_id;
            return ERROR_ok;
        }();
    }
    // The result pointer is read only on success, when it is known not to be null.
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), e == 0 ? CallLog::number(*result) : "-"});
    return e;
}

unsigned int ts3client_getChannelOfClient(uint64 serverConnectionHandlerID, anyID clientID, uint64* result)
{
    BEGIN("ts3client_getChannelOfClient");
    if (e == 0) {
        auto& st = state();
        std::lock_guard guard(st.lock);
        e = [&]() -> unsigned int {
            REQUIRE_JOINED(serverConnectionHandlerID, conn);
            if (result == nullptr)
                return ERROR_parameter_invalid;
            // The bot is looked up in the connection, anyone else in the clients map, where
            // channel 0 means not on the server.
            if (clientID == conn->own_id) {
                *result = conn->channel;
                return ERROR_ok;
            }
            auto it = st.clients.find(clientID);
            if (it == st.clients.end() || it->second.channel == 0)
                return ERROR_client_invalid_id;
            *result = it->second.channel;
            return ERROR_ok;
        }();
    }
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), CallLog::number(clientID),
                      e == 0 ? CallLog::number(*result) : "-"});
    return e;
}

unsigned int ts3client_getClientVariableAsString(uint64 serverConnectionHandlerID, anyID clientID, size_t flag,
                                                 char** result)
{
    BEGIN("ts3client_getClientVariableAsString");
    if (e == 0)
        e = standin::do_get_client_variable(serverConnectionHandlerID, clientID, flag, result);
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), CallLog::number(clientID), CallLog::number(flag),
                      e == 0 ? CallLog::text(*result) : "-"});
    return e;
}

unsigned int ts3client_getChannelClientList(uint64 serverConnectionHandlerID, uint64 channelID, anyID** result)
{
    BEGIN("ts3client_getChannelClientList");
    if (e == 0)
        e = standin::do_get_channel_client_list(serverConnectionHandlerID, channelID, result);
    std::string ids = "-";
    if (e == 0) {
        // Writes the ids up to the closing 0, as in "[1,2]" or "[]"; a size above 1 means that an
        // id follows the bracket, so a comma is due. A failed call logs "-".
        ids = "[";
        for (anyID* p = *result; *p != 0; ++p) {
            if (ids.size() > 1)
                ids += ',';
            ids += std::to_string(*p);
        }
        ids += "]";
    }
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), CallLog::number(channelID), ids});
    return e;
}

unsigned int ts3client_requestSendChannelTextMsg(uint64 serverConnectionHandlerID, const char* message,
                                                 uint64 targetChannelID, const char* returnCode)
{
    BEGIN("ts3client_requestSendChannelTextMsg");
    if (e == 0)
        e = standin::do_send_channel_text(serverConnectionHandlerID, message, targetChannelID);
    // The return code is only logged; no event answers it.
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), CallLog::text(message),
                      CallLog::number(targetChannelID), CallLog::text(returnCode)});
    return e;
}

unsigned int ts3client_registerCustomDevice(const char* deviceID, const char* deviceDisplayName, int capFrequency,
                                            int capChannels, int playFrequency, int playChannels)
{
    BEGIN("ts3client_registerCustomDevice");
    if (e == 0)
        e = standin::do_register_device(deviceID, capFrequency, capChannels, playFrequency, playChannels);
    // The display name is recorded here and used nowhere else.
    call_log().write(fn, CallLog::code(e),
                     {CallLog::text(deviceID), CallLog::text(deviceDisplayName), std::to_string(capFrequency),
                      std::to_string(capChannels), std::to_string(playFrequency), std::to_string(playChannels)});
    return e;
}

unsigned int ts3client_unregisterCustomDevice(const char* deviceID)
{
    BEGIN("ts3client_unregisterCustomDevice");
    if (e == 0)
        e = standin::do_unregister_device(deviceID);
    call_log().write(fn, CallLog::code(e), {CallLog::text(deviceID)});
    return e;
}

unsigned int ts3client_openCaptureDevice(uint64 serverConnectionHandlerID, const char* modeID,
                                         const char* captureDevice)
{
    BEGIN("ts3client_openCaptureDevice");
    // Sets a flag on the connection. ts3client_processCustomCaptureData does not look at it and
    // writes for any registered device.
    if (e == 0)
        e = standin::do_open_capture(serverConnectionHandlerID, modeID, captureDevice);
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), CallLog::text(modeID), CallLog::text(captureDevice)});
    return e;
}

unsigned int ts3client_closeCaptureDevice(uint64 serverConnectionHandlerID)
{
    BEGIN("ts3client_closeCaptureDevice");
    return close_device(fn, e, serverConnectionHandlerID, true);
}

unsigned int ts3client_closePlaybackDevice(uint64 serverConnectionHandlerID)
{
    BEGIN("ts3client_closePlaybackDevice");
    return close_device(fn, e, serverConnectionHandlerID, false);
}

unsigned int ts3client_setPreProcessorConfigValue(uint64 serverConnectionHandlerID, const char* ident,
                                                  const char* value)
{
    BEGIN("ts3client_setPreProcessorConfigValue");
    // Checks its arguments and logs the setting without storing it, since no audio is processed
    // here.
    if (e == 0) {
        auto& st = state();
        std::lock_guard guard(st.lock);
        e = [&]() -> unsigned int {
            REQUIRE_INIT();
            REQUIRE_CONNECTION(serverConnectionHandlerID, conn);
            (void)conn;
            return ident == nullptr || value == nullptr ? ERROR_parameter_invalid : ERROR_ok;
        }();
    }
    call_log().write(fn, CallLog::code(e),
                     {CallLog::number(serverConnectionHandlerID), CallLog::text(ident), CallLog::text(value)});
    return e;
}

unsigned int ts3client_processCustomCaptureData(const char* deviceName, const short* buffer, int samples)
{
    BEGIN("ts3client_processCustomCaptureData");
    // The samples argument counts frames, that is, samples per channel. The log gets this number
    // and not the audio, which goes to the device's file.
    if (e == 0)
        e = standin::do_capture_data(deviceName, buffer, samples);
    call_log().write(fn, CallLog::code(e), {CallLog::text(deviceName), std::to_string(samples)});
    return e;
}

}  // extern "C"

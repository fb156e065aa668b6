// lyrabridge-bot: the standalone bot. It runs on the TeamSpeak 3 ClientLib instead of inside the
// TeamSpeak client: main starts the ClientLib, keeps the client identity in "lyrabridge.identity",
// opens one server connection handler, registers the custom capture device, creates the controller
// and the D-Bus service and fills its chat command table; then the main thread waits for good. All
// further work runs on the ClientLib's callback threads, the controller's loop thread, the streaming
// thread and the D-Bus thread. The process ends through ".quit" or a signal.
//
// It reads no arguments and no environment variables; every file it touches lies in the working
// folder.
//
// Catch-all places: every ClientLib callback catches whatever its body throws and prints one line
// (at_c_boundary); main catches what start-up throws, prints one line and ends with status 1.
// Diagnostic lines are not guarded: utils::print_line throws nothing but std::bad_alloc.

#include <clientlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "chatfrontend.h"
#include "clientlib_functions.h"
#include "ilyrabridge.h"
#include "lyrabridge.h"
#include "lyrabridgedbus.h"
#include "tssoundsink.h"
#include "unique_fd.h"
#include "utils.h"

namespace {

constexpr const char* identity_file = "lyrabridge.identity";
// Where a new identity is written before it takes the final name (see store_identity).
constexpr const char* identity_temp_file = "lyrabridge.identity.tmp";

using Move = ChatFrontend::Move;

}  // namespace

// The controller reaches the ClientLib through a function table of the host table's shape; this is
// the bot's copy, as the plugin keeps its copy of the host's. Written once by main before the
// controller exists.
TS3Functions clientlib;
// Created by main, never destroyed: the process ends through a signal.
ILyrabridge* lyrabridge = nullptr;
LyrabridgeDbus* lyrabridge_dbus = nullptr;
// Command word to handler taking the argument text. Filled by main, then only read.
ChatFrontend::CommandTable commands;

namespace {

// Held by main for the whole start-up. The ClientLib calls back only after the connection was
// requested, 2 s into the loop thread's life and so normally long after start-up; a callback that
// comes earlier waits here until the three objects above are complete, and taking the lock also
// orders main's writes of them before the callback's reads.
std::mutex startup_lock;

void wait_for_startup()
{
    std::lock_guard<std::mutex> guard(startup_lock);
}

// The ClientLib's text for an error code, or "" when it has none. The library's text is released.
std::string error_text(unsigned int error)
{
    char* text = nullptr;
    if (ts3client_getErrorMessage(error, &text) != ERROR_ok || text == nullptr)
        return "";
    std::string copy = text;
    ts3client_freeMemory(text);
    return copy;
}

// ---- identity ----

// The whole content of the identity file, byte for byte; empty when it cannot be opened or read.
// The open cannot block: a named pipe (or a device) in the file's place is refused at once with a
// line on standard error, where a blocking open would hold start-up until some writer came.
std::string read_identity()
{
    utils::RegularFile file = utils::open_regular_file(identity_file);
    if (file.failure == utils::RegularFile::Failure::not_regular) {
        struct stat entry {};
        // A folder is simply unreadable; anything else in its place is worth a word.
        if (stat(identity_file, &entry) != 0 || !S_ISDIR(entry.st_mode))
            utils::print_line(stderr, "Unable to read ", identity_file, ": ", file.reason());
        return "";
    }
    if (!file)
        return "";
    std::string content;
    if (!utils::read_all(file.fd.get(), content))
        return "";  // a read error: the empty identity
    return content;
}

// Writes all of `text` to `fd`; false on any failure.
bool write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Stores a new identity, owner-only and without a line end, so that "lyrabridge.identity" is at
// every moment either absent or whole: a start killed half-way must never leave a cut or empty
// identity behind, which every later start would read and use. The text goes to a temporary file
// beside it, reaches the disk, and only then is renamed over the final name. The temporary has one
// fixed name: a leftover of a killed start is never read as the identity and is replaced by the next
// start instead of piling up. On any failure the temporary goes again and the identity serves this
// run only (the next start makes another one).
void store_identity(const std::string& identity)
{
    // A fresh file made by us alone: whatever a killed start left under the name (or anything
    // else put there) is removed, never written through or reused with its old permissions.
    unlink(identity_temp_file);
    UniqueFd fd(open(identity_temp_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return;
    bool ok = write_all(fd.get(), identity) && fsync(fd.get()) == 0;
    int close_result = close(fd.release());
    if (!ok || close_result != 0 || rename(identity_temp_file, identity_file) != 0) {
        unlink(identity_temp_file);
        return;
    }
    // The rename itself reaches the disk with the folder's entry; without this a power cut could
    // still lose the file (though never cut it).
    UniqueFd folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        fsync(folder.get());
}

}  // namespace

// The identity for this run: read from "lyrabridge.identity" when an entry of that name exists
// (whatever its kind), otherwise newly created by the ClientLib and stored there.
std::string getClientIdentity()
{
    struct stat entry {};
    if (lstat(identity_file, &entry) == 0)
        return read_identity();

    char* text = nullptr;
    unsigned int error = ts3client_createIdentity(&text);
    if (error != ERROR_ok || text == nullptr) {
        // No identity text to use; the connection attempt then reports what the server makes of it.
        utils::print_line(stdout, "Unable to create identity: ", error_text(error));
        return "";
    }
    std::string identity = text;
    ts3client_freeMemory(text);
    store_identity(identity);
    return identity;
}

namespace {

// The chat commands, the connection and the client moves; it reads the three globals above each
// time it runs.
ChatFrontend frontend(
    clientlib, lyrabridge, commands,
    [](anyID fromID, const char* message) {
        if (lyrabridge_dbus)
            lyrabridge_dbus->sendCommandSignal(fromID, message);
    },
    [] {
        // The loop thread may be waiting for a D-Bus client's answer, with QUIT queued behind it.
        if (lyrabridge_dbus)
            lyrabridge_dbus->abandon_calls();
    });

// ---- ClientLib callbacks (the ClientLib's threads) ----

void onConnectStatusChangeEvent(uint64 schID, int newStatus, unsigned int /*errorNumber*/)
{
    at_c_boundary("connection status event", [&] {
        wait_for_startup();
        frontend.connection_changed(schID, newStatus);
    });
}

void onClientMoveEvent(uint64 schID, anyID clientID, uint64 oldChannelID, uint64 newChannelID, int /*visibility*/,
                       const char* /*moveMessage*/)
{
    at_c_boundary("client move event", [&] {
        wait_for_startup();
        frontend.client_moved(Move::self_move, schID, clientID, oldChannelID, newChannelID);
    });
}

void onClientMoveMovedEvent(uint64 schID, anyID clientID, uint64 oldChannelID, uint64 newChannelID, int /*visibility*/,
                            anyID /*moverID*/, const char* /*moverName*/, const char* /*moverUniqueIdentifier*/,
                            const char* /*moveMessage*/)
{
    at_c_boundary("client moved event", [&] {
        wait_for_startup();
        frontend.client_moved(Move::moved, schID, clientID, oldChannelID, newChannelID);
    });
}

void onClientKickFromChannelEvent(uint64 schID, anyID clientID, uint64 oldChannelID, uint64 newChannelID,
                                  int /*visibility*/, anyID /*kickerID*/, const char* /*kickerName*/,
                                  const char* /*kickerUniqueIdentifier*/, const char* /*kickMessage*/)
{
    at_c_boundary("channel kick event", [&] {
        wait_for_startup();
        frontend.client_moved(Move::kicked_from_channel, schID, clientID, oldChannelID, newChannelID);
    });
}

void onClientKickFromServerEvent(uint64 schID, anyID clientID, uint64 oldChannelID, uint64 newChannelID,
                                 int /*visibility*/, anyID /*kickerID*/, const char* /*kickerName*/,
                                 const char* /*kickerUniqueIdentifier*/, const char* /*kickMessage*/)
{
    at_c_boundary("server kick event", [&] {
        wait_for_startup();
        frontend.client_moved(Move::kicked_from_server, schID, clientID, oldChannelID, newChannelID);
    });
}

void onTextMessageEvent(uint64 /*schID*/, anyID /*targetMode*/, anyID /*toID*/, anyID fromID, const char* /*fromName*/,
                        const char* /*fromUniqueIdentifier*/, const char* message)
{
    at_c_boundary("text message event", [&] {
        wait_for_startup();
        frontend.text_message(fromID, message);
    });
}

void onChannelSubscribeEvent(uint64 /*schID*/, uint64 /*channelID*/) {}

}  // namespace

int main()
{
    std::unique_lock<std::mutex> startup(startup_lock);
    bool line_open = false;  // "Starting LyrabridgeDbus..." waits for the rest of its line
    try {
        ClientUIFunctions funcs;
        std::memset(&funcs, 0, sizeof funcs);
        funcs.onConnectStatusChangeEvent = onConnectStatusChangeEvent;
        funcs.onClientMoveEvent = onClientMoveEvent;
        funcs.onClientMoveMovedEvent = onClientMoveMovedEvent;
        funcs.onClientKickFromChannelEvent = onClientKickFromChannelEvent;
        funcs.onClientKickFromServerEvent = onClientKickFromServerEvent;
        funcs.onTextMessageEvent = onTextMessageEvent;
        funcs.onChannelSubscribeEvent = onChannelSubscribeEvent;

        unsigned int error = ts3client_initClientLib(&funcs, nullptr, LogType_CONSOLE, nullptr, nullptr);
        if (error != ERROR_ok) {
            char* errormsg = nullptr;
            if (ts3client_getErrorMessage(error, &errormsg) == ERROR_ok) {
                utils::print_line(stdout, "Error initialzing clientlib: ", errormsg);
                ts3client_freeMemory(errormsg);
            }
            return 1;
        }

        std::string identity = getClientIdentity();

        uint64 schID = 0;
        error = ts3client_spawnNewServerConnectionHandler(0, &schID);
        if (error != ERROR_ok) {
            utils::print_line(stdout, "Error spawning server connection handler: ", static_cast<int>(error));
            return 1;
        }

        utils::print_line(stdout, "Lyrabridge: init");

        error = register_custom_device(clientlib_functions());
        if (error != ERROR_ok)
            utils::print_line(stdout, "Unable to register custom device: ", error_text(error));

        clientlib = clientlib_functions();
        lyrabridge = new Lyrabridge(clientlib, ts3client_startConnection, identity, schID);

        utils::print_piece(stdout, "Starting LyrabridgeDbus...");
        line_open = true;
        lyrabridge_dbus = new LyrabridgeDbus(*lyrabridge);
        line_open = false;

        frontend.init_commands();
    } catch (...) {
        if (line_open)
            utils::print_line(stdout);
        report_exception("start-up");
        return 1;
    }
    startup.unlock();

    // Nothing wakes the main thread; pause() only returns for a caught signal, and none is caught.
    for (;;)
        pause();
}

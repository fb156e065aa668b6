// liblyrabridge: the TeamSpeak 3 client plugin. A thin front end: it registers the custom capture
// device, owns the controller and the D-Bus service from ts3plugin_init to ts3plugin_shutdown,
// turns chat commands into requests and hands client moves to the user manager.
//
// Only the fifteen ts3plugin_* entry points are exported (the library is built with hidden
// visibility and hides the symbols of the libraries linked into it), so nothing of ours can clash
// with the host or with other plugins.
//
// Catch-all places: every export catches whatever its body throws (at_c_boundary, or init's own
// catch), prints one line and returns normally; an exception must never unwind into the TeamSpeak
// client. Diagnostic lines are not guarded: utils::print_line throws nothing but std::bad_alloc,
// and report_exception relies on the same.

#include <cstdint>
#include <string>
#include <type_traits>

#include "chatfrontend.h"
#include "ilyrabridge.h"
#include "lyrabridge.h"
#include "lyrabridgedbus.h"
#include "teamspeak/public_definitions.h"
#include "teamspeak/public_errors.h"
#include "ts3_functions.h"
#include "tssoundsink.h"
#include "utils.h"

#define LYRABRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int PLUGIN_API_VERSION = 23;

using Move = ChatFrontend::Move;

// Deleting the two objects throws nothing (a throwing destructor would end the process, not reach a
// catch), so init's clean-up and shutdown need no catch around them.
static_assert(std::is_nothrow_destructible_v<ILyrabridge>);
static_assert(std::is_nothrow_destructible_v<LyrabridgeDbus>);

}  // namespace

// The plugin's copy of the host's table. The controller, its user manager and its capture sink keep
// a reference to it, so it stays in place for the life of the library. Written by
// ts3plugin_setFunctionPointers only.
TS3Functions ts3;
// Owned from ts3plugin_init to ts3plugin_shutdown. The host calls init, shutdown and the event
// callbacks one at a time, so these are read without a lock by the callbacks and the handlers.
ILyrabridge* lyrabridge = nullptr;
LyrabridgeDbus* lyrabridge_dbus = nullptr;
// Command word to handler taking the argument text. Filled by ts3plugin_init, never emptied.
ChatFrontend::CommandTable commands;

namespace {

// The chat commands, the connection and the client moves; it reads the three globals above each
// time it runs.
ChatFrontend frontend(
    ts3, lyrabridge, commands,
    [](anyID fromID, const char* message) {
        if (lyrabridge_dbus)
            lyrabridge_dbus->sendCommandSignal(fromID, message);
    },
    [] {
        // The loop thread may be waiting for a D-Bus client's answer, with QUIT queued behind it.
        if (lyrabridge_dbus)
            lyrabridge_dbus->abandon_calls();
    });

// Releases what a failed ts3plugin_init made, so that the host can unload the plugin at once.
void release_after_failed_init(bool device_registered) noexcept
{
    delete lyrabridge_dbus;
    lyrabridge_dbus = nullptr;
    delete lyrabridge;
    lyrabridge = nullptr;
    if (device_registered)
        ts3.unregisterCustomDevice(custom_device_id);
}

}  // namespace

LYRABRIDGE_EXPORT const char* ts3plugin_name()
{
    return "Lyrabridge";
}
LYRABRIDGE_EXPORT const char* ts3plugin_version()
{
    return "0.1";
}
LYRABRIDGE_EXPORT int ts3plugin_apiVersion()
{
    return PLUGIN_API_VERSION;
}
LYRABRIDGE_EXPORT const char* ts3plugin_author()
{
    return "Tolvard";
}
LYRABRIDGE_EXPORT const char* ts3plugin_description()
{
    return "it plays music bruv";
}

LYRABRIDGE_EXPORT void ts3plugin_setFunctionPointers(const struct TS3Functions funcs)
{
    ts3 = funcs;
}

LYRABRIDGE_EXPORT int ts3plugin_init()
{
    bool device_registered = false;
    bool line_open = false;  // "Starting LyrabridgeDbus..." waits for the rest of its line
    try {
        utils::print_line(stdout, "Lyrabridge: init");

        unsigned error = register_custom_device(ts3);
        if (error != ERROR_ok) {
            char* errorMsg = nullptr;
            ts3.getErrorMessage(error, &errorMsg);
            utils::print_line(stdout, "Unable to register custom device: ", errorMsg ? errorMsg : "");
            if (errorMsg)
                ts3.freeMemory(errorMsg);
        } else {
            device_registered = true;
        }

        lyrabridge = new Lyrabridge(ts3);

        utils::print_piece(stdout, "Starting LyrabridgeDbus...");
        line_open = true;
        lyrabridge_dbus = new LyrabridgeDbus(*lyrabridge);
        line_open = false;

        frontend.init_commands();
        return 0;
    } catch (...) {
        if (line_open)
            utils::print_line(stdout);
        report_exception("init");
    }
    // Returning 1 makes the host unload the plugin; leave nothing running behind.
    release_after_failed_init(device_registered);
    return 1;
}

LYRABRIDGE_EXPORT void ts3plugin_shutdown()
{
    utils::print_line(stdout, "Lyrabridge: shutdown");
    // The service refers to the controller, so it goes first.
    delete lyrabridge_dbus;
    lyrabridge_dbus = nullptr;
    // Ends the loop thread and, with the streamer, the streaming thread that feeds the device.
    delete lyrabridge;
    lyrabridge = nullptr;
    ts3.unregisterCustomDevice(custom_device_id);
}

LYRABRIDGE_EXPORT void ts3plugin_onConnectStatusChangeEvent(uint64 schID, int newStatus, unsigned int /*errorNumber*/)
{
    at_c_boundary("connection status event", [&] { frontend.connection_changed(schID, newStatus); });
}

LYRABRIDGE_EXPORT void ts3plugin_onClientMoveEvent(uint64 schID, anyID clientID, uint64 oldChannelID,
                                                   uint64 newChannelID, int /*visibility*/, const char* /*moveMessage*/)
{
    at_c_boundary("client move event",
                  [&] { frontend.client_moved(Move::self_move, schID, clientID, oldChannelID, newChannelID); });
}

LYRABRIDGE_EXPORT void ts3plugin_onClientMoveMovedEvent(uint64 schID, anyID clientID, uint64 oldChannelID,
                                                        uint64 newChannelID, int /*visibility*/, anyID /*moverID*/,
                                                        const char* /*moverName*/,
                                                        const char* /*moverUniqueIdentifier*/,
                                                        const char* /*moveMessage*/)
{
    at_c_boundary("client moved event",
                  [&] { frontend.client_moved(Move::moved, schID, clientID, oldChannelID, newChannelID); });
}

LYRABRIDGE_EXPORT void ts3plugin_onClientKickFromChannelEvent(uint64 schID, anyID clientID, uint64 oldChannelID,
                                                              uint64 newChannelID, int /*visibility*/,
                                                              anyID /*kickerID*/, const char* /*kickerName*/,
                                                              const char* /*kickerUniqueIdentifier*/,
                                                              const char* /*kickMessage*/)
{
    at_c_boundary("channel kick event", [&] {
        frontend.client_moved(Move::kicked_from_channel, schID, clientID, oldChannelID, newChannelID);
    });
}

LYRABRIDGE_EXPORT void ts3plugin_onClientKickFromServerEvent(uint64 schID, anyID clientID, uint64 oldChannelID,
                                                             uint64 newChannelID, int /*visibility*/,
                                                             anyID /*kickerID*/, const char* /*kickerName*/,
                                                             const char* /*kickerUniqueIdentifier*/,
                                                             const char* /*kickMessage*/)
{
    at_c_boundary("server kick event", [&] {
        frontend.client_moved(Move::kicked_from_server, schID, clientID, oldChannelID, newChannelID);
    });
}

LYRABRIDGE_EXPORT int ts3plugin_onTextMessageEvent(uint64 /*schID*/, anyID /*targetMode*/, anyID /*toID*/, anyID fromID,
                                                   const char* /*fromName*/, const char* /*fromUniqueIdentifier*/,
                                                   const char* message, int /*ffIgnored*/)
{
    at_c_boundary("text message event", [&] { frontend.text_message(fromID, message); });
    return 0;
}

LYRABRIDGE_EXPORT void ts3plugin_onChannelSubscribeEvent(uint64 /*schID*/, uint64 /*channelID*/) {}

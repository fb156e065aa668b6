// liblyrabridge: the TeamSpeak 3 client plugin. A thin front end: it registers the custom capture
// device, owns the controller and the D-Bus service from ts3plugin_init to ts3plugin_shutdown,
// turns chat commands into requests and hands client moves to the user manager.
//
// Only the fifteen ts3plugin_* entry points are exported (the library is built with hidden
// visibility and hides the symbols of the libraries linked into it), so nothing of ours can clash
// with the host or with other plugins.
//
// Catch-all places: every export catches whatever its body throws, prints one line and returns
// normally; an exception must never unwind into the TeamSpeak client.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "ilyrabridge.h"
#include "lyrabridge.h"
#include "lyrabridgedbus.h"
#include "teamspeak/public_definitions.h"
#include "teamspeak/public_errors.h"
#include "ts3_functions.h"
#include "userrequest.h"
#include "utils.h"

#define LYRABRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int PLUGIN_API_VERSION = 23;
constexpr const char* PLUGIN_CUSTOM_DEVICE_NAME = "lyrabridge";

}  // namespace

// The plugin's copy of the host's table. The controller, its user manager and its capture sink keep
// a reference to it, so it stays in place for the life of the library. Written by
// ts3plugin_setFunctionPointers only.
TS3Functions ts3;
// Owned from ts3plugin_init to ts3plugin_shutdown. The host calls init, shutdown and the event
// callbacks one at a time, so these are read without a lock by the callbacks and the handlers.
ILyrabridge* lyrabridge = nullptr;
LyrabridgeDbus* lyrabridge_dbus = nullptr;
// Command word to handler taking the argument text. Filled by init_commands, never emptied.
std::map<std::string, std::function<void(const char*)>> commands;

namespace {

// Prints what an export caught; the export then returns normally.
void report_exception(const char* where) noexcept
{
    try {
        throw;
    } catch (const std::exception& e) {
        std::cerr << "Lyrabridge: " << where << " failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Lyrabridge: " << where << " failed" << std::endl;
    }
}

void send(RequestType type, decltype(UserRequest::data) data)
{
    if (lyrabridge)
        lyrabridge->send_request(UserRequest{type, std::move(data), FROM_CHAT});
}

// A handler that copies its argument whole into the request, as typed.
std::function<void(const char*)> text_command(RequestType type)
{
    return [type](const char* args) { send(type, std::string(args)); };
}

// A handler that ignores its argument.
std::function<void(const char*)> plain_command(RequestType type)
{
    return [type](const char*) { send(type, std::string()); };
}

void volume_command(const char* args)
{
    // strtod gives 0 for a text that starts with no number; that silences the bot.
    double value = std::strtod(args, nullptr);
    if (value >= 1)
        value /= 100;
    // A negative value or not-a-number fails this test and is dropped without a reply.
    if (value >= 0)
        send(RequestType::VOLUME, value);
}

void seek_command(const char* args)
{
    auto position = utils::parse_timestamp(args);
    if (!position) {
        if (lyrabridge)
            lyrabridge->send_message("Invalid timestamp.");
        return;
    }
    send(RequestType::SEEK, *position);
}

void users_command(const char*)
{
    if (!lyrabridge)
        return;
    IUserManager& users = lyrabridge->get_user_manager();
    std::string reply = "Clients in current channel: ";
    for (uint16_t client : users.clients_for_channel(users.own_channel)) {
        char name[256] = {};  // zeroed: the last byte stays a string end whatever the host writes
        if (ts3.getClientDisplayName(users.schID, client, name, 255) != ERROR_ok) {
            std::cerr << "Unable to get display name for user " << client << std::endl;
            continue;
        }
        reply += name;
        reply += " ";
    }
    lyrabridge->send_message(reply);
}

void init_commands()
{
    commands[".play"] = text_command(RequestType::PLAY);
    commands[".queue"] = text_command(RequestType::ENQUEUE);
    commands[".yt"] = text_command(RequestType::YOUTUBE);
    commands[".qyt"] = text_command(RequestType::YOUTUBE_ENQUEUE);
    commands[".ytdl"] = text_command(RequestType::YOUTUBE_DL);
    commands[".qytdl"] = text_command(RequestType::YOUTUBE_DL_ENQUEUE);
    commands[".stop"] = plain_command(RequestType::STOP);
    commands[".next"] = plain_command(RequestType::NEXT);
    commands[".playpause"] = plain_command(RequestType::PLAYPAUSE);
    commands[".pp"] = commands[".playpause"];
    commands[".volume"] = volume_command;
    commands[".v"] = commands[".volume"];
    commands[".quit"] = plain_command(RequestType::QUIT);
    commands[".users"] = users_command;
    commands[".seek"] = seek_command;
    commands[".tell"] = plain_command(RequestType::TELL);
    commands[".showqueue"] = plain_command(RequestType::SHOW_QUEUE);
    commands[".popqueue"] = plain_command(RequestType::POPQUEUE);
}

// Releases what a failed ts3plugin_init made, so that the host can unload the plugin at once.
void release_after_failed_init(bool device_registered) noexcept
{
    try {
        delete lyrabridge_dbus;
    } catch (...) {
    }
    lyrabridge_dbus = nullptr;
    try {
        delete lyrabridge;
    } catch (...) {
    }
    lyrabridge = nullptr;
    if (device_registered)
        ts3.unregisterCustomDevice(PLUGIN_CUSTOM_DEVICE_NAME);
}

void onGenericClientMove(uint64 serverConnectionHandlerID, anyID clientID, uint64 oldChannelID,
                         uint64 newChannelID)
{
    std::cout << "Client " << clientID << " moved to channel " << newChannelID << " from channel " << oldChannelID
              << std::endl;

    anyID myID = 0;
    if (ts3.getClientID(serverConnectionHandlerID, &myID) != ERROR_ok) {
        std::cerr << "Unable to get client id?" << std::endl;
        return;
    }
    if (!lyrabridge)
        return;
    if (clientID == myID) {
        lyrabridge->set_client_info(clientID, newChannelID);
        return;
    }
    // The user manager keeps channel ids in 16 bits; it ignores channel 0 (connect and disconnect).
    lyrabridge->get_user_manager().user_left_channel(static_cast<uint16_t>(oldChannelID), clientID);
    lyrabridge->get_user_manager().user_entered_channel(static_cast<uint16_t>(newChannelID), clientID);
}

}  // namespace

LYRABRIDGE_EXPORT const char* ts3plugin_name() { return "Lyrabridge"; }
LYRABRIDGE_EXPORT const char* ts3plugin_version() { return "0.1"; }
LYRABRIDGE_EXPORT int ts3plugin_apiVersion() { return PLUGIN_API_VERSION; }
LYRABRIDGE_EXPORT const char* ts3plugin_author() { return "Tolvard"; }
LYRABRIDGE_EXPORT const char* ts3plugin_description() { return "it plays music bruv"; }

LYRABRIDGE_EXPORT void ts3plugin_setFunctionPointers(const struct TS3Functions funcs) { ts3 = funcs; }

LYRABRIDGE_EXPORT int ts3plugin_init()
{
    bool device_registered = false;
    bool line_open = false;  // "Starting LyrabridgeDbus..." waits for the rest of its line
    try {
        std::cout << "Lyrabridge: init" << std::endl;

        unsigned error = ts3.registerCustomDevice(PLUGIN_CUSTOM_DEVICE_NAME, "Lyrabridge Source", 48000, 2, 48000, 2);
        if (error != ERROR_ok) {
            char* errorMsg = nullptr;
            ts3.getErrorMessage(error, &errorMsg);
            std::cout << "Unable to register custom device: " << (errorMsg ? errorMsg : "") << std::endl;
            if (errorMsg)
                ts3.freeMemory(errorMsg);
        } else {
            device_registered = true;
        }

        lyrabridge = new Lyrabridge(ts3);

        std::cout << "Starting LyrabridgeDbus..." << std::flush;
        line_open = true;
        lyrabridge_dbus = new LyrabridgeDbus(*lyrabridge);
        line_open = false;

        init_commands();
        return 0;
    } catch (...) {
        try {
            if (line_open)
                std::cout << std::endl;
        } catch (...) {
        }
        report_exception("init");
    }
    // Returning 1 makes the host unload the plugin; leave nothing running behind.
    release_after_failed_init(device_registered);
    return 1;
}

LYRABRIDGE_EXPORT void ts3plugin_shutdown()
{
    try {
        std::cout << "Lyrabridge: shutdown" << std::endl;
    } catch (...) {
    }
    // The service refers to the controller, so it goes first.
    if (lyrabridge_dbus) {
        try {
            delete lyrabridge_dbus;
        } catch (...) {
            report_exception("shutdown of the D-Bus service");
        }
        lyrabridge_dbus = nullptr;
    }
    // Ends the loop thread and, with the streamer, the streaming thread that feeds the device.
    if (lyrabridge) {
        try {
            delete lyrabridge;
        } catch (...) {
            report_exception("shutdown of the controller");
        }
        lyrabridge = nullptr;
    }
    ts3.unregisterCustomDevice(PLUGIN_CUSTOM_DEVICE_NAME);
}

LYRABRIDGE_EXPORT void ts3plugin_onConnectStatusChangeEvent(uint64 schID, int newStatus, unsigned int /*errorNumber*/)
{
    try {
        std::cout << "Connection status changed..." << std::endl;
        if (newStatus != STATUS_CONNECTION_ESTABLISHED)
            return;

        anyID myID = 0;
        if (ts3.getClientID(schID, &myID) != ERROR_ok) {
            std::cerr << "Unable to get client id?" << std::endl;
            return;
        }
        uint64 myChannelID = 0;
        if (ts3.getChannelOfClient(schID, myID, &myChannelID) != ERROR_ok) {
            std::cerr << "Unable to get channel?" << std::endl;
            return;
        }
        if (lyrabridge)
            lyrabridge->set_client_info(myID, myChannelID);
    } catch (...) {
        report_exception("connection status event");
    }
}

LYRABRIDGE_EXPORT void ts3plugin_onClientMoveEvent(uint64 schID, anyID clientID, uint64 oldChannelID,
                                                   uint64 newChannelID, int /*visibility*/,
                                                   const char* /*moveMessage*/)
{
    try {
        std::cout << "[Self-move] ";
        onGenericClientMove(schID, clientID, oldChannelID, newChannelID);
    } catch (...) {
        report_exception("client move event");
    }
}

LYRABRIDGE_EXPORT void ts3plugin_onClientMoveMovedEvent(uint64 serverConnectionHandlerID, anyID clientID,
                                                        uint64 oldChannelID, uint64 newChannelID,
                                                        int /*visibility*/, anyID /*moverID*/,
                                                        const char* /*moverName*/,
                                                        const char* /*moverUniqueIdentifier*/,
                                                        const char* /*moveMessage*/)
{
    try {
        std::cout << "[Moved] ";
        onGenericClientMove(serverConnectionHandlerID, clientID, oldChannelID, newChannelID);
    } catch (...) {
        report_exception("client moved event");
    }
}

LYRABRIDGE_EXPORT void ts3plugin_onClientKickFromChannelEvent(uint64 serverConnectionHandlerID, anyID clientID,
                                                              uint64 oldChannelID, uint64 newChannelID,
                                                              int /*visibility*/, anyID /*kickerID*/,
                                                              const char* /*kickerName*/,
                                                              const char* /*kickerUniqueIdentifier*/,
                                                              const char* /*kickMessage*/)
{
    try {
        std::cout << "[Kicked] ";
        onGenericClientMove(serverConnectionHandlerID, clientID, oldChannelID, newChannelID);
    } catch (...) {
        report_exception("channel kick event");
    }
}

LYRABRIDGE_EXPORT void ts3plugin_onClientKickFromServerEvent(uint64 serverConnectionHandlerID, anyID clientID,
                                                             uint64 oldChannelID, uint64 newChannelID,
                                                             int /*visibility*/, anyID /*kickerID*/,
                                                             const char* /*kickerName*/,
                                                             const char* /*kickerUniqueIdentifier*/,
                                                             const char* /*kickMessage*/)
{
    try {
        std::cout << "[SKicked] ";
        onGenericClientMove(serverConnectionHandlerID, clientID, oldChannelID, newChannelID);
    } catch (...) {
        report_exception("server kick event");
    }
}

LYRABRIDGE_EXPORT int ts3plugin_onTextMessageEvent(uint64 /*schID*/, anyID /*targetMode*/, anyID /*toID*/,
                                                   anyID fromID, const char* /*fromName*/,
                                                   const char* /*fromUniqueIdentifier*/, const char* message,
                                                   int /*ffIgnored*/)
{
    try {
        if (!message)
            message = "";
        std::cout << "Saw text message: " << message << ", from: " << fromID << std::endl;
        if (!lyrabridge)
            return 0;
        // The bot's own messages (its replies) are neither commands nor forwarded.
        if (fromID == lyrabridge->get_user_manager().own_id)
            return 0;

        // Only the first blank separates; the argument keeps every further blank.
        std::string msg = message;
        const char* command_args = "";
        auto space_location = msg.find(' ');
        if (space_location != std::string::npos) {
            msg[space_location] = '\0';
            command_args = msg.c_str() + space_location + 1;
        }
        std::string command_name(msg.c_str());

        // find, not operator[]: looking a word up must never add it to the table.
        auto command = commands.find(command_name);
        if (command != commands.end())
            command->second(command_args);
        else if (lyrabridge_dbus)
            lyrabridge_dbus->sendCommandSignal(fromID, message);
    } catch (...) {
        report_exception("text message event");
    }
    return 0;
}

LYRABRIDGE_EXPORT void ts3plugin_onChannelSubscribeEvent(uint64 /*schID*/, uint64 /*channelID*/) {}

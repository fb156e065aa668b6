#include "chatfrontend.h"

#ifdef LYRABRIDGE_STANDALONE
#include <clientlib.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include "teamspeak/public_errors.h"
#include "utils.h"

namespace {

// The client's name as chat shows it, or false when the host has none for it.
bool client_name(const TS3Functions& host, uint64 schID, anyID client, std::string& name)
{
#ifdef LYRABRIDGE_STANDALONE
    (void)host;
    char* text = nullptr;
    if (ts3client_getClientVariableAsString(schID, client, CLIENT_NICKNAME, &text) != ERROR_ok || text == nullptr)
        return false;
    name = text;
    ts3client_freeMemory(text);
#else
    char text[256] = {};  // zeroed: the last byte stays a string end whatever the host writes
    if (host.getClientDisplayName(schID, client, text, 255) != ERROR_ok)
        return false;
    name = text;
#endif
    return true;
}

const char* move_prefix(ChatFrontend::Move kind)
{
    switch (kind) {
    case ChatFrontend::Move::self_move:
        return "[Self-move] ";
    case ChatFrontend::Move::moved:
        return "[Moved] ";
    case ChatFrontend::Move::kicked_from_channel:
        return "[Kicked] ";
    case ChatFrontend::Move::kicked_from_server:
        return "[SKicked] ";
    }
    return "";
}

}  // namespace

ChatFrontend::ChatFrontend(const TS3Functions& host, ILyrabridge* const& lyrabridge, CommandTable& commands,
                           Forward forward, BeforeQuit before_quit)
    : host(host), lyrabridge(lyrabridge), commands(commands), forward(std::move(forward)),
      before_quit(std::move(before_quit))
{}

void ChatFrontend::send(RequestType type, decltype(UserRequest::data) data)
{
    if (lyrabridge)
        lyrabridge->send_request(UserRequest{type, std::move(data), FROM_CHAT});
}

ChatFrontend::Handler ChatFrontend::text_command(RequestType type)
{
    return [this, type](const char* args) { send(type, std::string(args)); };
}

ChatFrontend::Handler ChatFrontend::plain_command(RequestType type)
{
    return [this, type](const char*) { send(type, std::string()); };
}

void ChatFrontend::volume_command(const char* args)
{
    // strtod gives 0 for a text that starts with no number; that silences the bot.
    double value = std::strtod(args, nullptr);
    if (value >= 1)
        value /= 100;
    // A negative value or not-a-number fails this test and is dropped without a reply.
    if (value >= 0)
        send(RequestType::VOLUME, value);
}

void ChatFrontend::seek_command(const char* args)
{
    auto position = utils::parse_timestamp(args);
    if (!position) {
        if (lyrabridge)
            lyrabridge->send_message("Invalid timestamp.");
        return;
    }
    send(RequestType::SEEK, *position);
}

void ChatFrontend::quit_command(const char*)
{
    if (before_quit)
        before_quit();
    send(RequestType::QUIT, std::string());
}

// Lists the names of the clients recorded in the bot's channel, each followed by one blank.
void ChatFrontend::users_command(const char*)
{
    if (!lyrabridge)
        return;
    IUserManager& users = lyrabridge->get_user_manager();
    std::string reply = "Clients in current channel: ";
    for (uint16_t client : users.clients_for_channel(users.own_channel)) {
        std::string name;
        if (!client_name(host, users.schID, client, name)) {
            utils::print_line(stderr, "Unable to get display name for user ", client);
            continue;
        }
        reply += name;
        reply += " ";
    }
    lyrabridge->send_message(reply);
}

void ChatFrontend::init_commands()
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
    commands[".volume"] = [this](const char* args) { volume_command(args); };
    commands[".quit"] = [this](const char* args) { quit_command(args); };
    commands[".users"] = [this](const char* args) { users_command(args); };
    commands[".seek"] = [this](const char* args) { seek_command(args); };
    commands[".tell"] = plain_command(RequestType::TELL);
    commands[".showqueue"] = plain_command(RequestType::SHOW_QUEUE);
#ifndef LYRABRIDGE_STANDALONE
    commands[".pp"] = commands[".playpause"];
    commands[".v"] = commands[".volume"];
    commands[".popqueue"] = plain_command(RequestType::POPQUEUE);
#endif
}

void ChatFrontend::connection_changed(uint64 schID, int newStatus)
{
    utils::print_line(stdout, "Connection status changed...");
    if (newStatus != STATUS_CONNECTION_ESTABLISHED)
        return;

    anyID myID = 0;
    if (host.getClientID(schID, &myID) != ERROR_ok) {
        utils::print_line(stderr, "Unable to get client id?");
        return;
    }
    uint64 myChannelID = 0;
    if (host.getChannelOfClient(schID, myID, &myChannelID) != ERROR_ok) {
        utils::print_line(stderr, "Unable to get channel?");
        return;
    }
    if (lyrabridge)
        lyrabridge->set_client_info(myID, myChannelID);
}

void ChatFrontend::client_moved(Move kind, uint64 schID, anyID clientID, uint64 oldChannelID, uint64 newChannelID)
{
    utils::print_line(stdout, move_prefix(kind), "Client ", clientID, " moved to channel ", newChannelID,
                      " from channel ", oldChannelID);

    anyID myID = 0;
    if (host.getClientID(schID, &myID) != ERROR_ok) {
        utils::print_line(stderr, "Unable to get client id?");
        return;
    }
    if (!lyrabridge)
        return;
    if (clientID == myID) {
        lyrabridge->set_client_info(clientID, newChannelID);
        return;
    }
    // Whole channel ids: two channels whose ids share their low bits are different channels. The
    // user manager ignores channel 0 (connect and disconnect).
    lyrabridge->get_user_manager().user_left_channel(oldChannelID, clientID);
    lyrabridge->get_user_manager().user_entered_channel(newChannelID, clientID);
}

void ChatFrontend::text_message(anyID fromID, const char* message)
{
    if (!message)
        message = "";
    utils::print_line(stdout, "Saw text message: ", message, ", from: ", fromID);
    if (!lyrabridge)
        return;
    // The bot's own messages (its replies, which the server sends back) are neither commands nor
    // forwarded.
    if (fromID == lyrabridge->get_user_manager().own_id)
        return;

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
    else if (forward)
        forward(fromID, message);
}

void report_exception(const char* where) noexcept
{
    try {
        throw;
    } catch (const std::exception& e) {
        utils::print_line(stderr, "Lyrabridge: ", where, " failed: ", e.what());
    } catch (...) {
        utils::print_line(stderr, "Lyrabridge: ", where, " failed");
    }
}

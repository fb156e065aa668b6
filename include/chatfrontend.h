#pragma once

#include <functional>
#include <map>
#include <string>

#include "ilyrabridge.h"
#include "ts3_functions.h"

// The chat front end that the plugin and the standalone bot share: the chat command words and their
// handlers, the handling of a chat message, of a connection change and of a client move. The two
// entry points keep what differs: the host table (the TeamSpeak client's, or the ClientLib's in its
// shape), the controller and the D-Bus service, their start-up and shutdown.
//
// The front end holds references to the entry point's table, controller pointer and command table,
// and reads them each time it runs, so that it can be made (as a global) before they are filled.
// The handlers it puts into the command table refer to it: it must outlive them.
//
// Runs on the host's (or the ClientLib's) callback threads, one callback at a time. Throws what the
// controller, the table's functions or the forward function throw; the callers run it through
// at_c_boundary, which reports that.
class ChatFrontend {
public:
    // A command word's handler, given the text after the word's blank ("" without one).
    using Handler = std::function<void(const char*)>;
    // Command word to handler. Filled by init_commands; looking up never adds a word.
    using CommandTable = std::map<std::string, Handler>;
    // Hands a message whose first word is no command on (to D-Bus clients), with its sender.
    using Forward = std::function<void(anyID fromID, const char* message)>;
    // The host's four kinds of client move; each is printed with a prefix of its own.
    enum class Move { self_move, moved, kicked_from_channel, kicked_from_server };

    // Run by ".quit" before it hands the QUIT request over: a request can wait in the inbox behind
    // one that waits for a D-Bus client, and the process must end soon all the same.
    using BeforeQuit = std::function<void()>;

    ChatFrontend(const TS3Functions& host, ILyrabridge* const& lyrabridge, CommandTable& commands, Forward forward,
                 BeforeQuit before_quit = {});
    ChatFrontend(const ChatFrontend&) = delete;
    ChatFrontend& operator=(const ChatFrontend&) = delete;

    // Fills the command table with the edition's words. The standalone edition leaves out ".pp",
    // ".v" and ".popqueue": there those words reach D-Bus clients as text.
    void init_commands();
    // Prints the change; once the connection is established, records the bot's own client id and
    // channel. Does nothing more while there is no controller.
    void connection_changed(uint64 schID, int newStatus);
    // Prints the move, after its kind's prefix, then records it: for the bot itself as its new
    // channel, for anyone else in the user manager. Does nothing more while there is no controller.
    void client_moved(Move kind, uint64 schID, anyID clientID, uint64 oldChannelID, uint64 newChannelID);
    // Prints the message (a null message counts as ""), then runs its command or forwards it. The
    // bot's own messages, and every message while there is no controller, go no further.
    void text_message(anyID fromID, const char* message);

private:
    void send(RequestType type, decltype(UserRequest::data) data);
    // A handler that copies its argument whole into the request, as typed.
    Handler text_command(RequestType type);
    // A handler that ignores its argument.
    Handler plain_command(RequestType type);
    void volume_command(const char* args);
    void seek_command(const char* args);
    void users_command(const char* args);
    void quit_command(const char* args);

    const TS3Functions& host;
    ILyrabridge* const& lyrabridge;
    CommandTable& commands;
    Forward forward;
    BeforeQuit before_quit;
};

// Prints what a catch-all place caught, as one line: "Lyrabridge: <where> failed[: <what>]".
// Call only inside a catch block.
void report_exception(const char* where) noexcept;

// Runs f where C code called us (a host export, a ClientLib callback): whatever it throws is
// reported as `where` and goes no further, since an exception must never unwind into C frames.
template <typename F>
void at_c_boundary(const char* where, F&& f) noexcept
{
    try {
        f();
    } catch (...) {
        report_exception(where);
    }
}

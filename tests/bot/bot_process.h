#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "read_file.h"
#include "standin_log.h"
#include "unique_fd.h"

// The real lyrabridge-bot, run in a working folder of its own as a child process in its own process
// group (".quit" signals the whole group), against the stand-in ClientLib. Standard input is a pipe
// the test types into as the simulated listener; standard output and error go to files in the
// folder's parent, so that they can be read at any moment; the stand-in's call log and control
// FIFO sit beside them. The destructor kills the group and reaps the child.
class BotProcess {
public:
    struct Options {
        // Extra environment, e.g. LYRABRIDGE_CLIENTLIB_FAIL or DBUS_SYSTEM_BUS_ADDRESS.
        std::map<std::string, std::string> env;
    };

    // workdir must exist; the bot's files outside it go to workdir's parent.
    BotProcess(const std::filesystem::path& workdir, const Options& options);
    explicit BotProcess(const std::filesystem::path& workdir) : BotProcess(workdir, Options{}) {}
    ~BotProcess();
    BotProcess(const BotProcess&) = delete;
    BotProcess& operator=(const BotProcess&) = delete;

    pid_t pid() const { return child; }

    // A line the listener types (standard input).
    void type(const std::string& line);
    // A control command for the stand-in (see platform/clientlib/standin/README.md).
    void control(const std::string& line);
    // Sends a control command and waits until the stand-in has carried it out; false on timeout.
    bool control_sync(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::string out() const;
    std::string err() const;
    // Polls standard output (or error) until it contains text; false on timeout.
    bool wait_out(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool wait_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Waits until the connection is established and the bot knows its place in the channel.
    bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until the bot sent a chat message containing text (counting from the nth such message);
    // returns the whole message.
    std::optional<std::string> wait_reply(const std::string& text,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The child's wait status once it ended, or nothing when it still runs after the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();

    const StandinLog& log() const { return calls; }

    // How many "Error; missed deadline" reports the test has dealt with (BotSession::keep_playing
    // resumes the track after the others).
    size_t handled_misses = 0;
    const std::filesystem::path& folder() const { return workdir; }

private:
    std::filesystem::path workdir;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
    std::filesystem::path control_fifo;
    StandinLog calls;
    pid_t child = -1;
    UniqueFd stdin_fd;  // the listener's end of the bot's standard input
    std::optional<int> status;
};

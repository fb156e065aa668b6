/*
 * Runs a bot as a child process and lets a test drive and watch it. The constructor prepares the
 * environment, pipe and output files and then forks; after that, input goes through the pipe or
 * the FIFO, and results are polled from the output files and the call log. The wait status is
 * stored once, by wait_exit, and the destructor uses it to tell whether there is still a child to
 * kill and reap.
 */
#include "bot_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "eventually.h"

extern char** environ;

BotProcess::BotProcess(const std::filesystem::path& dir, const Options& options)
    : workdir(dir), out_file(dir.parent_path() / (dir.filename().string() + ".out")),
      err_file(dir.parent_path() / (dir.filename().string() + ".err")),
      control_fifo(dir.parent_path() / (dir.filename().string() + ".control")),
      calls(dir.parent_path() / (dir.filename().string() + ".calls"))
{
    // A bot that dies does not take the test with it when the test types into its input.
    signal(SIGPIPE, SIG_IGN);
    // The path depends only on the folder, so a log left there by an earlier bot could satisfy
    // waits and raise counts at once.
    std::filesystem::remove(calls.path());
    if (mkfifo(control_fifo.c_str(), 0600) != 0 && errno != EEXIST)
        throw std::runtime_error("mkfifo failed");

    // Everything the child needs is prepared before fork: after it, only exec-safe calls.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Split at the first '=' only, since a value may hold more: A=b=c gives A and b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Settings inherited from the test's own environment are dropped; only options.env can bring
    // these three back.
    env.erase("LYRABRIDGE_CLIENTLIB_FAIL");
    env.erase("LYRABRIDGE_CLIENTLIB_DELAY");
    env.erase("LYRABRIDGE_CLIENTLIB_INPUT");
    env["LYRABRIDGE_CLIENTLIB_LOG"] = calls.path().string();
    env["LYRABRIDGE_CLIENTLIB_CONTROL"] = control_fifo.string();
    env["LYRABRIDGE_CLIENTLIB_CONNECT_STEP_MS"] = "10";
    // No system bus unless the test brings its own.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir.parent_path() / "no-bus").string();
    for (const auto& [k, v] : options.env)
        env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env)
        env_strings.push_back(k + "=" + v);
    // Pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = LYRABRIDGE_BOT_EXE;
    char* argv[] = {exe.data(), nullptr};

    int in_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    UniqueFd in_read(in_pipe[0]);
    stdin_fd = UniqueFd(in_pipe[1]);
    UniqueFd out_fd(open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    UniqueFd err_fd(open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out_fd || !err_fd)
        throw std::runtime_error("cannot create the output files");

    child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        setpgid(0, 0);
        if (chdir(workdir.c_str()) != 0)
            _exit(127);
        // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive execve while the
        // originals close.
        dup2(in_read.get(), 0);
        dup2(out_fd.get(), 1);
        dup2(err_fd.get(), 2);
        execve(argv[0], argv, envp.data());
        // Reached only when execve fails; _exit ends the child without running exit handlers or
        // flushing the buffers it copied from the test.
        _exit(127);
    }
    // Also from here, so that the group exists before anyone signals it.
    setpgid(child, child);
}

BotProcess::~BotProcess()
{
    // A stored status means that wait_exit has reaped the child, whose number may by now belong to
    // another process.
    if (child > 0 && !status) {
        kill(-child, SIGKILL);
        int st = 0;
        waitpid(child, &st, 0);
    }
    // A sanitizer build of the bot reports on its standard error; what it found fails the test.
    std::string e = err();
    for (const char* mark : {"Sanitizer", "runtime error:"})
        if (e.find(mark) != std::string::npos) {
            ADD_FAILURE() << "lyrabridge-bot reported:\n" << e;
            break;
        }
    std::error_code ec;
    std::filesystem::remove(control_fifo, ec);
}

void BotProcess::type(const std::string& line)
{
    std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(stdin_fd.get(), l.data(), l.size());
}

void BotProcess::control(const std::string& line)
{
    // Opened per command, non-blocking: the bot holds the FIFO open for reading once its ClientLib
    // runs; before that the command cannot be delivered and is dropped.
    UniqueFd fd(open(control_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return;
    std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(fd.get(), l.data(), l.size());
}

bool BotProcess::control_sync(const std::string& line, std::chrono::milliseconds timeout)
{
    // Counted before sending, since the entry may appear at once: with 2 entries logged, it waits
    // for a third. A dropped command adds none and ends in the timeout.
    size_t before = calls.named("control").size();
    control(line);
    return calls.wait_for_count("control", before + 1, timeout);
}

std::string BotProcess::out() const
{
    return read_file(out_file);
}

std::string BotProcess::err() const
{
    return read_file(err_file);
}

bool BotProcess::wait_out(const std::string& text, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool BotProcess::wait_err(const std::string& text, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return err().find(text) != std::string::npos; }, timeout);
}

bool BotProcess::wait_connected(std::chrono::milliseconds timeout) const
{
    // The log is looked at only after the text has appeared, and each wait gets the full timeout,
    // so 30 seconds can become 60.
    return wait_err("My client info:", timeout) && calls.wait_for(
                                                       [](const std::vector<LogEntry>& es) {
                                                           for (auto& e : es)
                                                               if (e.what == "ts3client_getChannelClientList")
                                                                   return true;
                                                           return false;
                                                       },
                                                       timeout);
}

std::optional<std::string> BotProcess::wait_reply(const std::string& text, std::chrono::milliseconds timeout) const
{
    std::optional<std::string> found;
    calls.wait_for(
        [&](const std::vector<LogEntry>& es) {
            // Goes from the front, so the earliest match is returned, even one logged before this
            // call.
            for (auto& e : es) {
                if (e.what != "ts3client_requestSendChannelTextMsg")
                    continue;
                auto msg = e.text(1);
                if (msg && msg->find(text) != std::string::npos) {
                    found = msg;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<int> BotProcess::wait_exit(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so later calls get the stored status.
    if (status)
        return status;
    eventually(
        [&] {
            int st = 0;
            // With WNOHANG the result is 0 while the child runs, which leaves status empty. The
            // stored value is the raw one: on Linux, exit code 3 reads as 768 and death by SIGKILL
            // as 9.
            if (waitpid(child, &st, WNOHANG) == child)
                status = st;
            return status.has_value();
        },
        timeout);
    return status;
}

bool BotProcess::running()
{
    return !wait_exit(std::chrono::milliseconds(0));
}

/*
 * Runs a real dbus-daemon as a child process. Construction fills in the configuration template in
 * the bus's own folder, forks and executes the daemon, reads its address from a pipe and points
 * DBUS_SYSTEM_BUS_ADDRESS at it; destruction puts the variable back, then ends and reaps the
 * child. Pausing, resuming and killing signal that same child, and the paused and killed flags
 * tell the destructor what is left to do. The environment belongs to the whole process, so buses
 * that overlap must be destroyed in reverse order of construction.
 */
#include "private_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include "eventually.h"
#include "unique_fd.h"

namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searches on after the inserted text, so a replacement that contains the placeholder is not
// expanded again. The placeholder must not be empty.
void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string current_user_name()
{
    if (const passwd* pw = getpwuid(getuid()))
        return pw->pw_name;
    return std::to_string(getuid());
}

std::string current_group_name()
{
    if (const group* gr = getgrgid(getgid()))
        return gr->gr_name;
    return std::to_string(getgid());
}

void write_service_policy(const std::filesystem::path& to, const std::string& user, const std::string& group)
{
    std::string text = read_file(std::filesystem::path(LYRABRIDGE_SOURCE_DIR) / "dbus/org.lyrabridge.Lyrabridge.conf");
    replace_all(text, "@LYRABRIDGE_DBUS_USER@", user);
    replace_all(text, "@LYRABRIDGE_DBUS_GROUP@", group);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // daemon is started on it.
    std::ofstream(to) << text;
}

PrivateBus::PrivateBus(const std::vector<std::filesystem::path>& policy_files)
{
    start(policy_files);
}

PrivateBus::PrivateBus(ServicePolicy)
{
    const std::filesystem::path policy = dir / "lyrabridge.conf";
    write_service_policy(policy, current_user_name(), current_group_name());
    start({policy});
}

std::unique_ptr<PrivateBus> PrivateBus::with_service_policy()
{
    return std::unique_ptr<PrivateBus>(new PrivateBus(ServicePolicy{}));
}

void PrivateBus::start(const std::vector<std::filesystem::path>& policy_files)
{
    const std::filesystem::path socket = dir / "bus";
    std::string includes;
    for (const auto& file : policy_files)
        includes += "  <include>" + file.string() + "</include>\n";
    std::string config = read_file(std::filesystem::path(LYRABRIDGE_SOURCE_DIR) / "dbus/private-bus.conf.in");
    replace_all(config, "@LISTEN_PATH@", socket.string());
    replace_all(config, "@INCLUDES@", includes);
    const std::filesystem::path config_path = dir / "bus.conf";
    std::ofstream(config_path) << config;

    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    UniqueFd address_in(fds[0]), address_out(fds[1]);
    // The argument strings are built before the fork, because a child of a multithreaded process
    // may call only async-signal-safe functions until it executes another program.
    const std::string config_arg = "--config-file=" + config_path.string();
    const std::string log_path = (dir / "daemon.log").string();
    const std::string print_arg = "--print-address=3";
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The daemon ends with the test process, even when a test aborts.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Only the address pipe goes to the daemon, as its descriptor 3; nothing else of the test.
        if (fds[1] != 3) {
            dup2(fds[1], 3);
            close(fds[1]);
        }
        close_range(4, ~0U, 0);
        // If the read end was descriptor 3, dup2 has already put the write end in its place, and
        // closing 3 would cut off the address pipe.
        if (fds[0] != 3)
            close(fds[0]);
        // The daemon's own complaints (fd limits and the like) go to a log, not into the test's output.
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDERR_FILENO);
            close(log);
        }
        execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--nosyslog",
               print_arg.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers
        // copied from the test process, and the closing pipe tells the parent.
        _exit(127);
    }
    // If the parent kept its own write end open, the read below would never see the end of the
    // pipe after a failed start.
    address_out.reset();
    // The daemon prints its address once it listens; a closed pipe without it means it failed.
    std::string line;
    char c;
    ssize_t n;
    while ((n = read(address_in.get(), &c, 1)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || c == '\n')
            break;
        line += c;
    }
    address_in.reset();
    // The destructor does not run when construction throws, so the child is ended and reaped here.
    if (line.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("dbus-daemon did not start");
    }
    bus_address = line;
    // A flag beside the value keeps a variable that was unset apart from one that was empty.
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        had_previous = true;
        previous = old;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    if (had_previous)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // kill_daemon has already reaped the child, and its pid may by now belong to another process.
    if (killed)
        return;
    kill(pid, SIGTERM);
    // A stopped daemon would keep SIGTERM pending for ever.
    if (paused)
        kill(pid, SIGCONT);
    waitpid(pid, nullptr, 0);
}

void PrivateBus::kill_daemon()
{
    if (killed)
        return;
    if (kill(pid, SIGKILL) != 0)
        throw std::runtime_error("cannot kill dbus-daemon");
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    killed = true;
    paused = false;
}

void PrivateBus::pause()
{
    if (kill(pid, SIGSTOP) != 0)
        throw std::runtime_error("cannot stop dbus-daemon");
    // SIGSTOP takes effect asynchronously: wait until the daemon is really stopped.
    int status = 0;
    // WUNTRACED makes waitpid return on a stop too; that does not reap the child, so the
    // destructor can still wait for it.
    while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {}
    paused = true;
}

void PrivateBus::resume()
{
    if (kill(pid, SIGCONT) != 0)
        throw std::runtime_error("cannot continue dbus-daemon");
    paused = false;
}

bool PrivateBus::wait_owned(const std::string& name, std::chrono::milliseconds timeout) const
{
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus_address);
    // Declared after the connection it uses, so it is destroyed first.
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return eventually(
        [&] {
            bool owned = false;
            bus->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(owned);
            return owned;
        },
        timeout, std::chrono::milliseconds(20));
}

/*
 * Runs a private message bus as a child process for the lifetime of one object. The constructor
 * writes a configuration, forks and executes the daemon, then polls until its socket appears, so a
 * caller can connect as soon as construction returns. It throws when the fork fails, the daemon
 * ends early or 20 seconds pass.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

PrivateBus::PrivateBus(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    auto socket = folder / "bus";
    auto config = folder / "bus.conf";
    addr = "unix:path=" + socket.string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << addr << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    std::string config_arg = "--config-file=" + config.string();
    child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // With --nofork the daemon keeps the forked pid, the one that is later signalled and
        // reaped.
        execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", config_arg.c_str(), (char*)nullptr);
        // Reached only if exec failed; _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket)) {
        int st = 0;
        if (waitpid(child, &st, WNOHANG) == child) {
            child = -1;
            throw std::runtime_error("dbus-daemon ended at start");
        }
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("dbus-daemon did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PrivateBus::~PrivateBus()
{
    if (child > 0) {
        kill(child, SIGTERM);
        int st = 0;
        waitpid(child, &st, 0);
    }
}

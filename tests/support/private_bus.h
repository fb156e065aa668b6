#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

// A real dbus-daemon on a private unix socket, configured like a system bus (nothing may own a
// name or call a method unless a policy allows it), with the given policy files included. While
// it lives, DBUS_SYSTEM_BUS_ADDRESS points at it, so sdbus::createSystemBusConnection reaches it.
// The daemon is stopped and the variable restored on destruction. Throws std::runtime_error when
// the daemon does not start.
class PrivateBus {
public:
    explicit PrivateBus(const std::vector<std::filesystem::path>& policy_files = {});
    // A bus with the service's shipped policy for the user and group running the tests, as on a
    // real system bus (the policy file is written into the bus's own folder).
    static std::unique_ptr<PrivateBus> with_service_policy();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return bus_address; }
    const std::filesystem::path& folder() const { return dir.path(); }
    pid_t daemon_pid() const { return pid; }

    // Stops the daemon (SIGSTOP) so that it reads and forwards nothing, as a stalled bus would,
    // and lets it go on (SIGCONT). A paused daemon is resumed before it is stopped for good.
    void pause();
    void resume();
    // Kills the daemon (SIGKILL), as a bus that crashes, and reaps it; its clients see the bus go.
    void kill_daemon();

    // Asks the daemon, every 20 ms on a connection of its own, whether `name` has an owner: true
    // as soon as it has, false when it still has none after the timeout.
    bool wait_owned(const std::string& name, std::chrono::milliseconds timeout) const;

private:
    struct ServicePolicy {};
    explicit PrivateBus(ServicePolicy);
    void start(const std::vector<std::filesystem::path>& policy_files);

    TempDir dir;
    pid_t pid = -1;
    bool paused = false;
    bool killed = false;
    std::string bus_address;
    bool had_previous = false;
    std::string previous;
};

// The shipped bus policy of the service, with its user and group filled in, written to `to`.
void write_service_policy(const std::filesystem::path& to, const std::string& user, const std::string& group);
// The name (or, without a passwd entry, the number) of the user and primary group running the test.
std::string current_user_name();
std::string current_group_name();

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "bus_client.h"

// Follows who owns one well-known name on the bus at `address`, from the bus daemon's
// NameOwnerChanged signals: every change is written down in the order the daemon made it. Served by
// a BusClient, so it outlives a bus that is stopped or killed. Made while the bus runs.
class NameOwners {
public:
    struct Change {
        std::string old_owner;  // unique name, or empty when the name had no owner
        std::string new_owner;  // unique name, or empty when the name was let go
    };

    // Throws sdbus::Error when the bus cannot be reached.
    NameOwners(const std::string& address, std::string name);
    ~NameOwners();
    NameOwners(const NameOwners&) = delete;
    NameOwners& operator=(const NameOwners&) = delete;

    std::vector<Change> changes() const;
    // The unique names that took the name, in order (a connection that took it twice counts twice).
    std::vector<std::string> takers() const;
    // Waits until `owner` has taken the name; false after the timeout.
    bool wait_taken_by(const std::string& owner, std::chrono::milliseconds timeout) const;
    // The name's owner as the daemon tells it now, or empty when it has none. Throws sdbus::Error
    // when the bus does not answer within the bus's time-out.
    std::string owner_now();

private:
    std::string name;
    BusClient client;
    std::unique_ptr<sdbus::IProxy> daemon;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Change> log;  // guarded by lock
};

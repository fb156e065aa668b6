#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "unique_fd.h"

// A test program's connection to a bus, served by a loop thread of its own that polls the
// connection itself, as the service does. sdbus-c++'s own event loop thread lets the library's
// error escape when the bus goes away, which ends the whole test process; this loop instead notes
// the loss and ends, so that a test can stop (SIGSTOP) or kill (SIGKILL) the bus and carry on.
//
// Make the objects and proxies on connection(), then start(); stop() (or the destructor) ends the
// loop, after which no handler runs any more, so a user releases its objects and proxies after
// stop() and before the BusClient. Synchronous calls from other threads work as with the library's
// loop; after the loss of the bus they fail with sdbus::Error.
class BusClient {
public:
    // A connection to the bus at `address`; without one, to the system bus (DBUS_SYSTEM_BUS_ADDRESS).
    // Throws sdbus::Error when the bus cannot be reached.
    explicit BusClient(const std::string& address = "");
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    sdbus::IConnection& connection() { return *bus; }

    void start();
    void stop();

    // Whether the loop ended because the bus was lost (or failed otherwise), and waiting for it.
    bool lost() const { return gone.load(); }
    bool wait_lost(std::chrono::milliseconds timeout) const;

private:
    void run();

    std::unique_ptr<sdbus::IConnection> bus;
    UniqueFd wake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> gone{false};
    std::thread loop;
};

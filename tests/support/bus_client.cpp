#include "bus_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "eventually.h"

namespace {

// The loop also wakes on its own this often: a synchronous call made on another thread may have
// read messages into the connection's queue after the loop computed what to wait for.
constexpr int longest_sleep_ms = 20;
// How long the destructor lets what is still queued leave before it cuts the connection.
constexpr auto flush_bound = std::chrono::seconds(2);

}  // namespace

BusClient::BusClient(const std::string& address)
    : bus(address.empty() ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnectionWithAddress(address)),
      wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!wake)
        throw std::runtime_error("eventfd failed");
}

BusClient::~BusClient()
{
    stop();
    // The library's release flushes with no time limit, which never ends on a stopped bus: give
    // the queue a bounded time, then cut the socket so that the flush fails at once.
    const auto deadline = std::chrono::steady_clock::now() + flush_bound;
    try {
        while (std::chrono::steady_clock::now() < deadline) {
            if (bus->processPendingRequest())
                continue;
            auto data = bus->getEventLoopPollData();
            if (!(data.events & POLLOUT))
                break;
            pollfd fd{data.fd, POLLOUT, 0};
            ::poll(&fd, 1, longest_sleep_ms);
        }
        ::shutdown(bus->getEventLoopPollData().fd, SHUT_RDWR);
    } catch (...) {
        // The bus is gone already; the release has nothing to wait for.
    }
}

void BusClient::start()
{
    loop = std::thread([this] { run(); });
}

void BusClient::stop()
{
    stopping = true;
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    if (loop.joinable())
        loop.join();
}

bool BusClient::wait_lost(std::chrono::milliseconds timeout) const
{
    return eventually([this] { return lost(); }, timeout);
}

void BusClient::run()
{
    try {
        while (!stopping.load()) {
            if (bus->processPendingRequest())
                continue;
            auto data = bus->getEventLoopPollData();
            int timeout = data.getPollTimeout();
            timeout = timeout < 0 ? longest_sleep_ms : std::min(timeout, longest_sleep_ms);
            pollfd fds[2] = {{data.fd, data.events, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
                throw std::runtime_error("poll failed");
        }
    } catch (...) {
        gone = true;
    }
}

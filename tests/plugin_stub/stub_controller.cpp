/*
 * Replaces the controller, user manager and D-Bus service with recorders that share one global
 * probe. The plugin entry calls them as it would the real ones; a test reads the recorded calls
 * from the probe and sets flags there to make chosen calls throw. Data in the probe is touched
 * under its lock, while lifecycle notes go out after the lock is released. The alive counters rise
 * only when a constructor succeeds, so they stay balanced when one throws.
 */
#include <iostream>
#include <stdexcept>

#include "lyrabridge.h"
#include "lyrabridgedbus.h"
#include "stub_probe.h"

namespace {

StubProbe probe;

// Call it without holding probe.lock: the callback is test code and may take that non-recursive
// mutex itself, for instance through clear().
void note(const char* what)
{
    if (probe.note)
        probe.note(what);
}

class StubUserManager : public IUserManager {
public:
    std::optional<std::string> unique_id_for_client(uint16_t) override { return std::nullopt; }
    std::set<uint16_t> clients_for_channel(uint64_t channel) override
    {
        std::lock_guard<std::mutex> g(probe.lock);
        auto it = probe.channel_clients.find(channel);
        // A channel the test has not scripted counts as empty; find avoids adding it to the map.
        return it != probe.channel_clients.end() ? it->second : std::set<uint16_t>{};
    }
    void user_entered_channel(uint64_t channel, uint16_t client) override
    {
        std::lock_guard<std::mutex> g(probe.lock);
        probe.moves.push_back({"entered", channel, client});
    }
    void user_left_channel(uint64_t channel, uint16_t client) override
    {
        std::lock_guard<std::mutex> g(probe.lock);
        // Thrown before recording, so a refused move leaves no trace in moves. Only leaving can be
        // made to fail; entering is always recorded.
        if (probe.events_throw)
            throw std::runtime_error("stub user manager refused the move");
        probe.moves.push_back({"left", channel, client});
    }
    void self_joined_channel(uint64_t channel) override { own_channel = channel; }
};

}  // namespace

// Default visibility exports the symbol even if the library is built with hidden visibility, and C
// linkage gives it an unmangled name to look up.
extern "C" __attribute__((visibility("default"))) StubProbe* lyrabridge_stub_probe()
{
    return &probe;
}

Lyrabridge::Lyrabridge(TS3Functions&)
{
    std::cout << "Initializing Lyrabridge..." << std::endl;
    {
        std::lock_guard<std::mutex> g(probe.lock);
        // A throw here comes before the allocation and the count, which matters because the
        // destructor does not run for an object whose constructor threw.
        if (probe.controller_throws)
            throw std::runtime_error("stub controller refused to start");
        users = new StubUserManager;
        probe.users = users;
        ++probe.controllers_alive;
    }
    note("controller constructed");
}

Lyrabridge::~Lyrabridge()
{
    {
        std::lock_guard<std::mutex> g(probe.lock);
        // Withdrawn from the probe before the delete below, so a test that reads the pointer under
        // the lock gets null rather than a manager already destroyed.
        probe.users = nullptr;
        --probe.controllers_alive;
    }
    delete users;
    note("controller destroyed");
}

IUserManager& Lyrabridge::get_user_manager()
{
    return *users;
}

void Lyrabridge::send_request(UserRequest request)
{
    std::lock_guard<std::mutex> g(probe.lock);
    if (probe.request_throws)
        throw std::runtime_error("stub inbox refused the request");
    probe.requests.push_back(std::move(request));
}

void Lyrabridge::send_message(const std::string& msg)
{
    std::lock_guard<std::mutex> g(probe.lock);
    probe.messages.push_back(msg);
}

void Lyrabridge::set_client_info(uint64_t myID, uint64_t channelID)
{
    {
        std::lock_guard<std::mutex> g(probe.lock);
        // Checked before anything is stored: a refused call changes neither the user manager's
        // fields nor client_infos.
        if (probe.events_throw)
            throw std::runtime_error("stub controller refused the client info");
    }
    users->own_id = static_cast<uint16_t>(myID);
    users->own_channel = channelID;
    std::lock_guard<std::mutex> g(probe.lock);
    probe.client_infos.emplace_back(myID, channelID);
}

LyrabridgeDbus::LyrabridgeDbus(ILyrabridge&)
{
    {
        std::lock_guard<std::mutex> g(probe.lock);
        if (probe.service_throws)
            throw std::runtime_error("stub service refused to start");
        ++probe.services_alive;
    }
    note("service constructed");
}

LyrabridgeDbus::~LyrabridgeDbus()
{
    {
        std::lock_guard<std::mutex> g(probe.lock);
        --probe.services_alive;
    }
    note("service destroyed");
}

void LyrabridgeDbus::abandon_calls() noexcept
{
    note("service calls abandoned");
}

void LyrabridgeDbus::sendCommandSignal(uint16_t clientID, const std::string& command)
{
    std::lock_guard<std::mutex> g(probe.lock);
    probe.command_signals.emplace_back(clientID, command);
}

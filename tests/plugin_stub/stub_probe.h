#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "iusermanager.h"
#include "userrequest.h"

// What the stand-in controller and D-Bus service of the stubbed plugin build record, so that the
// plugin entry can be tested on its own: every request, reply, client-info hand-over, user move
// and command signal, in order. The stubbed library exports lyrabridge_stub_probe() to reach it.
// All members guarded by lock unless noted.
struct StubProbe {
    struct Move {
        std::string what;  // "left" or "entered"
        uint64_t channel;
        uint16_t client;
        bool operator==(const Move&) const = default;
        friend std::ostream& operator<<(std::ostream& os, const Move& m)
        {
            return os << m.what << " " << m.channel << " " << m.client;
        }
    };

    std::mutex lock;
    std::vector<UserRequest> requests;
    std::vector<std::string> messages;
    std::vector<std::pair<uint64_t, uint64_t>> client_infos;
    std::vector<Move> moves;
    std::vector<std::pair<uint16_t, std::string>> command_signals;
    // Scripted answers of the stand-in user manager's clients_for_channel.
    std::map<uint64_t, std::set<uint16_t>> channel_clients;

    // Set before ts3plugin_init: the next constructor of that kind throws std::runtime_error.
    bool controller_throws = false;
    bool service_throws = false;
    // send_request throws std::runtime_error while set.
    bool request_throws = false;
    // set_client_info and the user manager's user_left_channel throw std::runtime_error while set.
    bool events_throw = false;

    // The live stand-ins' user manager, or null; its atomic fields may be set by a test directly.
    IUserManager* users = nullptr;
    int controllers_alive = 0;
    int services_alive = 0;

    // Called (outside lock) with "controller constructed", "controller destroyed",
    // "service constructed", "service destroyed", so a test can put these into one log with the
    // host calls. Set by the test; may be null.
    void (*note)(const char* what) = nullptr;

    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        requests.clear();
        messages.clear();
        client_infos.clear();
        moves.clear();
        command_signals.clear();
        channel_clients.clear();
        controller_throws = service_throws = request_throws = events_throw = false;
    }
};

extern "C" StubProbe* lyrabridge_stub_probe();

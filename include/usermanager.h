#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "iusermanager.h"
#include "ts3_functions.h"

// The clients of each channel on the bot's server connection, their unique identifiers, and the bot's
// own client id and channel. Fed by the host's event callbacks, read by the chat commands, the D-Bus
// service and the controller's replies.
//
// Threads: every operation may run on any thread (host callbacks, D-Bus thread, loop thread). The two
// maps are guarded by `lock`; schID, own_id and own_channel are atomics (IUserManager). The host is
// asked (getClientVariableAsString, getChannelClientList) with the lock held. Never throws except
// std::bad_alloc.
//
// The plugin hands it the host's table, the standalone bot a table of the ClientLib's functions.
class UserManager : public IUserManager {
public:
    UserManager(TS3Functions& ts3, uint64_t schID);

    std::optional<std::string> unique_id_for_client(uint16_t clientID) override;
    std::set<uint16_t> clients_for_channel(uint64_t channel) override;
    // A client that enters channel 0 has left the server: its identifier is forgotten, so that a
    // client id the server hands out again is never reported with the previous holder's identifier.
    void user_entered_channel(uint64_t channel, uint16_t client) override;
    void user_left_channel(uint64_t channel, uint16_t client) override;
    void self_joined_channel(uint64_t channel) override;

private:
    // Asks the host for the client's unique identifier and records it; a refusal records nothing.
    void find_and_insert_unique_id(uint16_t client);
    bool has_unique_id(uint16_t client) const;  // lock held by the caller

    // Recursive: the operations call find_and_insert_unique_id, which takes it again.
    std::recursive_mutex lock;
    std::map<uint16_t, std::string> client_unique_ids;       // guarded by lock
    std::map<uint64_t, std::set<uint16_t>> channel_clients;  // guarded by lock; channel 0 never has clients
    TS3Functions& ts3;
};

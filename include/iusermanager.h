#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

// What the bot knows of the clients on its server connection. Every operation may be called from
// any thread (host callbacks, D-Bus thread, loop thread); implementations lock their maps.
struct IUserManager {
    // The server connection handler whose clients are recorded. Written once by start-up.
    std::atomic<uint64_t> schID{0};
    // The bot's own client id; 0 until known. Written by set_client_info on a host thread.
    std::atomic<uint16_t> own_id{0};
    // The bot's channel, the whole 64-bit id (servers with many temporary channels pass 65535);
    // 0 until known.
    std::atomic<uint64_t> own_channel{0};

    // The recorded unique identifier of a client, or nothing; never asks the host.
    virtual std::optional<std::string> unique_id_for_client(uint16_t clientID) = 0;
    // A copy of the set of clients recorded in a channel, ascending.
    virtual std::set<uint16_t> clients_for_channel(uint64_t channel) = 0;
    virtual void user_entered_channel(uint64_t channel, uint16_t client) = 0;
    virtual void user_left_channel(uint64_t channel, uint16_t client) = 0;
    // Records the bot's own channel and the clients the host lists in it.
    virtual void self_joined_channel(uint64_t channel) = 0;
    virtual ~IUserManager() = default;
};

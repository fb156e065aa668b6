#include "usermanager.h"

#include "teamspeak/public_definitions.h"
#include "teamspeak/public_errors.h"

#include <atomic>

// own_channel is read without the lock on every thread that sends a reply. On x86-64 a lock-free
// 64-bit atomic is one plain aligned load or store, so no reader waits for a writer.
#if defined(__x86_64__)
static_assert(std::atomic<uint64_t>::is_always_lock_free, "own_channel is read on many threads without a lock");
#endif

UserManager::UserManager(TS3Functions& ts3, uint64_t schID) : ts3(ts3)
{
    this->schID = schID;
}

bool UserManager::has_unique_id(uint16_t client) const
{
    return client_unique_ids.find(client) != client_unique_ids.end();
}

void UserManager::find_and_insert_unique_id(uint16_t client)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    char* uid = nullptr;
    if (ts3.getClientVariableAsString(schID, client, CLIENT_UNIQUE_IDENTIFIER, &uid) != ERROR_ok)
        return;  // the client stays without an identifier; asked again at its next move
    if (uid != nullptr) {
        client_unique_ids[client] = uid;
        ts3.freeMemory(uid);
    }
}

std::optional<std::string> UserManager::unique_id_for_client(uint16_t clientID)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = client_unique_ids.find(clientID);
    if (it == client_unique_ids.end())
        return std::nullopt;
    return it->second;
}

std::set<uint16_t> UserManager::clients_for_channel(uint64_t channel)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return channel_clients[channel];
}

void UserManager::user_entered_channel(uint64_t channel, uint16_t client)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (channel == 0) {
        // Channel 0 is "off the server": the client disconnected, and the server may give its id to
        // someone else. Forget its identifier so that it is never reported for the next holder.
        client_unique_ids.erase(client);
        return;
    }
    if (!has_unique_id(client))
        find_and_insert_unique_id(client);
    channel_clients[channel].insert(client);
}

void UserManager::user_left_channel(uint64_t channel, uint16_t client)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!has_unique_id(client))
        find_and_insert_unique_id(client);
    if (channel == 0)
        return;
    channel_clients[channel].erase(client);
}

void UserManager::self_joined_channel(uint64_t channel)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    own_channel = channel;
    if (channel == 0)
        return;  // not in a channel: nobody to record
    anyID* list = nullptr;
    if (ts3.getChannelClientList(schID, channel, &list) != ERROR_ok)
        return;
    if (list == nullptr)
        return;
    auto& members = channel_clients[channel];
    const uint16_t self = own_id;
    for (anyID* p = list; *p != 0; ++p) {
        if (*p == self)
            continue;
        if (!has_unique_id(*p))
            find_and_insert_unique_id(*p);
        members.insert(*p);
    }
    ts3.freeMemory(list);
}

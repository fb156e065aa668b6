// Channel ids through the shipped liblyrabridge in the simulated TeamSpeak client, with the real
// controller, user manager and D-Bus service (on a private dbus-daemon). Servers hand out 64-bit
// channel ids, and busy ones with temporary channels pass 65535 soon: replies, ".users" and
// getUsers must concern the bot's real channel, never another whose id shares its low 16 bits.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "plugin_session.h"

namespace {

using namespace std::chrono_literals;

std::string name_of(anyID client)
{
    return "name" + std::to_string(client);
}
std::string uid_of(anyID client)
{
    return "uid-" + std::to_string(client) + "=";
}

class PluginChannels : public PluginOnBus {
protected:
    void SetUp() override
    {
        PluginOnBus::SetUp();
        write_test_config();
    }

    // Starts the plugin on the bus and waits until start-up has requested the connection, so that
    // replies go out on connection 1.
    void start()
    {
        ASSERT_NO_FATAL_FAILURE(start_on_bus());
        ASSERT_TRUE(started_up());
    }

    // A client the host knows by name and unique identifier.
    static void known(anyID client)
    {
        host().set_display_name(client, name_of(client));
        host().set_unique_id(client, uid_of(client));
    }

    // Asks ".users" in chat; the reply's text and channel.
    static std::pair<std::string, std::string> users_reply(anyID asker)
    {
        size_t before = host().calls_named("requestSendChannelTextMsg").size();
        sim().text_message(1, asker, ".users");
        auto sent = host().calls_named("requestSendChannelTextMsg");
        if (sent.size() != before + 1)
            return {"<no single reply>", ""};
        EXPECT_EQ(sent.back().args.at(0), "1");
        return {sent.back().args.at(1), sent.back().args.at(2)};
    }

    std::vector<std::string> get_users()
    {
        std::vector<std::string> ids;
        proxy().callMethod("getUsers").onInterface(service).storeResultsTo(ids);
        return ids;
    }
};

// The bot sits in channel 1; a client arrives in channel 65537, which only shares the low bits.
TEST_F(PluginChannels, ClientInChannel65537IsNotInChannel1)
{
    known(9);
    known(12);
    host().set_own_client(1, 5, 1);
    host().set_channel_clients(1, {5, 9});
    start();
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
    sim().moved(1, 12, 0, 65537);
    EXPECT_EQ(users_reply(9), (std::pair<std::string, std::string>{"Clients in current channel: name9 ", "1"}));
    EXPECT_EQ(get_users(), std::vector<std::string>{uid_of(9)});
}

// For each channel the bot comes into it both ways the host tells (an established connection, and
// a move of the bot), with a client already there, one that arrives after it, and one in the
// channel whose id shares the low 16 bits.
TEST_F(PluginChannels, RepliesUsersAndGetUsersConcernTheWholeChannelId)
{
    start();
    const uint64_t channels[] = {65535, 65536, 65537, 70000, (uint64_t{1} << 32) + 5, UINT64_MAX - 1};
    anyID next = 100;
    for (uint64_t channel : channels) {
        SCOPED_TRACE(channel);
        const uint64_t low = channel & 0xFFFF;  // where a cut id would land
        const anyID member = next++, newcomer = next++, twin = next++;
        for (anyID c : {member, newcomer, twin})
            known(c);
        const bool has_twin = low != 0 && low != channel;
        host().set_channel_clients(channel, {member, 5});
        if (has_twin)
            host().set_channel_clients(low, {twin});

        host().set_own_client(1, 5, channel);
        sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
        sim().moved(1, newcomer, 3, channel);
        if (has_twin)
            sim().moved(1, twin, 3, low);

        const std::string listing = "Clients in current channel: " + name_of(member) + " " + name_of(newcomer) + " ";
        const std::vector<std::string> uids{uid_of(member), uid_of(newcomer)};
        EXPECT_EQ(users_reply(member), std::make_pair(listing, std::to_string(channel)));
        EXPECT_EQ(get_users(), uids);

        // The bot is moved away and back: its channel follows the whole id.
        sim().self_move(1, 5, channel, 3);
        EXPECT_EQ(users_reply(member).second, "3");
        sim().moved(1, 5, 3, channel);
        EXPECT_EQ(users_reply(member), std::make_pair(listing, std::to_string(channel)));
        EXPECT_EQ(get_users(), uids);
    }
}

}  // namespace

// Channel ids through the real lyrabridge-bot against the stand-in ClientLib's simulated server, with
// its D-Bus service on a private dbus-daemon. Servers hand out 64-bit channel ids, and busy ones
// with temporary channels pass 65535 soon: replies, ".users" and getUsers must concern the bot's
// real channel, never another whose id shares its low 16 bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bot_on_bus.h"

namespace {

using namespace std::chrono_literals;

class BotChannels : public BotOnBus {
protected:
    BotChannels() { songs.clear(); }

    std::vector<std::string> get_users()
    {
        std::vector<std::string> ids;
        proxy().callMethod("getUsers").onInterface(service).storeResultsTo(ids);
        return ids;
    }

    // Has a client ask ".users" in chat; the bot's reply as the stand-in logged it: the text, the
    // channel it went to and the stand-in's answer.
    static std::vector<std::string> users_reply(BotProcess& bot, unsigned asker)
    {
        const char* send = "ts3client_requestSendChannelTextMsg";
        size_t before = bot.log().named(send).size();
        if (!bot.control_sync("text " + std::to_string(asker) + " .users") ||
            !bot.log().wait_for_count(send, before + 1))
            return {"<no reply>"};
        const LogEntry e = bot.log().named(send).at(before);
        return {e.text(1).value_or("<not a text>"), e.args.at(2), e.result};
    }
};

TEST_F(BotChannels, ClientInChannel65537IsNotInChannel1)
{
    auto bot = start_on_bus();  // in channel 1, with the listener (client 2)
    ASSERT_TRUE(bot->control_sync("join 7 65537 uid-seven Cleo"));
    EXPECT_EQ(users_reply(*bot, 2), (std::vector<std::string>{"Clients in current channel: Listener ", "1", "0"}));
    EXPECT_EQ(get_users(), std::vector<std::string>{"listener-uid"});
}

// The bot moves through the channels in turn; in each it finds a client already there, another
// arrives after it, and a third sits in the channel whose id shares the low 16 bits.
TEST_F(BotChannels, RepliesUsersAndGetUsersConcernTheWholeChannelId)
{
    auto bot = start_on_bus();
    const uint64_t channels[] = {65535, 65536, 65537, 70000, (uint64_t{1} << 32) + 5, UINT64_MAX - 1};
    unsigned next = 100;
    for (uint64_t channel : channels) {
        SCOPED_TRACE(channel);
        const std::string id = std::to_string(channel);
        const uint64_t low = channel & 0xFFFF;  // where a cut id would land
        const std::string member = std::to_string(next++), newcomer = std::to_string(next++),
                          twin = std::to_string(next++);
        ASSERT_TRUE(bot->control_sync("join " + member + " " + id + " uid-" + member + " M" + member));
        if (low != 0 && low != channel) {
            ASSERT_TRUE(bot->control_sync("join " + twin + " " + std::to_string(low) + " uid-" + twin + " T" + twin));
        }
        ASSERT_TRUE(bot->control_sync("move 1 " + id));
        ASSERT_TRUE(bot->control_sync("join " + newcomer + " " + id + " uid-" + newcomer + " N" + newcomer));

        EXPECT_EQ(
            users_reply(*bot, 2),
            (std::vector<std::string>{"Clients in current channel: M" + member + " N" + newcomer + " ", id, "0"}));
        EXPECT_EQ(get_users(), (std::vector<std::string>{"uid-" + member, "uid-" + newcomer}));
    }
    EXPECT_EQ(bot->err().find("control"), std::string::npos) << bot->err();
}

}  // namespace

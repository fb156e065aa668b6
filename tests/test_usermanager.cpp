// The user manager against the recording host table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "fake_ts3.h"
#include "usermanager.h"

namespace {

using Ids = std::set<uint16_t>;

// Gives each test a clean recording host. The fake is one shared instance, so calls, results and
// identifiers set by one test would leak into the next without the reset in SetUp. GoogleTest
// calls TearDown after the test body has returned, when its UserManager is already destroyed, so
// host memory the manager failed to release is counted there.
class UserManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake().reset();
        table = fake().table();
    }
    void TearDown() override { EXPECT_EQ(fake().outstanding_allocations(), 0) << "host memory not released"; }
    static FakeTs3& fake() { return FakeTs3::instance(); }
    size_t uid_queries() { return fake().calls_named("getClientVariableAsString").size(); }

    TS3Functions table{};
};

TEST_F(UserManagerTest, KnowsNothingAtFirst)
{
    UserManager users(table, 0);
    EXPECT_EQ(users.schID, 0u);
    EXPECT_EQ(users.own_id, 0u);
    EXPECT_EQ(users.own_channel, 0u);
    EXPECT_EQ(users.clients_for_channel(0), Ids{});
    EXPECT_EQ(users.unique_id_for_client(5), std::nullopt);
    EXPECT_EQ(uid_queries(), 0u) << "a look-up never asks the host";
}

// Channel 0 stands for being outside the server: leaving it is a connect, entering it a
// disconnect.
TEST_F(UserManagerTest, ClientConnectsMovesAndDisconnects)
{
    fake().set_unique_id(7, "uid-7");
    UserManager users(table, 3);
    // The host's move callbacks: leave the old channel, then enter the new one.
    users.user_left_channel(0, 7);
    users.user_entered_channel(5, 7);
    EXPECT_EQ(users.clients_for_channel(5), Ids{7});
    EXPECT_EQ(users.unique_id_for_client(7), "uid-7");
    auto asked = fake().calls_named("getClientVariableAsString");
    // Leaving and entering together cost one query, and the identifier is kept from then on. The
    // first two recorded arguments are connection 3 and client 7.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args, (std::vector<std::string>{"3", "7", "0"}));

    users.user_left_channel(5, 7);
    users.user_entered_channel(6, 7);
    EXPECT_EQ(users.clients_for_channel(5), Ids{});
    EXPECT_EQ(users.clients_for_channel(6), Ids{7});
    EXPECT_EQ(uid_queries(), 1u) << "a known client is not asked about again";

    users.user_left_channel(6, 7);
    users.user_entered_channel(0, 7);
    EXPECT_EQ(users.clients_for_channel(6), Ids{});
    EXPECT_EQ(users.clients_for_channel(0), Ids{});
}

// The server hands a freed client id to the next client: the previous holder's identifier must not
// be reported for it.
TEST_F(UserManagerTest, DisconnectForgetsTheIdentifier)
{
    fake().set_unique_id(7, "first-holder");
    UserManager users(table, 1);
    users.user_left_channel(0, 7);
    users.user_entered_channel(2, 7);
    users.user_left_channel(2, 7);
    users.user_entered_channel(0, 7);
    // Entering channel 0 is what drops the identifier. Leaving a channel keeps it, which is why
    // the move from 5 to 6 in the test above needs no second query.
    EXPECT_EQ(users.unique_id_for_client(7), std::nullopt);
    fake().set_unique_id(7, "second-holder");
    users.user_left_channel(0, 7);
    users.user_entered_channel(2, 7);
    EXPECT_EQ(users.unique_id_for_client(7), "second-holder");
}

TEST_F(UserManagerTest, RefusedIdentifierIsAskedForAgainAtTheNextMove)
{
    fake().set_result("getClientVariableAsString", ERROR_client_invalid_id);
    UserManager users(table, 1);
    users.user_left_channel(0, 4);
    users.user_entered_channel(5, 4);
    EXPECT_EQ(users.unique_id_for_client(4), std::nullopt);
    EXPECT_EQ(users.clients_for_channel(5), Ids{4}) << "the move is recorded all the same";
    fake().set_result("getClientVariableAsString", ERROR_ok);
    fake().set_unique_id(4, "uid-4");
    // Leaving alone is enough to ask again: the identifier is known before the client enters
    // another channel.
    users.user_left_channel(5, 4);
    EXPECT_EQ(users.unique_id_for_client(4), "uid-4");
}

TEST_F(UserManagerTest, SelfJoinedChannelRecordsTheOthersButNotItself)
{
    for (anyID id : {2, 3})
        fake().set_unique_id(id, "uid-" + std::to_string(id));
    fake().set_channel_clients(9, {2, 4, 3});
    UserManager users(table, 1);
    users.user_entered_channel(9, 8);  // recorded earlier: stays
    // own_id must be set before self_joined_channel, which uses it to leave the bot out. The host
    // lists {2, 4, 3}; without 4 and merged with the 8 already there, this gives {2, 3, 8}.
    users.own_id = 4;
    users.self_joined_channel(9);
    EXPECT_EQ(users.own_channel, 9u);
    EXPECT_EQ(users.clients_for_channel(9), (Ids{2, 3, 8}));
    EXPECT_EQ(users.unique_id_for_client(3), "uid-3");
    EXPECT_EQ(users.unique_id_for_client(4), std::nullopt);
}

TEST_F(UserManagerTest, RefusedChannelListStillSetsTheOwnChannel)
{
    fake().set_result("getChannelClientList", ERROR_connection_lost);
    UserManager users(table, 1);
    // own_channel does not depend on the client list, so a refused list costs the members but not
    // the position.
    users.self_joined_channel(12);
    EXPECT_EQ(users.own_channel, 12u);
    EXPECT_EQ(users.clients_for_channel(12), Ids{});
}

TEST_F(UserManagerTest, ChannelZeroNeverHoldsClients)
{
    fake().set_unique_id(5, "uid-5");
    // The host even lists client 5 in channel 0, so both ways in are tried: a move and the bot's
    // own join.
    fake().set_channel_clients(0, {5});
    UserManager users(table, 1);
    users.user_entered_channel(0, 5);
    users.self_joined_channel(0);
    EXPECT_EQ(users.clients_for_channel(0), Ids{});
}

// Servers hand out 64-bit channel ids, and a busy one with temporary channels passes 65535 soon.
// A channel must never be mistaken for another whose id shares its low bits.
TEST_F(UserManagerTest, ChannelIdsAcrossTheSixteenBitBoundaryStayWhole)
{
    const uint64_t channels[] = {65535, 65536, 65537, 70000, (uint64_t{1} << 32) + 5, UINT64_MAX - 1};
    UserManager users(table, 1);
    users.own_id = 4;
    anyID next = 10;
    for (uint64_t channel : channels) {
        SCOPED_TRACE(channel);
        // 65537 gives 1, 70000 gives 4464 and 2^32 + 5 gives 5. 65535 is its own low part and
        // 65536 gives 0, where no clients are held, so neither has a twin.
        const uint64_t low = channel & 0xFFFF;  // where a cut id would land
        const bool has_twin = low != 0 && low != channel;
        // Fresh ids each round, 10 to 27 over the six channels, stay clear of own id 4 and of
        // clients left from earlier rounds.
        const anyID mover = next++, member = next++, twin = next++;

        users.user_left_channel(0, mover);
        users.user_entered_channel(channel, mover);
        if (has_twin) {
            users.user_left_channel(0, twin);
            users.user_entered_channel(low, twin);
        }
        EXPECT_EQ(users.clients_for_channel(channel), Ids{mover});

        // The bot joins: the host is asked about the whole id and the bot sits in exactly that one.
        fake().set_channel_clients(channel, {4, member});
        // With the low channel answering too, a cut id would bring back the twin instead of
        // member, and the checks below would see it.
        if (has_twin)
            fake().set_channel_clients(low, {twin});
        users.self_joined_channel(channel);
        EXPECT_EQ(users.own_channel.load(), channel);
        // The record grows from round to round, so the call just made is the last one.
        auto asked = fake().calls_named("getChannelClientList");
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().args.at(1), std::to_string(channel));
        EXPECT_EQ(users.clients_for_channel(users.own_channel), (Ids{mover, member}));
        if (has_twin) {
            EXPECT_EQ(users.clients_for_channel(low), Ids{twin});
        }

        users.user_left_channel(channel, mover);
        users.user_entered_channel(0, mover);
        EXPECT_EQ(users.clients_for_channel(channel), Ids{member});
    }
}

// A reader going through a channel's clients while host threads record moves sees whole sets.
TEST_F(UserManagerTest, CopiesStayWholeWhileMovesAreRecorded)
{
    for (anyID id = 1; id <= 40; ++id)
        fake().set_unique_id(id, "uid-" + std::to_string(id));
    UserManager users(table, 1);
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int round = 0; round < 200; ++round)
            for (anyID id = 1; id <= 40; ++id) {
                // Clients 1..20 stay in channel 3; the others come and go.
                users.user_left_channel(id <= 20 ? 0 : 3, id);
                users.user_entered_channel(3, id);
                if (id > 20) {
                    users.user_left_channel(3, id);
                    users.user_entered_channel(4, id);
                }
            }
        done = true;
    });
    size_t reads = 0;
    // The second condition ensures one read even if the mover finishes before this loop starts.
    while (!done || reads == 0) {
        Ids seen = users.clients_for_channel(3);
        // How many clients a copy holds depends on timing, so just the range of the ids can be
        // checked here.
        for (uint16_t id : seen)
            ASSERT_TRUE(id >= 1 && id <= 40);
        ++reads;
    }
    mover.join();
    Ids first20;
    for (uint16_t id = 1; id <= 20; ++id)
        first20.insert(id);
    // After the join the result is fixed: clients 21 to 40 end each round by leaving channel 3, so
    // 1 to 20 remain.
    EXPECT_EQ(users.clients_for_channel(3), first20);
}

}  // namespace

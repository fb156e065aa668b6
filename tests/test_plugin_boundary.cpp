// Where C code calls us: at_c_boundary itself, and what a throwing controller does to the plugin's
// event callbacks: each one reports what it caught as one line naming its event and returns to the
// host normally, having printed what it printed before the throw. The callbacks run in
// src/plugin.cpp built against the recording stand-ins (tests/plugin_stub).

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "chatfrontend.h"
#include "fake_ts3.h"
#include "sim_host.h"
#include "stub_probe.h"

namespace {

FakeTs3& host() { return FakeTs3::instance(); }

SimHost& sim()
{
    static SimHost loaded(LYRABRIDGE_STUB_PLUGIN_PATH);
    return loaded;
}

StubProbe& probe()
{
    static StubProbe* p = reinterpret_cast<StubProbe* (*)()>(sim().symbol("lyrabridge_stub_probe"))();
    return *p;
}

TEST(AtCBoundary, ReportsWhateverTheCallThrowsAsOneLine)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string err;
    };
    const Case cases[] = {
        {"no throw", [] {}, ""},
        {"std::exception", [] { throw std::runtime_error("disk on fire"); },
         "Lyrabridge: the call failed: disk on fire\n"},
        {"anything else", [] { throw 42; }, "Lyrabridge: the call failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        CapturedOutput err(2);
        at_c_boundary("the call", [&] {
            ran = true;
            c.call();
        });
        EXPECT_EQ(err.finish(), c.err);
        EXPECT_TRUE(ran);
    }
}

class PluginBoundary : public ::testing::Test {
protected:
    void SetUp() override
    {
        host().reset();
        probe().clear();
        sim().set_function_pointers();
        ASSERT_EQ(sim().init(), 0);
        // The bot is client 5 in channel 7 on connection 1.
        host().set_own_client(1, 5, 7);
        sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
    }

    void TearDown() override
    {
        probe().clear();
        sim().shutdown();
        EXPECT_EQ(probe().controllers_alive, 0);
        EXPECT_EQ(probe().services_alive, 0);
    }
};

TEST_F(PluginBoundary, EveryEventCallbackReportsWhatTheControllerThrowsAndReturns)
{
    struct Case {
        const char* name;
        std::function<void()> event;
        std::string out;  // standard output up to the throw
        std::string err;
    };
    const std::string refused_move = " failed: stub user manager refused the move\n";
    const std::string refused_info = " failed: stub controller refused the client info\n";
    const Case cases[] = {
        {"connection", [] { sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED); },
         "Connection status changed...\n", "Lyrabridge: connection status event" + refused_info},
        {"self-move", [] { sim().self_move(1, 12, 3, 12); },
         "[Self-move] Client 12 moved to channel 12 from channel 3\n", "Lyrabridge: client move event" + refused_move},
        {"self-move of the bot", [] { sim().self_move(1, 5, 7, 8); },
         "[Self-move] Client 5 moved to channel 8 from channel 7\n", "Lyrabridge: client move event" + refused_info},
        {"moved", [] { sim().moved(1, 12, 3, 12); }, "[Moved] Client 12 moved to channel 12 from channel 3\n",
         "Lyrabridge: client moved event" + refused_move},
        {"channel kick", [] { sim().kicked_from_channel(1, 12, 3, 12); },
         "[Kicked] Client 12 moved to channel 12 from channel 3\n", "Lyrabridge: channel kick event" + refused_move},
        {"server kick", [] { sim().kicked_from_server(1, 12, 3, 0); },
         "[SKicked] Client 12 moved to channel 0 from channel 3\n", "Lyrabridge: server kick event" + refused_move},
        {"text message", [] { EXPECT_EQ(sim().text_message(1, 9, ".play x"), 0); },
         "Saw text message: .play x, from: 9\n",
         "Lyrabridge: text message event failed: stub inbox refused the request\n"},
    };
    probe().events_throw = true;
    probe().request_throws = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedOutput err(2);
        CapturedOutput out(1);
        c.event();
        EXPECT_EQ(out.finish(), c.out);
        EXPECT_EQ(err.finish(), c.err);
    }

    // Nothing was left half-done in the plugin: the next events are handled as usual.
    probe().clear();
    CapturedOutput out(1);
    sim().moved(1, 12, 3, 12);
    EXPECT_EQ(out.finish(), "[Moved] Client 12 moved to channel 12 from channel 3\n");
    EXPECT_EQ(probe().moves, (std::vector<StubProbe::Move>{{"left", 3, 12}, {"entered", 12, 12}}));
}

}  // namespace

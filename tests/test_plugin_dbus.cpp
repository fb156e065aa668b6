// The shipped liblyrabridge with its D-Bus service on a real, private dbus-daemon (configured like
// the system bus, with the service's shipped policy): chat texts that are no command reach D-Bus
// clients as `command` signals with the sender's unique identifier, commands never do, and the
// track signals follow what the chat commands play.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "opus_fixture.h"
#include "plugin_session.h"

namespace {

using namespace std::chrono_literals;

class PluginDbus : public PluginOnBus {
protected:
    PluginDbus() { signals = {"command", "trackStarted"}; }

    void SetUp() override
    {
        PluginOnBus::SetUp();
        write_test_config();
        host().set_own_client(1, 5, 7);
        host().set_channel_clients(7, {5, 9});
        host().set_unique_id(9, "uid-nine=");
        host().set_unique_id(12, "uid-twelve=");
    }
};

TEST_F(PluginDbus, OtherTextsBecomeCommandSignalsOfKnownSenders)
{
    write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 0.5);
    ASSERT_NO_FATAL_FAILURE(start_on_bus());
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);  // records 9 with its identifier
    sim().moved(1, 12, 0, 7);                                // 12 comes onto the server

    sim().text_message(1, 9, "hello  there");
    sim().text_message(1, 40, "from a stranger");  // no identifier recorded: dropped
    sim().text_message(1, 5, "the bot itself");    // own text: ignored
    sim().text_message(1, 12, ".PLAY x", 3);       // no command (capitals), any target mode
    sim().text_message(1, 9, ".play lullaby");     // a command: never a signal

    ASSERT_TRUE(listener->wait_events(3, patience)) << ::testing::PrintToString(listener->events());
    std::this_thread::sleep_for(300ms);  // nothing else may follow
    EXPECT_EQ(listener->events(),
              (std::vector<std::string>{"command uid-nine= hello  there", "command uid-twelve= .PLAY x",
                                        "trackStarted Lullaby Song by The Testers"}));
}

}  // namespace

// The shipped liblyrabridge in the simulated TeamSpeak client with a configuration it cannot read:
// the real controller, streamer and library, real Opus files; only the client is simulated.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "captured_output.h"
#include "opus_fixture.h"
#include "plugin_session.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

bool replied(const std::string& text)
{
    for (const auto& c : host().calls_named("requestSendChannelTextMsg"))
        if (c.args.at(1) == text)
            return true;
    return false;
}

class PluginConfig : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (running)
            sim().shutdown();
    }
    TempDir dir{true};
    bool running = false;
};

TEST_F(PluginConfig, ConfigThatIsAFolderIsReportedAndTheBuiltInDefaultsConnectAndPlay)
{
    host().reset();
    // No system bus: the D-Bus service only reports that it has none.
    std::string no_bus = "unix:path=" + (dir.path() / "no-bus").string();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    std::filesystem::create_directory(dir.path() / "lyrabridge_config.json");
    write_tagged_opus(dir.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 1.0);
    host().set_connection_handler(1);
    host().set_own_client(1, 5, 7);
    sim().set_function_pointers();

    CapturedOutput err(2);
    ASSERT_EQ(sim().init(), 0);
    running = true;
    ASSERT_TRUE(host().wait_for([] { return !host().calls_named("guiConnect").empty(); }, patience));
    auto connect = host().calls_named("guiConnect").at(0).args;
    EXPECT_EQ(connect.at(2), "localhost");
    EXPECT_EQ(connect.at(4), "DJ Quorvintel");
    EXPECT_EQ(connect.at(5), "");
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);

    sim().text_message(1, 9, ".play lullaby");
    EXPECT_TRUE(host().wait_for([] { return replied("Now playing: Lullaby Song by The Testers"); }, patience));
    EXPECT_TRUE(host().wait_for([] { return host().block_count() >= 5; }, patience));
    sim().shutdown();
    running = false;
    EXPECT_NE(err.finish().find("Error loading config file: not a regular file, loading defaults.\n"),
              std::string::npos);
}

}  // namespace

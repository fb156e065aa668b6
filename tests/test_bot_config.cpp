// lyrabridge-bot with a configuration it cannot read, end to end: the real binary against the
// stand-in ClientLib's simulated server and a library of real Opus files.

#include <gtest/gtest.h>

#include <fstream>

#include "bot_session.h"

namespace {

namespace fs = std::filesystem;

TEST_F(BotSession, ConfigThatIsAFolderIsReportedAndTheBuiltInDefaultsConnectAndPlay)
{
    fs::create_directory(work / "lyrabridge_config.json");
    std::ofstream(work / "lyrabridge_config.json" / "inside") << R"({"name": "Not Me"})";
    auto bot = start();
    EXPECT_TRUE(bot->wait_err("Error loading config file: not a regular file, loading defaults.\n")) << bot->err();

    auto requests = bot->log().named("ts3client_startConnection");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].result, "0");
    EXPECT_EQ(requests[0].text(2), "localhost");
    EXPECT_EQ(requests[0].text(4), "DJ Quorvintel");
    EXPECT_EQ(requests[0].args[5], "[\"\",null]");

    bot->type(".play harbor lights");
    EXPECT_EQ(bot->wait_reply("Now playing"), "Now playing: Harbor Lights by Mira Sol");
    EXPECT_TRUE(keep_playing(*bot, 10)) << bot->err();
    EXPECT_TRUE(fs::is_directory(work / "lyrabridge_config.json")) << "left as it was";
}

}  // namespace

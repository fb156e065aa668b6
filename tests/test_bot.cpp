// lyrabridge-bot end to end: the real binary against the stand-in ClientLib's simulated server, a
// library of real Opus files, and for D-Bus a private dbus-daemon. The listener types into the
// bot's standard input; the stand-in records every ClientLib call.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bot_on_bus.h"
#include "bot_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ConnectionCase {
    const char* name;
    const char* config;  // nullptr: no file, the built-in configuration
    std::string address;
    std::string nickname;
    std::string path;
};

void PrintTo(const ConnectionCase& c, std::ostream* os)
{
    *os << c.name;
}

class BotConnection : public BotSession, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(BotConnection, RequestCarriesPort9987NicknameAndChannelPath)
{
    const ConnectionCase& c = GetParam();
    if (c.config)
        std::ofstream(work / "lyrabridge_config.json") << c.config;
    auto bot = start();
    auto requests = bot->log().named("ts3client_startConnection");
    ASSERT_EQ(requests.size(), 1u);
    const LogEntry& r = requests[0];
    EXPECT_EQ(r.result, "0");
    auto spawned = bot->log().named("ts3client_spawnNewServerConnectionHandler");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(r.args[0], spawned[0].args[1]) << "the handler main opened";
    if (!c.address.empty()) {
        EXPECT_EQ(r.text(2), c.address);
    }
    EXPECT_EQ(r.args[3], "9987");
    EXPECT_EQ(r.text(4), c.nickname);
    EXPECT_EQ(r.args[5], c.path);
    EXPECT_EQ(r.args[6], "\"\"") << "no channel password";
    EXPECT_EQ(r.args[7], "\"\"") << "no server password";
}

INSTANTIATE_TEST_SUITE_P(
    Configs, BotConnection,
    ::testing::Values(ConnectionCase{"BuiltIn", nullptr, "", "DJ Quorvintel", "[\"\",null]"},
                      ConnectionCase{
                          "File",
                          R"({"host": "voice.example.org:1234", "name": "Lyra Test", "default_channel": "Music Room"})",
                          "voice.example.org:1234", "Lyra Test", "[\"Music Room\",null]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BotSession, PlayAnswersAndHandsOverBlocksOf960FramesEvery20ms)
{
    auto bot = start();
    bot->type(".play solar wind");
    EXPECT_EQ(bot->wait_reply("Now playing"), "Now playing: Solar Wind by Nova Quartet, from Orbits");
    ASSERT_TRUE(keep_playing(*bot, 60)) << bot->err();

    auto got = blocks(*bot);
    const size_t n = std::min<size_t>(got.size(), 60);
    // Where block k stands against a 20 ms schedule anchored at the first block, in ms.
    auto offset = [&](size_t k) {
        return std::chrono::duration<double, std::milli>(got[k].at - got[0].at).count() - 20.0 * double(k);
    };
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(got[k].frames, 960) << "block " << k;
        EXPECT_EQ(got[k].result, 0u) << "block " << k;
        // The deadlines keep a fixed 20 ms period from the end of the prefill (block k leaves 20 k - 6
        // ms after the first): a busy machine makes blocks late, never early. The slack is for a first
        // block that was itself recorded late.
        EXPECT_GT(offset(k), -6.0 - 100.0) << "block " << k << " left ahead of the pace";
    }
    // Late blocks catch up with the schedule instead of pushing it back, so over the whole window the
    // pace stays 20 ms: among the last 20 blocks (400 ms) at least one is near its deadline again. A
    // pace of 25 ms or more, or one that drifts by a step's work each period, lands far behind. When
    // the test had to resume the track (nothing flowed after a late step), the pause moved the
    // schedule and only the bound above holds.
    if (bot->handled_misses == 0) {
        double best = offset(n - 1);
        for (size_t k = n - 20; k < n; ++k)
            best = std::min(best, offset(k));
        EXPECT_LT(best, 150.0) << "the last blocks keep the 20 ms schedule of the first";
    }

    // The audio reaches the raw PCM file in the working folder.
    EXPECT_GE(fs::file_size(work / "lyrabridge_capture.raw"), n * 960 * 4);
}

TEST_F(BotSession, UsersListsTheReadableNicknamesOfTheBotsChannel)
{
    auto bot = start();
    ASSERT_TRUE(bot->control_sync("join 5 1 uid-five -"));  // a nickname that cannot be read
    ASSERT_TRUE(bot->control_sync("join 7 1 uid-seven Dora"));
    ASSERT_TRUE(bot->control_sync("join 9 4 uid-nine Elsewhere"));
    bot->type(".users");
    EXPECT_EQ(bot->wait_reply("Clients in current channel"), "Clients in current channel: Listener Dora ");
    EXPECT_NE(bot->err().find("Unable to get display name for user 5\n"), std::string::npos) << bot->err();

    // Everyone else leaves the bot's channel: the prefix alone.
    for (const char* cmd : {"move 2 4", "leave 5", "move 7 4"})
        ASSERT_TRUE(bot->control_sync(cmd));
    ASSERT_TRUE(bot->control_sync("text 7 .users"));
    auto replies = bot->log().wait_for(
        [](const std::vector<LogEntry>& es) {
            int n = 0;
            for (auto& e : es)
                n += e.what == "ts3client_requestSendChannelTextMsg";
            return n >= 2;
        },
        20s);
    ASSERT_TRUE(replies);
    auto sent = bot->log().named("ts3client_requestSendChannelTextMsg");
    EXPECT_EQ(sent.back().text(1), "Clients in current channel: ");

    // Every nickname the ClientLib handed out was given back.
    ASSERT_TRUE(bot->control_sync("report"));
    EXPECT_EQ(bot->log().named("report").back().args[0], "allocations=0");
}

TEST_F(BotSession, QuitLeavesTheServerAndEndsTheProcessBySigterm)
{
    auto bot = start();
    bot->type(".play harbor");
    ASSERT_TRUE(bot->wait_reply("Now playing"));
    bot->type(".quit");
    auto status = bot->wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    auto stops = bot->log().named("ts3client_stopConnection");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].text(1), "Tot in het hiernamaals, lullo's!");
}

// A downloader in place of youtube-dl that records its arguments and fails.
class BotWeb : public BotSession {
protected:
    fs::path bin = root / "bin";
    fs::path args_file = root / "downloader-args";

    void SetUp() override
    {
        songs.clear();
        BotSession::SetUp();
        fs::create_directories(bin);
        std::ofstream(bin / "youtube-dl") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                                          << args_file.string() << "'\necho 'ERROR: no network here' >&2\nexit 1\n";
        fs::permissions(bin / "youtube-dl", fs::perms::owner_all);
    }

    std::unique_ptr<BotProcess> start_with_downloader()
    {
        return start({{{"PATH", bin.string() + ":" + getenv("PATH")}}});
    }

    // The last argument of each downloader run.
    std::vector<std::string> urls() const
    {
        std::vector<std::string> out;
        std::ifstream in(args_file);
        std::string line, previous;
        bool after_marker = false;
        while (std::getline(in, line)) {
            if (after_marker)
                out.push_back(line);
            after_marker = line == "--";
        }
        return out;
    }
};

TEST_F(BotWeb, YtRunsYoutubeDlAndUnwrapsOnlyUpperCaseLinkMarkup)
{
    auto bot = start_with_downloader();
    bot->type(".yt [URL]https://example.invalid/watch?v=1[/URL]");
    ASSERT_TRUE(bot->wait_reply("Failed to stream YT url")) << bot->err();
    bot->type(".yt [url]https://example.invalid/watch?v=2[/url]");
    ASSERT_TRUE(bot->log().wait_for(
        [](const std::vector<LogEntry>& es) {
            int n = 0;
            for (auto& e : es)
                if (e.what == "ts3client_requestSendChannelTextMsg" &&
                    e.text(1).value_or("").find("Failed to stream YT url") == 0)
                    ++n;
            return n >= 2;
        },
        30s));
    EXPECT_EQ(urls(), (std::vector<std::string>{"https://example.invalid/watch?v=1",
                                                "[url]https://example.invalid/watch?v=2[/url]"}));
}

// A client of the bot's D-Bus service on a private system bus that records its command signals.
class BotDbus : public BotOnBus {
protected:
    BotDbus() { signals = {"command"}; }
};

TEST_F(BotDbus, PluginOnlyWordsAreNoCommandsAndReachDbusClients)
{
    auto bot = start_on_bus();
    bot->type(".play solar");
    ASSERT_TRUE(bot->wait_reply("Now playing: Solar Wind"));
    ASSERT_TRUE(keep_playing(*bot, 5)) << bot->err();

    for (const char* text : {".pp", ".v 50", ".popqueue", ".tell", "hello bot"})
        bot->type(text);
    ASSERT_TRUE(listener->wait_events(4, 20s)) << bot->err();
    ASSERT_TRUE(bot->wait_reply("Solar Wind by Nova Quartet, from Orbits: "));  // .tell is a command
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener->events(),
              (std::vector<std::string>{"command listener-uid .pp", "command listener-uid .v 50",
                                        "command listener-uid .popqueue", "command listener-uid hello bot"}));

    // ".pp" paused nothing and ".v 50" changed no volume: blocks keep coming, still at 0.1.
    size_t before = blocks(*bot).size();
    ASSERT_TRUE(keep_playing(*bot, before + 10)) << bot->err();
    for (const auto& e : bot->log().named("ts3client_requestSendChannelTextMsg"))
        EXPECT_EQ(e.text(1)->find("Popped"), std::string::npos);
}

TEST_F(BotDbus, PlayNameOverDbusPlaysTheBestMatch)
{
    auto bot = start_on_bus();
    proxy().callMethod("playName").onInterface(service).withArguments(std::string("harbor lights"));
    EXPECT_EQ(bot->wait_reply("Now playing"), "Now playing: Harbor Lights by Mira Sol");
    EXPECT_TRUE(keep_playing(*bot, 5)) << bot->err();
}

}  // namespace

// The plugin's entry points on their own: src/plugin.cpp built against recording stand-ins of the
// controller and the D-Bus service (tests/plugin_stub), loaded into the simulated host. What the
// stand-ins record is exactly what the entry points handed over: requests, replies, client info,
// user moves and command signals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "captured_output.h"
#include "chatfrontend.h"
#include "fake_ts3.h"
#include "sim_host.h"
#include "stub_probe.h"

// These tests drive the plugin built against the recording stand-ins of the controller and the
// D-Bus service.
#define LYRABRIDGE_SIM_PLUGIN_PATH LYRABRIDGE_STUB_PLUGIN_PATH
#include "plugin_session.h"

namespace {

using namespace std::chrono_literals;

// The cast and the call run once, on first use, because the pointer is a function-local static.
// sim() loads the plugin before the symbol is looked up, and the pointer is good only while that
// library stays loaded.
StubProbe& probe()
{
    static StubProbe* p = reinterpret_cast<StubProbe* (*)()>(sim().symbol("lyrabridge_stub_probe"))();
    return *p;
}

// The stand-ins' life events go into the host's call log, so their order against host calls shows.
void note_in_host_log(const char* what)
{
    // The "stub: " prefix tells these entries apart from host functions in call_names(). The
    // argument list stays empty because only their position in the log matters.
    host().record(std::string("stub: ") + what, {});
}

std::vector<std::string> call_names()
{
    std::vector<std::string> names;
    for (const auto& c : host().calls())
        names.push_back(c.name);
    return names;
}

class PluginEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        host().reset();
        probe().clear();
        probe().note = note_in_host_log;
        // Must come before init, which already calls registerCustomDevice through this table.
        sim().set_function_pointers();
    }

    void TearDown() override
    {
        // NoExceptionLeavesACallback leaves this switch on, so it is turned off before the plugin
        // is shut down.
        probe().request_throws = false;
        // Also runs after tests that never started the plugin or have shut it down themselves; a
        // shutdown with nothing to release only prints its line and unregisters the device.
        sim().shutdown();
        EXPECT_EQ(probe().controllers_alive, 0);
        EXPECT_EQ(probe().services_alive, 0);
        // Text the host allocates for the plugin, such as an error message, has to be given back
        // through freeMemory by the end of every test.
        EXPECT_EQ(host().outstanding_allocations(), 0);
    }

    // A failed ASSERT inside a helper returns from the helper only, so a test that calls start()
    // plainly carries on after a failed init, with the failure recorded.
    void start() { ASSERT_EQ(sim().init(), 0); }

    // Makes the bot client 5 in channel 7 on connection 1 and tells the plugin it is connected.
    void connect()
    {
        // Set before the event, because the connection callback asks the host for the bot's client
        // id and channel while it runs.
        host().set_own_client(1, 5, 7);
        sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
        probe().users->schID = 1;
    }

    // Returns a copy taken under the probe's lock, so a test can go through it without holding the
    // lock and later callbacks do not change it. The four accessors below work the same way.
    std::vector<UserRequest> requests()
    {
        std::lock_guard<std::mutex> g(probe().lock);
        return probe().requests;
    }
    // Each pair is the sender's client id and the complete text, for example {9, "hello there
    // everyone"}.
    std::vector<std::pair<uint16_t, std::string>> signals()
    {
        std::lock_guard<std::mutex> g(probe().lock);
        return probe().command_signals;
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> g(probe().lock);
        return probe().messages;
    }
    // Each pair is the bot's client id and its channel id, so connect() leaves {5, 7} here.
    std::vector<std::pair<uint64_t, uint64_t>> client_infos()
    {
        std::lock_guard<std::mutex> g(probe().lock);
        return probe().client_infos;
    }
    // A move of another client gives two entries in this order: "left" with the old channel, then
    // "entered" with the new one, each with the client id last.
    std::vector<StubProbe::Move> moves()
    {
        std::lock_guard<std::mutex> g(probe().lock);
        return probe().moves;
    }
    // Empties only the records. The throw switches, the note hook, channel_clients and the host's
    // call log stay as they are, so a test can call this between cases without losing its setup.
    void forget()
    {
        std::lock_guard<std::mutex> g(probe().lock);
        probe().requests.clear();
        probe().command_signals.clear();
        probe().messages.clear();
        probe().client_infos.clear();
        probe().moves.clear();
    }
};

TEST_F(PluginEntry, IdentityExports)
{
    EXPECT_EQ(sim().name(), "Lyrabridge");
    EXPECT_EQ(sim().version(), "0.1");
    EXPECT_EQ(sim().author(), "Tolvard");
    EXPECT_EQ(sim().description(), "it plays music bruv");
    // The TeamSpeak client compares this number with the plugin API version it supports when it
    // loads a plugin.
    EXPECT_EQ(sim().api_version(), 23);

    // The texts have static lifetime: the host may keep the pointer.
    auto name = reinterpret_cast<const char* (*)()>(sim().symbol("ts3plugin_name"));
    // On const char* EXPECT_EQ compares addresses, not characters, so this checks that two calls
    // return the very same pointer.
    EXPECT_EQ(name(), name());
}

// Comparing whole sets catches both directions: a missing entry point and any extra symbol that
// leaks out of the library. The probe's accessor is the one addition the stub build is allowed.
TEST_F(PluginEntry, ExportsOnlyTheEntryPointsAndItsProbe)
{
    std::set<std::string> expected(std::begin(SimHost::export_names), std::end(SimHost::export_names));
    expected.insert("lyrabridge_stub_probe");
    auto names = SimHost::exported_symbols(LYRABRIDGE_STUB_PLUGIN_PATH);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

TEST_F(PluginEntry, FunctionTableIsCopied)
{
    TS3Functions table = host().table();
    // The plugin gets this local table, which is changed below before init runs. Had the plugin
    // kept a pointer to it, init would call the replacement that returns 1, the host would log no
    // registration, and the plugin would ask for an error text.
    sim().set_function_pointers(table);
    // A change of the host's own table afterwards must not reach the plugin.
    table.registerCustomDevice = [](const char*, const char*, int, int, int, int) -> unsigned { return 1; };
    table.unregisterCustomDevice = nullptr;
    start();
    EXPECT_EQ(host().calls_named("registerCustomDevice").size(), 1u);
    EXPECT_TRUE(host().calls_named("getErrorMessage").empty());
}

TEST_F(PluginEntry, InitRegistersTheDeviceAndStartsBoth)
{
    CapturedOutput out;
    start();
    std::string text = out.finish();
    auto reg = host().calls_named("registerCustomDevice");
    ASSERT_EQ(reg.size(), 1u);
    // After the device id and its display name come the capture rate and channels, then the
    // playback rate and channels: 48000 Hz stereo both ways.
    EXPECT_EQ(reg[0].args, (std::vector<std::string>{"lyrabridge", "Lyrabridge Source", "48000", "2", "48000", "2"}));
    // The last line has no line break on success, so whatever is printed next continues it.
    EXPECT_EQ(text, "Lyrabridge: init\nInitializing Lyrabridge...\nStarting LyrabridgeDbus...");
    EXPECT_EQ(probe().controllers_alive, 1);
    EXPECT_EQ(probe().services_alive, 1);
    // The device is registered before the controller exists, and the service comes last.
    // ShutdownReleasesServiceThenControllerThenDevice expects the exact reverse.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"registerCustomDevice", "stub: controller constructed",
                                                      "stub: service constructed"}));
}

// A failed registration is no reason to refuse the start: init still returns 0, which start()
// asserts, and both the controller and the service are alive afterwards.
TEST_F(PluginEntry, FailedDeviceRegistrationIsPrintedAndStartUpGoesOn)
{
    host().set_result("registerCustomDevice", ERROR_undefined);
    host().set_error_text(ERROR_undefined, "device busy");
    CapturedOutput out;
    start();
    sim().connect_status(1, STATUS_CONNECTING);  // the next output continues the open line
    std::string text = out.finish();

    EXPECT_EQ(text, "Lyrabridge: init\n"
                    "Unable to register custom device: device busy\n"
                    "Initializing Lyrabridge...\n"
                    "Starting LyrabridgeDbus...Connection status changed...\n");
    EXPECT_EQ(probe().controllers_alive, 1);
    EXPECT_EQ(probe().services_alive, 1);
    // The code handed to getErrorMessage is the one registerCustomDevice returned; ERROR_undefined
    // is 1.
    EXPECT_EQ(host().calls_named("getErrorMessage").at(0).args, std::vector<std::string>{"1"});
    // The message was allocated by the host, so it is given back exactly once after printing.
    EXPECT_EQ(host().calls_named("freeMemory").size(), 1u);
}

// Here the request for the error text fails as well. The line then ends after the colon, and
// freeMemory must not be called because the host handed out no string.
TEST_F(PluginEntry, FailedDeviceRegistrationWithoutHostText)
{
    host().set_result("registerCustomDevice", ERROR_undefined);
    host().set_result("getErrorMessage", ERROR_undefined);
    CapturedOutput out;
    start();
    EXPECT_NE(out.finish().find("Lyrabridge: init\nUnable to register custom device: \nInitializing"),
              std::string::npos);
    EXPECT_TRUE(host().calls_named("freeMemory").empty());
}

TEST_F(PluginEntry, ShutdownReleasesServiceThenControllerThenDevice)
{
    start();
    // Drops the start-up entries, so the log below holds the shutdown alone. The note hook belongs
    // to the probe and stays in place.
    host().reset();
    CapturedOutput out;
    sim().shutdown();
    EXPECT_EQ(out.finish(), "Lyrabridge: shutdown\n");
    // The service goes before the controller, and the device is given back only when both are
    // gone.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"stub: service destroyed", "stub: controller destroyed",
                                                      "unregisterCustomDevice"}));
    EXPECT_EQ(host().calls_named("unregisterCustomDevice").at(0).args, std::vector<std::string>{"lyrabridge"});
}

// The plugin is never started here, so there is no controller or service to release. Each call
// must still print its line and unregister the device, the second one just like the first.
TEST_F(PluginEntry, ShutdownWithoutInitAndTwice)
{
    for (int round = 0; round < 2; ++round) {
        host().reset();
        CapturedOutput out;
        sim().shutdown();
        EXPECT_EQ(out.finish(), "Lyrabridge: shutdown\n");
        EXPECT_EQ(call_names(), std::vector<std::string>{"unregisterCustomDevice"});
    }
    host().set_result("unregisterCustomDevice", ERROR_undefined);  // ignored, nothing printed
    CapturedOutput err(2);
    sim().shutdown();
    EXPECT_EQ(err.finish(), "");
}

// Every chat command word, with a request type, or none for ".users" and ".seek".
const std::vector<std::pair<std::string, RequestType>> command_words = {
    {".play", RequestType::PLAY},           {".queue", RequestType::ENQUEUE},
    {".yt", RequestType::YOUTUBE},          {".qyt", RequestType::YOUTUBE_ENQUEUE},
    {".ytdl", RequestType::YOUTUBE_DL},     {".qytdl", RequestType::YOUTUBE_DL_ENQUEUE},
    {".stop", RequestType::STOP},           {".next", RequestType::NEXT},
    {".playpause", RequestType::PLAYPAUSE}, {".pp", RequestType::PLAYPAUSE},
    {".volume", RequestType::VOLUME},       {".v", RequestType::VOLUME},
    {".quit", RequestType::QUIT},           {".seek", RequestType::SEEK},
    {".tell", RequestType::TELL},           {".showqueue", RequestType::SHOW_QUEUE},
    {".popqueue", RequestType::POPQUEUE},
};

// The table above has seventeen words and ".users" makes eighteen. The second round shows that a
// shutdown followed by a new init neither loses a word nor makes one answer twice.
TEST_F(PluginEntry, InitShutdownInitKeepsTheEighteenWords)
{
    for (int round = 0; round < 2; ++round) {
        start();
        forget();
        // The argument "1" is one that ".volume" and ".seek" both accept (0.01 and one second), so
        // every word in the table yields exactly one request.
        for (const auto& [word, type] : command_words)
            sim().text_message(1, 9, word + " 1");
        sim().text_message(1, 9, ".users");
        auto got = requests();
        ASSERT_EQ(got.size(), command_words.size()) << "round " << round;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, command_words[i].second) << command_words[i].first;
            EXPECT_EQ(got[i].fromUser, FROM_CHAT);
        }
        // A word missing from the plugin's lookup would show up here, because texts that are no
        // command go to the D-Bus service.
        EXPECT_TRUE(signals().empty());
        // The bot is not connected in this test and knows no channel, so the list is empty, but
        // the reply is still sent.
        EXPECT_EQ(messages(), std::vector<std::string>{"Clients in current channel: "});
        sim().shutdown();
        EXPECT_EQ(probe().controllers_alive, 0);
    }
}

struct InitFailure {
    const char* name;
    bool controller_throws;
    const char* error_text;
};

// Covers both points at which start-up can fail. When the service refuses, the controller has
// already been built and has to be destroyed again; in both cases the registered device is given
// back last.
TEST_F(PluginEntry, InitFailureReleasesEverythingAndReturnsOne)
{
    for (const InitFailure& c : {InitFailure{"controller", true, "stub controller refused to start"},
                                 InitFailure{"service", false, "stub service refused to start"}}) {
        SCOPED_TRACE(c.name);
        host().reset();
        probe().controller_throws = c.controller_throws;
        probe().service_throws = !c.controller_throws;
        CapturedOutput err(2);
        int result;
        {
            CapturedOutput out(1);
            result = sim().init();
            std::string text = out.finish();
            // An open "Starting LyrabridgeDbus..." line is ended, not left for the host's next output.
            EXPECT_EQ(text.back(), '\n');
        }
        std::string errors = err.finish();
        EXPECT_EQ(result, 1);
        EXPECT_NE(errors.find(c.error_text), std::string::npos) << errors;
        // One line break means the failure was reported once, on a single line.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(probe().controllers_alive, 0);
        EXPECT_EQ(probe().services_alive, 0);
        // The registered device is given back as well.
        EXPECT_EQ(call_names().back(), "unregisterCustomDevice");
        // Both switches go off again, so the next round sets its own and the shutdown runs under
        // normal conditions.
        probe().controller_throws = probe().service_throws = false;
        // The host may still call shutdown; it finds nothing to release.
        sim().shutdown();
    }
}

// One chat text and what has to become of it. For a text that is no command, type and argument are
// left at their defaults and never looked at.
struct Split {
    std::string message;
    bool is_command;       // false: the whole message goes to the D-Bus service
    RequestType type;      // when a command
    std::string argument;  // when a command
};

// The word ends at the first blank, and exactly that one blank is removed: ".play  word" gives the
// argument " word", with the second blank kept. A tab or line break does not split, so
// ".play\tword" is one unknown word. Case counts too, and ".stop" and ".pp" drop whatever follows
// them.
TEST_F(PluginEntry, TextIsSplitAtTheFirstBlankAndLookedUpExactly)
{
    const std::vector<Split> cases = {
        {".play song name", true, RequestType::PLAY, "song name"},
        {".play", true, RequestType::PLAY, ""},
        {".play ", true, RequestType::PLAY, ""},
        {".play  word", true, RequestType::PLAY, " word"},
        {".queue  Mixed Case [URL]http://x/[/URL] ", true, RequestType::ENQUEUE, " Mixed Case [URL]http://x/[/URL] "},
        {".yt https://v.example/a", true, RequestType::YOUTUBE, "https://v.example/a"},
        {".qyt x", true, RequestType::YOUTUBE_ENQUEUE, "x"},
        {".ytdl x y", true, RequestType::YOUTUBE_DL, "x y"},
        {".qytdl x", true, RequestType::YOUTUBE_DL_ENQUEUE, "x"},
        {".stop and more words", true, RequestType::STOP, ""},
        {".pp now", true, RequestType::PLAYPAUSE, ""},
        {".tell", true, RequestType::TELL, ""},
        {" .play x", false, {}, ""},
        {".PLAY x", false, {}, ""},
        {".Play x", false, {}, ""},
        {".playx", false, {}, ""},
        {".play\tword", false, {}, ""},
        {".play\nword", false, {}, ""},
        {"", false, {}, ""},
        {"hello there everyone", false, {}, ""},
        {".", false, {}, ""},
        {".users2", false, {}, ""},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE("message \"" + c.message + "\"");
        forget();
        EXPECT_EQ(sim().text_message(1, 9, c.message), 0);
        auto got = requests();
        if (c.is_command) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].type, c.type);
            ASSERT_TRUE(std::holds_alternative<std::string>(got[0].data));
            EXPECT_EQ(std::get<std::string>(got[0].data), c.argument);
            EXPECT_TRUE(signals().empty());
        } else {
            EXPECT_TRUE(got.empty());
            // The D-Bus service gets the text unsplit, its first word included, together with the
            // sender's id 9.
            EXPECT_EQ(signals(), (std::vector<std::pair<uint16_t, std::string>>{{9, c.message}}));
        }
    }
}

TEST_F(PluginEntry, LookupNeverAddsWords)
{
    start();
    sim().text_message(1, 9, ".nosuchword x");
    sim().text_message(1, 9, ".nosuchword y");
    // Were the first lookup to add an empty entry, the second text would call it instead.
    EXPECT_EQ(signals().size(), 2u);
}

TEST_F(PluginEntry, TextMessageIsPrintedAndOwnMessagesAreIgnored)
{
    start();
    // Before the bot knows its id (0), client 5's text counts.
    sim().text_message(1, 5, ".stop");
    // The same text from the same client is ignored below once connect() has told the plugin that
    // client 5 is the bot.
    EXPECT_EQ(requests().size(), 1u);
    connect();
    forget();
    CapturedOutput out;
    sim().text_message(1, 5, ".stop");
    sim().text_message(1, 5, "Now playing: something");
    // The text is printed before the check for the bot's own id, so ignored messages still appear
    // on standard output. Without that check the bot's own "Now playing" replies would go out as
    // command signals.
    EXPECT_EQ(out.finish(), "Saw text message: .stop, from: 5\nSaw text message: Now playing: something, from: 5\n");
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(signals().empty());
}

TEST_F(PluginEntry, CommandsCountOnEveryTabAndTarget)
{
    start();
    connect();
    forget();
    // Private (1), channel (2), server (3); the bot's connection and another tab.
    for (uint64 sch : {1, 2})
        for (anyID mode : {1, 2, 3})
            sim().text_message(sch, 9, ".stop", mode, 5);
    // Two connections times three target modes make six requests; the bot is connected on 1 only,
    // yet the three texts on connection 2 count as well.
    auto got = requests();
    EXPECT_EQ(got.size(), 6u);
    for (const auto& r : got)
        EXPECT_EQ(r.type, RequestType::STOP);
}

TEST_F(PluginEntry, ConnectionStatusHandsOverOnlyAnEstablishedConnection)
{
    start();
    host().set_own_client(1, 5, 7);
    host().set_own_client(2, 9, 70000);  // a second tab, in a channel above 16 bits
    CapturedOutput out;
    for (int status : {STATUS_DISCONNECTED, STATUS_CONNECTING, STATUS_CONNECTED, STATUS_CONNECTION_ESTABLISHING})
        sim().connect_status(1, status, 1);
    // For the four earlier states the plugin must not even ask the host who the bot is; it only
    // prints the line.
    EXPECT_TRUE(host().calls_named("getClientID").empty());
    EXPECT_TRUE(client_infos().empty());
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED, 0);
    sim().connect_status(2, STATUS_CONNECTION_ESTABLISHED, 0);
    std::string text = out.finish();
    std::string expected;
    // Four states on the way and two established connections print six lines.
    for (int i = 0; i < 6; ++i)
        expected += "Connection status changed...\n";
    EXPECT_EQ(text, expected);
    // Cut to 16 bits, channel 70000 would arrive as 70000 - 65536 = 4464.
    EXPECT_EQ(client_infos(), (std::vector<std::pair<uint64_t, uint64_t>>{{5, 7}, {9, 70000}}));
    // The client id from getClientID is passed on to ask for the channel, on the connection the
    // event names.
    EXPECT_EQ(host().calls_named("getChannelOfClient").at(0).args, (std::vector<std::string>{"1", "5"}));
}

TEST_F(PluginEntry, ConnectionStatusHostFailures)
{
    start();
    host().set_own_client(1, 5, 7);
    struct Case {
        const char* failing;
        const char* line;
    };
    for (const Case& c :
         {Case{"getClientID", "Unable to get client id?\n"}, Case{"getChannelOfClient", "Unable to get channel?\n"}}) {
        // Both calls are set back to success first, so the second round fails in
        // getChannelOfClient alone and not already in getClientID.
        host().set_result("getClientID", 0);
        host().set_result("getChannelOfClient", 0);
        host().set_result(c.failing, ERROR_undefined);
        CapturedOutput err(2);
        sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
        EXPECT_EQ(err.finish(), c.line);
        // Also holds when only the channel is missing: the id 5 is known by then, but the
        // controller gets both values or nothing.
        EXPECT_TRUE(client_infos().empty());
    }
}

TEST_F(PluginEntry, ClientMovesArePrintedAndRecorded)
{
    start();
    connect();
    struct Case {
        const char* prefix;
        // A pointer to a member function lets three different host events run through the same
        // loop, called as (sim().*c.event)(...).
        void (SimHost::*event)(uint64, anyID, uint64, uint64, anyID);
    };
    const std::vector<Case> other_moves = {
        {"[Moved] ", &SimHost::moved},
        {"[Kicked] ", &SimHost::kicked_from_channel},
        {"[SKicked] ", &SimHost::kicked_from_server},
    };
    for (const auto& c : other_moves) {
        SCOPED_TRACE(c.prefix);
        forget();
        CapturedOutput out;
        (sim().*c.event)(1, 12, 3, 12, 1);
        EXPECT_EQ(out.finish(), std::string(c.prefix) + "Client 12 moved to channel 12 from channel 3\n");
        EXPECT_EQ(moves(), (std::vector<StubProbe::Move>{{"left", 3, 12}, {"entered", 12, 12}}));
        EXPECT_TRUE(client_infos().empty());
    }

    // The self-move export reports moves of any client, like the others.
    forget();
    {
        CapturedOutput out;
        sim().self_move(1, 12, 0, 4);
        EXPECT_EQ(out.finish(), "[Self-move] Client 12 moved to channel 4 from channel 0\n");
    }
    EXPECT_EQ(moves(), (std::vector<StubProbe::Move>{{"left", 0, 12}, {"entered", 4, 12}}));

    // The bot itself: its channel follows, no leave or entry is recorded.
    for (const auto& c : other_moves) {
        forget();
        (sim().*c.event)(1, 5, 7, 8, 1);
        // For the bot's own move from 7 to 8 the controller gets {5, 8} in place of the
        // left/entered pair, whichever of the three events reports it.
        EXPECT_TRUE(moves().empty());
        EXPECT_EQ(client_infos(), (std::vector<std::pair<uint64_t, uint64_t>>{{5, 8}}));
    }
}

// Channel ids are 64-bit on a server, and busy servers with temporary channels pass 65535: every
// callback hands them on whole, and ".users" asks for the bot's real channel, never the one whose id
// shares its low 16 bits.
TEST_F(PluginEntry, ChannelIdsAcrossTheSixteenBitBoundaryPassWhole)
{
    start();
    connect();
    {
        CapturedOutput out;
        // These are 65539 and 131084. Their low 16 bits are 3 and 12, the channels used in
        // ClientMovesArePrintedAndRecorded, so a cut id would look quite ordinary.
        sim().moved(1, 12, 65536 + 3, 131072 + 12);
        EXPECT_EQ(out.finish(), "[Moved] Client 12 moved to channel 131084 from channel 65539\n");
    }
    EXPECT_EQ(moves(), (std::vector<StubProbe::Move>{{"left", 65539, 12}, {"entered", 131084, 12}}));

    using Event = void (*)(anyID client, uint64 from, uint64 to);
    // Lambdas without captures convert to plain function pointers, which gives the four events one
    // common type with the connection fixed at 1.
    const std::pair<const char*, Event> events[] = {
        {"[Self-move] ", [](anyID c, uint64 from, uint64 to) { sim().self_move(1, c, from, to); }},
        {"[Moved] ", [](anyID c, uint64 from, uint64 to) { sim().moved(1, c, from, to); }},
        {"[Kicked] ", [](anyID c, uint64 from, uint64 to) { sim().kicked_from_channel(1, c, from, to); }},
        {"[SKicked] ", [](anyID c, uint64 from, uint64 to) { sim().kicked_from_server(1, c, from, to); }},
    };
    host().set_display_name(3, "alice");
    host().set_display_name(99, "twin");
    // Starts at the bot's channel from connect(). Each round moves the clients from the previous
    // channel to the next, so large ids are also tested as the channel that is left.
    uint64_t previous = 7;
    // The last value below the 16-bit limit, the first ones above it, one that needs more than 32
    // bits, and one at the top of the 64-bit range.
    for (uint64_t channel : {uint64_t{65535}, uint64_t{65536}, uint64_t{65537}, uint64_t{70000},
                             (uint64_t{1} << 32) + 5, UINT64_MAX - 1}) {
        SCOPED_TRACE(channel);
        for (const auto& [prefix, event] : events) {
            SCOPED_TRACE(prefix);
            forget();
            CapturedOutput out;
            event(12, previous, channel);
            EXPECT_EQ(out.finish(), std::string(prefix) + "Client 12 moved to channel " + std::to_string(channel) +
                                        " from channel " + std::to_string(previous) + "\n");
            EXPECT_EQ(moves(), (std::vector<StubProbe::Move>{{"left", previous, 12}, {"entered", channel, 12}}));
            // The bot itself.
            event(5, previous, channel);
            // No forget() is needed between the two events: client 12 adds only moves and the bot
            // adds only client info, so each list holds one event's result.
            EXPECT_EQ(client_infos(), (std::vector<std::pair<uint64_t, uint64_t>>{{5, channel}}));
        }
        forget();
        host().set_own_client(1, 5, channel);
        sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
        EXPECT_EQ(client_infos(), (std::vector<std::pair<uint64_t, uint64_t>>{{5, channel}}));
        EXPECT_EQ(probe().users->own_channel.load(), channel);

        // For example 65537 gives 1, 65536 gives 0, and 2^32 + 5 gives 5, while 65535 stays 65535.
        const uint64_t low = channel & 0xFFFF;  // where a cut id would land
        {
            std::lock_guard<std::mutex> g(probe().lock);
            probe().channel_clients.clear();
            probe().channel_clients[low] = {99};
            // Has to come after the line for low. With 65535 both keys are the same, and this
            // assignment then replaces client 99 with client 3; in the other order "twin" would be
            // the right answer and the check below would fail.
            probe().channel_clients[channel] = {3};
        }
        sim().text_message(1, 9, ".users");
        // "twin" in this reply would mean that the plugin looked up the cut channel id.
        EXPECT_EQ(messages(), std::vector<std::string>{"Clients in current channel: alice "});
        previous = channel;
    }
}

// Without its own id the plugin cannot tell whether the bot or another client moved, so it records
// neither a move nor client info. The move itself is still printed.
TEST_F(PluginEntry, ClientMoveWhenTheOwnIdIsUnknown)
{
    start();
    connect();
    // connect() has already recorded {5, 7}, which would otherwise make the check for empty client
    // info fail.
    forget();
    host().set_result("getClientID", ERROR_undefined);
    CapturedOutput out;
    CapturedOutput err(2);
    sim().moved(1, 12, 3, 12);
    EXPECT_EQ(err.finish(), "Unable to get client id?\n");
    EXPECT_EQ(out.finish(), "[Moved] Client 12 moved to channel 12 from channel 3\n");
    EXPECT_TRUE(moves().empty());
    EXPECT_TRUE(client_infos().empty());
}

TEST_F(PluginEntry, ChannelSubscribeDoesNothing)
{
    start();
    // Clears the calls made during start-up, so an empty log proves that the callback used no host
    // function.
    host().reset();
    CapturedOutput out;
    sim().channel_subscribe(1, 7);
    EXPECT_EQ(out.finish(), "");
    EXPECT_TRUE(host().calls().empty());
}

// Numbers from 1 up are percentages and smaller ones are fractions: "30" becomes 0.3, "1" becomes
// 0.01 and "0.99" stays 0.99. There is no upper limit, so "250" gives 2.5. Leading blanks and
// trailing text are tolerated ("50abc" is 0.5), and a missing or unreadable number counts as 0.
// Negative values and NaN make no request at all.
TEST_F(PluginEntry, Volume)
{
    struct Case {
        std::string text;
        std::optional<double> volume;  // nothing: no request
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {".volume 30", 0.3},
        {".v 30", 0.3},
        {".volume 0.3", 0.3},
        {".volume 1", 0.01},
        {".volume 0.99", 0.99},
        {".volume 100", 1.0},
        {".volume 250", 2.5},
        {".volume", 0.0},
        {".volume ", 0.0},
        {".v loud", 0.0},
        {".volume   40", 0.4},
        {".volume 50abc", 0.5},
        {".volume 0", 0.0},
        {".volume inf", inf},
        {".volume -5", std::nullopt},
        {".v -0.5", std::nullopt},
        {".volume nan", std::nullopt},
        {".volume -inf", std::nullopt},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        forget();
        sim().text_message(1, 9, c.text);
        auto got = requests();
        // The volume command never answers in chat, not even when it refuses the value.
        EXPECT_TRUE(messages().empty());
        if (!c.volume) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, RequestType::VOLUME);
        ASSERT_TRUE(std::holds_alternative<double>(got[0].data));
        // Infinity is compared exactly: EXPECT_DOUBLE_EQ accepts neighbouring values, and the
        // largest finite double is next to infinity.
        if (std::isinf(*c.volume))
            EXPECT_EQ(std::get<double>(got[0].data), *c.volume);
        else
            EXPECT_DOUBLE_EQ(std::get<double>(got[0].data), *c.volume);
    }
}

// One to three numbers separated by colons, the last one being seconds: "1:03:30" is 3600 + 180 +
// 30 = 3810. The argument must match as a whole, so a leading blank, trailing words, an empty last
// field or a fourth field is refused with a chat reply, where ".volume" would be lenient.
TEST_F(PluginEntry, Seek)
{
    struct Case {
        std::string argument;
        std::optional<long> seconds;  // nothing: "Invalid timestamp."
    };
    const std::vector<Case> cases = {
        {"50", 50},
        {"1:03", 63},
        {"20:20", 1220},
        {"1:03:30", 3810},
        {"0", 0},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"5:", std::nullopt},
        {" 50", std::nullopt},
        {"50 seconds", std::nullopt},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.argument + "\"");
        forget();
        // The blank added here is the one the split removes, so " 50" reaches the parser with its
        // own blank still in front.
        sim().text_message(1, 9, ".seek " + c.argument);
        auto got = requests();
        if (!c.seconds) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(messages(), std::vector<std::string>{"Invalid timestamp."});
            continue;
        }
        EXPECT_TRUE(messages().empty());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, RequestType::SEEK);
        ASSERT_TRUE(std::holds_alternative<std::chrono::seconds>(got[0].data));
        EXPECT_EQ(std::get<std::chrono::seconds>(got[0].data).count(), *c.seconds);
    }
}

TEST_F(PluginEntry, UsersBeforeTheBotKnowsItsChannel)
{
    start();
    {
        std::lock_guard<std::mutex> g(probe().lock);
        // Channel 7 has clients, but connect() was not called, so the plugin has no reason to pick
        // it and must answer with an empty list.
        probe().channel_clients[7] = {3, 12};
    }
    sim().text_message(1, 9, ".users");
    EXPECT_EQ(messages(), std::vector<std::string>{"Clients in current channel: "});
    EXPECT_TRUE(requests().empty());
}

TEST_F(PluginEntry, UsersListsDisplayNamesInOrderOfId)
{
    start();
    connect();
    {
        std::lock_guard<std::mutex> g(probe().lock);
        // Given out of order on purpose: the reply and the host calls below have to follow
        // ascending ids, 3, 12, 40.
        probe().channel_clients[7] = {40, 12, 3};
        probe().channel_clients[8] = {99};
    }
    host().set_display_name(3, "alice");
    host().set_display_name(12, "bob smith");
    host().set_display_name(99, "elsewhere");
    // 40 has no name the host can give.
    CapturedOutput err(2);
    sim().text_message(1, 9, ".users please");
    EXPECT_EQ(err.finish(), "Unable to get display name for user 40\n");
    // Each name is followed by a blank, the last one too. Client 40 is left out with no gap and
    // reported on standard error, and the rest of the list is still sent.
    EXPECT_EQ(messages(), std::vector<std::string>{"Clients in current channel: alice bob smith "});
    auto asked = host().calls_named("getClientDisplayName");
    // Three calls, one per client in channel 7; client 99 in channel 8 is never asked about.
    ASSERT_EQ(asked.size(), 3u);
    // The last argument is the size limit handed over for the name buffer.
    EXPECT_EQ(asked[0].args, (std::vector<std::string>{"1", "3", "255"}));
    EXPECT_EQ(asked[1].args, (std::vector<std::string>{"1", "12", "255"}));
    EXPECT_EQ(asked[2].args, (std::vector<std::string>{"1", "40", "255"}));
}

// The host calls this function through a C interface, where an exception must not pass. The
// callback still returns 0, and what was thrown is reported on standard error.
TEST_F(PluginEntry, NoExceptionLeavesACallback)
{
    start();
    probe().request_throws = true;
    CapturedOutput err(2);
    EXPECT_EQ(sim().text_message(1, 9, ".play x"), 0);
    EXPECT_NE(err.finish().find("stub inbox refused the request"), std::string::npos);
}

// ---- where C code calls us: at_c_boundary and a controller that throws into the event callbacks

TEST(AtCBoundary, ReportsWhateverTheCallThrowsAsOneLine)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        // The complete expected output on standard error, so an extra line or a missing line break
        // fails as well.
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
        // Shows that the call was really made. In the "no throw" case empty output alone would
        // also fit a boundary that never runs its argument.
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

// Unlike PluginEntry, this fixture starts and connects the plugin in SetUp, so the test can switch
// on the refusals with everything already running.
class PluginBoundary : public ::testing::Test {
protected:
    void SetUp() override
    {
        host().reset();
        probe().clear();
        sim().set_function_pointers();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no event is sent to a
        // plugin that did not start.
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
    // Which of the two texts appears shows the path taken: moves of other clients go to the user
    // manager, while a new connection and the bot's own moves hand client info to the controller.
    const std::string refused_move = " failed: stub user manager refused the move\n";
    const std::string refused_info = " failed: stub controller refused the client info\n";
    const Case cases[] = {
        {"connection", [] { sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED); }, "Connection status changed...\n",
         "Lyrabridge: connection status event" + refused_info},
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
        // The line about the event comes before the call that throws, so it must be there in full
        // even though the event then fails.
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

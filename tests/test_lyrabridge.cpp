// The controller's start-up, configuration, request inbox and shutdown, on a real loop with the
// recording host table in a fresh working folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "test_lyrabridge_fixture.h"

namespace {

using Args = std::vector<std::string>;

Args connect_args(const std::string& host, const std::string& name, const std::string& channel)
{
    Args a = {"1", "Emberhall", host, "", name, channel};
    // Eight empty strings after the six values make fourteen entries. The vectors are compared
    // whole, so an argument more or less fails the test just as a wrong value does.
    a.insert(a.end(), 8, "");
    return a;
}

// Picks the titles out of the "Enqueued: " replies in reply order and passes over other replies.
// The title ends at the first " by ", so "Enqueued: T7 by Band" gives "T7"; a title that itself
// holds " by " would come out cut short.
std::vector<std::string> enqueued_titles(const std::vector<std::string>& replies)
{
    std::vector<std::string> out;
    const std::string prefix = "Enqueued: ";
    for (auto& r : replies)
        if (r.rfind(prefix, 0) == 0)
            out.push_back(r.substr(prefix.size(), r.find(" by ") - prefix.size()));
    return out;
}

}  // namespace

class StartupTest : public ControllerTest {};

TEST_F(StartupTest, ConstructionPrintsAtOnceAndConnectsAfterTwoSeconds)
{
    auto t0 = std::chrono::steady_clock::now();
    make_bot();
    EXPECT_TRUE(contains(captured_out.text(), "Initializing Lyrabridge...\n"));
    EXPECT_EQ(bot->get_user_manager().schID, 0u);
    EXPECT_EQ(bot->get_user_manager().own_id, 0u);
    EXPECT_EQ(bot->get_user_manager().own_channel, 0u);
    EXPECT_TRUE(bot->get_user_manager().clients_for_channel(0).empty());
    ASSERT_TRUE(eventually([&] { return !fake().calls_named("guiConnect").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST_F(StartupTest, BuiltInConfigurationConnectsAndOpensBothSinks)
{
    fake().set_connection_handler(4);
    start_bot();
    EXPECT_TRUE(contains(captured_err.text(), "Error loading config file: file does not exist, loading defaults.\n"));
    auto connects = fake().calls_named("guiConnect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].args, connect_args("localhost", "DJ Quorvintel", ""));
    EXPECT_EQ(bot->get_user_manager().schID, 4u);
    auto opens = fake().calls_named("openCaptureDevice");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args[0], "4");
    struct stat st {};
    ASSERT_EQ(stat("output_raw.fifo", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StartupTest, RefusedConnectionIsReportedAndStartUpGoesOn)
{
    fake().set_connection_handler(9);
    fake().set_result("guiConnect", 1797);
    fake().set_error_text(1797, "server unreachable");
    start_bot();
    EXPECT_TRUE(contains(captured_err.text(), "Unable to start connection to server: server unreachable\n"));
    // Counts what the host table allocated and has not been given back; a controller that kept the
    // error text after printing it would leave the count above zero.
    EXPECT_EQ(fake().outstanding_allocations(), 0);
    // The handler the host left is kept and used.
    EXPECT_EQ(fake().calls_named("requestSendChannelTextMsg").back().args[0], "9");
}

struct ConfigCase {
    const char* name;
    // An empty string is a different case: it writes a file of no bytes, which is a parse error
    // and not a missing file.
    const char* file;  // nullptr: no file
    bool connects;
    Args connect;          // when it connects
    // Left empty it matches whatever was printed, since find locates an empty string at position
    // 0, so such a row checks nothing about standard error.
    std::string err_part;  // a part of standard error
};

void PrintTo(const ConfigCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigTest : public ControllerTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTest, ConnectsOrReportsAndRunsOn)
{
    const ConfigCase& c = GetParam();
    if (c.file != nullptr)
        write_bytes(dir / "lyrabridge_config.json", c.file);
    start_bot();
    auto err = captured_err.text();
    EXPECT_TRUE(contains(err, c.err_part)) << err;
    auto connects = fake().calls_named("guiConnect");
    if (c.connects) {
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].args, c.connect);
    } else {
        EXPECT_TRUE(connects.empty());
        EXPECT_EQ(bot->get_user_manager().schID, 0u);
        EXPECT_EQ(fake().calls_named("requestSendChannelTextMsg").back().args[0], "0");
    }
}

// The rows split by kind of fault. A file that is absent or doesn't parse leads to the built-in
// defaults and a connection; a file that parses but lacks a string under one of the three keys
// prints that key and doesn't connect. Defaults are not filled in key by key: "no_default_channel"
// has a good host and name and still gets no connection.
INSTANTIATE_TEST_SUITE_P(
    Controller, ConfigTest,
    ::testing::Values(
        ConfigCase{"missing", nullptr, true, connect_args("localhost", "DJ Quorvintel", ""),
                   "Error loading config file: file does not exist, loading defaults.\n"},
        ConfigCase{"open_brace", "{", true, connect_args("localhost", "DJ Quorvintel", ""),
                   "Error loading config file: [json.exception.parse_error"},
        ConfigCase{"empty", "", true, connect_args("localhost", "DJ Quorvintel", ""),
                   "Error loading config file: [json.exception.parse_error"},
        ConfigCase{"trailing_text", R"({"host": "h", "name": "n", "default_channel": ""} x)", true,
                   connect_args("localhost", "DJ Quorvintel", ""), ", loading defaults.\n"},
        ConfigCase{"no_default_channel",
                   R"({"host": "example.org", "name": "Bot"})",
                   false,
                   {},
                   "Config value \"default_channel\" is missing or not a string; not connecting.\n"},
        ConfigCase{"name_is_number",
                   R"({"host": "example.org", "name": 42, "default_channel": ""})",
                   false,
                   {},
                   "Config value \"name\" is missing or not a string; not connecting.\n"},
        ConfigCase{"not_an_object", "[1, 2]", false, {}, "Config value \"host\" is missing or not a string"},
        ConfigCase{
            "extra_keys",
            R"({"port": 1, "host": "voice.example.org", "x": {}, "name": "Bot {}", "default_channel": "Lobby/Sub"})",
            true, connect_args("voice.example.org", "Bot {}", "Lobby/Sub"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, HundredRequestsDuringTheWaitAreHandledOnceInOrder)
{
    // Twenty seconds keep A playing for the time the test takes, so the tracks behind it stay
    // queued and their files, which don't exist, are not opened.
    auto a = opus("a", 20, "A");
    make_bot();
    send(RequestType::PLAYTRACK, track("A", a));
    std::vector<std::string> titles;
    for (int i = 1; i < 100; ++i) {
        titles.push_back("T" + std::to_string(i));
        send(RequestType::ENQUEUETRACK, track(titles.back(), dir / (titles.back() + ".raw")));
    }
    ASSERT_TRUE(fake().calls_named("guiConnect").empty()) << "sent too late to test the wait";
    sync();
    auto r = replies();
    // One "Now playing", 99 "Enqueued" for T1 to T99 and the listing from sync make 101.
    ASSERT_GE(r.size(), 101u);
    EXPECT_EQ(r[0], "Now playing: A by Band");
    EXPECT_EQ(enqueued_titles(r), titles);
    std::string listing = "Queue:\n\n";
    for (auto& t : titles)
        listing += t + " by Band\n";
    EXPECT_EQ(r.back(), listing);
}

TEST_F(StartupTest, RequestsFromTwoThreadsKeepEachThreadsOrder)
{
    auto a = opus("a", 20, "A");
    start_bot();
    send(RequestType::PLAYTRACK, track("A", a));
    auto producer = [&](const std::string& prefix) {
        for (int i = 0; i < 50; ++i)
            bot->send_request(
                UserRequest{RequestType::ENQUEUETRACK, track(prefix + std::to_string(i), dir / "none.raw"), FROM_DBUS});
    };
    std::thread x(producer, "X"), y(producer, "Y");
    x.join();
    y.join();
    sync();
    auto handled = enqueued_titles(replies());
    ASSERT_EQ(handled.size(), 100u);
    // How X and Y interleave is left open; just the order inside each thread's own share is
    // compared, X0 to X49 and Y0 to Y49.
    for (const std::string prefix : {"X", "Y"}) {
        std::vector<std::string> mine;
        for (auto& t : handled)
            if (t.rfind(prefix, 0) == 0)
                mine.push_back(t);
        std::vector<std::string> expected;
        for (int i = 0; i < 50; ++i)
            expected.push_back(prefix + std::to_string(i));
        EXPECT_EQ(mine, expected);
    }
    // The queue holds them in the order they were handled.
    std::string listing = "Queue:\n\n";
    for (auto& t : handled)
        listing += t + " by Band\n";
    EXPECT_EQ(replies().back(), listing);
}

TEST_F(StartupTest, ClientInfoBeforeStartUpFindsTheUserManager)
{
    fake().set_unique_id(2, "uid-2");
    // Client 9 is the controller itself. It is listed in channel 3 with client 2, and the set
    // expected below holds 2 alone, so the own id has to be left out.
    fake().set_channel_clients(3, {2, 9});
    fake().set_unique_id(9, "uid-9");
    make_bot();
    bot->set_client_info(9, 3);
    EXPECT_TRUE(contains(captured_err.text(), "My client info: myID: 9, channelID: 3\n"));
    EXPECT_EQ(bot->get_user_manager().own_id, 9u);
    EXPECT_EQ(bot->get_user_manager().own_channel, 3u);
    EXPECT_EQ(bot->get_user_manager().clients_for_channel(3), std::set<uint16_t>{2});
    // Called during the start-up wait, so the handler is still 0 while the channel is already 3.
    // The log is read with no wait, so the message must reach the host before send_message
    // returns.
    bot->send_message("early");
    auto sent = fake().calls_named("requestSendChannelTextMsg");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].args, (Args{"0", "early", "3", "<null>"}));
    EXPECT_TRUE(fake().calls_named("guiConnect").empty());
}

class ShutdownTest : public ControllerTest {};

TEST_F(ShutdownTest, DestroyingDuringStartUpEndsItEarly)
{
    // Two moments are tried: at once, and about a second into the wait with the request handed in
    // halfway, at 500 ms.
    for (auto delay : {0ms, 1000ms}) {
        fake().reset();
        make_bot();
        std::this_thread::sleep_for(delay / 2);
        send(RequestType::PLAYPAUSE);
        std::this_thread::sleep_for(delay / 2);
        auto t0 = std::chrono::steady_clock::now();
        bot.reset();
        // After 1000 ms about one second of the two is left, so a destructor that sat out the wait
        // would need more than the 800 ms allowed.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms) << "after " << delay.count() << " ms";
        // Neither a connection nor devices during shutdown, and the waiting request was dropped.
        EXPECT_TRUE(fake().calls_named("guiConnect").empty());
        EXPECT_TRUE(fake().calls_named("openCaptureDevice").empty());
        // PLAYPAUSE on an idle controller is answered in chat, so an empty log shows that the
        // request was not handled.
        EXPECT_TRUE(fake().calls_named("requestSendChannelTextMsg").empty());
    }
}

TEST_F(ShutdownTest, DestroyingWhileIdle)
{
    start_bot();
    auto t0 = std::chrono::steady_clock::now();
    bot.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(ShutdownTest, DestroyingWhilePlayingStopsTheStreamWithoutCallbacks)
{
    auto a = opus("a", 20, "A");
    start_bot();
    size_t from = log_size();
    send(RequestType::PLAYTRACK, track("A", a));
    send(RequestType::ENQUEUETRACK, track("B", a));
    ASSERT_TRUE(eventually([&] { return fake().block_count() >= 3; }));
    auto t0 = std::chrono::steady_clock::now();
    bot.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Counted after destruction: a thread still feeding the host would raise the number within the
    // 200 ms.
    size_t blocks = fake().block_count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake().block_count(), blocks);
    // Destruction is not a stop request: neither "stopped:A" nor "post:A" appears, and B is not
    // started from the queue.
    EXPECT_EQ(sequence(from), (std::vector<std::string>{"pre:A", "started:A", "reply:Now playing: A by Band",
                                                        "reply:Enqueued: B by Band"}));
}

TEST_F(ShutdownTest, ConstructAgainAfterDestruction)
{
    start_bot();
    bot.reset();
    fake().reset();
    start_bot();
    EXPECT_EQ(fake().calls_named("guiConnect").size(), 1u);
}

// QUIT signals the whole process group, so it runs in a child that first makes a group of its own.
// The child blocks SIGTERM and waits for it, so that it can report what it saw.
TEST_F(ShutdownTest, QuitLeavesTheServerThenSignalsTheProcessGroup)
{
    // fork copies unwritten stream buffers, and text left in them could then be printed by both
    // processes.
    std::cout.flush();
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Has to come before QUIT: the signal goes to the caller's process group, which until now
        // is the test runner's own.
        setpgid(0, 0);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);  // inherited by the controller's threads
        fake().reset();
        fake().set_connection_handler(6);
        TS3Functions t = fake().table();
        auto* quitting = new Lyrabridge(t);  // never destroyed: the child ends with _exit
        quitting->send_request(UserRequest{RequestType::QUIT, std::string(), FROM_CHAT});
        timespec limit{30, 0};
        // Gives -1 when 30 seconds pass with no signal. The parent waits 60, so the child has time
        // to report that as exit code 2.
        if (sigtimedwait(&term, nullptr, &limit) != SIGTERM)
            _exit(2);
        auto stops = fake().calls_named("stopConnection");
        // The log is read after the signal has arrived, and stopConnection must be in it by then,
        // with the handler set above as its first argument.
        bool ok = stops.size() == 1 && stops[0].args == Args{"6", "Tot in het hiernamaals, lullo's!"};
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 60s));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no SIGTERM, 3: no stopConnection before it";
}

// The stand-in ClientLib on its own, driven in-process the way lyrabridge-bot drives it: the
// simulated connection, the listener's typed lines, channel messages, capture audio, the control
// FIFO and scripted failures. The bot's own suites (test_bot.cpp) rely on all of these.

#include <clientlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fifo_producer.h"
#include "read_file.h"
#include "standin_log.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the callbacks saw, in order.
struct Seen {
    // The callbacks append under this lock from the library's threads, and it is not recursive, so
    // a test that holds it must let go before it calls wait() or connect().
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> statuses;
    // Filled in step with statuses, one id per report, so a test can check that no status arrived
    // on its own thread.
    std::vector<std::thread::id> status_threads;
    struct Text {
        anyID mode, to, from;
        std::string name, uid, message;
    };
    std::vector<Text> texts;
    // The kind is "move" or "moved", after the callback that recorded it. Without it the two
    // events would look alike, since both carry a client and two channels.
    struct Move {
        std::string kind;
        anyID client;
        uint64 from, to;
    };
    std::vector<Move> moves;

    // Takes the lock itself and runs pred with it held, so pred may read the vectors but must not
    // lock. The result is pred's value at the end: false means that the timeout passed without it
    // coming true.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, pred);
    }
};
// The callbacks are plain function pointers with no argument for user data, so they find the
// running test's record here. They use it without a null check: it has to be set before the
// library starts and stay set until the library is destroyed.
Seen* seen = nullptr;

void on_status(uint64, int status, unsigned int)
{
    std::lock_guard guard(seen->lock);
    seen->statuses.push_back(status);
    seen->status_threads.push_back(std::this_thread::get_id());
    seen->changed.notify_all();
}

void on_text(uint64, anyID mode, anyID to, anyID from, const char* name, const char* uid, const char* message)
{
    std::lock_guard guard(seen->lock);
    seen->texts.push_back({mode, to, from, name, uid, message});
    seen->changed.notify_all();
}

void on_move(uint64, anyID client, uint64 from, uint64 to, int, const char*)
{
    std::lock_guard guard(seen->lock);
    seen->moves.push_back({"move", client, from, to});
    seen->changed.notify_all();
}

// Reached by the control command "moved", while "join" and "move" arrive in on_move. Who did the
// moving is not recorded.
void on_moved(uint64, anyID client, uint64 from, uint64 to, int, anyID, const char*, const char*, const char*)
{
    std::lock_guard guard(seen->lock);
    seen->moves.push_back({"moved", client, from, to});
    seen->changed.notify_all();
}

// SetUp prepares the callbacks and the environment but does not start the library, so a test can
// still change variables before it calls init() and then connect().
class StandinTest : public ::testing::Test {
protected:
    TempDir dir{true};
    // Has to stay below dir: members are initialised in the order of declaration, and this path is
    // built from dir.
    StandinLog log{dir / "calls.log"};
    Seen record;
    // Value-initialised, so the callbacks that SetUp does not assign are null pointers and not
    // garbage.
    ClientUIFunctions table{};
    // True while a library started by init() is up. TearDown destroys the library on this flag, so
    // a test that destroys it by itself must reset it.
    bool initialised = false;

    void SetUp() override
    {
#ifndef LYRABRIDGE_CLIENTLIB_STANDIN
        GTEST_SKIP() << "built against the vendor's ClientLib";
#endif
        seen = &record;
        table.onConnectStatusChangeEvent = on_status;
        table.onTextMessageEvent = on_text;
        table.onClientMoveEvent = on_move;
        table.onClientMoveMovedEvent = on_moved;
        // These variables belong to the process, not to the test, so each SetUp writes them anew.
        // Input "none" keeps typed lines out unless a test names a file.
        setenv("LYRABRIDGE_CLIENTLIB_LOG", log.path().c_str(), 1);
        setenv("LYRABRIDGE_CLIENTLIB_INPUT", "none", 1);
        setenv("LYRABRIDGE_CLIENTLIB_CONNECT_STEP_MS", "5", 1);
        // Cleared because an earlier test in the same process may have set them, and its scripted
        // failures would otherwise hit this one.
        unsetenv("LYRABRIDGE_CLIENTLIB_CONTROL");
        unsetenv("LYRABRIDGE_CLIENTLIB_FAIL");
        unsetenv("LYRABRIDGE_CLIENTLIB_DELAY");
    }

    void TearDown() override
    {
        // The library goes first: a callback that ran after seen became null would dereference it.
        if (initialised)
            ts3client_destroyClientLib();
        seen = nullptr;
    }

    void init()
    {
        // A failed assertion leaves this helper but not the test that called it; initialised then
        // stays false and TearDown destroys nothing.
        ASSERT_EQ(ts3client_initClientLib(&table, nullptr, LogType_NONE, nullptr, nullptr), 0u);
        initialised = true;
    }

    uint64 connect(const char* channel = "")
    {
        uint64 sch = 0;
        EXPECT_EQ(ts3client_spawnNewServerConnectionHandler(0, &sch), 0u);
        // The channel path is an array of names closed by a null pointer. An empty name leaves the
        // bot in channel 1, while a name such as "Music" gives it another channel.
        const char* path[] = {channel, nullptr};
        EXPECT_EQ(ts3client_startConnection(sch, "identity", "example.org", 9987, "Bot", path, "", ""), 0u);
        // Looks at the latest status alone. A test that connects a second time has to clear
        // statuses first, or the old 4 ends this wait at once.
        EXPECT_TRUE(record.wait([&] { return !record.statuses.empty() && record.statuses.back() == 4; }));
        return sch;
    }

    std::string read_file(const std::string& name)
    {
        // The leading :: is needed, as this method hides the free function of the same name and
        // would otherwise be the one looked up.
        return ::read_file(dir / name);
    }

    // Writes control commands to the FIFO (LYRABRIDGE_CLIENTLIB_CONTROL must name dir / "control")
    // and waits until the stand-in has carried out that many in all.
    void control(std::initializer_list<std::string> lines, size_t total)
    {
        // Opening a FIFO for writing blocks until somebody has it open for reading, so init() must
        // have run with the control variable set.
        int fifo = open((dir / "control").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        std::string text;
        for (const std::string& line : lines) {
            text += line;
            text += '\n';
        }
        EXPECT_TRUE(write_all(fifo, text));
        close(fifo);
        // The total counts from the start of the log, not from this call: a second batch of two
        // commands has to wait for 4.
        ASSERT_TRUE(log.wait_for_count("control", total));
    }
};

TEST_F(StandinTest, ConnectionReportsEveryStatusFromItsOwnThreadAndSeatsBotWithListener)
{
    init();
    uint64 sch = connect();

    EXPECT_EQ(record.statuses, (std::vector<int>{1, 2, 3, 4}));
    // The callbacks may not run inside ts3client_startConnection on the caller's thread.
    for (auto id : record.status_threads)
        EXPECT_NE(id, std::this_thread::get_id());

    anyID own = 0;
    uint64 channel = 0;
    ASSERT_EQ(ts3client_getClientID(sch, &own), 0u);
    ASSERT_EQ(ts3client_getChannelOfClient(sch, own, &channel), 0u);
    anyID* list = nullptr;
    ASSERT_EQ(ts3client_getChannelClientList(sch, channel, &list), 0u);
    std::vector<anyID> ids;
    // The list carries no length; a client id of 0 ends it.
    for (anyID* p = list; *p != 0; ++p)
        ids.push_back(*p);
    // Lists and strings that the library hands out go back through its own function, not through
    // free or delete.
    ts3client_freeMemory(list);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], own);

    char* nick = nullptr;
    ASSERT_EQ(ts3client_getClientVariableAsString(sch, ids[1], CLIENT_NICKNAME, &nick), 0u);
    EXPECT_STREQ(nick, "Listener");
    ts3client_freeMemory(nick);
    ASSERT_EQ(ts3client_getClientVariableAsString(sch, own, CLIENT_NICKNAME, &nick), 0u);
    EXPECT_STREQ(nick, "Bot");
    ts3client_freeMemory(nick);

    auto starts = log.named("ts3client_startConnection");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args[2], "\"example.org\"");
    EXPECT_EQ(starts[0].args[3], "9987");
    // The log puts strings in quotes and leaves numbers bare. An array is written with its closing
    // null, so the empty channel path reads as one empty string and null.
    EXPECT_EQ(starts[0].args[5], "[\"\",null]");
}

TEST_F(StandinTest, NothingAnswersBeforeInitialisationOrConnection)
{
    uint64 sch = 0;
    EXPECT_EQ(ts3client_spawnNewServerConnectionHandler(0, &sch), unsigned(ERROR_clientlibrary_not_initialised));
    char* text = nullptr;
    EXPECT_EQ(ts3client_createIdentity(&text), unsigned(ERROR_clientlibrary_not_initialised));
    init();
    ASSERT_EQ(ts3client_spawnNewServerConnectionHandler(0, &sch), 0u);
    anyID own = 0;
    EXPECT_EQ(ts3client_getClientID(sch, &own), unsigned(ERROR_not_connected));
    EXPECT_EQ(ts3client_requestSendChannelTextMsg(sch, "hi", 1, nullptr), unsigned(ERROR_not_connected));
    // The handle sch + 1 was never handed out. There is no connection either, yet the unknown
    // handle is what gets reported.
    EXPECT_EQ(ts3client_getClientID(sch + 1, &own), unsigned(ERROR_invalid_server_connection_handler_id));
}

TEST_F(StandinTest, TypedLinesArriveAsListenerChatOnceConnected)
{
    // Typed before the connection exists: kept, then delivered in order.
    std::ofstream(dir / "typed") << ".play first\n\nsecond line\r\nlast without end";
    // Overrides the "none" from SetUp. The file gives three messages: the blank line is dropped,
    // the carriage return is cut off, and the last line counts although no newline ends it.
    setenv("LYRABRIDGE_CLIENTLIB_INPUT", (dir / "typed").c_str(), 1);
    init();
    std::this_thread::sleep_for(50ms);
    {
        // Held in a block of its own, since connect() below waits on the same mutex.
        std::lock_guard guard(record.lock);
        EXPECT_TRUE(record.texts.empty());
    }
    connect();
    // Waits for three or more, so that the exact count checked next would also show a blank line
    // delivered as a fourth message.
    ASSERT_TRUE(record.wait([&] { return record.texts.size() >= 3; }));
    std::lock_guard guard(record.lock);
    ASSERT_EQ(record.texts.size(), 3u);
    EXPECT_EQ(record.texts[0].message, ".play first");
    EXPECT_EQ(record.texts[1].message, "second line");
    EXPECT_EQ(record.texts[2].message, "last without end");
    EXPECT_EQ(record.texts[0].from, 2);
    EXPECT_EQ(record.texts[0].name, "Listener");
    EXPECT_EQ(record.texts[0].mode, TextMessageTarget_CHANNEL);
}

TEST_F(StandinTest, ChannelMessageIsPrintedAndEchoedOnlyForOwnChannel)
{
    init();
    uint64 sch = connect("Music");
    anyID own = 0;
    uint64 channel = 0;
    ts3client_getClientID(sch, &own);
    ts3client_getChannelOfClient(sch, own, &channel);
    EXPECT_NE(channel, 1u) << "a named channel path gets a channel of its own";

    // Capturing starts after the connection is up, so the exact comparison below covers the two
    // sends alone. It also shows that the refused message is not printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ts3client_requestSendChannelTextMsg(sch, "Now playing: x", channel, nullptr), 0u);
    EXPECT_EQ(ts3client_requestSendChannelTextMsg(sch, "elsewhere", channel + 1, nullptr),
              unsigned(ERROR_channel_invalid_id));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[chat] Bot: Now playing: x\n");

    ASSERT_TRUE(record.wait([&] { return !record.texts.empty(); }));
    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.texts[0].from, own);
    EXPECT_EQ(record.texts[0].message, "Now playing: x");
}

TEST_F(StandinTest, CaptureAudioOfRegisteredDeviceGoesToRawFile)
{
    init();
    // Refused, but logged all the same: this is entry 0 of the three counted at the end, which
    // makes the block of 3 frames entry 1.
    EXPECT_EQ(ts3client_processCustomCaptureData("lyrabridge", nullptr, 0), unsigned(ERROR_sound_unknown_device));
    ASSERT_EQ(ts3client_registerCustomDevice("lyrabridge", "Lyrabridge Source", 48000, 2, 48000, 2), 0u);
    uint64 sch = 0;
    ts3client_spawnNewServerConnectionHandler(0, &sch);
    EXPECT_EQ(ts3client_openCaptureDevice(sch, "custom", "nope"), unsigned(ERROR_sound_unknown_device));
    ASSERT_EQ(ts3client_openCaptureDevice(sch, "custom", "lyrabridge"), 0u);
    // A handler holds one capture device at a time; the same open succeeds again once the device
    // is closed.
    EXPECT_EQ(ts3client_openCaptureDevice(sch, "custom", "lyrabridge"), unsigned(ERROR_sound_handler_has_device));
    ts3client_closeCaptureDevice(sch);
    EXPECT_EQ(ts3client_openCaptureDevice(sch, "custom", "lyrabridge"), 0u);

    short block[6] = {1, -1, 2, -2, 3, -3};
    ASSERT_EQ(ts3client_processCustomCaptureData("lyrabridge", block, 3), 0u);
    ASSERT_EQ(ts3client_processCustomCaptureData("lyrabridge", block, 1), 0u);
    std::string raw = read_file("lyrabridge_capture.raw");
    // The count passed is in frames of two 16-bit values: 3 frames are 12 bytes and 1 frame is 4,
    // together 16, appended in the order of the calls.
    ASSERT_EQ(raw.size(), 16u);
    EXPECT_EQ(std::memcmp(raw.data(), block, 12), 0);
    EXPECT_EQ(std::memcmp(raw.data() + 12, block, 4), 0);

    auto blocks = log.named("ts3client_processCustomCaptureData");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].args, (std::vector<std::string>{"\"lyrabridge\"", "3"}));
}

TEST_F(StandinTest, ScriptedFailuresAndDelaysFromTheEnvironment)
{
    // A rule is a function name, with or without the ts3client_ prefix, then @ and the number of
    // the call, then = and the result, decimal or hexadecimal. The malformed last entry does not
    // stop the others from working.
    setenv("LYRABRIDGE_CLIENTLIB_FAIL", "initClientLib@1=1,ts3client_processCustomCaptureData@2=0x912,bogus", 1);
    setenv("LYRABRIDGE_CLIENTLIB_DELAY", "processCustomCaptureData@3=40", 1);
    EXPECT_EQ(ts3client_initClientLib(&table, nullptr, LogType_NONE, nullptr, nullptr), 1u);
    init();  // the rule named the first call only
    ASSERT_EQ(ts3client_registerCustomDevice("d", "D", 48000, 2, 48000, 2), 0u);
    short block[2] = {0, 0};
    EXPECT_EQ(ts3client_processCustomCaptureData("d", block, 1), 0u);
    EXPECT_EQ(ts3client_processCustomCaptureData("d", block, 1), 0x912u);
    auto before = std::chrono::steady_clock::now();
    // The third call by count: the refused second one was counted too. The delay slows the call
    // but leaves its result at 0.
    EXPECT_EQ(ts3client_processCustomCaptureData("d", block, 1), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);
    EXPECT_EQ(ts3client_processCustomCaptureData("d", block, 1), 0u);
    // Four calls of one frame, one of them refused, leave 3 * 4 = 12 bytes.
    EXPECT_EQ(read_file("d_capture.raw").size(), 12u) << "a refused block is not recorded as audio";
}

TEST_F(StandinTest, ControlFifoInjectsClientsMovesTextsAndFailures)
{
    setenv("LYRABRIDGE_CLIENTLIB_CONTROL", (dir / "control").c_str(), 1);
    init();
    uint64 sch = connect();
    int control = open((dir / "control").c_str(), O_WRONLY);
    ASSERT_GE(control, 0);
    auto send = [&](const std::string& line) {
        std::string l = line + "\n";
        ASSERT_TRUE(write_all(control, l));
    };
    // A "-" leaves that field unset: client 3 has no nickname and client 4 no unique identifier.
    send("join 3 1 uid-three -");
    send("join 4 1 - Dora");
    send("moved 4 7");
    send("text 3 hello there");
    send("fail getClientID=5");
    send("no such command");
    send("report");
    // Seven lines were sent, and the one that is no command is logged as well, so it counts here.
    ASSERT_TRUE(log.wait_for_count("control", 7));
    close(control);

    auto controls = log.named("control");
    EXPECT_EQ(controls[5].result, "error");
    for (size_t i : {0, 1, 2, 3, 4, 6})
        EXPECT_EQ(controls[i].result, "ok") << controls[i].args[0];

    {
        std::lock_guard guard(record.lock);
        // Two joins and one "moved". A join is reported as a move from channel 0, which is how a
        // newcomer is told from a client that changes channels.
        ASSERT_EQ(record.moves.size(), 3u);
        EXPECT_EQ(record.moves[0].kind, "move");
        EXPECT_EQ(record.moves[0].from, 0u);
        EXPECT_EQ(record.moves[0].to, 1u);
        EXPECT_EQ(record.moves[2].kind, "moved");
        EXPECT_EQ(record.moves[2].from, 1u);
        EXPECT_EQ(record.moves[2].to, 7u);
        ASSERT_EQ(record.texts.size(), 1u);
        EXPECT_EQ(record.texts[0].from, 3);
        EXPECT_EQ(record.texts[0].uid, "uid-three");
        // The text event gives a missing nickname as an empty string, while asking for the
        // variable, as below, fails with an error.
        EXPECT_EQ(record.texts[0].name, "");
        EXPECT_EQ(record.texts[0].message, "hello there");
    }

    char* text = nullptr;
    EXPECT_EQ(ts3client_getClientVariableAsString(sch, 3, CLIENT_NICKNAME, &text), unsigned(ERROR_client_invalid_id));
    EXPECT_EQ(ts3client_getClientVariableAsString(sch, 4, CLIENT_UNIQUE_IDENTIFIER, &text),
              unsigned(ERROR_client_invalid_id));
    anyID own = 0;
    // The rule "fail getClientID=5" named no call number, and it applies to this call, the first
    // one the test makes.
    EXPECT_EQ(ts3client_getClientID(sch, &own), 5u);

    auto reports = log.named("report");
    ASSERT_EQ(reports.size(), 1u);
    // Nothing was outstanding when the report ran: up to then the test had asked the library for
    // no string or list.
    EXPECT_EQ(reports[0].args[0], "allocations=0");
}

// The bot's suites place it and other clients in channels above 16 bits; the simulated server keeps
// such ids whole in its events, its answers and the channel a message may go to.
TEST_F(StandinTest, ChannelIdsAboveSixteenBitsStayWhole)
{
    setenv("LYRABRIDGE_CLIENTLIB_CONTROL", (dir / "control").c_str(), 1);
    init();
    uint64 sch = connect();
    // This is 2^64 - 2, whose low 16 bits are 65534, the channel where client 4 is put. An id cut
    // to 16 bits would therefore land among real clients and not go unnoticed.
    const uint64 wide = UINT64_MAX - 1;
    control({"join 3 " + std::to_string(wide) + " uid-three Cleo", "join 4 65534 uid-four Dora",
             "move 1 " + std::to_string(wide)},
            3);
    for (const auto& c : log.named("control"))
        EXPECT_EQ(c.result, "ok") << c.args[0];
    {
        std::lock_guard guard(record.lock);
        ASSERT_EQ(record.moves.size(), 3u);
        EXPECT_EQ(record.moves[0].to, wide);
        EXPECT_EQ(record.moves[2].client, 1);
        EXPECT_EQ(record.moves[2].from, 1u);
        EXPECT_EQ(record.moves[2].to, wide);
    }

    uint64 channel = 0;
    ASSERT_EQ(ts3client_getChannelOfClient(sch, 1, &channel), 0u);
    EXPECT_EQ(channel, wide);
    anyID* list = nullptr;
    ASSERT_EQ(ts3client_getChannelClientList(sch, wide, &list), 0u);
    std::vector<anyID> ids;
    for (anyID* p = list; *p != 0; ++p)
        ids.push_back(*p);
    ts3client_freeMemory(list);
    // The bot is client 1. Client 4 would show up here if the id were cut, and the listener stayed
    // behind in channel 1.
    EXPECT_EQ(ids, (std::vector<anyID>{1, 3}));
    EXPECT_EQ(ts3client_requestSendChannelTextMsg(sch, "here", wide, nullptr), 0u);
    // Channel 65534 has a client in it but is not the bot's, so the message is refused.
    EXPECT_EQ(ts3client_requestSendChannelTextMsg(sch, "cut", 65534, nullptr), unsigned(ERROR_channel_invalid_id));
}

// A test process initialises and destroys the library again and again: each run starts with the
// environment's rules and fresh call counts, whatever an earlier run's control commands added.
TEST_F(StandinTest, ANewRunForgetsTheRulesAndCountsOfTheLastOne)
{
    setenv("LYRABRIDGE_CLIENTLIB_CONTROL", (dir / "control").c_str(), 1);
    setenv("LYRABRIDGE_CLIENTLIB_FAIL", "getClientID@1=7", 1);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        {
            // Without this the second connect() would find the 4 of the first run and return
            // before the new connection is up.
            std::lock_guard guard(record.lock);
            record.statuses.clear();
        }
        init();
        uint64 sch = connect();
        anyID own = 0;
        // The rule names call 1 alone, so 7 and then 0 in both runs shows that counting starts
        // again. Had the count gone on, the second run would begin with call 3.
        EXPECT_EQ(ts3client_getClientID(sch, &own), 7u);
        EXPECT_EQ(ts3client_getClientID(sch, &own), 0u);
        uint64 channel = 0;
        EXPECT_EQ(ts3client_getChannelOfClient(sch, own, &channel), 0u);
        // The log outlives the library, so the totals are 2 and then 4. The @+1 rule is left
        // unused on purpose: if it survived the restart, it could spoil the next run's getClientID
        // results.
        control({"fail getChannelOfClient=5", "fail getClientID@+1=6"}, 2 * (run + 1));
        EXPECT_EQ(ts3client_getChannelOfClient(sch, own, &channel), 5u);
        ASSERT_EQ(ts3client_destroyClientLib(), 0u);
        // Keeps TearDown from destroying the library a second time.
        initialised = false;
    }
}

TEST_F(StandinTest, FreeMemoryRefusesWhatItDidNotHandOut)
{
    init();
    char* text = nullptr;
    ASSERT_EQ(ts3client_getErrorMessage(ERROR_not_connected, &text), 0u);
    EXPECT_STREQ(text, "not connected");
    EXPECT_EQ(ts3client_freeMemory(text), 0u);
    // A buffer on the stack, never handed out by the library: it is answered with an error and not
    // freed.
    char own[4];
    EXPECT_EQ(ts3client_freeMemory(own), unsigned(ERROR_parameter_invalid));
}

}  // namespace

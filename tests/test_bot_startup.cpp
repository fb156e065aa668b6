// lyrabridge-bot's start-up, on the real binary against the stand-in ClientLib: the identity file,
// the exit paths of main and the idle main thread.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bot_process.h"
#include "cpu_ticks.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class BotStartup : public ::testing::Test {
protected:
    TempDir root;
    fs::path work = root / "bot";

    void SetUp() override
    {
#ifndef LYRABRIDGE_CLIENTLIB_STANDIN
        GTEST_SKIP() << "built against the vendor's ClientLib";
#endif
        fs::create_directories(work);
    }

    // The identity handed to ts3client_startConnection.
    static std::optional<std::string> identity_used(const BotProcess& bot)
    {
        if (!bot.log().wait_for_count("ts3client_startConnection", 1))
            return std::nullopt;
        return bot.log().named("ts3client_startConnection")[0].text(1);
    }
};

TEST_F(BotStartup, FirstStartCreatesOwnerOnlyIdentityAndNextStartReadsItBack)
{
    std::string created;
    {
        BotProcess bot(work);
        auto used = identity_used(bot);
        ASSERT_TRUE(used);
        auto creations = bot.log().named("ts3client_createIdentity");
        ASSERT_EQ(creations.size(), 1u);
        created = creations[0].text(0).value();
        EXPECT_FALSE(created.empty());
        EXPECT_EQ(*used, created);

        EXPECT_EQ(read_file(work / "lyrabridge.identity"), created) << "exactly the text, no line end";
        struct stat st {};
        ASSERT_EQ(stat((work / "lyrabridge.identity").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        BotProcess bot(work);
        EXPECT_EQ(identity_used(bot), created);
        EXPECT_TRUE(bot.log().named("ts3client_createIdentity").empty());
        EXPECT_EQ(read_file(work / "lyrabridge.identity"), created);
    }
}

// An entry that is already there is read as it is and never replaced.
struct ExistingEntry {
    const char* name;
    bool folder;
    std::string content;
    std::string identity;
};

void PrintTo(const ExistingEntry& e, std::ostream* os)
{
    *os << e.name;
}

class BotExistingIdentity : public BotStartup, public ::testing::WithParamInterface<ExistingEntry> {};

TEST_P(BotExistingIdentity, IsUsedAsReadAndLeftUntouched)
{
    const ExistingEntry& entry = GetParam();
    fs::path file = work / "lyrabridge.identity";
    if (entry.folder) {
        fs::create_directory(file);
        std::ofstream(file / "inside") << "x";
    } else {
        std::ofstream(file, std::ios::binary) << entry.content;
    }

    BotProcess bot(work);
    EXPECT_EQ(identity_used(bot), entry.identity);
    EXPECT_TRUE(bot.log().named("ts3client_createIdentity").empty());
    if (entry.folder) {
        EXPECT_TRUE(fs::is_directory(file));
        EXPECT_EQ(read_file(file / "inside"), "x");
    } else {
        EXPECT_EQ(read_file(file), entry.content);
    }
    EXPECT_EQ(bot.out().find("identity"), std::string::npos) << bot.out();
    EXPECT_EQ(bot.err().find("identity"), std::string::npos) << bot.err();
}

INSTANTIATE_TEST_SUITE_P(Entries, BotExistingIdentity,
                         ::testing::Values(ExistingEntry{"LineEnd", false, "91Vabc+/=\n", "91Vabc+/=\n"},
                                           ExistingEntry{"Empty", false, "", ""},
                                           ExistingEntry{"Folder", true, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ExitCase {
    const char* name;
    const char* failures;
    std::string output;  // standard output: all of it when whole, else what it ends with
    bool whole;
    bool identity_created;
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class BotExit : public BotStartup, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(BotExit, PrintsItsMessageAndEndsWithStatusOne)
{
    const ExitCase& c = GetParam();
    BotProcess bot(work, {{{"LYRABRIDGE_CLIENTLIB_FAIL", c.failures}}});
    auto status = bot.wait_exit();
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);

    std::string out = bot.out();
    if (c.whole) {
        EXPECT_EQ(out, c.output);
    } else {
        ASSERT_GE(out.size(), c.output.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.output.size()), c.output) << out;
    }
    EXPECT_EQ(out.find("Lyrabridge: init"), std::string::npos);
    EXPECT_EQ(bot.err(), "");
    EXPECT_EQ(fs::exists(work / "lyrabridge.identity"), c.identity_created);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BotExit,
    ::testing::Values(
        // Only the ClientLib's message: nothing else has started, no identity is read or made.
        ExitCase{"ClientLibStart", "initClientLib=1", "Error initialzing clientlib: undefined error\n", true, false},
        ExitCase{"ClientLibStartWithoutText", "initClientLib=1,getErrorMessage=1", "", true, false},
        // The identity is obtained before the handler is asked for.
        ExitCase{"Handler", "spawnNewServerConnectionHandler=1546", "Error spawning server connection handler: 1546\n",
                 false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BotStartup, DeviceRegistrationFailureIsReportedAndTheBotRunsOn)
{
    BotProcess bot(work, {{{"LYRABRIDGE_CLIENTLIB_FAIL", "registerCustomDevice=2322"}}});
    ASSERT_TRUE(bot.wait_out("Unable to register custom device: unknown device\n"));
    ASSERT_TRUE(bot.wait_connected());
    // The streamer cannot open the device either, and says so.
    EXPECT_NE(bot.out().find("Unable to open capture device: unknown device\n"), std::string::npos) << bot.out();
    EXPECT_NE(bot.out().find("Starting LyrabridgeDbus..."), std::string::npos);
    // The command table exists: commands are answered.
    bot.type(".users");
    EXPECT_TRUE(bot.wait_reply("Clients in current channel: "));
    EXPECT_TRUE(bot.running());
}

TEST_F(BotStartup, StartupPrintsItsStepsInOrder)
{
    BotProcess bot(work);
    ASSERT_TRUE(bot.wait_connected());
    std::string out = bot.out();
    size_t init = out.find("Lyrabridge: init\n");
    size_t controller = out.find("Initializing Lyrabridge...\n");
    size_t dbus = out.find("Starting LyrabridgeDbus...");
    ASSERT_NE(init, std::string::npos) << out;
    ASSERT_NE(controller, std::string::npos) << out;
    ASSERT_NE(dbus, std::string::npos) << out;
    EXPECT_LT(init, controller);
    EXPECT_LT(controller, dbus);

    // ClientLib calls in start-up order: identity after the library started, before the handler;
    // the device registered before anything of the controller.
    std::vector<std::string> order;
    for (auto& e : bot.log().entries())
        if (e.what.rfind("ts3client_", 0) == 0 && e.what != "ts3client_freeMemory")
            order.push_back(e.what);
    std::vector<std::string> expected = {"ts3client_initClientLib", "ts3client_createIdentity",
                                         "ts3client_spawnNewServerConnectionHandler", "ts3client_registerCustomDevice"};
    ASSERT_GE(order.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4), expected);

    auto init_calls = bot.log().named("ts3client_initClientLib");
    ASSERT_EQ(init_calls.size(), 1u);
    // Callback table, no rare table, console logging only, no log or resources folder.
    EXPECT_EQ(init_calls[0].args, (std::vector<std::string>{"table", "null", "2", "null", "null"}));
    auto spawn = bot.log().named("ts3client_spawnNewServerConnectionHandler");
    ASSERT_EQ(spawn.size(), 1u);
    EXPECT_EQ(spawn[0].args[0], "0");
    auto device = bot.log().named("ts3client_registerCustomDevice");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].args,
              (std::vector<std::string>{"\"lyrabridge\"", "\"Lyrabridge Source\"", "48000", "2", "48000", "2"}));
}

TEST_F(BotStartup, IdleBotUsesNoProcessorTime)
{
    BotProcess bot(work);
    ASSERT_TRUE(bot.wait_connected());
    std::this_thread::sleep_for(300ms);
    long before = process_cpu_ticks(bot.pid());
    std::this_thread::sleep_for(2s);
    long used = process_cpu_ticks(bot.pid()) - before;
    // A busy wait anywhere would use the whole 2 s (200 ticks at the usual 100 Hz); allow slack for
    // sanitizer builds and a busy machine.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks in 2 s";
}

}  // namespace

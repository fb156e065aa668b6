// lyrabridge-bot's identity file when the bot is killed (SIGKILL, nothing runs on the way out) at
// many moments of its first start: the file must then be absent or hold a whole identity, and the
// next start must work from it. The stand-in ClientLib pads its identities to a megabyte, so that
// storing one takes long enough to be hit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "bot_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t identity_bytes = 1 << 20;

bool whole_identity(const std::string& text)
{
    return text.size() == identity_bytes && text.compare(0, 3, "91V") == 0 &&
           text.compare(text.size() - 2, 2, "==") == 0;
}

// Names in `dir` that mention the identity: the identity file and anything made on its way.
std::set<std::string> identity_entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.find("identity") != std::string::npos)
            names.insert(name);
    }
    return names;
}

// When to kill the first start.
enum class Moment {
    identity_file_appears,  // as soon as "lyrabridge.identity" exists
    any_entry_appears,      // as soon as anything named after the identity exists
    after_creation,         // a while after the ClientLib handed out the new identity
    after_start,            // a while after the process started
};

struct Round {
    Moment moment;
    std::chrono::microseconds delay;
};

class BotIdentityCrash : public ::testing::Test {
protected:
    TempDir root;

    void SetUp() override
    {
#ifndef LYRABRIDGE_CLIENTLIB_STANDIN
        GTEST_SKIP() << "built against the vendor's ClientLib";
#endif
    }

    static BotProcess::Options options()
    {
        return {{{"LYRABRIDGE_CLIENTLIB_IDENTITY_BYTES", std::to_string(identity_bytes)},
                 {"LYRABRIDGE_CLIENTLIB_INPUT", "none"}}};
    }

    // Spins (without sleeping: the moments are short) until `ready` holds, the bot ended, or a
    // generous limit passed; false when the bot ended first or the limit passed.
    static bool spin_until(BotProcess& bot, const std::function<bool()>& ready)
    {
        auto limit = std::chrono::steady_clock::now() + 30s;
        for (unsigned n = 0;; ++n) {
            if (ready())
                return true;
            if (std::chrono::steady_clock::now() > limit || (n % 1024 == 0 && !bot.running()))
                return false;
        }
    }

    // Starts the bot in `work` and kills it at the round's moment; returns once it is reaped.
    void start_and_kill(const fs::path& work, const Round& round)
    {
        BotProcess bot(work, options());
        const fs::path identity = work / "lyrabridge.identity";
        const fs::path calls = bot.log().path();
        bool reached = true;
        switch (round.moment) {
        case Moment::identity_file_appears:
            reached = spin_until(bot, [&] {
                struct stat st {};
                return lstat(identity.c_str(), &st) == 0;
            });
            break;
        case Moment::any_entry_appears:
            reached = spin_until(bot, [&] { return !identity_entries(work).empty(); });
            break;
        case Moment::after_creation:
            // The stand-in logs the new identity before handing it out: the log then holds more
            // than a megabyte.
            reached = spin_until(bot, [&] {
                struct stat st {};
                return stat(calls.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > identity_bytes;
            });
            break;
        case Moment::after_start:
            break;
        }
        ASSERT_TRUE(reached) << "the bot ended before the moment came: " << bot.err();
        std::this_thread::sleep_for(round.delay);
        ASSERT_EQ(kill(bot.pid(), SIGKILL), 0);
        auto status = bot.wait_exit();
        ASSERT_TRUE(status);
    }
};

TEST_F(BotIdentityCrash, KilledFirstStartLeavesNoIdentityOrAWholeOneAndTheNextStartWorks)
{
    std::vector<Round> rounds;
    for (int i = 0; i < 4; ++i) {
        rounds.push_back({Moment::identity_file_appears, 0us});
        rounds.push_back({Moment::any_entry_appears, std::chrono::microseconds(i * 200)});
        rounds.push_back({Moment::after_creation, std::chrono::microseconds(i * 500)});
        rounds.push_back({Moment::after_start, std::chrono::microseconds(5000 + i * 15000)});
    }

    fs::path work;
    for (size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE("round " + std::to_string(r) + ", moment " + std::to_string(int(rounds[r].moment)) + ", delay " +
                     std::to_string(rounds[r].delay.count()) + " us");
        work = root / ("bot" + std::to_string(r));
        fs::create_directories(work);
        const fs::path identity = work / "lyrabridge.identity";

        ASSERT_NO_FATAL_FAILURE(start_and_kill(work, rounds[r]));
        const bool left = fs::exists(identity);
        const std::string after_kill = read_file(identity);
        if (left) {
            EXPECT_TRUE(whole_identity(after_kill))
                << "a cut identity of " << after_kill.size() << " bytes was left behind";
        }

        // The next start: it reads a whole identity back, or makes a new one; no leftover of the
        // killed start is taken for the identity, and none stays behind.
        BotProcess next(work, options());
        ASSERT_TRUE(next.log().wait_for_count("ts3client_spawnNewServerConnectionHandler", 1, 60s)) << next.err();
        auto created = next.log().named("ts3client_createIdentity");
        if (left && whole_identity(after_kill)) {
            EXPECT_TRUE(created.empty()) << "a whole identity was there to be read";
            EXPECT_EQ(read_file(identity), after_kill);
        } else {
            ASSERT_EQ(created.size(), 1u);
            EXPECT_EQ(read_file(identity), created[0].text(0).value_or("?"));
        }
        EXPECT_TRUE(whole_identity(read_file(identity)));
        EXPECT_EQ(identity_entries(work), std::set<std::string>{"lyrabridge.identity"});
    }

    // The identity that the last folder holds is the one the bot then connects with.
    BotProcess bot(work, options());
    ASSERT_TRUE(bot.log().wait_for_count("ts3client_startConnection", 1, 60s)) << bot.err();
    EXPECT_TRUE(bot.log().named("ts3client_createIdentity").empty());
    EXPECT_EQ(bot.log().named("ts3client_startConnection")[0].text(1), read_file(work / "lyrabridge.identity"));
}

}  // namespace

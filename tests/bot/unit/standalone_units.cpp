// Pieces of the standalone edition that a test can reach without running the program: the track
// record's extra member and the ClientLib in the shape of the host's table, in-process against the
// stand-in ClientLib. Linked with lyrabridge_bot_core, the edition compiled with
// LYRABRIDGE_STANDALONE.

#include <clientlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clientlib_functions.h"
#include "track.h"
#include "userrequest.h"

namespace {

using namespace std::chrono_literals;

static_assert(static_cast<int>(RequestType::ENQUEUETRACK) == 16, "the standalone request types end here");

TEST(StandaloneTrack, DefaultTrackComesFromAnUnknownSourceAndExplicitTagsFromNone)
{
    EXPECT_EQ(Track().source, "<unknown>");
    Track tagged("Artist", "", "Title", "/dev/null");
    EXPECT_EQ(tagged.source, "");
    // Carried along with copies.
    Track copy = tagged;
    EXPECT_EQ(copy.source, "");
}

std::mutex lock;
std::condition_variable changed;
int last_status = 0;

void on_status(uint64, int status, unsigned int)
{
    std::lock_guard guard(lock);
    last_status = status;
    changed.notify_all();
}

TEST(ClientLibTable, MembersReachTheClientLibAndDisplayNameReadsTheNickname)
{
#ifndef LYRABRIDGE_CLIENTLIB_STANDIN
    GTEST_SKIP() << "built against the vendor's ClientLib";
#endif
    setenv("LYRABRIDGE_CLIENTLIB_INPUT", "none", 1);
    setenv("LYRABRIDGE_CLIENTLIB_CONNECT_STEP_MS", "1", 1);
    {
        // A status seen by an earlier run in this process is no status of this connection.
        std::lock_guard guard(lock);
        last_status = 0;
    }
    ClientUIFunctions funcs{};
    funcs.onConnectStatusChangeEvent = on_status;
    ASSERT_EQ(ts3client_initClientLib(&funcs, nullptr, LogType_NONE, nullptr, nullptr), 0u);
    // Destroyed on every way out, so that a failure here leaves the next run a library to start.
    struct Destroy {
        ~Destroy() { ts3client_destroyClientLib(); }
    } destroy;
    uint64 sch = 0;
    ASSERT_EQ(ts3client_spawnNewServerConnectionHandler(0, &sch), 0u);
    const char* path[] = {"", nullptr};
    ASSERT_EQ(ts3client_startConnection(sch, "id", "host", 9987, "A Rather Long Nickname", path, "", ""), 0u);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [] { return last_status == STATUS_CONNECTION_ESTABLISHED; }));
    }

    const TS3Functions& ts3 = clientlib_functions();
    anyID own = 0;
    ASSERT_EQ(ts3.getClientID(sch, &own), 0u);
    char name[8];
    ASSERT_EQ(ts3.getClientDisplayName(sch, own, name, sizeof name), 0u);
    EXPECT_STREQ(name, "A Rathe") << "cut to the buffer, always terminated";
    EXPECT_EQ(ts3.getClientDisplayName(sch, 999, name, sizeof name), unsigned(ERROR_client_invalid_id));
    EXPECT_EQ(ts3.requestClientEditDescription(sch, own, "x", "rc"), unsigned(ERROR_not_implemented));
    char* text = nullptr;
    ASSERT_EQ(ts3.getErrorMessage(ERROR_not_connected, &text), 0u);
    EXPECT_STREQ(text, "not connected");
    EXPECT_EQ(ts3.freeMemory(text), 0u);
}

}  // namespace

// The shipped liblyrabridge in the simulated TeamSpeak client with a ".pipe" track whose producer
// writes one second and then holds the pipe open without writing; the D-Bus service runs on a
// private dbus-daemon. While the streaming thread waits for the producer, ".tell" and ".stop" are
// answered at once, and the next track plays.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "elapsed.h"
#include "opus_fixture.h"
#include "pcm_pattern.h"
#include "plugin_session.h"
#include "silent_producer.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto answer_bound = 2s;  // the silence lasts until the test ends

// The plugin on a private system bus, with a client that records the tracks it reports stopped.
class PluginSilentProducer : public PluginOnBus {
protected:
    PluginSilentProducer() { signals = {"trackStopped"}; }

    void SetUp() override
    {
        PluginOnBus::SetUp();
        write_test_config();
        host().set_own_client(1, 5, 7);
    }

    TempDir files;
};

TEST_F(PluginSilentProducer, TellAndStopAnswerWhileTheProducerIsSilent)
{
    write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 1.0);
    SilentProducer producer(files / "feed.pipe", values_per_second);
    ASSERT_NO_FATAL_FAILURE(start_on_bus());
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
    listener->play_track("Pipe Band", "Quiet Feed", producer.path().string(), 30.0);
    ASSERT_TRUE(wait_reply_starting("Now playing: Quiet Feed by Pipe Band", patience))
        << ::testing::PrintToString(replies());
    ASSERT_TRUE(producer.wait_written(patience));
    std::this_thread::sleep_for(200ms);  // the prefill holds 1 s and waits for 4 s more

    auto asked = Clock::now();
    sim().text_message(1, 9, ".tell");
    auto told = wait_reply_starting("Quiet Feed by Pipe Band: ", answer_bound);
    record_elapsed_ms("tell_ms", asked);
    ASSERT_TRUE(told) << ::testing::PrintToString(replies());
    EXPECT_EQ(*told, "Quiet Feed by Pipe Band: 00:00:00/00:00:30");
    EXPECT_EQ(host().block_count(), 0u);

    asked = Clock::now();
    sim().text_message(1, 9, ".stop");
    const bool stopped_in_time = listener->wait_event("trackStopped Quiet Feed by Pipe Band", answer_bound);
    record_elapsed_ms("stop_ms", asked);
    ASSERT_TRUE(stopped_in_time);

    sim().text_message(1, 9, ".play lullaby");
    ASSERT_TRUE(wait_reply_starting("Now playing: Lullaby Song", patience)) << ::testing::PrintToString(replies());
    // The whole second of the library track, not a value of the pipe's.
    EXPECT_TRUE(host().wait_for([] { return host().block_count() >= 20; }, patience)) << host().block_count();
}

}  // namespace

// lyrabridge-bot with a ".pipe" track whose producer writes one second and then holds the pipe
// open without writing: the real bot on the stand-in ClientLib, its D-Bus service on a private
// dbus-daemon. While the streaming thread waits for the producer, ".tell" and ".stop" are answered
// at once, and the next track plays.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bot_session.h"
#include "pcm_pattern.h"
#include "private_bus.h"
#include "silent_producer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto answer_bound = 2s;  // the silence lasts until the test ends

class BotSilentProducer : public BotSession {
protected:
    static constexpr const char* service = "org.lyrabridge.Lyrabridge";

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> stopped;  // titles of trackStopped signals; guarded by lock

    void SetUp() override
    {
        BotSession::SetUp();
        if (IsSkipped())
            return;
        bus = PrivateBus::with_service_policy();
        connection = sdbus::createSessionBusConnectionWithAddress(bus->address());
        proxy = sdbus::createProxy(*connection, service, "/org/lyrabridge/Lyrabridge");
        proxy->uponSignal("trackStopped")
            .onInterface(service)
            .call([this](const sdbus::Struct<std::string, std::string, std::string, double>& track) {
                {
                    std::lock_guard<std::mutex> g(lock);
                    stopped.push_back(std::get<2>(track));
                }
                changed.notify_all();
            });
        proxy->finishRegistration();
        connection->enterEventLoopAsync();
    }

    void TearDown() override
    {
        if (connection)
            connection->leaveEventLoop();
        proxy.reset();
        connection.reset();
    }

    std::unique_ptr<BotProcess> start_on_bus()
    {
        auto bot = start({{{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}}});
        bus->wait_owned(service, 20s);
        return bot;
    }

    bool wait_stopped(const std::string& title, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, timeout, [&] {
            for (const auto& t : stopped)
                if (t == title)
                    return true;
            return false;
        });
    }
};

TEST_F(BotSilentProducer, TellAndStopAnswerWhileTheProducerIsSilent)
{
    SilentProducer producer(root / "feed.pipe", values_per_second);
    auto bot = start_on_bus();
    proxy->callMethod("playTrack")
        .onInterface(service)
        .withArguments(std::string("Pipe Band"), std::string(""), std::string("Quiet Feed"), producer.path().string(),
                       30.0);
    ASSERT_TRUE(bot->wait_reply("Now playing: Quiet Feed by Pipe Band")) << bot->out() << bot->err();
    ASSERT_TRUE(producer.wait_written(30s));
    std::this_thread::sleep_for(200ms);  // the prefill holds 1 s and waits for 4 s more

    auto asked = Clock::now();
    bot->type(".tell");
    auto told = bot->wait_reply("Quiet Feed by Pipe Band: ", answer_bound);
    RecordProperty("tell_ms", static_cast<int>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    ASSERT_TRUE(told) << bot->err();
    EXPECT_EQ(*told, "Quiet Feed by Pipe Band: 00:00:00/00:00:30");

    asked = Clock::now();
    bot->type(".stop");
    const bool stopped_in_time = wait_stopped("Quiet Feed", answer_bound);
    RecordProperty("stop_ms", static_cast<int>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    ASSERT_TRUE(stopped_in_time) << bot->err();

    const size_t before = blocks(*bot).size();
    bot->type(".play solar");
    ASSERT_TRUE(bot->wait_reply("Now playing: Solar Wind")) << bot->err();
    EXPECT_TRUE(keep_playing(*bot, before + 10)) << bot->err();
}

}  // namespace

// The shipped liblyrabridge in the simulated TeamSpeak client with a ".pipe" track whose producer
// writes one second and then holds the pipe open without writing; the D-Bus service runs on a
// private dbus-daemon. While the streaming thread waits for the producer, ".tell" and ".stop" are
// answered at once, and the next track plays.

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_ts3.h"
#include "opus_fixture.h"
#include "pcm_pattern.h"
#include "private_bus.h"
#include "silent_producer.h"
#include "sim_host.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 30s;
constexpr auto answer_bound = 2s;  // the silence lasts until the test ends
const char* const service_name = "org.lyrabridge.Lyrabridge";
const char* const object_path = "/org/lyrabridge/Lyrabridge";

FakeTs3& host()
{
    return FakeTs3::instance();
}

SimHost& sim()
{
    static SimHost loaded(LYRABRIDGE_PLUGIN_PATH);
    return loaded;
}

// A D-Bus client of the bot: calls its methods and writes down the tracks it reports stopped.
class Client {
public:
    Client() : connection(sdbus::createSystemBusConnection())
    {
        proxy = sdbus::createProxy(*connection, service_name, object_path);
        proxy->registerSignalHandler(service_name, "trackStopped", [this](sdbus::Signal& s) {
            sdbus::Struct<std::string, std::string, std::string, double> t;
            s >> t;
            {
                std::lock_guard<std::mutex> g(lock);
                stopped.push_back(std::get<2>(t));
            }
            changed.notify_all();
        });
        proxy->finishRegistration();
        connection->enterEventLoopAsync();
    }
    ~Client()
    {
        proxy.reset();
        connection->leaveEventLoop();
    }

    void play_track(const std::string& artist, const std::string& title, const std::string& path, double secs)
    {
        proxy->callMethod("playTrack")
            .onInterface(service_name)
            .withArguments(artist, std::string(""), title, path, secs);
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

private:
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> stopped;  // guarded by lock
};

std::vector<std::string> replies()
{
    std::vector<std::string> texts;
    for (const auto& c : host().calls_named("requestSendChannelTextMsg"))
        texts.push_back(c.args.at(1));
    return texts;
}

std::optional<std::string> wait_reply_starting(const std::string& prefix, std::chrono::milliseconds timeout)
{
    std::optional<std::string> found;
    host().wait_for(
        [&] {
            for (const auto& r : replies())
                if (r.rfind(prefix, 0) == 0) {
                    found = r;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

class PluginSilentProducer : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = PrivateBus::with_service_policy();

        host().reset();
        std::ofstream(work.path() / "lyrabridge_config.json")
            << R"({"host": "127.0.0.1", "name": "DJ Test", "default_channel": ""})";
        host().set_connection_handler(1);
        host().set_own_client(1, 5, 7);
        sim().set_function_pointers();
    }

    void TearDown() override
    {
        client.reset();
        if (running)
            sim().shutdown();
        bus.reset();
    }

    void start()
    {
        ASSERT_EQ(sim().init(), 0);
        running = true;
        ASSERT_TRUE(bus->wait_owned(service_name, patience));
        client = std::make_unique<Client>();
        sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
    }

    TempDir files;
    TempDir work{true};
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<Client> client;
    bool running = false;
};

TEST_F(PluginSilentProducer, TellAndStopAnswerWhileTheProducerIsSilent)
{
    write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 1.0);
    SilentProducer producer(files / "feed.pipe", values_per_second);
    start();
    client->play_track("Pipe Band", "Quiet Feed", producer.path().string(), 30.0);
    ASSERT_TRUE(wait_reply_starting("Now playing: Quiet Feed by Pipe Band", patience))
        << ::testing::PrintToString(replies());
    ASSERT_TRUE(producer.wait_written(patience));
    std::this_thread::sleep_for(200ms);  // the prefill holds 1 s and waits for 4 s more

    auto asked = Clock::now();
    sim().text_message(1, 9, ".tell");
    auto told = wait_reply_starting("Quiet Feed by Pipe Band: ", answer_bound);
    RecordProperty("tell_ms", static_cast<int>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    ASSERT_TRUE(told) << ::testing::PrintToString(replies());
    EXPECT_EQ(*told, "Quiet Feed by Pipe Band: 00:00:00/00:00:30");
    EXPECT_EQ(host().block_count(), 0u);

    asked = Clock::now();
    sim().text_message(1, 9, ".stop");
    const bool stopped_in_time = client->wait_stopped("Quiet Feed", answer_bound);
    RecordProperty("stop_ms", static_cast<int>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
    ASSERT_TRUE(stopped_in_time);

    sim().text_message(1, 9, ".play lullaby");
    ASSERT_TRUE(wait_reply_starting("Now playing: Lullaby Song", patience)) << ::testing::PrintToString(replies());
    // The whole second of the library track, not a value of the pipe's.
    EXPECT_TRUE(host().wait_for([] { return host().block_count() >= 20; }, patience)) << host().block_count();
}

}  // namespace

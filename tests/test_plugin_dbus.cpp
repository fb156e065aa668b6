// The shipped liblyrabridge with its D-Bus service on a real, private dbus-daemon (configured like
// the system bus, with the service's shipped policy): chat texts that are no command reach D-Bus
// clients as `command` signals with the sender's unique identifier, commands never do, and the
// track signals follow what the chat commands play.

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
#include "private_bus.h"
#include "sim_host.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto patience = 30s;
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

// A D-Bus client of the bot that writes down the signals it sees.
class Listener {
public:
    Listener() : connection(sdbus::createSystemBusConnection())
    {
        proxy = sdbus::createProxy(*connection, service_name, object_path);
        proxy->registerSignalHandler(service_name, "command", [this](sdbus::Signal& s) {
            std::string uid, text;
            s >> uid >> text;
            record("command " + uid + " " + text);
        });
        proxy->registerSignalHandler(service_name, "trackStarted", [this](sdbus::Signal& s) {
            sdbus::Struct<std::string, std::string, std::string, double> t;
            s >> t;
            record("trackStarted " + std::get<2>(t) + " by " + std::get<0>(t));
        });
        proxy->finishRegistration();
        connection->enterEventLoopAsync();
    }
    ~Listener()
    {
        proxy.reset();
        connection->leaveEventLoop();
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
    bool wait_events(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, patience, [&] { return log.size() >= n; });
    }

private:
    void record(std::string event)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            log.push_back(std::move(event));
        }
        changed.notify_all();
    }

    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;  // guarded by lock
};

class PluginDbus : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = PrivateBus::with_service_policy();

        host().reset();
        std::ofstream(work.path() / "lyrabridge_config.json")
            << R"({"host": "127.0.0.1", "name": "DJ Test", "default_channel": ""})";
        host().set_connection_handler(1);
        host().set_own_client(1, 5, 7);
        host().set_channel_clients(7, {5, 9});
        host().set_unique_id(9, "uid-nine=");
        host().set_unique_id(12, "uid-twelve=");
        sim().set_function_pointers();
    }

    void TearDown() override
    {
        listener.reset();
        if (running)
            sim().shutdown();
        bus.reset();
    }

    void start()
    {
        ASSERT_EQ(sim().init(), 0);
        running = true;
        ASSERT_TRUE(bus->wait_owned(service_name, patience));
        listener = std::make_unique<Listener>();
    }

    TempDir work{true};
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<Listener> listener;
    bool running = false;
};

TEST_F(PluginDbus, OtherTextsBecomeCommandSignalsOfKnownSenders)
{
    write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 0.5);
    start();
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);  // records 9 with its identifier
    sim().moved(1, 12, 0, 7);                                // 12 comes onto the server

    sim().text_message(1, 9, "hello  there");
    sim().text_message(1, 40, "from a stranger");  // no identifier recorded: dropped
    sim().text_message(1, 5, "the bot itself");    // own text: ignored
    sim().text_message(1, 12, ".PLAY x", 3);       // no command (capitals), any target mode
    sim().text_message(1, 9, ".play lullaby");     // a command: never a signal

    ASSERT_TRUE(listener->wait_events(3)) << ::testing::PrintToString(listener->events());
    std::this_thread::sleep_for(300ms);  // nothing else may follow
    EXPECT_EQ(listener->events(),
              (std::vector<std::string>{"command uid-nine= hello  there", "command uid-twelve= .PLAY x",
                                        "trackStarted Lullaby Song by The Testers"}));
}

}  // namespace

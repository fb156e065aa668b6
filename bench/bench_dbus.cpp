// What a D-Bus client of the bot feels of the `command` signal: how fast chat lines reach it while
// the bus keeps up, and how long after a stalled bus daemon reads again the lines sent meanwhile
// take to arrive, with no other traffic to help them along; and how long the service's shutdown
// takes while the daemon is stopped with chat lines still queued for it, or while the service is
// still connecting to it; and how soon a new service serves after one destroyed on a stopped bus,
// once the daemon goes on. All run against a private dbus-daemon with one subscriber.
//
// LYRABRIDGE_BENCH_LINES sets the number of chat lines per run (default 30000).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include "bench_settings.h"
#include "captured_output.h"
#include "ilyrabridge.h"
#include "lyrabridgedbus.h"
#include "private_bus.h"
#include "thread_names.h"

using namespace std::chrono;

namespace {

int lines()
{
    return env_count("LYRABRIDGE_BENCH_LINES", 30000);
}

class OneUser : public IUserManager {
public:
    std::optional<std::string> unique_id_for_client(uint16_t) override { return std::string("uid-of-the-talker="); }
    std::set<uint16_t> clients_for_channel(uint64_t) override { return {}; }
    void user_entered_channel(uint64_t, uint16_t) override {}
    void user_left_channel(uint64_t, uint16_t) override {}
    void self_joined_channel(uint64_t) override {}
};

// The service needs a controller only for its user manager here.
class Idle : public ILyrabridge {
public:
    IUserManager& get_user_manager() override { return users; }
    void send_request(UserRequest) override {}
    void send_message(const std::string&) override {}
    void set_client_info(uint64_t, uint64_t) override {}
    OneUser users;
};

// A program that follows the `command` signal and counts what arrives.
class Subscriber {
public:
    Subscriber()
    {
        connection = sdbus::createSystemBusConnection();
        proxy = sdbus::createProxy(*connection, LyrabridgeDbus::service_name, LyrabridgeDbus::object_path);
        proxy->registerSignalHandler(LyrabridgeDbus::service_name, "command", [this](sdbus::Signal&) {
            std::lock_guard<std::mutex> guard(lock);
            ++count;
            changed.notify_all();
        });
        proxy->finishRegistration();
        connection->enterEventLoopAsync();
    }
    ~Subscriber() { connection->leaveEventLoop(); }

    bool wait_ready()
    {
        for (int i = 0; i < 500; ++i) {
            try {
                std::vector<std::string> users;
                proxy->callMethod("getUsers").onInterface(LyrabridgeDbus::service_name).storeResultsTo(users);
                return true;
            } catch (const sdbus::Error&) {
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }
    // The number of signals seen once `n` have arrived or `bound` has passed.
    long wait_for(long n, steady_clock::duration bound)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, bound, [&] { return count >= n; });
        return count;
    }
    void reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        count = 0;
    }

private:
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::mutex lock;
    std::condition_variable changed;
    long count = 0;
};

struct Bus {
    std::unique_ptr<PrivateBus> bus;
    Idle controller;
    std::unique_ptr<LyrabridgeDbus> service;
    std::unique_ptr<Subscriber> subscriber;

    Bus()
    {
        bus = PrivateBus::with_service_policy();
        // Until the service is up: it announces its connection on standard output.
        CapturedOutput quiet(1, CapturedOutput::Keep::nothing);
        service = std::make_unique<LyrabridgeDbus>(controller);
        subscriber = std::make_unique<Subscriber>();
        if (!subscriber->wait_ready())
            throw std::runtime_error("the service did not come up");
    }
};

// Chat lines of ordinary length sent as fast as they come: sending all of them and their arrival.
// A burst like this outruns the daemon too, so part of it waits in the outgoing queue.
void BM_CommandSignalsFlowing(benchmark::State& state)
{
    Bus b;
    const int n = lines();
    const std::string text = "did anyone hear the new one from the quiet harbour? it is on the list now";
    for (auto _ : state) {
        b.subscriber->reset();
        auto start = steady_clock::now();
        for (int i = 0; i < n; ++i)
            b.service->sendCommandSignal(1, text);
        long seen = b.subscriber->wait_for(n, 60s);
        state.SetIterationTime(duration<double>(steady_clock::now() - start).count());
        if (seen != n)
            state.SkipWithError(
                ("only " + std::to_string(seen) + " of " + std::to_string(n) + " lines arrived within 60 s").c_str());
    }
    state.counters["lines/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommandSignalsFlowing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The bus daemon stops reading for 1 s while long chat lines are sent (more than the socket
// holds), then reads again: the time from its resumption until the last line arrived.
void BM_CommandSignalsAfterAStall(benchmark::State& state)
{
    Bus b;
    const int n = lines();
    const std::string text = "a long paste: " + std::string(1000, '~');
    long arrived = 0;
    for (auto _ : state) {
        b.subscriber->reset();
        b.bus->pause();
        auto stalled = steady_clock::now();
        for (int i = 0; i < n; ++i)
            b.service->sendCommandSignal(1, text);
        std::this_thread::sleep_until(stalled + 1s);
        b.bus->resume();
        auto start = steady_clock::now();
        arrived = b.subscriber->wait_for(n, 15s);
        state.SetIterationTime(duration<double>(steady_clock::now() - start).count());
        if (arrived != n)
            state.SkipWithError(("only " + std::to_string(arrived) + " of " + std::to_string(n) +
                                 " lines arrived within 15 s of the resumption")
                                    .c_str());
    }
    state.counters["arrived"] = double(arrived);
}
BENCHMARK(BM_CommandSignalsAfterAStall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The daemon is stopped and 3,000 chat lines of 6 KB are sent (more than the socket holds), then
// the service is destroyed: the time its destructor takes, and how many messages it dropped.
void BM_ShutdownOnAStoppedBus(benchmark::State& state)
{
    const std::string text = "a long paste: " + std::string(6000, '~');
    long dropped = 0;
    for (auto _ : state) {
        Bus b;
        b.bus->pause();
        for (int i = 0; i < 3000; ++i)
            b.service->sendCommandSignal(1, text);
        std::string err;
        {
            CapturedOutput errors(2);
            auto start = steady_clock::now();
            b.service.reset();
            state.SetIterationTime(duration<double>(steady_clock::now() - start).count());
            err = errors.finish();
        }
        b.bus->resume();
        const std::string prefix = "Lyrabridge DBUS: ";
        auto at = err.find(prefix);
        dropped = at == std::string::npos ? 0 : std::atol(err.c_str() + at + prefix.size());
    }
    state.counters["dropped"] = double(dropped);
}
BENCHMARK(BM_ShutdownOnAStoppedBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The daemon is stopped, 2,000 chat lines of 8 KB are sent and the service is destroyed, as by an
// unload; then the daemon goes on and a new service starts at once, as by the next load: the time
// from the new start until it answers a call. The name stays with the old connection until the
// daemon has read what that connection's socket held, so the new service has to ask for it again
// meanwhile; this is what its bound for asking again must cover.
void BM_ServesAfterShutdownOnAStoppedBus(benchmark::State& state)
{
    const std::string text = "a long paste: " + std::string(8000, '~');
    for (auto _ : state) {
        Bus b;
        b.bus->pause();
        for (int i = 0; i < 2000; ++i)
            b.service->sendCommandSignal(1, text);
        {
            CapturedOutput quiet(2, CapturedOutput::Keep::nothing);
            b.service.reset();
        }
        b.bus->resume();
        CapturedOutput quiet(1, CapturedOutput::Keep::nothing);
        auto start = steady_clock::now();
        b.service = std::make_unique<LyrabridgeDbus>(b.controller);
        const bool served = b.subscriber->wait_ready();
        state.SetIterationTime(duration<double>(steady_clock::now() - start).count());
        if (!served)
            state.SkipWithError("the new service did not answer");
    }
}
BENCHMARK(BM_ServesAfterShutdownOnAStoppedBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The daemon is stopped before the service starts, so its D-Bus thread is still connecting when the
// service is destroyed: the time the destructor takes. The thread left behind ends once the daemon
// goes on, before the next run.
void BM_ShutdownWhileConnectingToAStoppedBus(benchmark::State& state)
{
    for (auto _ : state) {
        auto bus = PrivateBus::with_service_policy();
        Idle controller;
        bus->pause();
        auto service = std::make_unique<LyrabridgeDbus>(controller);
        std::this_thread::sleep_for(300ms);
        auto start = steady_clock::now();
        service.reset();
        state.SetIterationTime(duration<double>(steady_clock::now() - start).count());
        bus->resume();
        for (int i = 0; i < 1000 && threads_named(LyrabridgeDbus::thread_name) > 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
}
BENCHMARK(BM_ShutdownWhileConnectingToAStoppedBus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// The D-Bus service against a real dbus-daemon on a private address, with a fake controller that
// emulates the controller's loop thread (requests, queue, track events, call-backs) and test
// clients on sdbus-c++ that call the methods, follow the signals and serve the call-back interface.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include "bus_client.h"
#include "captured_output.h"
#include "cpu_ticks.h"
#include "elapsed.h"
#include "eventually.h"
#include "held_output.h"
#include "ilyrabridge.h"
#include "lyrabridgedbus.h"
#include "name_owners.h"
#include "opus_fixture.h"
#include "private_bus.h"
#include "temp_dir.h"
#include "test_child.h"
#include "thread_names.h"
#include "tripwire.h"

using namespace std::chrono_literals;

namespace {

using TrackStruct = sdbus::Struct<std::string, std::string, std::string, double>;
constexpr auto generous = 20s;
// What a shutdown may take whatever the bus or a client does; meant to be under 2 s, generous here
// for slow sanitizer builds.
constexpr auto shutdown_bound = 5s;
// What the controller makes of a call-back released by shutdown.
const std::string abandoned_reply =
    "Unable to play track: [org.lyrabridge.Lyrabridge.Error.Failed] the bot is shutting down; the call was abandoned";

// Waits on a condition guarded by a mutex, with a generous deadline.
template <typename Pred>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
                std::chrono::seconds timeout = generous)
{
    return cv.wait_for(lock, timeout, pred);
}

class FakeUserManager : public IUserManager {
public:
    std::optional<std::string> unique_id_for_client(uint16_t clientID) override
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = uids.find(clientID);
        if (it == uids.end())
            return std::nullopt;
        return it->second;
    }
    std::set<uint16_t> clients_for_channel(uint64_t channel) override
    {
        std::lock_guard<std::mutex> guard(lock);
        return channels[channel];
    }
    void user_entered_channel(uint64_t channel, uint16_t client) override
    {
        std::lock_guard<std::mutex> guard(lock);
        channels[channel].insert(client);
    }
    void user_left_channel(uint64_t channel, uint16_t client) override
    {
        std::lock_guard<std::mutex> guard(lock);
        channels[channel].erase(client);
    }
    void self_joined_channel(uint64_t channel) override { own_channel = channel; }

    void record(uint16_t client, std::string uid)
    {
        std::lock_guard<std::mutex> guard(lock);
        uids[client] = std::move(uid);
    }

private:
    std::mutex lock;
    std::map<uint64_t, std::set<uint16_t>> channels;
    std::map<uint16_t, std::string> uids;
};

std::string describe(const TrackInfo& ti)
{
    return ti.artist + "|" + ti.album + "|" + ti.title + "|" + std::to_string(ti.duration_secs);
}

// The controller as far as the service meets it: an inbox served by a loop thread of its own, a
// play queue, the three track events and the tracks' call-backs run where the controller runs them.
class FakeController : public ILyrabridge {
public:
    FakeController() : loop([this] { run(); }) {}
    ~FakeController() override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            quit = true;
        }
        changed.notify_all();
        loop.join();
    }

    IUserManager& get_user_manager() override { return users; }
    void send_request(UserRequest request) override
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(request);
        inbox.push_back([this, request] { handle(request); });
        changed.notify_all();
    }
    void send_message(const std::string& msg) override
    {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(msg);
        changed.notify_all();
    }
    void set_client_info(uint64_t, uint64_t) override {}

    // The streamer reports the end of the current track (run on the loop thread).
    void finish_current()
    {
        std::lock_guard<std::mutex> guard(lock);
        inbox.push_back([this] {
            if (!playing)
                return;
            ev_track_finished(current);
            stop();
            play_next();
        });
        changed.notify_all();
    }

    // Runs an action on the loop thread, after everything handed over before it.
    void on_loop(std::function<void()> action)
    {
        std::lock_guard<std::mutex> guard(lock);
        inbox.push_back(std::move(action));
        changed.notify_all();
    }

    bool hooked() const
    {
        return ev_track_finished.size() == 1 && ev_track_started.size() == 1 && ev_track_stopped.size() == 1;
    }
    bool wait_for(std::function<bool()> pred)
    {
        std::unique_lock<std::mutex> guard(lock);
        return wait_until(guard, changed, pred);
    }
    // Waits until every action handed to the loop so far has been carried out.
    void settle()
    {
        std::unique_lock<std::mutex> guard(lock);
        wait_until(guard, changed, [this] { return inbox.empty() && !busy; });
    }

    FakeUserManager users;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<UserRequest> requests;  // guarded by lock
    std::vector<std::string> messages;  // guarded by lock
    std::vector<std::string> started;   // guarded by lock

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return quit || !inbox.empty(); });
            if (quit)
                return;
            auto action = std::move(inbox.front());
            inbox.pop_front();
            busy = true;
            guard.unlock();
            try {
                action();
            } catch (const std::exception& e) {
                send_message(std::string("loop: ") + e.what());
            }
            guard.lock();
            busy = false;
            changed.notify_all();
        }
    }

    void handle(const UserRequest& request)
    {
        if (request.type == RequestType::PLAYTRACK) {
            play_track(std::get<Track>(request.data));
        } else if (request.type == RequestType::ENQUEUETRACK) {
            if (!playing && queue.empty()) {
                play_track(std::get<Track>(request.data));
            } else {
                queue.push_back(std::get<Track>(request.data));
                send_message("Enqueued: " + std::get<Track>(request.data).title);
            }
        } else if (request.type == RequestType::STOP) {
            stop();
        }
    }

    void stop()
    {
        if (!playing)
            return;
        playing = false;
        ev_track_stopped(current);
        current.played();
    }

    void play_track(const Track& t)
    {
        stop();
        try {
            t.pre_play();
            current = t;
            playing = true;
            ev_track_started(current);
            {
                std::lock_guard<std::mutex> guard(lock);
                started.push_back(describe(current));
            }
            send_message("Now playing: " + current.title);
        } catch (const std::runtime_error& e) {
            send_message(std::string("Unable to play track: ") + e.what());
            current = Track();
            playing = false;
            play_next();
        }
    }

    void play_next()
    {
        if (queue.empty())
            return;
        Track next = queue.front();
        queue.pop_front();
        play_track(next);
    }

    // Loop thread only.
    Track current;
    bool playing = false;
    std::deque<Track> queue;

    std::deque<std::function<void()>> inbox;  // guarded by lock
    bool quit = false;                        // guarded by lock
    bool busy = false;                        // guarded by lock
    std::thread loop;
};

std::string describe(const TrackStruct& t)
{
    return std::get<0>(t) + "|" + std::get<1>(t) + "|" + std::get<2>(t) + "|" + std::to_string(std::get<3>(t));
}

// A program driving the bot: its own bus connection served by a loop thread that survives the loss
// of the bus, a proxy for the service's methods, signal subscriptions, and an object serving the
// call-back interface.
class Client {
public:
    explicit Client(std::string ctm_path = "/client/ctm") : ctm_path(std::move(ctm_path))
    {
        ctm = sdbus::createObject(bus.connection(), this->ctm_path);
        // Answered through a Result, so that a test can hold the answer back without blocking
        // this client's event loop.
        ctm->registerMethod("preTrack")
            .onInterface(LyrabridgeDbus::callback_interface)
            .implementedAs([this](sdbus::Result<>&& result, const TrackStruct& t, const std::string& arg) {
                record("preTrack " + describe(t) + " " + arg);
                std::function<void()> hook;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    hook = on_pre;
                    if (hold_pre) {
                        held.push_back(std::move(result));
                        changed.notify_all();
                        return;
                    }
                }
                if (hook)
                    hook();
                result.returnResults();
            });
        ctm->registerMethod("postTrack")
            .onInterface(LyrabridgeDbus::callback_interface)
            .implementedAs([this](const std::string& arg) { record("postTrack " + arg); });
        ctm->finishRegistration();

        signals = sdbus::createProxy(bus.connection(), LyrabridgeDbus::service_name, LyrabridgeDbus::object_path);
        for (const char* member : {"trackFinished", "trackStarted", "trackStopped"}) {
            signals->registerSignalHandler(LyrabridgeDbus::service_name, member, [this, member](sdbus::Signal& s) {
                // One structure and nothing after it.
                std::string type, contents;
                s.peekType(type, contents);
                std::string shape = type + contents;
                TrackStruct t;
                s >> t;
                std::string rest_type, rest_contents;
                s.peekType(rest_type, rest_contents);
                if (shape != "rsssd" || (!rest_type.empty() && rest_type[0] != '\0'))
                    record(std::string(member) + " WRONG SHAPE " + shape + " then " + rest_type);
                else
                    record(std::string(member) + " " + describe(t));
            });
        }
        signals->registerSignalHandler(LyrabridgeDbus::service_name, "command", [this](sdbus::Signal& s) {
            std::string uid, text;
            s >> uid >> text;
            record("command " + uid + " " + text);
        });
        signals->finishRegistration();
        service = sdbus::createProxy(bus.connection(), LyrabridgeDbus::service_name, LyrabridgeDbus::object_path);
        bus.start();
    }
    ~Client()
    {
        bus.stop();
        {
            // Unanswered calls refer to the connection's library: they go before it, outside our
            // lock, since releasing them takes the library's.
            std::vector<sdbus::Result<>> unanswered;
            {
                std::lock_guard<std::mutex> guard(lock);
                unanswered.swap(held);
            }
        }
        service.reset();
        signals.reset();
        ctm.reset();
    }

    // Calls a method of the service until it answers (the service publishes its object
    // asynchronously after the constructor returned).
    bool wait_ready()
    {
        auto deadline = std::chrono::steady_clock::now() + generous;
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                getUsers();
                return true;
            } catch (const sdbus::Error&) {
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }

    std::vector<std::string> getUsers()
    {
        std::vector<std::string> users;
        service->callMethod("getUsers").onInterface(LyrabridgeDbus::service_name).storeResultsTo(users);
        return users;
    }
    void playName(const std::string& name)
    {
        service->callMethod("playName").onInterface(LyrabridgeDbus::service_name).withArguments(name);
    }
    void playTrack(const std::string& artist, const std::string& album, const std::string& title,
                   const std::string& path, double duration)
    {
        service->callMethod("playTrack")
            .onInterface(LyrabridgeDbus::service_name)
            .withArguments(artist, album, title, path, duration);
    }
    void xTrackEx(const char* method, const std::string& arg, const std::string& artist, const std::string& album,
                  const std::string& title, const std::string& path, double duration)
    {
        service->callMethod(method)
            .onInterface(LyrabridgeDbus::service_name)
            .withArguments(sdbus::ObjectPath(ctm_path), arg, artist, album, title, path, duration);
    }
    void sendMessage(const std::string& msg)
    {
        service->callMethod("sendMessage").onInterface(LyrabridgeDbus::service_name).withArguments(msg);
    }
    std::string unique_name() { return bus.connection().getUniqueName(); }
    bool lost() const { return bus.lost(); }
    bool wait_lost() const { return bus.wait_lost(generous); }

    void record(std::string event)
    {
        std::lock_guard<std::mutex> guard(lock);
        log.push_back(std::move(event));
        changed.notify_all();
    }
    // Waits until n events have come, for as long as they keep coming: thousands of large signals
    // through a sanitizer build on a busy machine take longer than any fixed bound, but a queue that
    // stands still shows within `generous` of its last event.
    bool wait_events(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        for (size_t seen = log.size();; seen = log.size()) {
            if (!wait_until(guard, changed, [&] { return log.size() >= n || log.size() > seen; }))
                return false;
            if (log.size() >= n)
                return true;
        }
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(lock);
        return log;
    }
    // From now on preTrack calls stay unanswered until answer_held().
    void hold_pre_calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        hold_pre = true;
    }
    bool wait_held()
    {
        std::unique_lock<std::mutex> guard(lock);
        return wait_until(guard, changed, [&] { return !held.empty(); });
    }
    void answer_held()
    {
        std::vector<sdbus::Result<>> answers;
        {
            std::lock_guard<std::mutex> guard(lock);
            answers.swap(held);
            hold_pre = false;
        }
        // Outside our lock: the handlers take it inside the bus library's own lock.
        for (auto& result : answers)
            result.returnResults();
    }
    void set_on_pre(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> guard(lock);
        on_pre = std::move(hook);
    }

private:
    std::string ctm_path;
    BusClient bus;
    std::unique_ptr<sdbus::IObject> ctm;
    std::unique_ptr<sdbus::IProxy> signals;
    std::unique_ptr<sdbus::IProxy> service;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;       // guarded by lock
    std::function<void()> on_pre;       // guarded by lock
    bool hold_pre = false;              // guarded by lock
    std::vector<sdbus::Result<>> held;  // guarded by lock
};

std::vector<std::filesystem::path> service_policy(const TempDir& dir, const std::string& owner)
{
    auto path = dir / "lyrabridge.conf";
    write_service_policy(path, owner, current_group_name());
    return {path};
}

// A private bus with the shipped policy filled in for the user running the tests, the fake
// controller, the service and one client, all ready.
class DbusService : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_unique<PrivateBus>(service_policy(files, current_user_name()));
        controller = std::make_unique<FakeController>();
        service = std::make_unique<LyrabridgeDbus>(*controller);
        client = std::make_unique<Client>();
        ASSERT_TRUE(client->wait_ready());
        ASSERT_TRUE(controller->wait_for([&] { return controller->hooked(); }));
    }
    void TearDown() override
    {
        client.reset();
        service.reset();
        controller.reset();
        bus.reset();
    }

    // Every event the client has seen so far, once n have arrived.
    std::vector<std::string> events_after(size_t n)
    {
        EXPECT_TRUE(client->wait_events(n));
        return client->events();
    }

    TempDir files;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeController> controller;
    std::unique_ptr<LyrabridgeDbus> service;
    std::unique_ptr<Client> client;
};

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    pclose(pipe);
    return out;
}

// "kind name in:sig out:sig" for each member of an interface in introspection XML, plus whether
// any argument carries a name.
std::set<std::string> members_of(const std::string& xml, const std::string& interface, bool& named_args)
{
    std::set<std::string> members;
    size_t start = xml.find("<interface name=\"" + interface + "\">");
    if (start == std::string::npos)
        return members;
    size_t end = xml.find("</interface>", start);
    std::string body = xml.substr(start, end - start);
    std::regex member_re(R"re(<(method|signal) name="(\w+)">([\s\S]*?)</\1>)re");
    std::regex arg_re(R"re(<arg ([^>]*)/>)re");
    std::regex type_re(R"re(type="([^"]*)")re");
    for (std::sregex_iterator m(body.begin(), body.end(), member_re), e; m != e; ++m) {
        std::string in, out, args = (*m)[3];
        for (std::sregex_iterator a(args.begin(), args.end(), arg_re); a != e; ++a) {
            std::string attrs = (*a)[1];
            if (attrs.find("name=") != std::string::npos)
                named_args = true;
            std::smatch type;
            std::regex_search(attrs, type, type_re);
            (attrs.find("direction=\"out\"") != std::string::npos ? out : in) += type[1];
        }
        members.insert(std::string((*m)[1]) + " " + std::string((*m)[2]) + " in:" + in + " out:" + out);
    }
    return members;
}

TEST_F(DbusService, IntrospectionShowsTheInterfaceWithExactSignaturesAndNoArgumentNames)
{
    std::string xml = run("dbus-send --system --print-reply --dest=org.lyrabridge.Lyrabridge "
                          "/org/lyrabridge/Lyrabridge org.freedesktop.DBus.Introspectable.Introspect 2>&1");
    bool named_args = false;
    auto members = members_of(xml, "org.lyrabridge.Lyrabridge", named_args);
    std::set<std::string> expected = {
        "signal trackFinished in:(sssd) out:", "signal trackStarted in:(sssd) out:",
        "signal trackStopped in:(sssd) out:",  "signal command in:ss out:",
        "method playName in:s out:",           "method playTrack in:ssssd out:",
        "method playTrackEx in:osssssd out:",  "method queueTrackEx in:osssssd out:",
        "method sendMessage in:s out:",        "method getUsers in: out:as",
    };
    EXPECT_EQ(members, expected) << xml;
    EXPECT_FALSE(named_args) << xml;
    EXPECT_EQ(xml.find("<property"), std::string::npos) << xml;
}

TEST_F(DbusService, NaturalEndSignalsStartedFinishedStoppedAsOneStructureEach)
{
    client->playTrack("Artist", "", "Title", "/nowhere/song.raw", 12.5);
    ASSERT_TRUE(client->wait_events(1));
    controller->finish_current();
    auto events = events_after(3);
    std::string fields = "Artist||Title|12.500000";
    EXPECT_EQ(events, (std::vector<std::string>{"trackStarted " + fields, "trackFinished " + fields,
                                                "trackStopped " + fields}));
}

TEST_F(DbusService, CommandSignalOnlyForRecordedSenders)
{
    controller->users.record(7, "uid-seven=");
    controller->users.record(9, "");
    service->sendCommandSignal(3, "from nobody");
    testing::internal::CaptureStderr();
    service->sendCommandSignal(7, "not UTF-8 \xff\xfe");  // refused by the bus library: dropped, reported
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    service->sendCommandSignal(7, "hello  there {}");
    service->sendCommandSignal(9, "empty id");
    auto events = events_after(2);
    EXPECT_EQ(events, (std::vector<std::string>{"command uid-seven= hello  there {}", "command  empty id"}));
}

TEST_F(DbusService, GetUsersListsRecordedClientsOfTheOwnChannelInClientOrder)
{
    auto& users = controller->users;
    EXPECT_TRUE(client->getUsers().empty());
    users.own_channel = 5;
    users.user_entered_channel(5, 7);
    users.user_entered_channel(5, 3);
    users.user_entered_channel(6, 4);
    users.record(7, "seven");
    users.record(4, "four");
    EXPECT_EQ(client->getUsers(), (std::vector<std::string>{"seven"}));
    users.record(3, "three");
    EXPECT_EQ(client->getUsers(), (std::vector<std::string>{"three", "seven"}));
}

TEST_F(DbusService, PlayingMethodsHandOverRequests)
{
    auto opus = files / "song.opus";
    write_tagged_opus(opus, "T", "A", "B", 3.0);
    testing::internal::CaptureStdout();
    client->playName("");
    client->playTrack("Artist", "Album", "Title", opus.string(), 0);
    client->sendMessage("{}");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DBUS: got play request: \n"), std::string::npos) << out;

    std::lock_guard<std::mutex> guard(controller->lock);
    ASSERT_EQ(controller->requests.size(), 2u);
    EXPECT_EQ(controller->requests[0].type, RequestType::PLAY);
    EXPECT_EQ(std::get<std::string>(controller->requests[0].data), "");
    EXPECT_EQ(controller->requests[0].fromUser, FROM_DBUS);
    EXPECT_EQ(controller->requests[1].type, RequestType::PLAYTRACK);
    const Track& t = std::get<Track>(controller->requests[1].data);
    EXPECT_EQ(describe(t), "Artist|Album|Title|0.000000");  // the caller's length, not the file's
    EXPECT_EQ(t.path, opus);
    EXPECT_NE(std::find(controller->messages.begin(), controller->messages.end(), "{}"), controller->messages.end());
}

TEST_F(DbusService, MissingOpusFileAnswersTheOpusErrorAndQueuesNothing)
{
    try {
        client->playTrack("A", "B", "C", (files / "missing.opus").string(), 1);
        FAIL() << "no error answered";
    } catch (const sdbus::Error& e) {
        EXPECT_NE(e.getMessage().find("op_open_file failed with error code"), std::string::npos) << e.what();
    }
    try {
        client->xTrackEx("queueTrackEx", "a", "A", "B", "C", (files / "missing.opus").string(), 1);
        FAIL() << "no error answered";
    } catch (const sdbus::Error& e) {
        EXPECT_NE(e.getMessage().find("op_open_file"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(client->getUsers().empty());
    std::lock_guard<std::mutex> guard(controller->lock);
    EXPECT_TRUE(controller->requests.empty());
}

TEST_F(DbusService, QueuedTracksCallTheClientBackInOrder)
{
    client->xTrackEx("queueTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
    client->xTrackEx("queueTrackEx", "b", "X", "", "Second", "/nowhere/2.raw", 2);
    ASSERT_TRUE(client->wait_events(2));  // preTrack(a), trackStarted
    controller->settle();
    controller->finish_current();
    auto events = events_after(7);
    std::string first = "X||First|1.000000", second = "X||Second|2.000000";
    EXPECT_EQ(events, (std::vector<std::string>{"preTrack " + first + " a", "trackStarted " + first,
                                                "trackFinished " + first, "trackStopped " + first, "postTrack a",
                                                "preTrack " + second + " b", "trackStarted " + second}));
}

TEST_F(DbusService, CallBacksGoToTheCallersUniqueNameAndRootPath)
{
    Client other("/");
    other.xTrackEx("playTrackEx", "", "A", "", "T", "/nowhere/t.raw", 0);
    ASSERT_TRUE(other.wait_events(2));
    auto events = other.events();
    EXPECT_EQ(events[0], "preTrack A||T|0.000000 ");
}

TEST_F(DbusService, ClientThatLeftMakesItsQueuedTrackFailAndTheNextStart)
{
    auto leaving = std::make_unique<Client>();
    client->xTrackEx("queueTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
    leaving->xTrackEx("queueTrackEx", "gone", "Y", "", "Orphan", "/nowhere/2.raw", 2);
    client->xTrackEx("queueTrackEx", "c", "Z", "", "Third", "/nowhere/3.raw", 3);
    controller->settle();
    leaving.reset();
    controller->finish_current();
    ASSERT_TRUE(controller->wait_for([&] { return controller->started.size() == 2; }));
    controller->settle();
    std::lock_guard<std::mutex> guard(controller->lock);
    EXPECT_EQ(controller->started.back(), "Z||Third|3.000000");
    bool reported = false;
    for (const auto& m : controller->messages)
        reported |= m.rfind("Unable to play track: ", 0) == 0;
    EXPECT_TRUE(reported);
}

TEST_F(DbusService, ClientThatLeftWhileItsTrackPlaysOnlyLosesItsPostTrack)
{
    auto leaving = std::make_unique<Client>();
    leaving->xTrackEx("playTrackEx", "gone", "Y", "", "Orphan", "/nowhere/1.raw", 1);
    client->xTrackEx("queueTrackEx", "b", "Z", "", "Next", "/nowhere/2.raw", 2);
    controller->settle();
    leaving.reset();
    testing::internal::CaptureStderr();
    controller->finish_current();
    ASSERT_TRUE(controller->wait_for([&] { return controller->started.size() == 2; }));
    controller->settle();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("postTrack"), std::string::npos) << err;
    std::lock_guard<std::mutex> guard(controller->lock);
    EXPECT_EQ(controller->started.back(), "Z||Next|2.000000");
}

TEST_F(DbusService, PreTrackHandlerCallingTheServiceDoesNotDeadlock)
{
    std::atomic<bool> called_back{false};
    Client reentrant;
    reentrant.set_on_pre([&] {
        reentrant.playName("from inside preTrack");
        called_back = true;
    });
    reentrant.xTrackEx("playTrackEx", "r", "A", "", "T", "/nowhere/t.raw", 0);
    ASSERT_TRUE(controller->wait_for([&] { return controller->started.size() == 1; }));
    EXPECT_TRUE(called_back);
    controller->settle();
    std::lock_guard<std::mutex> guard(controller->lock);
    ASSERT_EQ(controller->requests.size(), 2u);
    EXPECT_EQ(controller->requests[1].type, RequestType::PLAY);
}

TEST_F(DbusService, DestroyedWhileACallBackWaitsReleasesItWithAnErrorAndThenStaysSilent)
{
    client->hold_pre_calls();
    client->xTrackEx("queueTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
    client->xTrackEx("queueTrackEx", "b", "X", "", "Second", "/nowhere/2.raw", 2);
    ASSERT_TRUE(client->wait_held());

    // The client never answers: the destructor does not wait for it.
    auto asked = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, shutdown_bound);
    controller->settle();
    client->answer_held();  // too late: nobody waits for it any more
    // The released preTrack failed the first track; the second started without a call.
    controller->finish_current();
    controller->send_request(UserRequest{RequestType::STOP, std::string(), FROM_CHAT});
    controller->settle();
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> guard(controller->lock);
    EXPECT_EQ(controller->started, (std::vector<std::string>{"X||Second|2.000000"}));
    ASSERT_FALSE(controller->messages.empty());
    EXPECT_EQ(controller->messages[0], abandoned_reply);
    EXPECT_EQ(client->events(), (std::vector<std::string>{"preTrack X||First|1.000000 a"}));
}

TEST_F(DbusService, DestroyedWhileATrackPlaysThenTheTrackEnds)
{
    client->xTrackEx("playTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
    ASSERT_TRUE(client->wait_events(2));
    service.reset();
    controller->finish_current();
    EXPECT_THROW(client->xTrackEx("queueTrackEx", "b", "X", "", "Never", "/nowhere/2.raw", 1), sdbus::Error);
    controller->settle();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client->events().size(), 2u);
}

// Twice what the socket between the service and a stalled daemon takes (sd-bus asks for an 8 MiB
// send buffer, which the kernel doubles, and gets it when running as root): the rest waits in the
// connection's outgoing queue. Few large lines rather than many small ones: sd-bus drops what is
// left at shutdown message by message, which took seconds for 2,000 small ones in a sanitizer
// build on a busy machine.
constexpr int flood_lines = 1000;
const std::string flood_padding(32000, '~');

std::string flood_line(int i)
{
    return "line " + std::to_string(i) + " " + flood_padding;
}

TEST_F(DbusService, SignalsQueuedWhileTheBusStallsLeaveWhenItResumes)
{
    controller->users.record(7, "uid-seven");
    constexpr int tracks = 200;
    bus->pause();
    // Commands from the host's thread, track signals from the controller's loop thread, at once.
    controller->on_loop([&] {
        for (int i = 0; i < tracks; ++i) {
            TrackInfo ti{"Artist", "", "Title " + std::to_string(i), double(i)};
            controller->ev_track_started(ti);
            controller->ev_track_stopped(ti);
        }
    });
    for (int i = 0; i < flood_lines; ++i)
        service->sendCommandSignal(7, flood_line(i));
    controller->settle();
    bus->resume();

    // Nothing else happens on the bus: no call of ours may be what releases the queue.
    auto events = events_after(flood_lines + 2 * tracks);
    ASSERT_EQ(events.size(), size_t(flood_lines + 2 * tracks));
    std::vector<std::string> commands, track_signals;
    for (auto& e : events)
        (e.rfind("command ", 0) == 0 ? commands : track_signals).push_back(std::move(e));
    ASSERT_EQ(commands.size(), size_t(flood_lines));
    for (int i = 0; i < flood_lines; ++i)
        ASSERT_EQ(commands[i], "command uid-seven " + flood_line(i)) << i;
    for (int i = 0; i < tracks; ++i) {
        std::string fields = "Artist||Title " + std::to_string(i) + "|" + std::to_string(double(i));
        ASSERT_EQ(track_signals[2 * i], "trackStarted " + fields);
        ASSERT_EQ(track_signals[2 * i + 1], "trackStopped " + fields);
    }
}

TEST_F(DbusService, CallBacksQueuedBehindAStalledBusGoOutInOrderWhenItResumes)
{
    controller->users.record(7, "uid-seven");
    client->xTrackEx("queueTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
    client->xTrackEx("queueTrackEx", "b", "X", "", "Second", "/nowhere/2.raw", 2);
    ASSERT_TRUE(client->wait_events(2));  // preTrack(a), trackStarted
    controller->settle();
    bus->pause();
    for (int i = 0; i < flood_lines; ++i)
        service->sendCommandSignal(7, flood_line(i));
    // The loop thread now waits in postTrack for an answer that only a running bus brings.
    controller->finish_current();
    bus->resume();

    auto events = events_after(2 + flood_lines + 5);
    ASSERT_EQ(events.size(), size_t(2 + flood_lines + 5));
    std::vector<std::string> tail(events.end() - 5, events.end());
    std::string first = "X||First|1.000000", second = "X||Second|2.000000";
    EXPECT_EQ(tail, (std::vector<std::string>{"trackFinished " + first, "trackStopped " + first, "postTrack a",
                                              "preTrack " + second + " b", "trackStarted " + second}));
    EXPECT_EQ(events[2], "command uid-seven " + flood_line(0));
    EXPECT_EQ(events[1 + flood_lines], "command uid-seven " + flood_line(flood_lines - 1));
}

struct ShutdownCase {
    const char* name;
    bool stop_bus;       // the daemon is stopped (SIGSTOP) with thousands of signals queued for it
    bool silent_client;  // a client holds the loop thread in preTrack and never answers
};

class DbusShutdown : public DbusService, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(DbusShutdown, EndsWithinTheBoundAndSaysWhatWasDropped)
{
    const ShutdownCase c = GetParam();
    controller->users.record(7, "uid-seven");
    if (c.silent_client) {
        client->hold_pre_calls();
        client->xTrackEx("playTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
        ASSERT_TRUE(client->wait_held());
    }
    if (c.stop_bus) {
        bus->pause();
        for (int i = 0; i < flood_lines; ++i)
            service->sendCommandSignal(7, flood_line(i));
    }

    testing::internal::CaptureStderr();
    auto asked = std::chrono::steady_clock::now();
    {
        Tripwire release(3 * shutdown_bound, [&] {
            if (c.stop_bus)
                bus->resume();
            client->answer_held();
        });
        service.reset();
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    record_elapsed_ms("shutdown_ms", asked);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, shutdown_bound) << err;

    std::smatch dropped;
    const std::regex dropped_line(R"(Lyrabridge DBUS: (\d+) messages? could not be sent before shutdown; dropped\n)");
    if (c.stop_bus) {
        ASSERT_TRUE(std::regex_search(err, dropped, dropped_line)) << err;
        const long count = std::stol(dropped[1]);
        EXPECT_GT(count, 0);
        EXPECT_LE(count, flood_lines + 2);
        EXPECT_EQ(err.find("could not be sent", err.find("could not be sent") + 1), std::string::npos) << err;
    } else {
        EXPECT_EQ(err.find("could not be sent"), std::string::npos) << err;
    }
    if (c.silent_client) {
        controller->settle();
        std::lock_guard<std::mutex> guard(controller->lock);
        ASSERT_FALSE(controller->messages.empty());
        EXPECT_EQ(controller->messages.front(), abandoned_reply);
        EXPECT_TRUE(controller->started.empty());
    }
    if (c.stop_bus)
        bus->resume();
}

INSTANTIATE_TEST_SUITE_P(, DbusShutdown,
                         ::testing::Values(ShutdownCase{"SignalsQueuedOnAStoppedBus", true, false},
                                           ShutdownCase{"ClientThatNeverAnswers", false, true},
                                           ShutdownCase{"ClientThatNeverAnswersOnAStoppedBus", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon dies while shutdown writes out what it had not read: what was still queued is lost
// with the bus, and shutdown says so in one line. The socket to the stopped daemon may have taken
// everything before the daemon dies (its size is the kernel's business); then nothing was dropped
// and nothing is said. Either way shutdown never claims the bus kept what it never read.
TEST_F(DbusService, BusKilledDuringTheWriteOutAtShutdownSaysWhatWasDropped)
{
    using Clock = std::chrono::steady_clock;
    controller->users.record(7, "uid-seven");
    bus->pause();
    for (int i = 0; i < flood_lines; ++i)
        service->sendCommandSignal(7, flood_line(i));
    std::string err;
    Clock::time_point asked, killing, returned;
    {
        CapturedOutput errors(2);
        // The write-out begins once the D-Bus thread has ended and lasts about a second while the
        // daemon stays stopped.
        std::thread killer([&] {
            eventually([] { return threads_named(LyrabridgeDbus::thread_name) == 0; }, generous, 1ms);
            killing = Clock::now();
            bus->kill_daemon();
        });
        asked = Clock::now();
        service.reset();
        returned = Clock::now();
        killer.join();
        err = errors.finish();
        EXPECT_LT(returned - asked, shutdown_bound) << err;
    }
    if (err.empty()) {
        // Nothing was left unsent when the daemon died.
        RecordProperty("socket_took_everything", 1);
        return;
    }
    std::smatch said;
    if (killing - asked > LyrabridgeDbus::flush_bound / 2) {
        // A machine so busy that the daemon was killed late in the write-out: it may have given up
        // before the daemon was gone, and then counted what the stopped daemon had not read.
        const std::regex either_line(
            R"(Lyrabridge DBUS: (?:(\d+) messages? could not be sent before shutdown|the bus went away at shutdown with (\d+) messages? unsent); dropped\n)");
        ASSERT_TRUE(std::regex_match(err, said, either_line)) << err;
        const long count = std::stol(said[1].matched ? said[1] : said[2]);
        EXPECT_GT(count, 0);
        EXPECT_LE(count, flood_lines);
        return;
    }
    // Killed early in the write-out, the daemon is gone well before it ends.
    const std::regex gone_line(
        R"(Lyrabridge DBUS: the bus went away at shutdown with (\d+) messages? unsent; dropped\n)");
    ASSERT_TRUE(std::regex_match(err, said, gone_line)) << err;
    EXPECT_GT(std::stol(said[1]), 0);
    EXPECT_LE(std::stol(said[1]), flood_lines);
}

TEST_F(DbusService, AbandonedCallsReleaseTheWaiterAndStartNoWaitWhileSignalsGoOn)
{
    client->hold_pre_calls();
    client->xTrackEx("queueTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
    client->xTrackEx("queueTrackEx", "b", "X", "", "Second", "/nowhere/2.raw", 2);
    ASSERT_TRUE(client->wait_held());
    {
        Tripwire release(generous, [&] { client->answer_held(); });
        service->abandon_calls();
        ASSERT_TRUE(controller->wait_for([&] { return controller->started.size() == 1; }));
    }
    controller->settle();
    {
        std::lock_guard<std::mutex> guard(controller->lock);
        EXPECT_EQ(controller->started, (std::vector<std::string>{"X||Second|2.000000"}));
        ASSERT_FALSE(controller->messages.empty());
        EXPECT_EQ(controller->messages.front(), abandoned_reply);
    }
    // The second track was not announced to its client, but the bus still hears of it.
    auto events = events_after(2);
    EXPECT_EQ(events, (std::vector<std::string>{"preTrack X||First|1.000000 a", "trackStarted X||Second|2.000000"}));
    client->answer_held();
}

struct BusLossCase {
    const char* name;
    bool call_back_waiting;  // the loop thread waits in preTrack when the bus dies
};

class DbusBusLoss : public DbusService, public ::testing::WithParamInterface<BusLossCase> {};

TEST_P(DbusBusLoss, TheDbusThreadEndsWithOneLineAndTheControllerGoesOn)
{
    const BusLossCase c = GetParam();
    controller->users.record(7, "uid-seven");
    if (c.call_back_waiting) {
        client->hold_pre_calls();
        client->xTrackEx("queueTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
        client->xTrackEx("queueTrackEx", "b", "X", "", "Second", "/nowhere/2.raw", 2);
        ASSERT_TRUE(client->wait_held());
    }
    testing::internal::CaptureStderr();
    bus->kill_daemon();
    ASSERT_TRUE(client->wait_lost());  // the test's own client lives on
    // The service's thread sees the end of its socket as soon as the client does; until it has
    // handled it, a signal may still fail with a line of its own. The rest is about the time after.
    std::this_thread::sleep_for(300ms);
    size_t started_before = 0;
    if (c.call_back_waiting) {
        // Released with the bus's error, which fails the track.
        ASSERT_TRUE(controller->wait_for([&] { return !controller->messages.empty(); }));
        controller->settle();
        std::lock_guard<std::mutex> guard(controller->lock);
        // Should this fail, the client's events and every message show which path the call took.
        EXPECT_EQ(controller->messages.front().rfind("Unable to play track: ", 0), 0u)
            << ::testing::PrintToString(controller->messages) << ::testing::PrintToString(client->events());
        // The next track's preTrack either fails on the closing connection or, once the D-Bus thread
        // has ended, makes no call and lets it start; it never waits.
        ASSERT_EQ(controller->messages.size(), 2u);
        if (controller->started.empty())
            EXPECT_EQ(controller->messages[1].rfind("Unable to play track: ", 0), 0u) << controller->messages[1];
        else
            EXPECT_EQ(controller->started, (std::vector<std::string>{"X||Second|2.000000"}));
        started_before = controller->started.size();
    }
    // The controller still takes requests and its events still reach the service's handlers.
    controller->send_request(UserRequest{RequestType::PLAYTRACK, Track(), FROM_CHAT});
    controller->finish_current();
    service->sendCommandSignal(7, "into the void");
    controller->settle();
    auto asked = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, shutdown_bound);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("Lyrabridge DBUS: service unavailable: ", 0), 0u) << err;
    std::lock_guard<std::mutex> guard(controller->lock);
    EXPECT_EQ(controller->started.size(), started_before + 1) << ::testing::PrintToString(controller->messages);
}

INSTANTIATE_TEST_SUITE_P(, DbusBusLoss,
                         ::testing::Values(BusLossCase{"Idle", false}, BusLossCase{"WhileACallBackWaits", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call back that sd-bus took just before the bus died: sdbus-c++ 1.2 looks at the connection once
// more after the send and finds it gone, although the call was taken. The preload
// tests/support/dbus_call_hold.c holds the loop thread right there, so that the bus dies in that
// moment every time; or it only tells that the call was taken and lets the call back wait as usual.
// A preload must be in place when a process starts, so the test runs in a child: this binary again,
// running DISABLED_CallBackHeldAfterItsSendChild, which reports what the controller said and what
// the client was asked.
struct HeldSendCase {
    const char* name;
    // The daemon is stopped with a flood queued before the call, so that the call waits in the
    // service's outgoing queue and never reaches the client.
    bool stalled_bus;
    // The loop thread goes on only once the D-Bus thread has seen the bus go and ended; otherwise
    // it goes on, and has looked at the live connection and waits for the answer as usual, before
    // the daemon is killed.
    bool held_until_the_dbus_thread_ends;
};

const HeldSendCase held_send_cases[] = {
    {"ClientAskedThenTheBusDiesBeforeTheLibraryLooksAgain", false, true},
    {"QueuedBehindAStalledBusThenTheBusDiesBeforeTheLibraryLooksAgain", true, true},
    {"QueuedBehindAStalledBusThenTheBusDiesWhileItWaits", true, false},
};

constexpr const char* held_send_case = "LYRABRIDGE_TEST_HELD_SEND_CASE";
constexpr const char* held_send_report = "LYRABRIDGE_TEST_HELD_SEND_REPORT";
constexpr const char* held_send_file = "LYRABRIDGE_CALL_HOLD_FILE";

// What the controller makes of a call back that the bus's end answered.
const std::string no_reply_failure = "Unable to play track: [org.freedesktop.DBus.Error.NoReply] Connection terminated";

class DbusCallBackHeldAfterItsSend : public ::testing::TestWithParam<HeldSendCase> {};

TEST_P(DbusCallBackHeldAfterItsSend, FailsItsTrackWhenTheBusDies)
{
    using Clock = std::chrono::steady_clock;
    const HeldSendCase c = GetParam();
    TempDir work;
    std::string preload = LYRABRIDGE_CALL_HOLD_PRELOAD;
    if (const char* more = std::getenv("LD_PRELOAD"); more != nullptr && *more != '\0')
        preload += std::string(":") + more;
    // The sanitizer runtime no longer comes first.
    std::string asan_options = "verify_asan_link_order=0";
    if (const char* more = std::getenv("ASAN_OPTIONS"); more != nullptr && *more != '\0')
        asan_options = std::string(more) + ":" + asan_options;
    const TestChild child = start_test_child("DbusService.DISABLED_CallBackHeldAfterItsSendChild", held_send_report,
                                             {{"LD_PRELOAD", preload},
                                              {"ASAN_OPTIONS", asan_options},
                                              {"LYRABRIDGE_CALL_HOLD_MEMBER", "preTrack"},
                                              {"LYRABRIDGE_CALL_HOLD_SPARE", LyrabridgeDbus::thread_name},
                                              {held_send_file, (work / "held").string()},
                                              {held_send_case, c.name},
                                              {"TMPDIR", work.path().string()}});
    ASSERT_GT(child.pid, 0);

    // The report ends with the child; anything the child started has its end of the pipe closed.
    std::string report;
    const auto give_up = Clock::now() + 4 * generous;
    for (;;) {
        pollfd p{child.report, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = read(child.report, buffer, sizeof buffer);
            if (n <= 0)
                break;
            report.append(buffer, static_cast<size_t>(n));
        }
        if (Clock::now() > give_up)
            break;
    }
    close(child.report);
    int status = 0;
    if (!eventually([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, generous)) {
        kill(-child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        FAIL() << "the child did not end\n" << report;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << report;

    std::vector<std::string> messages, asked;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("message ", 0) == 0)
            messages.push_back(line.substr(8));
        if (line.rfind("client preTrack ", 0) == 0)
            asked.push_back(line.substr(7));
    }
    // sd-bus took the call, so the first track fails, whether its client was asked or the call was
    // still queued in the service when the bus died; it never plays as if there had been no call. The
    // second track's call back comes once the connection is gone: it makes no call, and the track
    // plays.
    EXPECT_EQ(messages, (std::vector<std::string>{no_reply_failure, "Now playing: Second"})) << report;
    EXPECT_EQ(asked,
              c.stalled_bus ? std::vector<std::string>{} : std::vector<std::string>{"preTrack X||First|1.000000 a"})
        << report;
    EXPECT_NE(report.find("end\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(, DbusCallBackHeldAfterItsSend, ::testing::ValuesIn(held_send_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DbusService, DISABLED_CallBackHeldAfterItsSendChild)
{
    const char* name = std::getenv(held_send_case);
    const char* report_fd = std::getenv(held_send_report);
    const char* held_text = std::getenv(held_send_file);
    if (name == nullptr || report_fd == nullptr || held_text == nullptr)
        GTEST_SKIP() << "only runs as the child of DbusCallBackHeldAfterItsSend";
    const auto found = std::find_if(std::begin(held_send_cases), std::end(held_send_cases),
                                    [&](const HeldSendCase& each) { return std::string(each.name) == name; });
    ASSERT_NE(found, std::end(held_send_cases)) << name;
    const HeldSendCase c = *found;
    // The report's end is ours alone: the bus daemon started below does not keep the pipe open.
    const int fd = std::atoi(report_fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto say = [fd](const std::string& line) { (void)!write(fd, line.data(), line.size()); };
    const std::filesystem::path held = held_text;
    // Whatever fails below, the held thread goes on, so that the service can be destroyed.
    struct Release {
        std::filesystem::path held;
        void operator()() const
        {
            std::error_code ec;
            std::filesystem::remove(held, ec);
        }
        ~Release() { (*this)(); }
    } release{held};

    controller->users.record(7, "uid-seven");
    client->hold_pre_calls();
    std::promise<void> go;
    if (c.stalled_bus) {
        // The loop thread starts the tracks only once the daemon is stopped and the flood queued.
        controller->on_loop([gate = go.get_future().share()] { gate.wait(); });
    }
    client->xTrackEx("queueTrackEx", "a", "X", "", "First", "/nowhere/1.raw", 1);
    client->xTrackEx("queueTrackEx", "b", "X", "", "Second", "/nowhere/2.raw", 2);
    if (c.stalled_bus) {
        bus->pause();
        for (int i = 0; i < flood_lines; ++i)
            service->sendCommandSignal(7, flood_line(i));
        go.set_value();
    }
    // The loop thread has handed preTrack to sd-bus and waits in front of the library's next look.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held); }, generous));
    if (!c.stalled_bus) {
        ASSERT_TRUE(client->wait_held());
    }
    if (!c.held_until_the_dbus_thread_ends) {
        release();
        // The library has had its look at the live connection: the loop thread waits for the answer.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held.string() + ".over"); }, generous));
    }
    bus->kill_daemon();
    if (c.held_until_the_dbus_thread_ends) {
        // The D-Bus thread has seen the end of the bus, handed out what it had to, and ended.
        ASSERT_TRUE(eventually([] { return threads_named(LyrabridgeDbus::thread_name) == 0; }, generous));
        release();
    }
    ASSERT_TRUE(controller->wait_for([&] { return controller->messages.size() >= 2; }));
    controller->settle();
    {
        std::lock_guard<std::mutex> guard(controller->lock);
        for (const auto& m : controller->messages)
            say("message " + m + "\n");
    }
    for (const auto& e : client->events())
        say("client " + e + "\n");
    say("end\n");
}

// The daemon dies, and the D-Bus thread's one line waits in a standard error that takes nothing:
// a track that starts, stops and finishes meanwhile plays as if there were no bus, a chat text is
// dropped, and nothing but that one line is said.
TEST_F(DbusService, BusKilledWhileTheFailureLineIsHeldBackTracksPlayOn)
{
    controller->users.record(7, "uid-seven");
    std::string err;
    {
        HeldOutput errors(2);
        // A service that writes on the test's or the controller's thread would wait for ever.
        Tripwire unblock(generous, [&] { errors.release(); });
        bus->kill_daemon();
        ASSERT_TRUE(client->wait_lost());
        // The D-Bus thread has seen the end of its socket and is saying so.
        ASSERT_TRUE(eventually([] { return thread_blocked_in_write(LyrabridgeDbus::thread_name); }, generous));
        controller->send_request(
            UserRequest{RequestType::PLAYTRACK, Track("A", "", "First", "/nowhere/1.raw"), FROM_DBUS});
        service->sendCommandSignal(7, "into the void");
        controller->finish_current();
        controller->send_request(
            UserRequest{RequestType::PLAYTRACK, Track("A", "", "Second", "/nowhere/2.raw"), FROM_DBUS});
        controller->settle();
        errors.release();
        service.reset();
        err = errors.finish();
    }
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("Lyrabridge DBUS: service unavailable: ", 0), 0u) << err;
    std::lock_guard<std::mutex> guard(controller->lock);
    EXPECT_EQ(controller->messages, (std::vector<std::string>{"Now playing: First", "Now playing: Second"}));
}

// A live bus that refuses trackStarted (a title that is not UTF-8) fails that track and no other:
// the service goes on serving.
TEST_F(DbusService, TrackStartedRefusedByALiveBusFailsThatTrackOnly)
{
    controller->send_request(
        UserRequest{RequestType::PLAYTRACK, Track("A", "", "not UTF-8 \xff", "/nowhere/1.raw"), FROM_DBUS});
    controller->settle();
    client->playTrack("A", "", "Fine", "/nowhere/2.raw", 2);
    auto events = events_after(1);
    EXPECT_EQ(events, (std::vector<std::string>{"trackStarted A||Fine|2.000000"}));
    controller->settle();
    std::lock_guard<std::mutex> guard(controller->lock);
    ASSERT_EQ(controller->messages.size(), 2u) << ::testing::PrintToString(controller->messages);
    EXPECT_EQ(controller->messages[0].rfind("Unable to play track: ", 0), 0u) << controller->messages[0];
    EXPECT_EQ(controller->messages[1], "Now playing: Fine");
}

std::set<pid_t> task_ids()
{
    std::set<pid_t> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                tids.insert(pid_t(std::stol(entry->d_name)));
        }
        closedir(dir);
    }
    return tids;
}

TEST(DbusServiceLifecycle, IdleServiceThreadDoesNotSpin)
{
    TempDir files;
    PrivateBus bus(service_policy(files, current_user_name()));
    FakeController controller;
    controller.users.record(1, "uid");
    auto before = task_ids();
    LyrabridgeDbus service(controller);
    std::set<pid_t> ours;
    for (pid_t tid : task_ids())
        if (!before.count(tid))
            ours.insert(tid);
    ASSERT_FALSE(ours.empty());
    Client client;
    ASSERT_TRUE(client.wait_ready());
    // Served a call and sent a signal: now nothing is pending.
    service.sendCommandSignal(1, "hello");
    ASSERT_TRUE(client.wait_events(1));

    auto ticks = [&] {
        long sum = 0;
        for (pid_t tid : ours)
            sum += thread_cpu_ticks(tid);
        return sum;
    };
    long start = ticks();
    std::this_thread::sleep_for(1s);
    long spent = ticks() - start;
    // A thread that spins uses about the whole second (sysconf(_SC_CLK_TCK) ticks); an idle one none.
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "ticks over 1 s of idle: " << spent;
}

TEST(DbusServiceLifecycle, DestroyedRightAfterConstructionOnARealBus)
{
    TempDir files;
    PrivateBus bus(service_policy(files, current_user_name()));
    FakeController controller;
    for (int i = 0; i < 20; ++i) {
        LyrabridgeDbus service(controller);
        if (i % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(i));
    }
    // Each instance gave its name back: a fresh one still gets published.
    auto service = std::make_unique<LyrabridgeDbus>(controller);
    Client client;
    EXPECT_TRUE(client.wait_ready());
}

struct ConnectingCase {
    const char* name;
    bool kill_bus;  // once the service is gone, the stopped daemon is killed instead of resumed
};

class DbusDestroyedWhileConnecting : public ::testing::TestWithParam<ConnectingCase> {};

// The daemon is stopped before the service connects, so its D-Bus thread sits in the handshake,
// which the library gives the bus's whole 25 s method-call time-out.
TEST_P(DbusDestroyedWhileConnecting, EndsWithinTheBoundAndItsThreadEndsWhenTheBusMoves)
{
    const ConnectingCase c = GetParam();
    TempDir files;
    PrivateBus bus(service_policy(files, current_user_name()));
    FakeController controller;
    NameOwners owners(bus.address(), LyrabridgeDbus::service_name);
    bus.pause();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto service = std::make_unique<LyrabridgeDbus>(controller);
    ASSERT_TRUE(eventually([] { return threads_named(LyrabridgeDbus::thread_name) == 1; }, generous));
    std::this_thread::sleep_for(300ms);  // well inside the handshake by now
    auto asked = std::chrono::steady_clock::now();
    {
        Tripwire release(3 * shutdown_bound, [&] { bus.resume(); });
        service.reset();
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    record_elapsed_ms("destroy_while_connecting_ms", asked);
    // Left to end by itself, it still waits for the stopped daemon.
    const int left_behind = threads_named(LyrabridgeDbus::thread_name);
    if (c.kill_bus)
        bus.kill_daemon();
    else
        bus.resume();
    const bool ended = eventually([] { return threads_named(LyrabridgeDbus::thread_name) == 0; }, generous);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_LT(took, shutdown_bound);
    EXPECT_EQ(left_behind, 1);
    EXPECT_TRUE(ended);
    // Never published, and a service already gone has nothing to report.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // The controller never heard of it.
    EXPECT_FALSE(controller.hooked());
    // Closed before it was connected, the thread never asked for the name.
    EXPECT_TRUE(owners.takers().empty()) << ::testing::PrintToString(owners.takers());
    if (!c.kill_bus) {
        // Its connection went, and the name with it: a new service is published on the same bus.
        LyrabridgeDbus again(controller);
        Client client;
        EXPECT_TRUE(client.wait_ready());
    }
}

INSTANTIATE_TEST_SUITE_P(, DbusDestroyedWhileConnecting,
                         ::testing::Values(ConnectingCase{"BusResumedAfterwards", false},
                                           ConnectingCase{"BusKilledAfterwards", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DbusServiceLifecycle, NoBusAtAllLeavesTheBotWorkingWithOneLine)
{
    TempDir files;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (files / "no-bus").string()).c_str(), 1);
    FakeController controller;
    controller.users.record(1, "uid");
    CapturedOutput errors(2);
    testing::internal::CaptureStdout();
    {
        LyrabridgeDbus service(controller);
        service.sendCommandSignal(1, "hello");
        // Once it has given up; a service destroyed before its thread tried has nothing to say.
        EXPECT_TRUE(eventually([&] { return errors.text().find('\n') != std::string::npos; }, generous));
        service.sendCommandSignal(1, "hello");
        controller.send_request(UserRequest{RequestType::PLAYTRACK, Track(), FROM_CHAT});
        controller.finish_current();
        controller.settle();
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = errors.finish();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(out.find("connection: created"), std::string::npos);
    std::lock_guard<std::mutex> guard(controller.lock);
    EXPECT_EQ(controller.started.size(), 1u);
}

TEST(DbusServiceLifecycle, NameRefusedByThePolicyLeavesTheBotWorkingWithOneLine)
{
    TempDir files;
    // The shipped policy lets only its configured user own the name; configure somebody else.
    std::string other = current_user_name() == "root" ? "nobody" : "root";
    PrivateBus bus(service_policy(files, other));
    FakeController controller;
    controller.users.record(1, "uid");
    CapturedOutput errors(2);
    {
        LyrabridgeDbus service(controller);
        // Once the bus has refused the name; a service destroyed before that has nothing to say.
        EXPECT_TRUE(eventually([&] { return errors.text().find('\n') != std::string::npos; }, generous));
        service.sendCommandSignal(1, "hello");
        controller.send_request(UserRequest{RequestType::PLAYTRACK, Track(), FROM_CHAT});
        controller.settle();
    }
    std::string err = errors.finish();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    std::lock_guard<std::mutex> guard(controller.lock);
    EXPECT_EQ(controller.started.size(), 1u);
}

struct HeldNameCase {
    const char* name;
    bool let_go;  // the other program gives the name up shortly after the service has started
};

class DbusNameHeldElsewhere : public ::testing::TestWithParam<HeldNameCase> {};

// Another connection owns the service's name when the service starts: the connection of an
// instance just unloaded, which the bus lets go of only once it has read what that connection
// left, or another program that keeps it.
TEST_P(DbusNameHeldElsewhere, AskedAgainForABoundedTime)
{
    const HeldNameCase c = GetParam();
    TempDir files;
    PrivateBus bus(service_policy(files, current_user_name()));
    FakeController controller;
    NameOwners owners(bus.address(), LyrabridgeDbus::service_name);
    BusClient holder(bus.address());
    holder.connection().requestName(LyrabridgeDbus::service_name);
    holder.start();
    const std::string holder_name = holder.connection().getUniqueName();

    CapturedOutput out(1);
    CapturedOutput errors(2);
    const auto started = std::chrono::steady_clock::now();
    auto service = std::make_unique<LyrabridgeDbus>(controller);
    if (c.let_go) {
        std::this_thread::sleep_for(300ms);
        holder.connection().releaseName(LyrabridgeDbus::service_name);
        Client client;
        EXPECT_TRUE(client.wait_ready());
        EXPECT_TRUE(controller.wait_for([&] { return controller.hooked(); }));
        service.reset();
        EXPECT_EQ(out.finish(), "Lyrabridge DBUS connection: created\n");
        EXPECT_EQ(errors.finish(), "");
        // The daemon's word of the change may come after the service's first answer.
        EXPECT_TRUE(eventually([&] { return owners.takers().size() == 2; }, generous))
            << ::testing::PrintToString(owners.takers());
        return;
    }
    ASSERT_TRUE(eventually([&] { return !errors.text().empty(); }, LyrabridgeDbus::name_bound + generous));
    const auto gave_up_after = std::chrono::steady_clock::now() - started;
    // Given up: a name that comes free afterwards is not taken any more.
    holder.connection().releaseName(LyrabridgeDbus::service_name);
    std::this_thread::sleep_for(300ms);
    controller.users.record(1, "uid");
    service->sendCommandSignal(1, "hello");
    service.reset();
    EXPECT_GE(gave_up_after, LyrabridgeDbus::name_bound);
    EXPECT_EQ(errors.finish(),
              "Lyrabridge DBUS: service unavailable: [org.freedesktop.DBus.Error.FileExists] Failed to "
              "request bus name (File exists)\n");
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(owners.takers(), std::vector<std::string>{holder_name});
    EXPECT_FALSE(controller.hooked());
}

INSTANTIATE_TEST_SUITE_P(, DbusNameHeldElsewhere,
                         ::testing::Values(HeldNameCase{"LetGoSoon", true},
                                           HeldNameCase{"KeptByAnotherProgram", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shutdown while the service waits to ask for its name again: it ends within its bound, silently,
// and the thread stops asking at once.
TEST(DbusServiceLifecycle, DestroyedWhileTheNameIsHeldElsewhereStopsAskingForIt)
{
    TempDir files;
    PrivateBus bus(service_policy(files, current_user_name()));
    FakeController controller;
    NameOwners owners(bus.address(), LyrabridgeDbus::service_name);
    BusClient holder(bus.address());
    holder.connection().requestName(LyrabridgeDbus::service_name);
    holder.start();
    const std::string holder_name = holder.connection().getUniqueName();
    // The watcher hears of the holder on its own loop thread, which a busy machine may hold back.
    ASSERT_TRUE(owners.wait_taken_by(holder_name, generous));

    CapturedOutput out(1);
    CapturedOutput errors(2);
    auto service = std::make_unique<LyrabridgeDbus>(controller);
    std::this_thread::sleep_for(500ms);  // refused by now, and asking again
    auto asked = std::chrono::steady_clock::now();
    service.reset();
    const auto took = std::chrono::steady_clock::now() - asked;
    // A thread that kept asking would get the name now.
    holder.connection().releaseName(LyrabridgeDbus::service_name);
    EXPECT_TRUE(eventually([] { return threads_named(LyrabridgeDbus::thread_name) == 0; }, generous));
    std::this_thread::sleep_for(300ms);

    EXPECT_LT(took, shutdown_bound);
    EXPECT_EQ(owners.takers(), std::vector<std::string>{holder_name});
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(errors.finish(), "");
}

TEST(DbusServiceLifecycle, ConnectionLineIsPrintedOncePerStart)
{
    TempDir files;
    PrivateBus bus(service_policy(files, current_user_name()));
    FakeController controller;
    testing::internal::CaptureStdout();
    {
        LyrabridgeDbus service(controller);
        Client client;
        ASSERT_TRUE(client.wait_ready());
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Lyrabridge DBUS connection: created\n");
}

}  // namespace

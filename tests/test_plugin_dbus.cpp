// The shipped liblyrabridge with its D-Bus service on a real, private dbus-daemon (configured like
// the system bus, with the service's shipped policy): chat texts that are no command reach D-Bus
// clients as `command` signals with the sender's unique identifier, commands never do, and the
// track signals follow what the chat commands play. Unloading the plugin and ".quit" end within a
// bound whatever the bus (stopped, killed) or a client that never answers does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "count_of.h"
#include "elapsed.h"
#include "eventually.h"
#include "name_owners.h"
#include "opus_fixture.h"
#include "plugin_session.h"
#include "test_child.h"
#include "thread_names.h"
#include "tripwire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What an unload or ".quit" may take whatever the bus or a client does; meant to be under 2 s,
// generous here for slow sanitizer builds.
constexpr auto shutdown_bound = 5s;
// Twice what the socket between the service and a stopped daemon takes, so that the rest surely
// stays queued: sd-bus enlarges its send buffer to 8 MB, which the kernel doubles, and 2,000 of these
// texts only just overflow it (about 1,870 fit, a count that varies with how the kernel accounts).
constexpr int flood_texts = 4000;
const std::string flood_text(8000, '~');

// The name of the D-Bus service's thread in the process's thread list.
const char* const dbus_thread_name = "lyrabridge-dbus";

// How long a plugin loaded again right after an unload may take until it answers on the bus: the
// bus may still be reading what the unloaded one left behind, and sanitizer builds are slow.
constexpr auto reload_bound = 15s;

// Set in the child process of the ".quit" test: the pipe to report on.
const char* const quit_child_fd = "LYRABRIDGE_DBUS_QUIT_CHILD_FD";

class PluginDbus : public PluginOnBus {
protected:
    PluginDbus() { signals = {"command", "trackStarted"}; }

    void SetUp() override
    {
        PluginOnBus::SetUp();
        write_test_config();
        host().set_own_client(1, 5, 7);
        host().set_channel_clients(7, {5, 9});
        host().set_unique_id(9, "uid-nine=");
        host().set_unique_id(12, "uid-twelve=");
        write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 0.5);
    }

    // The bot runs on the bus and knows client 9 with its identifier.
    void start_connected()
    {
        ASSERT_NO_FATAL_FAILURE(start_on_bus());
        sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);
        ASSERT_TRUE(started_up());
    }

    // The listener asks for a track whose preTrack it never answers; the loop thread waits in it.
    void hold_the_loop_in_pre_track()
    {
        listener->serve_callbacks(false);
        listener->track_ex("playTrackEx", "held", "The Testers", "Held Song",
                           (work.path() / "data" / "lullaby.opus").string(), 0.5);
        ASSERT_TRUE(listener->wait_event("preTrack Held Song by The Testers held", patience))
            << ::testing::PrintToString(listener->events());
    }
};

TEST_F(PluginDbus, OtherTextsBecomeCommandSignalsOfKnownSenders)
{
    write_tagged_opus(work.path() / "data" / "lullaby.opus", "Lullaby Song", "The Testers", "", 0.5);
    ASSERT_NO_FATAL_FAILURE(start_on_bus());
    sim().connect_status(1, STATUS_CONNECTION_ESTABLISHED);  // records 9 with its identifier
    sim().moved(1, 12, 0, 7);                                // 12 comes onto the server

    sim().text_message(1, 9, "hello  there");
    sim().text_message(1, 40, "from a stranger");  // no identifier recorded: dropped
    sim().text_message(1, 5, "the bot itself");    // own text: ignored
    sim().text_message(1, 12, ".PLAY x", 3);       // no command (capitals), any target mode
    sim().text_message(1, 9, ".play lullaby");     // a command: never a signal

    ASSERT_TRUE(listener->wait_events(3, patience)) << ::testing::PrintToString(listener->events());
    std::this_thread::sleep_for(300ms);  // nothing else may follow
    EXPECT_EQ(listener->events(),
              (std::vector<std::string>{"command uid-nine= hello  there", "command uid-twelve= .PLAY x",
                                        "trackStarted Lullaby Song by The Testers"}));
}

struct UnloadCase {
    const char* name;
    bool stop_bus;       // the daemon is stopped (SIGSTOP) with thousands of chat texts queued for it
    bool silent_client;  // a client holds the loop thread in preTrack and never answers
};

class PluginDbusUnload : public PluginDbus, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(PluginDbusUnload, EndsWithinTheBoundWhateverTheBusOrAClientDoes)
{
    const UnloadCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_connected());
    if (c.silent_client) {
        ASSERT_NO_FATAL_FAILURE(hold_the_loop_in_pre_track());
    }

    std::string err;
    Clock::duration took{};
    {
        CapturedOutput quiet_out(1);  // each text is printed as it comes
        CapturedOutput errors(2);
        if (c.stop_bus) {
            bus->pause();
            for (int i = 0; i < flood_texts; ++i)
                sim().text_message(1, 9, std::to_string(i) + " " + flood_text);
        }
        auto asked = Clock::now();
        {
            Tripwire release(3 * shutdown_bound, [&] {
                if (c.stop_bus)
                    bus->resume();
            });
            sim().shutdown();
            running = false;
        }
        took = Clock::now() - asked;
        record_elapsed_ms("unload_ms", asked);
        err = errors.finish();
    }
    if (c.stop_bus)
        bus->resume();
    EXPECT_LT(took, shutdown_bound) << err;

    std::smatch dropped;
    const std::regex dropped_line(R"(Lyrabridge DBUS: (\d+) messages? could not be sent before shutdown; dropped\n)");
    if (c.stop_bus) {
        ASSERT_TRUE(std::regex_search(err, dropped, dropped_line)) << err;
        EXPECT_GT(std::stol(dropped[1]), 0);
        EXPECT_LE(std::stol(dropped[1]), flood_texts + 4);
    } else {
        EXPECT_EQ(err.find("could not be sent"), std::string::npos) << err;
    }
    if (c.silent_client) {
        // Released with an error, so the track never started.
        EXPECT_TRUE(wait_reply_starting("Unable to play track: ", 0ms)) << ::testing::PrintToString(replies());
        EXPECT_FALSE(wait_reply_starting("Now playing", 0ms));
    }
}

INSTANTIATE_TEST_SUITE_P(, PluginDbusUnload,
                         ::testing::Values(UnloadCase{"ChatTextsQueuedOnAStoppedBus", true, false},
                                           UnloadCase{"ClientThatNeverAnswers", false, true},
                                           UnloadCase{"ClientThatNeverAnswersOnAStoppedBus", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon is stopped before the plugin starts, so the D-Bus thread is still inside the library's
// connect when the plugin is unloaded; that connect waits for as long as the bus stays stopped.
TEST_F(PluginDbus, UnloadWhileTheServiceConnectsToAStoppedBusEndsWithinTheBound)
{
    bus = PrivateBus::with_service_policy();
    bus->pause();
    std::string err;
    Clock::duration took{};
    int left_behind = 0;
    bool ended = false;
    {
        CapturedOutput quiet_out(1);
        CapturedOutput errors(2);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(eventually([] { return threads_named(dbus_thread_name) == 1; }, patience));
        std::this_thread::sleep_for(300ms);  // well inside the handshake by now
        auto asked = Clock::now();
        {
            Tripwire release(3 * shutdown_bound, [&] { bus->resume(); });
            sim().shutdown();
            running = false;
        }
        took = Clock::now() - asked;
        record_elapsed_ms("unload_ms", asked);
        // Left to end by itself once the bus answers: it then gives its connection up at once.
        left_behind = threads_named(dbus_thread_name);
        bus->resume();
        ended = eventually([] { return threads_named(dbus_thread_name) == 0; }, patience);
        err = errors.finish();
    }
    EXPECT_LT(took, shutdown_bound) << err;
    EXPECT_EQ(left_behind, 1);
    EXPECT_TRUE(ended);
    EXPECT_EQ(err.find("Lyrabridge DBUS"), std::string::npos) << err;

    // The name went with that connection: the next start is published on the same bus.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(bus->wait_owned(service, patience));
}

// What the unload found before the plugin was loaded again.
enum class Unload {
    healthy,                 // the bus runs and the service serves
    stopped_bus_with_queue,  // the daemon is stopped with chat texts queued for it; resumed after the unload
    still_connecting,        // the daemon was stopped before the load; resumed after the unload
};

struct ReloadCase {
    const char* name;
    Unload unload;
};

// A client that unloads the plugin with dlclose and loads it again at once, as the TeamSpeak
// client's plugin dialog does. The plugin is a copy of this test's own: the suite's plugin keeps
// the shipped file loaded for the whole process, so a dlclose of that file would unload nothing.
class PluginDbusReload : public PluginDbus, public ::testing::WithParamInterface<ReloadCase> {
protected:
    void TearDown() override
    {
        if (plugin_running)
            plugin->shutdown();
        plugin_running = false;
        owners.reset();
        PluginDbus::TearDown();
    }

    // Loads the copy (again), hands it the host's table and starts it.
    void load_and_start()
    {
        if (plugin)
            plugin->load();
        else
            plugin = std::make_unique<SimHost>(library.string());
        plugin->set_function_pointers();
        ASSERT_EQ(plugin->init(), 0);
        plugin_running = true;
    }

    // What the service answers to getUsers, asked again until it answers at all; nothing when no
    // answer came within the bound.
    std::optional<std::vector<std::string>> users_within(std::chrono::milliseconds bound)
    {
        std::optional<std::vector<std::string>> users;
        eventually(
            [&] {
                try {
                    std::vector<std::string> answer;
                    proxy().callMethod("getUsers").onInterface(service).withTimeout(2s).storeResultsTo(answer);
                    users = std::move(answer);
                    return true;
                } catch (const sdbus::Error&) {
                    return false;
                }
            },
            bound, 50ms);
        return users;
    }

    TempDir library_dir;
    const std::filesystem::path library = library_dir / "liblyrabridge.so";
    std::unique_ptr<SimHost> plugin;
    bool plugin_running = false;
    std::unique_ptr<NameOwners> owners;
};

TEST_P(PluginDbusReload, LoadedAgainAtOnceTheNewInstanceServes)
{
    const ReloadCase c = GetParam();
    const bool bus_stopped = c.unload != Unload::healthy;
    std::filesystem::copy_file(LYRABRIDGE_PLUGIN_PATH, library);
    bus = PrivateBus::with_service_policy();
    owners = std::make_unique<NameOwners>(bus->address(), service);
    listener = std::make_unique<ServiceListener>(bus->address(), signals);

    CapturedOutput quiet_out(1);  // each text is printed as it comes
    CapturedOutput errors(2);
    if (c.unload == Unload::still_connecting)
        bus->pause();
    ASSERT_NO_FATAL_FAILURE(load_and_start());
    if (c.unload == Unload::still_connecting) {
        ASSERT_TRUE(eventually([] { return threads_named(dbus_thread_name) == 1; }, patience));
        std::this_thread::sleep_for(300ms);  // well inside the handshake by now
    } else {
        ASSERT_TRUE(bus->wait_owned(service, patience));
        ASSERT_TRUE(eventually([&] { return owners->takers().size() == 1; }, patience));
        plugin->connect_status(1, STATUS_CONNECTION_ESTABLISHED);  // records 9 with its identifier
    }
    if (c.unload == Unload::stopped_bus_with_queue) {
        bus->pause();
        for (int i = 0; i < flood_texts; ++i)
            plugin->text_message(1, 9, std::to_string(i) + " " + flood_text);
    }
    void* const first_init = plugin->symbol("ts3plugin_init");

    auto asked = Clock::now();
    {
        Tripwire release(3 * shutdown_bound, [&] {
            if (bus_stopped)
                bus->resume();
        });
        plugin->shutdown();
        plugin_running = false;
    }
    const auto took = Clock::now() - asked;
    record_elapsed_ms("unload_ms", asked);
    plugin->unload();
    const bool mapped_after_unload = SimHost::mapped(library.string());
    const int threads_after_unload = threads_named(dbus_thread_name);
    if (bus_stopped)
        bus->resume();
    const auto reloaded = Clock::now();
    ASSERT_NO_FATAL_FAILURE(load_and_start());
    plugin->connect_status(1, STATUS_CONNECTION_ESTABLISHED);

    const auto users = users_within(reload_bound);
    record_elapsed_ms("serves_after_reload_ms", reloaded);
    const std::string owner = owners->owner_now();
    EXPECT_TRUE(owners->wait_taken_by(owner, patience)) << owner;
    // The old D-Bus thread, if one was left, has ended; the new one serves.
    EXPECT_TRUE(eventually([] { return threads_named(dbus_thread_name) == 1; }, patience));
    const std::string err = errors.text();

    EXPECT_LT(took, shutdown_bound) << err;
    ASSERT_TRUE(users) << err;
    EXPECT_EQ(*users, std::vector<std::string>{"uid-nine="});
    EXPECT_EQ(err.find("service unavailable"), std::string::npos) << err;
    // The name went to the new instance; the unloaded one never took it after it was closed.
    const std::vector<std::string> takers = owners->takers();
    ASSERT_FALSE(takers.empty());
    EXPECT_EQ(takers.back(), owner);
    EXPECT_EQ(takers.size(), c.unload == Unload::still_connecting ? 1u : 2u) << ::testing::PrintToString(takers);
    if (c.unload == Unload::stopped_bus_with_queue) {
        EXPECT_NE(err.find("could not be sent before shutdown; dropped"), std::string::npos) << err;
    }
    if (c.unload == Unload::still_connecting) {
        // The D-Bus thread left connecting ran on in the first load's code after dlclose, which kept
        // the library; the second load is that same library.
        EXPECT_TRUE(mapped_after_unload);
        EXPECT_EQ(threads_after_unload, 1);
        EXPECT_EQ(plugin->symbol("ts3plugin_init"), first_init);
    } else {
        // Nothing was left running, so dlclose really unloaded the library.
        EXPECT_FALSE(mapped_after_unload);
        EXPECT_EQ(threads_after_unload, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , PluginDbusReload,
    ::testing::Values(ReloadCase{"AfterAHealthyUnload", Unload::healthy},
                      ReloadCase{"AfterAnUnloadOnAStoppedBusWithTextsQueued", Unload::stopped_bus_with_queue},
                      ReloadCase{"AfterAnUnloadThatLeftTheServiceConnecting", Unload::still_connecting}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginDbus, BusKilledWhileACallBackWaitsFailsThatTrackAndChatGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_NO_FATAL_FAILURE(hold_the_loop_in_pre_track());
    CapturedOutput errors(2);
    bus->kill_daemon();
    ASSERT_TRUE(listener->wait_lost(patience));
    auto failed = wait_reply_starting("Unable to play track: ");
    ASSERT_TRUE(failed) << ::testing::PrintToString(replies());
    // The D-Bus thread has ended with one line; the bot plays on without it.
    ASSERT_TRUE(eventually(
        [&] { return errors.text().find("Lyrabridge DBUS: service unavailable: ") != std::string::npos; }, patience))
        << errors.text();
    sim().text_message(1, 9, ".play lullaby");
    EXPECT_TRUE(wait_reply_starting("Now playing: Lullaby Song by The Testers")) << ::testing::PrintToString(replies());
    sim().text_message(1, 9, "no command");  // dropped without a bus
    auto asked = Clock::now();
    sim().shutdown();
    running = false;
    EXPECT_LT(Clock::now() - asked, shutdown_bound);
    std::string err = errors.finish();
    // Nothing of the service spoke up after that one line.
    EXPECT_EQ(count_of(err, "Lyrabridge DBUS"), 1u) << err;
}

// ".quit" ends the whole process group, so it runs in a child process in a group of its own: the
// child is this test binary again, running only DISABLED_QuitChild, which reports on a pipe when it
// sends ".quit".
TEST_F(PluginDbus, QuitEndsTheProcessWhileAClientNeverAnswers)
{
    // The child's folders (its working folder, its bus) go inside this test's, which is removed.
    const TestChild child =
        start_test_child("PluginDbus.DISABLED_QuitChild", quit_child_fd, {{"TMPDIR", work.path().string()}});
    ASSERT_GT(child.pid, 0);

    // Reads the child's report until "quit sent" (or its end), then waits for the child to end.
    std::string log;
    std::optional<Clock::time_point> quit_sent;
    const auto give_up = Clock::now() + 4 * patience;
    for (;;) {
        pollfd p{child.report, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[256];
            ssize_t n = read(child.report, buffer, sizeof buffer);
            if (n <= 0)
                break;
            log.append(buffer, static_cast<size_t>(n));
            if (!quit_sent && log.find("quit sent\n") != std::string::npos)
                quit_sent = Clock::now();
        }
        if (Clock::now() > give_up)
            break;
    }
    close(child.report);
    int status = 0;
    bool ended = eventually([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, patience);
    const auto end = Clock::now();
    if (!ended) {
        kill(-child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    ASSERT_TRUE(quit_sent) << log;
    if (quit_sent)
        RecordProperty("quit_ms", static_cast<int>(
                                      std::chrono::duration_cast<std::chrono::milliseconds>(end - *quit_sent).count()));
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status << "\n" << log;
    EXPECT_LT(end - *quit_sent, shutdown_bound) << log;
    EXPECT_EQ(log.find("child not ended"), std::string::npos) << log;
}

TEST_F(PluginDbus, DISABLED_QuitChild)
{
    const char* fd_text = std::getenv(quit_child_fd);
    if (!fd_text)
        GTEST_SKIP() << "only runs as the child of QuitEndsTheProcessWhileAClientNeverAnswers";
    const int fd = std::atoi(fd_text);
    auto say = [fd](const std::string& line) { (void)!write(fd, line.data(), line.size()); };
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_NO_FATAL_FAILURE(hold_the_loop_in_pre_track());
    say("quit sent\n");
    sim().text_message(1, 9, ".quit");
    // SIGTERM to the group ends this process; if it does not come, say so and end anyway.
    std::this_thread::sleep_for(patience);
    say("child not ended\n");
    _exit(3);
}

}  // namespace

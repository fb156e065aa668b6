#pragma once

// The plugin suites' simulated client and fixtures. Header-only: which plugin library a suite
// loads is a compile definition of the plugin suites alone. A suite loads the shipped liblyrabridge
// (LYRABRIDGE_PLUGIN_PATH) unless it defines LYRABRIDGE_SIM_PLUGIN_PATH to another build before it
// includes this header, e.g. the stubbed one (LYRABRIDGE_STUB_PLUGIN_PATH).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_ts3.h"
#include "private_bus.h"
#include "service_listener.h"
#include "sim_host.h"
#include "temp_dir.h"

#ifndef LYRABRIDGE_SIM_PLUGIN_PATH
#define LYRABRIDGE_SIM_PLUGIN_PATH LYRABRIDGE_PLUGIN_PATH
#endif

inline FakeTs3& host()
{
    return FakeTs3::instance();
}

// The suite's plugin, loaded once for the whole process (see SimHost).
inline SimHost& sim()
{
    static SimHost loaded(LYRABRIDGE_SIM_PLUGIN_PATH);
    return loaded;
}

// Start-up alone takes the controller's 2-second wait; sanitizer builds are slow.
inline constexpr std::chrono::seconds patience{30};

// The texts of the chat messages the plugin sent so far.
inline std::vector<std::string> replies()
{
    std::vector<std::string> texts;
    for (const auto& c : host().calls_named("requestSendChannelTextMsg"))
        texts.push_back(c.args.at(1));
    return texts;
}

// Waits until the plugin sent a chat message that starts with prefix; that message, or nothing
// after the timeout.
inline std::optional<std::string> wait_reply_starting(const std::string& prefix,
                                                      std::chrono::milliseconds timeout = patience)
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

// Start-up has requested the connection and opened the capture device, so that replies go out on
// connection 1.
inline bool started_up(std::chrono::milliseconds timeout = patience)
{
    return host().wait_for([] { return !host().calls_named("openCaptureDevice").empty(); }, timeout);
}

// A plugin test in a fresh working folder (the plugin resolves "data", its configuration and its
// FIFO against it), with the host reset to hand out connection handler 1 and its table handed to
// the plugin. start() runs the plugin's init; TearDown shuts down a plugin that still runs.
class PluginSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        host().reset();
        host().set_connection_handler(1);
        sim().set_function_pointers();
    }

    void TearDown() override
    {
        if (running)
            sim().shutdown();
        running = false;
    }

    void start()
    {
        ASSERT_EQ(sim().init(), 0);
        running = true;
    }

    // The configuration most tests use: a server at 127.0.0.1, nickname "DJ Test", no channel.
    void write_test_config() const
    {
        std::ofstream(work.path() / "lyrabridge_config.json")
            << R"({"host": "127.0.0.1", "name": "DJ Test", "default_channel": ""})";
    }

    TempDir work{true};
    bool running = false;
};

// A PluginSession whose D-Bus service can run on a private system bus with the shipped policy, as
// on a real system, with a client of it (`listener`) that records the signals named in `signals`.
class PluginOnBus : public PluginSession {
protected:
    static constexpr const char* service = ServiceListener::service;

    void TearDown() override
    {
        listener.reset();
        PluginSession::TearDown();
        bus.reset();
    }

    // Starts the bus and the plugin, waits until the service owns its name, then connects the
    // listener.
    void start_on_bus()
    {
        bus = PrivateBus::with_service_policy();
        start();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(bus->wait_owned(service, patience));
        listener = std::make_unique<ServiceListener>(bus->address(), signals);
    }

    sdbus::IProxy& proxy() { return listener->proxy(); }

    // The signals the listener writes down; a test that records some names them in its constructor.
    std::vector<std::string> signals;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<ServiceListener> listener;
};

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bot_session.h"
#include "private_bus.h"
#include "service_listener.h"

// A BotSession whose bot offers its D-Bus service on a private system bus with the shipped policy,
// as on a real system, and a client of that service (`listener`) that records the signals named in
// `signals` from before the bot starts.
class BotOnBus : public BotSession {
protected:
    static constexpr const char* service = ServiceListener::service;

    // The signals the listener writes down; a test that records some names them in its constructor.
    std::vector<std::string> signals;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<ServiceListener> listener;

    void SetUp() override;
    void TearDown() override;

    // Starts the bot on the bus and waits until it sits in its channel and its service owns its name.
    std::unique_ptr<BotProcess> start_on_bus();

    sdbus::IProxy& proxy() { return listener->proxy(); }
};

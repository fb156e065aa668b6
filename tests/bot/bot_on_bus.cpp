/*
 * Sets up a private bus with a listener on it, then starts bots against that bus.
 */
#include "bot_on_bus.h"

#include <chrono>

void BotOnBus::SetUp()
{
    BotSession::SetUp();
    // A skip in the base set-up returns here normally, so it is checked.
    if (IsSkipped())
        return;
    bus = PrivateBus::with_service_policy();
    listener = std::make_unique<ServiceListener>(bus->address(), signals);
}

void BotOnBus::TearDown()
{
    listener.reset();
}

std::unique_ptr<BotProcess> BotOnBus::start_on_bus()
{
    auto bot = start({{{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}}});
    EXPECT_TRUE(bus->wait_owned(service, std::chrono::seconds(20))) << bot->err();
    return bot;
}

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

// A real dbus-daemon on a private socket in a folder of the test, serving as the bot's "system bus"
// (DBUS_SYSTEM_BUS_ADDRESS). Its policy lets anyone own names and talk to anyone. Started in the
// constructor (which waits until the socket exists), killed and reaped in the destructor.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=..."
    const std::string& address() const { return addr; }

private:
    std::string addr;
    pid_t child = -1;
};

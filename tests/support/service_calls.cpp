/*
 * Builds the message by hand so that one function serves the different signatures: any method but
 * playTrack gets a client path and cookie first, and a D-Bus error comes back as text.
 */
#include "service_calls.h"

std::string call_track_method(sdbus::IProxy& proxy, const std::string& method, const std::string& path,
                              std::chrono::microseconds timeout)
{
    auto call = proxy.createMethodCall("org.lyrabridge.Lyrabridge", method);
    if (method != "playTrack")
        call << sdbus::ObjectPath("/org/example/client") << std::string("cookie");
    call << std::string("Artist") << std::string("") << std::string("Title") << path << 12.0;
    try {
        proxy.callMethod(call, timeout);
        return "";
    } catch (const sdbus::Error& e) {
        return e.getName() + ": " + e.getMessage();
    }
}

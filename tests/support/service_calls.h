#pragma once

#include <chrono>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

// Calls the service's playTrack, playTrackEx or queueTrackEx for `path` (artist "Artist", title
// "Title", 12 s; the Ex methods for client /org/example/client with cookie "cookie") and waits at
// most `timeout` for the answer: "" for the empty reply, else the error's name and message.
std::string call_track_method(sdbus::IProxy& proxy, const std::string& method, const std::string& path,
                              std::chrono::microseconds timeout);

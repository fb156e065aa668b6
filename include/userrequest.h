#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "track.h"

// The kinds of request; the numbers are fixed.
enum class RequestType : int {
    STOP = 0,
    PLAY = 1,
    YOUTUBE = 2,
    YOUTUBE_ENQUEUE = 3,
    YOUTUBE_DL = 4,
    YOUTUBE_DL_ENQUEUE = 5,
    ENQUEUE = 6,
    DEQUEUE = 7,
    NEXT = 8,
    VOLUME = 9,
    QUIT = 10,
    SEEK = 11,
    TELL = 12,
    PLAYPAUSE = 13,
    PLAYTRACK = 14,
    SHOW_QUEUE = 15,
    ENQUEUETRACK = 16,
#ifndef LYRABRIDGE_STANDALONE
    POPQUEUE = 17,
#endif
};

// What a producer hands to ILyrabridge::send_request. Plain aggregate.
struct UserRequest {
    RequestType type;
    // A search text or web address; a volume; a position; a whole track. Requests without an
    // argument carry the empty string.
    std::variant<std::string, double, std::chrono::seconds, Track> data;
    // 0 from chat, all ones from D-Bus; carried, never read.
    uint64_t fromUser;
};

inline constexpr uint64_t FROM_CHAT = 0;
inline constexpr uint64_t FROM_DBUS = UINT64_MAX;

#pragma once

#include <cstdint>
#include <string>

#include "event.h"
#include "iusermanager.h"
#include "track.h"
#include "userrequest.h"

// The controller as the plugin entry, the standalone entry and the D-Bus service see it.
struct ILyrabridge {
    // Raised on the loop thread when the streamer reported that the current track ran out.
    Event<void(const TrackInfo&)> ev_track_finished;
    // Raised on the loop thread when a track has started playing.
    Event<void(const TrackInfo&)> ev_track_started;
    // Raised on the loop thread each time playback is stopped, with the current track.
    Event<void(const TrackInfo&)> ev_track_stopped;

    // The user manager; exists from construction to destruction. Any thread; never throws.
    virtual IUserManager& get_user_manager() = 0;
    // Queues the request for the loop thread and returns at once. Any thread; never blocks on work.
    virtual void send_request(UserRequest request) = 0;
    // Sends msg unchanged to the bot's own channel, at once, on the calling thread.
    virtual void send_message(const std::string& msg) = 0;
    // The bot's own client id and channel (connection established, or the bot was moved).
    virtual void set_client_info(uint64_t myID, uint64_t channelID) = 0;
    // Stops the loop thread and releases everything the controller owns.
    virtual ~ILyrabridge() = default;
};

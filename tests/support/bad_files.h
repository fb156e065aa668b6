#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

// What the suites share that offer the bot files that are no regular files where it expects one.

// An answer normally takes milliseconds; the bound leaves room for a busy sanitizer build, while an
// open that waits for a writer would wait for ever.
inline constexpr std::chrono::seconds answer_bound{5};
// Start-up includes the controller's 2-second wait before it reads its configuration.
inline constexpr std::chrono::seconds startup_bound{15};
// The answer to ".tell" when no track plays.
inline const std::string nothing_playing = "No track is playing.";

// Tracks whose files are no regular files, offered through the service's track methods: named pipes
// that nobody writes and links to devices that never end. Each must be refused at once.
struct BadTrack {
    const char* name;
    const char* method;    // the service method asked to play it
    const char* file;      // below the test's folder
    bool refused_by_call;  // the call answers the error; otherwise the chat does
};
extern const std::vector<BadTrack> bad_tracks;

// The error the track methods answer for a track that cannot be played.
inline constexpr const char* track_unavailable = "org.lyrabridge.Lyrabridge.Error.TrackUnavailable";

// Makes the files of bad_tracks in `folder`; returns the named pipes among them.
std::vector<std::filesystem::path> make_bad_tracks(const std::filesystem::path& folder);

// Offers row's file in `folder` through row's method. Checks (as a test failure) that a track
// refused by the call answers the service's error and any other an empty reply; for the latter,
// returns whether the chat refusal "Unable to play track: <path> is not a regular file" went out
// within `bound` (`sent` counts how often a text was sent so far).
bool refused_at_once(sdbus::IProxy& proxy, const BadTrack& row, const std::filesystem::path& folder,
                     const std::function<size_t(const std::string&)>& sent, std::chrono::milliseconds bound);

// The chat's answer to a track that is no regular file.
std::string not_regular_refusal(const std::filesystem::path& path);

// The service's getUsers, answered within `bound`; nothing, and a test failure, when the call fails
// or is not answered in time.
std::optional<std::vector<std::string>> users_within(sdbus::IProxy& proxy, std::chrono::milliseconds bound);

// mkfifo with mode 0644, as a test failure when it fails.
void make_fifo(const std::filesystem::path& path);
bool is_named_pipe(const std::filesystem::path& path);

#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "opusutils.h"

// The tags of a track. A plain aggregate: copied and moved member by member.
struct TrackInfo {
    std::string artist;
    std::string album;
    std::string title;
#ifdef LYRABRIDGE_STANDALONE
    // Where the track came from: "<unknown>" for library and default tracks, "" for tracks built from
    // explicit tags. Carried along with the track and shown nowhere.
    std::string source;
#endif
    double duration_secs = 0;
};

// A playable track: its tags, its audio file and the two callbacks of whoever asked for it.
// Plain value: every copy calls back the same client.
struct Track : public TrackInfo {
    std::filesystem::path path;
    // Run just before the track's audio source is opened (loop thread).
    std::function<void(const TrackInfo&)> pre_callback;
    // Run each time playback of the track is stopped (loop thread).
    std::function<void()> post_callback;

    // The default track: "<unknown>" by "<unknown>", no album, no length, "/dev/null".
    explicit Track();

    // A library track: default tags, this path and the Opus file's length.
    // Throws opus_utils::opus_error when the length cannot be read.
    Track(std::filesystem::path path);

    // The same library track for a caller that has already read the length from a handle of its
    // own (the library, which has the file open for its tags): default tags, this path and this
    // length. Opens nothing; fails only when memory runs out.
    static Track with_length(std::filesystem::path path, double duration_secs);

    // A track from explicit tags. Reads the length only when the extension is exactly ".opus"
    // (throwing opus_utils::opus_error when it cannot); otherwise the length is 0.
    Track(
        std::string artist, std::string album, std::string title, std::filesystem::path path,
        std::function<void()> on_track_end = [] {},
        std::function<void(const TrackInfo&)> on_track_start = [](const TrackInfo&) {});

    // Runs pre_callback with this track when it is set; whatever it throws passes on.
    void pre_play() const;
    // Runs post_callback when it is set; whatever it throws passes on.
    void played() const;
};

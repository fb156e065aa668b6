#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "track.h"

// title, " by ", artist and, when there is an album, ", from " and the album.
std::ostream& operator<<(std::ostream& os, const TrackInfo& t);

// The index of the music folder "data": every Opus file below it, keyed by
// title + " " + artist + " " + album. Used on the controller's loop thread only; no lock.
class Library {
public:
    // The music folder is the working folder at construction joined with "data". Reads nothing.
    Library();

    // Rebuilds the whole index. Throws std::filesystem::filesystem_error when the walk fails
    // (a missing folder among others); the index then keeps what was entered before the failure.
    void index();

    // The best match for a request text, or nothing; writes its choices to standard output.
    std::optional<Track> find_matching_track(std::string& input);

    // The index as it stands, by key; for diagnostics and tests.
    const std::map<std::string, Track>& indexed() const { return tracks; }

private:
    void add_opus_track(const std::filesystem::path& path);

    std::filesystem::path library_path;
    std::map<std::string, Track> tracks;
};

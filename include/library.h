#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "track.h"

// title, " by ", artist and, when there is an album, ", from " and the album.
std::ostream& operator<<(std::ostream& os, const TrackInfo& t);

// A folder that the library walk enters: the path it was reached by, and the folder's identity.
struct LibraryFolder {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// What the library walk tells its user; each part may be left empty.
struct LibraryWalk {
    // Called for each folder before its entries are listed; false: they are not listed.
    std::function<bool(const LibraryFolder&)> enter;
    // Every entry that a listing gives, of whatever kind, in listing order.
    std::function<void(const std::filesystem::directory_entry&)> entry;
    // A folder that could not be looked at or listed; the walk goes on with the next one unless
    // this throws.
    std::function<void(const std::filesystem::path&, const std::error_code&)> failed;
    // False: links are passed over, only real folders are entered.
    bool follow_links = true;
};

// The one definition of the folders that the library reads, used by the index and by the folder
// watchers alike: `start` (followed when it is a link) and every real folder below it, depth first
// in listing order, and after them a link to a folder only when it leads to a folder inside the
// music folder `root` that the walk has not entered yet (links found there are followed the same
// way). A folder is entered at most once, by device and inode, so no link can make the walk loop,
// and nothing outside `root` is read. Never throws of its own; `failed` may.
void walk_library(const std::filesystem::path& start, const std::filesystem::path& root, const LibraryWalk& walk);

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

    // The music folder: absolute, fixed at construction.
    const std::filesystem::path& folder() const { return library_path; }

    // The index as it stands, by key; for diagnostics and tests.
    const std::map<std::string, Track>& indexed() const { return tracks; }

private:
    void add_opus_track(const std::filesystem::path& path);

    std::filesystem::path library_path;
    std::map<std::string, Track> tracks;
};

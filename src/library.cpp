#include "library.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "fuzzy.h"
#include "opusutils.h"

std::ostream& operator<<(std::ostream& os, const TrackInfo& t)
{
    os << t.title << " by " << t.artist;
    if (!t.album.empty())
        os << ", from " << t.album;
    return os;
}

namespace {

// Folds ASCII upper case only: comment names are ASCII by the Vorbis comment rules.
bool name_is(std::string_view name, std::string_view lower)
{
    if (name.size() != lower.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

}  // namespace

Library::Library() : library_path(std::filesystem::current_path() / "data") {}

void Library::index()
{
    tracks.clear();
    std::cout << "Indexing library..." << std::endl;
    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(library_path, fs::directory_options::skip_permission_denied)) {
        if (entry.path().extension() == fs::path(".opus"))
            add_opus_track(entry.path());
    }
}

void Library::add_opus_track(const std::filesystem::path& path)
{
    // Anything that is no regular Opus file is skipped: a FIFO, socket or device named "*.opus"
    // is refused without waiting, since the walk runs on the loop thread.
    opus_utils::OpusFilePtr file;
    try {
        file = opus_utils::open_file(path);
    } catch (const std::runtime_error&) {
        return;
    }
    const OpusTags* tags = op_tags(file.get(), -1);
    if (tags == nullptr)
        return;

    try {
        // One open per file: the length comes from the handle that gave the tags.
        Track track = Track::with_length(path, opus_utils::duration_secs(file.get()));
        for (int i = 0; i < tags->comments; ++i) {
            // Use the stored length, so that a value holding zero bytes is kept whole.
            std::string_view comment(tags->user_comments[i], static_cast<size_t>(tags->comment_lengths[i]));
            size_t eq = comment.find('=');
            if (eq == std::string_view::npos)
                continue;
            std::string_view name = comment.substr(0, eq);
            std::string_view value = comment.substr(eq + 1);
            if (name_is(name, "title"))
                track.title = value;
            else if (name_is(name, "artist"))
                track.artist = value;
            else if (name_is(name, "album"))
                track.album = value;
        }
        std::string key = track.title + " " + track.artist + " " + track.album;
        tracks.insert_or_assign(std::move(key), std::move(track));
    } catch (const opus_utils::opus_error& e) {
        std::cerr << "add_opus_track: got opus error: " << e.what() << std::endl;
    }
}

std::optional<Track> Library::find_matching_track(std::string& input)
{
    // Every key the request is matched against goes to the log first, in key order.
    std::vector<std::string_view> keys;
    std::vector<std::map<std::string, Track>::const_iterator> entries;
    keys.reserve(tracks.size());
    entries.reserve(tracks.size());
    for (auto it = tracks.cbegin(); it != tracks.cend(); ++it) {
        std::cout << "Option: " << it->first << std::endl;
        keys.emplace_back(it->first);
        entries.push_back(it);
    }

    // Keys in order, the best score so far as the cutoff, only a strict improvement replaces the
    // best: of equal keys the first wins, and nothing comes back when every key scores 0.
    const auto best = fuzzy::extract_one(input, keys);
    if (!best)
        return std::nullopt;

    // The score as a default-formatted stream writes a double ("100", "85.7143"), whatever
    // formatting someone else left on std::cout.
    std::ostringstream score;
    score << best->score;
    std::cout << "Match: " << keys[best->index] << " percentage: " << score.str() << std::endl;
    if (best->score < 60)
        return std::nullopt;
    return entries[best->index]->second;
}

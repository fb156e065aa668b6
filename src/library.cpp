#include "library.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzzy.h"
#include "opusutils.h"
#include "utils.h"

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

bool is_within(const std::filesystem::path& path, const std::filesystem::path& root)
{
    return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

}  // namespace

void walk_library(const std::filesystem::path& start, const std::filesystem::path& root, const LibraryWalk& walk)
{
    namespace fs = std::filesystem;
    auto fail = [&](const fs::path& folder, std::error_code ec) {
        if (walk.failed)
            walk.failed(folder, ec);
    };
    std::set<std::pair<dev_t, ino_t>> entered;
    std::vector<fs::path> links;
    struct Listing {
        fs::path folder;
        fs::directory_iterator it;
    };
    std::vector<Listing> open;

    // A folder and everything below it, each entry followed at once by the contents of the
    // folder it is (the order of a recursive directory iterator).
    auto walk_from = [&](const fs::path& folder, const struct stat& st) {
        auto enter = [&](const fs::path& f, const struct stat& s) {
            if (!entered.insert({s.st_dev, s.st_ino}).second)
                return;
            if (walk.enter && !walk.enter(LibraryFolder{f, s.st_dev, s.st_ino}))
                return;
            std::error_code ec;
            fs::directory_iterator it(f, ec);
            if (ec)
                return fail(f, ec);
            open.push_back({f, std::move(it)});
        };
        enter(folder, st);
        while (!open.empty()) {
            Listing& top = open.back();
            if (top.it == fs::directory_iterator()) {
                open.pop_back();
                continue;
            }
            fs::directory_entry entry = *top.it;
            std::error_code ec;
            top.it.increment(ec);
            if (ec) {
                fs::path failed = std::move(top.folder);
                open.pop_back();
                fail(failed, ec);
            }
            if (walk.entry)
                walk.entry(entry);
            // The listing gives the types; only folders cost a look-up, for their identity.
            std::error_code type_ec;
            if (entry.is_symlink(type_ec)) {
                if (walk.follow_links)
                    links.push_back(entry.path());
            } else if (entry.is_directory(type_ec)) {
                struct stat sub {};
                if (::lstat(entry.path().c_str(), &sub) != 0)
                    fail(entry.path(), std::error_code(errno, std::generic_category()));
                else if (S_ISDIR(sub.st_mode))
                    enter(entry.path(), sub);
            }
        }
    };

    struct stat st {};
    if (::stat(start.c_str(), &st) != 0)
        return fail(start, std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode))
        return fail(start, std::make_error_code(std::errc::not_a_directory));
    walk_from(start, st);
    if (links.empty())
        return;

    // Links last, so that a folder is always reached by its own path when it has one inside.
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec)
        return;
    for (size_t i = 0; i < links.size(); ++i) {
        const fs::path link = links[i];
        if (::stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || entered.count({st.st_dev, st.st_ino}) != 0)
            continue;  // dangling, no folder, or walked already
        fs::path target = fs::canonical(link, ec);
        if (!ec && is_within(target, real_root))
            walk_from(link, st);
    }
}

Library::Library() : library_path(std::filesystem::current_path() / "data") {}

void Library::index()
{
    tracks.clear();
    utils::print_line(stdout, "Indexing library...");
    namespace fs = std::filesystem;
    LibraryWalk walk;
    walk.entry = [this](const fs::directory_entry& entry) {
        if (entry.path().extension() == fs::path(".opus"))
            add_opus_track(entry.path());
    };
    // Folders that may not be read are passed over without a word; any other failure ends the walk.
    walk.failed = [](const fs::path& folder, const std::error_code& ec) {
        if (ec != std::errc::permission_denied)
            throw fs::filesystem_error("cannot walk the music folder", folder, ec);
    };
    walk_library(library_path, library_path, walk);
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
        utils::print_line(stderr, "add_opus_track: got opus error: ", e.what());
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
        utils::print_line(stdout, "Option: ", it->first);
        keys.emplace_back(it->first);
        entries.push_back(it);
    }

    // Keys in order, the best score so far as the cutoff, only a strict improvement replaces the
    // best: of equal keys the first wins, and nothing comes back when every key scores 0.
    const auto best = fuzzy::extract_one(input, keys);
    if (!best)
        return std::nullopt;

    // The score as a default-formatted stream writes a double ("100", "85.7143").
    utils::print_line(stdout, "Match: ", keys[best->index], " percentage: ", best->score);
    if (best->score < 60)
        return std::nullopt;
    return entries[best->index]->second;
}

#include "musicfolderwatch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <system_error>
#include <vector>

#include "utils.h"

namespace {

// A refresh waits until the folder has been quiet this long, so that a copy of many files is read
// once, but never longer than the bound after the first change of the burst.
constexpr uint64_t refresh_quiet_ms = 200;
constexpr uint64_t refresh_bound_ms = 2000;
// How often the way to "data" is looked at again at most in one go while it keeps changing under
// the look; after that a refresh is scheduled, which looks once more.
constexpr int way_looks = 8;

bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// One entry that the way from the working folder to the music folder looks up: the folder that
// holds it, reached without links, and its name.
struct WayStep {
    std::filesystem::path folder;
    std::string name;
    bool passed = false;  // a plain folder that the way goes on through
};

// Where "data" leads: every entry looked up on the way (each link, each folder passed through, and
// the entry where the way ends: the folder it leads to, or the first entry missing), in the order
// the kernel meets them. Renaming, removing or making any of them moves the way.
struct Way {
    std::vector<WayStep> steps;
};

// What moves the way through a folder that it passes: the folder's own move or removal. Nothing
// that happens inside it counts: the entry looked up there is itself a folder passed (watched the
// same way), or a link or the way's end, whose folder is watched for it. Changes of attributes are
// left out on purpose: inotify reports those of every entry in the folder too ("/tmp" sees many),
// and each would wake the bot.
constexpr uint32_t passed_folder_events = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Follows "data" in the working folder entry by entry, as the kernel does: a link's text is read
// from the folder that holds the link, ".." goes to the parent of the folder reached so far.
// Never throws for what it finds on disk.
Way trace_music_folder(const std::filesystem::path& working_folder)
{
    namespace fs = std::filesystem;
    constexpr int max_links = 40;  // as many as the kernel follows before it gives up
    Way way;
    fs::path at = working_folder;
    std::deque<std::string> rest{"data"};
    int links = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "/") {
            at = "/";
            continue;
        }
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        fs::path next = at / part;
        way.steps.push_back({at, part});
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0)
            return way;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || ++links > max_links)
                return way;
            std::vector<std::string> parts;
            for (const auto& p : target)
                parts.push_back(p.string());
            rest.insert(rest.begin(), parts.begin(), parts.end());
            continue;
        }
        if (rest.empty() || !S_ISDIR(st.st_mode))
            return way;
        way.steps.back().passed = true;
        at = std::move(next);
    }
    return way;
}

}  // namespace

MusicFolderWatch::MusicFolderWatch(std::filesystem::path music_folder, std::function<void()> reindex)
    : music_folder(std::move(music_folder)), reindex(std::move(reindex))
{}

MusicFolderWatch::~MusicFolderWatch() = default;

void MusicFolderWatch::CloseTimer::operator()(uv_timer_t* t) const
{
    uv_close(reinterpret_cast<uv_handle_t*>(t), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
}

MusicFolderWatch::TimerPtr MusicFolderWatch::make_timer(int& error)
{
    auto timer = std::make_unique<uv_timer_t>();
    error = uv_timer_init(loop, timer.get());
    if (error != 0)
        return nullptr;  // never initialised: freed at once
    timer->data = this;
    return TimerPtr(timer.release());
}

void MusicFolderWatch::CloseWatcher::operator()(FolderWatcher* w) const
{
    // libuv holds the handle until its close callback has run, so the record is freed only there.
    uv_close(reinterpret_cast<uv_handle_t*>(&w->handle),
             [](uv_handle_t* h) { delete static_cast<FolderWatcher*>(h->data); });
}

MusicFolderWatch::WatcherPtr MusicFolderWatch::_add_fs_watcher(const std::filesystem::path& path,
                                                               std::error_code& error)
{
    auto record = std::make_unique<FolderWatcher>();
    record->owner = this;
    record->folder = path;
    record->handle.data = record.get();
    int r = uv_fs_event_init(loop, &record->handle);
    if (r != 0) {
        error = std::error_code(-r, std::generic_category());
        return nullptr;  // never initialised: freed at once
    }
    WatcherPtr watcher(record.release());
    // The record, not the watch, is the handle's data: the callback needs the folder's current
    // path, which libuv does not know after a rename.
    r = uv_fs_event_start(
        &watcher->handle,
        [](uv_fs_event_t* h, const char* filename, int events, int status) {
            static_cast<FolderWatcher*>(h->data)->owner->on_file_change(h, filename, events, status);
        },
        path.c_str(), 0);
    if (r != 0) {
        error = std::error_code(-r, std::generic_category());
        return nullptr;  // the initialised handle is closed
    }
    return watcher;
}

void MusicFolderWatch::start(uv_loop_t* uv_loop)
{
    loop = uv_loop;
    try {
        std::error_code ec;
        working_folder = std::filesystem::current_path(ec);
        if (ec) {
            utils::print_line(stderr, "Unable to watch the music folders: ", ec.message());
            return;
        }
        int r = 0;
        library_timer = make_timer(r);
        if (!library_timer)
            utils::print_line(stderr, "Unable to gather changes of the music folder: ", uv_strerror(r));
        // Before anything is looked at, so that a disk mounted meanwhile is not missed. The kernel
        // marks this file with a priority event whenever a mount or unmount changes what this
        // process sees; the poll itself takes the event, nothing needs to be read.
        mount_table_watch = poll_fd(UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)), UV_PRIORITIZED,
                                    &MusicFolderWatch::on_mount_table_change, "the mount table");
        passed_watch =
            poll_fd(UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), UV_READABLE,
                    &MusicFolderWatch::on_passed_folder_change, "the folders on the way to the music folder");
        destination_read = destination();
        // "data" may be missing, or be removed and made again later; only its parent sees it come.
        follow_music_folder_way();
        sync_library_watchers();
    } catch (...) {
        utils::print_line(stderr, "Unable to watch the music folders: ", utils::describe(std::current_exception()));
    }
}

void MusicFolderWatch::close()
{
    library_timer.reset();
    mount_table_watch.reset();
    // Its watches go with the inotify instance.
    passed_watch.reset();
    passed_folders.clear();
    // Each watcher's record is freed by its close callback.
    library_watchers.clear();
    way_watchers.clear();
    watched_count = 0;
}

void MusicFolderWatch::follow_music_folder_way()
{
    // A watcher made after the look may have missed a change in between: the way counts as
    // followed once a look finds every watcher in place already, made before it looked.
    for (int look = 0; look < way_looks; ++look) {
        if (!sync_way_watchers())
            return;
    }
    // Still changing: a refresh soon looks again (without its timer, the next change does).
    if (library_timer)
        schedule_library_refresh();
}

bool MusicFolderWatch::sync_way_watchers()
{
    namespace fs = std::filesystem;
    const Way way = trace_music_folder(working_folder);
    std::map<fs::path, std::set<std::string>> wanted;
    std::set<fs::path> passed;
    wanted[working_folder].insert("data");
    for (const auto& step : way.steps) {
        if (step.passed)
            passed.insert(step.folder / step.name);
        else
            wanted[step.folder].insert(step.name);
    }
    bool added = sync_passed_folders(passed);
    // A watcher stays while its folder is on the way and is still the folder it watches.
    for (auto it = way_watchers.begin(); it != way_watchers.end();) {
        struct stat st {};
        const bool keep = wanted.count(it->first) != 0 &&
                          (!it->second || (::stat(it->first.c_str(), &st) == 0 && st.st_dev == it->second->device &&
                                           st.st_ino == it->second->inode));
        it = keep ? std::next(it) : way_watchers.erase(it);
    }
    for (auto& [folder, entries] : wanted) {
        auto known = way_watchers.find(folder);
        if (known == way_watchers.end() || !known->second) {
            // The folder's identity first: should it be replaced meanwhile, the next change
            // finds the watcher stale instead of taking it for the new folder's.
            struct stat st {};
            std::error_code ec;
            WatcherPtr watcher;
            if (::stat(folder.c_str(), &st) != 0)
                ec = std::error_code(errno, std::generic_category());
            else
                watcher = _add_fs_watcher(folder, ec);
            if (watcher) {
                watcher->device = st.st_dev;
                watcher->inode = st.st_ino;
                added = true;
            } else if (known == way_watchers.end() && ec != std::errc::no_such_file_or_directory) {
                utils::print_line(stderr, "Unable to watch ", folder, " for the music folder: ", ec.message());
            }
            known = way_watchers.insert_or_assign(folder, std::move(watcher)).first;
        }
        if (known->second) {
            known->second->on_way = true;
            known->second->way_entries = std::move(entries);
        }
    }
    // Only a watcher made after this look can have missed something; one that cannot be made
    // stays so however often it is tried.
    return added;
}

MusicFolderWatch::Destination MusicFolderWatch::destination() const
{
    struct stat st {};
    if (::stat(music_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return {true, {st.st_dev, st.st_ino}};
}

void MusicFolderWatch::ClosePolledFd::operator()(PolledFd* p) const
{
    // The descriptor is closed with the record, after libuv has taken it out of its poll set.
    uv_close(reinterpret_cast<uv_handle_t*>(&p->handle),
             [](uv_handle_t* h) { delete static_cast<PolledFd*>(h->data); });
}

MusicFolderWatch::PolledFdPtr MusicFolderWatch::poll_fd(UniqueFd fd, int events, void (MusicFolderWatch::*ready)(int),
                                                        const char* what)
{
    if (!fd) {
        utils::print_line(stderr, "Unable to watch ", what, ": ", std::strerror(errno));
        return nullptr;
    }
    auto record = std::make_unique<PolledFd>();
    record->owner = this;
    record->ready = ready;
    record->fd = std::move(fd);
    record->handle.data = record.get();
    int r = uv_poll_init(loop, &record->handle, record->fd.get());
    if (r != 0) {
        utils::print_line(stderr, "Unable to watch ", what, ": ", uv_strerror(r));
        return nullptr;  // never initialised: freed, and the descriptor closed, at once
    }
    PolledFdPtr polled(record.release());
    r = uv_poll_start(&polled->handle, events, [](uv_poll_t* h, int status, int) {
        auto* p = static_cast<PolledFd*>(h->data);
        (p->owner->*(p->ready))(status);
    });
    if (r != 0) {
        utils::print_line(stderr, "Unable to watch ", what, ": ", uv_strerror(r));
        return nullptr;  // the initialised handle is closed
    }
    return polled;
}

bool MusicFolderWatch::sync_passed_folders(const std::set<std::filesystem::path>& passed)
{
    if (!passed_watch)
        return false;
    const int fd = passed_watch->fd.get();
    auto identity = [](const std::filesystem::path& folder, FolderId& id) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0)
            return false;
        id = {st.st_dev, st.st_ino};
        return true;
    };
    // A watch stays while its folder is passed and is still the folder it watches.
    for (auto it = passed_folders.begin(); it != passed_folders.end();) {
        FolderId now;
        if (passed.count(it->first) != 0 && (it->second.wd < 0 || (identity(it->first, now) && now == it->second.id))) {
            ++it;
            continue;
        }
        // Two paths to one folder share its watch: it goes with the last of them.
        const int wd = it->second.wd;
        it = passed_folders.erase(it);
        if (wd >= 0 && std::none_of(passed_folders.begin(), passed_folders.end(),
                                    [&](const auto& entry) { return entry.second.wd == wd; }))
            inotify_rm_watch(fd, wd);
    }
    // Whether to look again: a watch was made after the look, or a folder went meanwhile.
    bool look_again = false;
    for (const auto& folder : passed) {
        if (passed_folders.count(folder) != 0)
            continue;
        // The identity first, as for the other watchers of the way.
        PassedFolder watched;
        if (!identity(folder, watched.id)) {
            look_again = true;  // gone meanwhile: the next look finds the way changed
            continue;
        }
        watched.wd = inotify_add_watch(fd, folder.c_str(), passed_folder_events);
        if (watched.wd < 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) {
                look_again = true;  // gone meanwhile, as above
                continue;
            }
            utils::print_line(stderr, "Unable to watch ", folder, " for the music folder: ", std::strerror(error));
        } else {
            look_again = true;
        }
        passed_folders.emplace(folder, watched);
    }
    return look_again;
}

void MusicFolderWatch::on_passed_folder_change(int status)
{
    try {
        if (status < 0)
            return utils::print_line(stderr, "Watching the way to the music folder failed: ", uv_strerror(status));
        // Read everything there is; one refresh serves all of it.
        alignas(inotify_event) char buffer[4096];
        bool moved = false;
        for (;;) {
            const ssize_t n = ::read(passed_watch->fd.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A watch taken away (by this watch, or with its folder, which reported its going
                // first) moves nothing; the rest is the folder's own move or removal, or its disk
                // unmounted.
                if ((event->mask & IN_IGNORED) == 0)
                    moved = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (moved)
            schedule_library_refresh();
    } catch (...) {
        utils::print_line(stderr,
                          "Handling a change of the music folder failed: ", utils::describe(std::current_exception()));
    }
}

bool MusicFolderWatch::reached_folders_replaced() const
{
    auto replaced = [](const std::filesystem::path& folder, FolderId id) {
        struct stat st {};
        return ::stat(folder.c_str(), &st) != 0 || !(FolderId{st.st_dev, st.st_ino} == id);
    };
    if (!(destination() == destination_read))
        return true;
    for (const auto& [folder, id] : entered_folders) {
        if (replaced(folder, id))
            return true;
    }
    for (const auto& [folder, watcher] : way_watchers) {
        if (watcher && replaced(folder, {watcher->device, watcher->inode}))
            return true;
    }
    for (const auto& [folder, watched] : passed_folders) {
        if (watched.wd >= 0 && replaced(folder, watched.id))
            return true;
    }
    return false;
}

void MusicFolderWatch::on_mount_table_change(int status)
{
    try {
        if (status < 0)
            return utils::print_line(stderr, "Watching the mount table failed: ", uv_strerror(status));
        // Mounts anywhere on the machine come here (other programs', a disk on another folder):
        // quietly, and at the cost of one look-up per folder that the library or the way reaches,
        // nothing is printed or read again unless one of them is another folder now.
        if (!library_changed && reached_folders_replaced())
            schedule_library_refresh();
    } catch (...) {
        utils::print_line(stderr,
                          "Handling a change of the mount table failed: ", utils::describe(std::current_exception()));
    }
}

void MusicFolderWatch::close_way_watchers_at(const std::filesystem::path& folder)
{
    for (auto it = way_watchers.lower_bound(folder); it != way_watchers.end() && is_at_or_below(it->first, folder);)
        it = way_watchers.erase(it);
}

void MusicFolderWatch::on_way_change(const FolderWatcher& watcher, const std::string& name, int events, int status)
{
    namespace fs = std::filesystem;
    // A copy: the watcher may be closed below.
    const fs::path watched = watcher.folder;
    // libuv names a change of the watched folder itself (its removal, move or unmount) by the
    // folder's base name; an entry on the way by that name is taken for the entry.
    const bool entry = watcher.way_entries.count(name) != 0;
    // The working folder (in the plugin the TeamSpeak client's, busy with other files) counts only
    // for the entries on the way; its own changes do not move "data".
    if (!entry && (watched == working_folder || !(name.empty() || name == watched.filename())))
        return;
    const fs::path music = music_folder;
    std::error_code ec;
    const fs::file_type type = fs::status(music, ec).type();
    // New content under a name on the way (a file written as "data") moves nothing while the way
    // neither leads to a folder nor did so before.
    if (events == UV_CHANGE && type != fs::file_type::none && type != fs::file_type::directory &&
        library_watchers.empty())
        return;
    utils::print_line(stdout, "Handle for path: ", watched.string(), " Path changed: ", name, " events: ", events,
                      " status: ", status);
    if (type == fs::file_type::none)
        utils::print_line(stderr, "Unable to look at ", music, ": ", ec.message());
    // An entry on the way removed, moved or made (or this folder itself gone): what was reached
    // through it is gone or another folder now, even one that the file system gave the same numbers.
    if (events == UV_RENAME) {
        close_way_watchers_at(entry ? watched / name : watched);
        close_watchers_at(music);
    }
    watch_new_folders(music);
    schedule_library_refresh();
}

void MusicFolderWatch::report_unwatchable(const std::filesystem::path& folder, const std::error_code& ec,
                                          std::set<std::filesystem::path>& failing)
{
    // A folder that went away meanwhile is no failure: its removal is reported by itself.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return;
    // Reported once, not again on every change while it stays so.
    if (failing.insert(folder).second && unwatchable_folders.count(folder) == 0)
        utils::print_line(stderr, "Unable to watch every music folder: skipping ", folder, ": ", ec.message());
}

void MusicFolderWatch::watch_folder(const LibraryFolder& folder, std::set<std::filesystem::path>& failing)
{
    auto known = library_watchers.find(folder.path);
    if (known != library_watchers.end()) {
        if (known->second->device == folder.device && known->second->inode == folder.inode)
            return;
        library_watchers.erase(known);  // another folder had this name
    }
    // One watcher per folder: libuv joins a second watcher of a folder to the first one's
    // registration, which names the folder's own changes by the first one's path.
    for (auto it = library_watchers.begin(); it != library_watchers.end();) {
        if (it->second->device == folder.device && it->second->inode == folder.inode)
            it = library_watchers.erase(it);
        else
            ++it;
    }
    // Started before the folder is listed, so that nothing made in it from now on goes unseen.
    std::error_code ec;
    auto watcher = _add_fs_watcher(folder.path, ec);
    if (!watcher)
        return report_unwatchable(folder.path, ec, failing);
    watcher->device = folder.device;
    watcher->inode = folder.inode;
    library_watchers.emplace(folder.path, std::move(watcher));
}

void MusicFolderWatch::sync_library_watchers()
{
    // Exactly the folders that the index reads: those the library walk enters.
    std::set<std::filesystem::path> failing;
    std::map<std::filesystem::path, FolderId> entered;
    LibraryWalk walk;
    walk.enter = [&](const LibraryFolder& folder) {
        entered.insert_or_assign(folder.path, FolderId{folder.device, folder.inode});
        watch_folder(folder, failing);
        return true;  // its subfolders may be watchable even when it is not
    };
    walk.failed = [&](const std::filesystem::path& folder, const std::error_code& ec) {
        report_unwatchable(folder, ec, failing);
    };
    walk_library(music_folder, music_folder, walk);
    // What is left are folders that are gone, renamed, replaced or no longer reached: their watchers close.
    for (auto it = library_watchers.begin(); it != library_watchers.end();) {
        if (entered.count(it->first) == 0)
            it = library_watchers.erase(it);
        else
            ++it;
    }
    entered_folders = std::move(entered);
    unwatchable_folders = std::move(failing);
    watched_count = library_watchers.size();
}

void MusicFolderWatch::watch_new_folders(const std::filesystem::path& folder)
{
    if (library_watchers.count(folder) != 0 || !is_at_or_below(folder, music_folder))
        return;
    struct stat st {};
    // The music folder itself counts even when it is a link; a link below it waits for the next
    // full sync, which knows whether the walk follows it.
    bool root = folder == music_folder;
    if ((root ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::set<std::filesystem::path> failing = unwatchable_folders;
    LibraryWalk walk;
    walk.follow_links = false;
    walk.enter = [&](const LibraryFolder& f) {
        entered_folders.insert_or_assign(f.path, FolderId{f.device, f.inode});
        watch_folder(f, failing);
        return true;
    };
    walk.failed = [&](const std::filesystem::path& f, const std::error_code& ec) {
        report_unwatchable(f, ec, failing);
    };
    walk_library(folder, music_folder, walk);
    unwatchable_folders = std::move(failing);
    watched_count = library_watchers.size();
}

void MusicFolderWatch::close_watchers_at(const std::filesystem::path& folder)
{
    // Paths order a folder's own path before those below it, and those right after it.
    for (auto it = library_watchers.lower_bound(folder);
         it != library_watchers.end() && is_at_or_below(it->first, folder);) {
        closed_folders.insert(it->first);
        it = library_watchers.erase(it);
    }
    watched_count = library_watchers.size();
}

bool MusicFolderWatch::watches_at_or_below(const std::filesystem::path& folder) const
{
    auto it = library_watchers.lower_bound(folder);
    return it != library_watchers.end() && is_at_or_below(it->first, folder);
}

void MusicFolderWatch::on_file_change(uv_fs_event_t* handle, const char* filename, int events, int status)
{
    namespace fs = std::filesystem;
    try {
        auto* watcher = static_cast<FolderWatcher*>(handle->data);
        std::string name = filename ? filename : "";
        if (watcher->on_way)
            return on_way_change(*watcher, name, events, status);
        // A copy: bringing the watchers in line may close this very watcher.
        const fs::path watched = watcher->folder;
        fs::path changed = watched / name;
        bool itself = false;
        if (name.empty() || name == watched.filename()) {
            // libuv names a change of the watched folder itself (its attributes, its removal or
            // move) by the folder's base name: it is that unless the folder holds an entry so named.
            struct stat st {};
            if (name.empty() || ::lstat(changed.c_str(), &st) != 0) {
                itself = true;
                changed = watched;
                name = watched.filename().string();
            }
        }
        std::error_code ec;
        const fs::file_type type = fs::status(changed, ec).type();
        // Only what the index reads counts: Opus files, folders, and folders watched until now. A
        // change of anything else (a log written into a watched folder) is passed over without a
        // word, so that the bot's own output can never feed it.
        const bool counts = itself || type == fs::file_type::directory ||
                            fs::path(name).extension() == fs::path(".opus") || watches_at_or_below(changed) ||
                            closed_folders.count(changed) != 0;
        if (type != fs::file_type::none && !counts)
            return;
        utils::print_line(stdout, "Handle for path: ", watched.string(), " Path changed: ", name, " events: ", events,
                          " status: ", status);
        if (type == fs::file_type::none) {
            // The look-up itself failed (a link loop, a link into a folder that may not be
            // entered); a path that is simply gone is no failure. What stood there before may have
            // been indexed, and the index passes over what it cannot open, so such a change counts
            // like any other.
            utils::print_line(stderr, "Unable to look at ", changed, ": ", ec.message());
            if (!counts)
                return;
        }
        // A folder removed, moved or made at this name: whatever watched it is gone or watches
        // another folder now, even one that the file system gave the same numbers. (A change of a
        // folder's attributes comes with both bits.)
        if (events == UV_RENAME)
            close_watchers_at(changed);
        if (!itself)
            watch_new_folders(changed);
        schedule_library_refresh();
    } catch (...) {
        utils::print_line(stderr,
                          "Handling a change of the music folder failed: ", utils::describe(std::current_exception()));
    }
}

void MusicFolderWatch::schedule_library_refresh()
{
    const uint64_t now = uv_now(loop);
    if (!library_changed) {
        library_changed = true;
        library_changed_since = now;
    }
    if (!library_timer)
        return refresh_library();
    const uint64_t due = std::min(now + refresh_quiet_ms, library_changed_since + refresh_bound_ms);
    uv_timer_start(
        library_timer.get(),
        [](uv_timer_t* timer) {
            auto* self = static_cast<MusicFolderWatch*>(timer->data);
            self->refresh_if_changed();
        },
        due > now ? due - now : 0, 0);
}

void MusicFolderWatch::refresh_library()
{
    library_changed = false;
    // Before the watchers and the index: a disk mounted during the refresh is then found changed
    // when the mount table's change is handled.
    destination_read = destination();
    if (library_timer)
        uv_timer_stop(library_timer.get());
    follow_music_folder_way();
    sync_library_watchers();
    closed_folders.clear();
    reindex();
}

void MusicFolderWatch::refresh_if_changed()
{
    try {
        if (library_changed)
            refresh_library();
    } catch (...) {
        utils::print_line(stderr,
                          "Handling a change of the music folder failed: ", utils::describe(std::current_exception()));
    }
}

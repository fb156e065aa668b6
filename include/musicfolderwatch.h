#pragma once

#include <sys/types.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "library.h"
#include "unique_fd.h"

// Watches the music folder "data" and everything the library reads below it, and the way to it,
// with libuv file-system watchers, the mount table and a timer on the controller's loop, and tells
// the controller when the index must be read again. It owns its libuv handles; each is freed in its
// close callback.
//
// What is watched: every folder that the library walk enters ("data" and the folders below it),
// and the way to "data": the working folder, which notices "data" itself coming back, and, when
// "data" is a link, the folders that hold each link on the way and the one that holds (or would
// hold) the folder it leads to, for those entries; the plain folders that the way passes through
// are watched only for their own move or removal (an inotify watch of their own, so that what else
// happens in them, in "/tmp" say, never wakes the bot). No watcher sees a disk
// mounted or unmounted, so the watch also waits for the kernel's word that the mount table changed
// (a priority event on /proc/self/mountinfo); it then compares the folders that the walk entered
// and the way, by device and inode, with what they are now, and refreshes only when one of them is
// another folder now (a disk mounted on it or taken from it). Nothing is looked at on a clock:
// while nothing changes, the watch takes no processor time.
//
// Changes are served together: the first one of a burst schedules a refresh (watchers, then the
// index), the next ones join it; the refresh runs once the folder has been quiet for a moment,
// after a bounded time at the latest, and before a request is matched against the library.
//
// Threads: constructed and destroyed on any thread while its handles do not exist (before start,
// or after close and one more turn of the loop); start, refresh_if_changed and close on the loop
// thread only; watched_folders on any thread. Nothing here throws out of a loop callback.
class MusicFolderWatch {
public:
    // `music_folder` is the library's folder (absolute); `reindex`, called on the loop thread,
    // reads the whole index again and reports its own failures. Touches no libuv handle.
    MusicFolderWatch(std::filesystem::path music_folder, std::function<void()> reindex);
    // The handles must have been closed (close) and the loop run once since, when start ran.
    ~MusicFolderWatch();

    MusicFolderWatch(const MusicFolderWatch&) = delete;
    MusicFolderWatch& operator=(const MusicFolderWatch&) = delete;

    // Loop thread: starts watching the working folder's "data" on `loop`. Failures are reported on
    // standard error; the bot goes on watching what it can. Never throws.
    void start(uv_loop_t* loop);
    // Loop thread: runs a pending refresh now, so that a file copied in just now can be asked for
    // at once. Never throws.
    void refresh_if_changed();
    // Loop thread: closes every handle; the loop must run once more for their close callbacks.
    void close();

    // Any thread: how many folders ("data" and those below it) are watched now.
    size_t watched_folders() const { return watched_count.load(); }

private:
    struct FolderWatcher {
        uv_fs_event_t handle{};  // handle.data is this record
        MusicFolderWatch* owner = nullptr;
        std::filesystem::path folder;  // where the folder is now; libuv may still hold an older name
        dev_t device = 0;              // the folder's identity: a folder replaced under the same
        ino_t inode = 0;               // name needs a new watcher
        // A folder on the way to "data": only changes of these entries (and, away from the working
        // folder, of the folder itself) count.
        bool on_way = false;
        std::set<std::string> way_entries;
    };
    // Closes the handle; the record is freed in its close callback.
    struct CloseWatcher {
        void operator()(FolderWatcher* w) const;
    };
    using WatcherPtr = std::unique_ptr<FolderWatcher, CloseWatcher>;
    // Closes the timer; it is freed in its close callback.
    struct CloseTimer {
        void operator()(uv_timer_t* t) const;
    };
    using TimerPtr = std::unique_ptr<uv_timer_t, CloseTimer>;
    // An initialised timer of this watch, or null (the failure's libuv number in error).
    TimerPtr make_timer(int& error);

    // A descriptor that libuv polls for this watch: /proc/self/mountinfo, or the inotify instance
    // that watches the folders the way passes through. The descriptor is closed with the record, in
    // the handle's close callback, once libuv has let go of it.
    struct PolledFd {
        uv_poll_t handle{};  // handle.data is this record
        MusicFolderWatch* owner = nullptr;
        void (MusicFolderWatch::*ready)(int status) = nullptr;  // status: 0, or libuv's error
        UniqueFd fd;
    };
    struct ClosePolledFd {
        void operator()(PolledFd* p) const;
    };
    using PolledFdPtr = std::unique_ptr<PolledFd, ClosePolledFd>;
    // Polls the descriptor for `events` (UV_READABLE, UV_PRIORITIZED) and calls `ready` on the loop
    // thread; null when it cannot, which is reported as being unable to watch `what`.
    PolledFdPtr poll_fd(UniqueFd fd, int events, void (MusicFolderWatch::*ready)(int), const char* what);

    // A folder's identity: a disk mounted on it, or taken away, makes it another one.
    struct FolderId {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FolderId&) const = default;
    };
    // Which folder "data" leads to now: its device and inode, or none.
    struct Destination {
        bool reached = false;
        FolderId id;
        bool operator==(const Destination&) const = default;
    };
    Destination destination() const;

    // The mount table changed (status 0; else libuv's error, and no more changes come): a refresh
    // when a folder that the library or the way reaches is another one now.
    void on_mount_table_change(int status);
    bool reached_folders_replaced() const;
    // A folder that the way passes through moved or went: a refresh.
    void on_passed_folder_change(int status);

    void on_file_change(uv_fs_event_t* handle, const char* filename, int events, int status);
    // Brings the watchers of the way to "data" in line with where it leads now, looking again
    // until the way stays as it was while the watchers were made.
    void follow_music_folder_way();
    // One look: brings the watchers in line with the way as found now; false when none was made.
    bool sync_way_watchers();
    // Brings the watches of the folders that the way passes through in line; whether to look again
    // (one was made, or one of them went meanwhile).
    bool sync_passed_folders(const std::set<std::filesystem::path>& passed);
    // A change seen by a watcher of the way: one of its entries, or its folder itself, changed, so
    // "data" may lead elsewhere now.
    void on_way_change(const FolderWatcher& watcher, const std::string& name, int events, int status);
    // Closes the watchers of the way at this path and below it.
    void close_way_watchers_at(const std::filesystem::path& folder);
    // A started watcher for the folder, or null (the failure's text in error).
    WatcherPtr _add_fs_watcher(const std::filesystem::path& path, std::error_code& error);
    // Brings the watchers in line with the folders that the library walk enters now.
    void sync_library_watchers();
    // Watches one folder that the walk enters: keeps its watcher when it has one for this very
    // folder, else closes any watcher of the path or of the folder first and starts a fresh one.
    void watch_folder(const LibraryFolder& folder, std::set<std::filesystem::path>& failing);
    // Watches a real folder that came into being and the real folders below it at once, so that
    // nothing made in them from now on goes unseen; links wait for the next full sync.
    void watch_new_folders(const std::filesystem::path& folder);
    // Closes the watchers of the folder at this path and of those below it.
    void close_watchers_at(const std::filesystem::path& folder);
    bool watches_at_or_below(const std::filesystem::path& folder) const;
    void report_unwatchable(const std::filesystem::path& folder, const std::error_code& ec,
                            std::set<std::filesystem::path>& failing);
    void schedule_library_refresh();
    void refresh_library();

    // Set by the constructor, read on the loop thread.
    const std::filesystem::path music_folder;
    const std::function<void()> reindex;
    // Loop thread only from here on.
    uv_loop_t* loop = nullptr;
    std::filesystem::path working_folder;
    // The watched folders by path; the watchers of the folders on the way to "data", by path (null:
    // could not be watched, reported once); the folders that could not be watched or read and were
    // reported, so that each is reported once.
    std::map<std::filesystem::path, WatcherPtr> library_watchers;
    std::map<std::filesystem::path, WatcherPtr> way_watchers;
    std::set<std::filesystem::path> unwatchable_folders;
    // Every folder that the library walk entered, watched or not, as it was then.
    std::map<std::filesystem::path, FolderId> entered_folders;
    // Null when the mount table cannot be watched.
    PolledFdPtr mount_table_watch;
    // The folders that the way passes through, each with its watch in `passed_watch` (-1: could not
    // be watched, reported once) and its identity when the watch was made; null when no inotify
    // instance could be made.
    struct PassedFolder {
        int wd = -1;
        FolderId id;
    };
    PolledFdPtr passed_watch;
    std::map<std::filesystem::path, PassedFolder> passed_folders;
    // Where "data" led when the last refresh (or the start) began.
    Destination destination_read;
    // The pending refresh after changes, and when its burst began (loop time, ms). Without the
    // timer every change is served at once.
    TimerPtr library_timer;
    bool library_changed = false;
    uint64_t library_changed_since = 0;
    // Folders whose watchers a change closed since the last refresh, so that the parent's report of
    // the same removal still counts as a change of the library.
    std::set<std::filesystem::path> closed_folders;
    std::atomic<size_t> watched_count{0};  // library_watchers.size(), for any thread
};

#pragma once

#include <sys/types.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ilyrabridge.h"
#include "iusermanager.h"
#include "library.h"
#include "soundsink.h"
#include "soundstreamer.h"
#include "track.h"
#include "ts3_functions.h"
#include "userrequest.h"

class YoutubeFetcher;

// The bot controller: owns the play queue, the current track, the music library, the streamer and
// the at most one running download, and does all of its work on a libuv loop on a thread of its own
// (the loop thread). Other threads reach it through ILyrabridge: requests wait in the inbox and are
// handled on the loop thread in arrival order; replies and send_message go out at once on the
// calling thread.
//
// TeamSpeak is reached only through the TS3Functions table given to the constructor: the plugin
// passes (its copy of) the host's table, the standalone bot a table of the ClientLib's functions.
// The two editions differ only in the constructor, start(), start_connection() and what
// edition.h and userrequest.h say.
//
// Threads: constructed and destroyed on a host thread (the main thread in the standalone bot); the
// destructor stops the loop, joins the loop thread and returns promptly even during start-up.
// Requires libuv's default loop for itself: at most one controller exists at a time.
class Lyrabridge : public ILyrabridge {
public:
#ifdef LYRABRIDGE_STANDALONE
    // ts3client_startConnection's signature: handler, identity, address, port, nickname, default
    // channel path (ended by a null entry), default channel password, server password.
    using StartConnectionFn = unsigned int (*)(uint64, const char*, const char*, unsigned int, const char*,
                                               const char**, const char*, const char*);
    // The standalone bot: ts3 holds the ClientLib's functions; the connection handler exists already
    // and the connection is requested with start_connection and the client identity.
    Lyrabridge(TS3Functions& ts3, StartConnectionFn start_connection, std::string identity, uint64_t schID);
#else
    // The plugin: ts3 is the plugin's copy of the host's table and must outlive the controller.
    // Prints "Initializing Lyrabridge...", sets up the loop and the user manager and starts the loop
    // thread, which connects 2 s later. Never throws except std::system_error (thread) or bad_alloc.
    explicit Lyrabridge(TS3Functions& ts3);
#endif
    // Stops the loop (ending start-up early when it is still under way), joins the loop thread and
    // releases everything. Requests never handled are dropped.
    ~Lyrabridge() override;

    Lyrabridge(const Lyrabridge&) = delete;
    Lyrabridge& operator=(const Lyrabridge&) = delete;

    // Any thread; never throws.
    IUserManager& get_user_manager() override;
    // Any thread: copies the request into the inbox and wakes the loop. Never waits for the work.
    void send_request(UserRequest request) override;
    // Any thread: sends msg unchanged to the bot's channel on the controller's connection.
    void send_message(const std::string& msg) override;
    // Host thread: records the bot's own client id (16 bits) and the channel it is in (the whole id).
    void set_client_info(uint64_t myID, uint64_t channelID) override;

    // Any thread: how many folders (the music folder "data" and those below it) are watched now;
    // for tests and diagnostics.
    size_t watched_folders() const
    {
        return watched_count.load();
    }

private:
    // Deletes the fetcher; bound where the fetcher is made, so this header needs no fetcher definition.
    using FetcherPtr = std::unique_ptr<YoutubeFetcher, void (*)(YoutubeFetcher*)>;

    // Start-up and the loop (loop thread unless said otherwise).
    void setup_loop();  // constructing thread, before the loop thread exists
    void start();       // the loop thread's body
    void load_config();
    void start_connection();
    void start_loop();
    void close_loop();  // closes every handle, lets their close callbacks run, closes the loop
    // Waits for the given time or until the destructor asks to stop; true when asked to stop.
    bool wait_or_stop(std::chrono::milliseconds d);
    bool stop_requested();
    void set_description(const TrackInfo& t);

    // Loop callbacks (through the member adapter); none lets an exception out.
    void on_request(uv_async_t* handle);
    void on_track_finished(uv_async_t* handle);
    void on_file_change(uv_fs_event_t* handle, const char* filename, int events, int status);

    // Folder watching: one watcher per folder that the library walk enters ("data" and the folders
    // below it), plus one per folder on the way to "data": the working folder, which notices "data"
    // itself coming back, and, when "data" is a link, the folders that hold each link on the way and
    // the one that holds (or would hold) the folder it leads to, so that a library on another disk
    // is noticed coming back too.
    struct FolderWatcher {
        uv_fs_event_t handle{};  // handle.data is this record
        Lyrabridge* owner = nullptr;
        std::filesystem::path folder;  // where the folder is now; libuv may still hold an older name
        dev_t device = 0;              // the folder's identity: a folder replaced under the same
        ino_t inode = 0;               // name needs a new watcher
        // A folder on the way to "data": only changes of these entries (and, away from the working
        // folder, of the folder itself) count.
        bool on_way = false;
        std::set<std::string> way_entries;
    };
    // Closes the handle; the record is freed in its close callback, so the loop must run once more.
    struct CloseWatcher {
        void operator()(FolderWatcher* w) const;
    };
    using WatcherPtr = std::unique_ptr<FolderWatcher, CloseWatcher>;

    void start_library_watchers();
    // Brings the watchers of the way to "data" in line with where it leads now, and looks again now
    // and then while it is a link that leads to no folder (a disk mounted again tells no watcher).
    void follow_music_folder_way();
    // A change seen by a watcher of the way: one of its entries, or its folder itself, changed, so
    // "data" may lead elsewhere now.
    void on_way_change(const FolderWatcher& watcher, const std::string& name, int events, int status);
    // Closes the watchers of the way at this path and below it.
    void close_way_watchers_at(const std::filesystem::path& folder);
    // The timer's look while "data" leads to no folder: a refresh once it does.
    void look_again_for_music_folder();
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
    // Changes are served together: the first one of a burst schedules a refresh (watchers, then
    // the index), the next ones join it; the refresh runs once the folder has been quiet for a
    // moment, after a bounded time at the latest, and before a request is matched against the
    // library.
    void schedule_library_refresh();
    void refresh_library();
    void refresh_library_if_changed();
    void reindex_library(const char* when);

    // Dispatch and playback.
    void handle_request(UserRequest& req);
    void handle_youtube(std::string& url, bool should_enqueue, bool should_keep);
    // Seeks the current track. A seek the source refuses is answered ("Unable to seek: ...") and
    // the track goes on from where it was, or, when it cannot, ends as if it had run out.
    void seek(std::chrono::seconds position);
    void play_track(const Track& t);
    bool try_play(const Track& t);  // play_track without moving on to the queue on failure
    void enqueue_track(const Track& t);
    void next_track();
    void stop_playing();

    // Chat replies: with arguments, each "{}" of format takes the next one.
    template <typename... Args>
    void respond(const char* format, const Args&... args);

    // Declared in this order on purpose: members are released in reverse order.
    std::thread loop_thread;
    // Created by start(); handed to the streamer as plain pointers, so declared before it and
    // released after it.
    std::unique_ptr<SoundSink> ts_sink;
    std::unique_ptr<SoundSink> fifo_sink;
    std::unique_ptr<SoundStreamer> streamer;    // created by start(); loop thread only after that
    FetcherPtr yt_fetcher{nullptr, nullptr};    // the latest download; loop thread only
    std::unique_ptr<IUserManager> userManager;  // exists from construction to destruction; any thread
    Track current_track;                        // loop thread only
    std::list<Track> queue;                     // the play queue, front plays next; loop thread only
    std::mutex request_mutex;                   // guards requests and inbox_open
    std::deque<UserRequest> requests;           // the inbox, oldest first; guarded by request_mutex
    TS3Functions& ts3;                          // the host's (or the ClientLib's) functions; any thread
    // 0 until the connection was requested; atomic: written by start-up, read by replies on any thread.
    std::atomic<uint64_t> serverConnectionHandlerID{0};
#ifdef LYRABRIDGE_STANDALONE
    std::string identity;  // set by the constructor, read by start-up
    StartConnectionFn startConnection;
#else
    const char* identity = nullptr;  // unused by the plugin
#endif
    Library library;              // the music folder "data"; loop thread only
    uv_loop_t* loop = nullptr;    // libuv's default loop; run by the loop thread only
    uv_async_t stop_loop{};       // sent by the destructor
    uv_async_t track_finished{};  // sent by the streaming thread
    uv_async_t request_added{};   // sent by send_request
    // Loop thread only: the watched folders by path; the watchers of the folders on the way to
    // "data", by path (null: could not be watched, reported once); the folders that could not be
    // watched or read and were reported, so that each is reported once.
    std::filesystem::path working_folder;
    std::map<std::filesystem::path, WatcherPtr> library_watchers;
    std::map<std::filesystem::path, WatcherPtr> way_watchers;
    std::set<std::filesystem::path> unwatchable_folders;
    // Loop thread only: runs while "data" is a link that leads to no folder.
    uv_timer_t way_timer{};
    bool way_timer_ready = false;
    // Loop thread only: the pending refresh after changes, and when its burst began (loop time, ms).
    uv_timer_t library_timer{};
    bool library_timer_ready = false;
    bool library_changed = false;
    uint64_t library_changed_since = 0;
    // Loop thread only: folders whose watchers a change closed since the last refresh, so that the
    // parent's report of the same removal still counts as a change of the library.
    std::set<std::filesystem::path> closed_folders;
    std::atomic<size_t> watched_count{0};  // library_watchers.size(), for any thread
    nlohmann::json config;                 // read once by start-up; loop thread only
    // Atomic: written by VOLUME requests on the loop thread, read once per block by the streaming thread.
    std::atomic<double> volume{0.1};
    bool playing = false;  // loop thread only; a paused track counts as playing

    // Lets the destructor end start-up early: guarded by stop_mutex.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    // False once the loop's handles are being closed: nothing may be sent to them any more.
    // Guarded by request_mutex.
    bool inbox_open = true;
    // Which start of the streamer an end-of-track report belongs to, so that a report that was
    // still on its way when the track was stopped or replaced is not taken for the new track's end.
    // Atomic: track_generation written by the loop thread before each start, both read by the
    // streaming thread's end-of-track callback.
    std::atomic<uint64_t> track_generation{0};
    std::atomic<uint64_t> finished_generation{0};
};

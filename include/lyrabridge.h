#pragma once

#include <uv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ilyrabridge.h"
#include "iusermanager.h"
#include "library.h"
#include "musicfolderwatch.h"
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
        return folder_watch.watched_folders();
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

    // Reads the whole index again; a failure is reported on standard error with `when` in it.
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
    // Watches "data" and the way to it and re-reads `library` after changes: made by the
    // constructor, started, asked and closed on the loop thread, released before the library.
    MusicFolderWatch folder_watch;
    nlohmann::json config;  // read once by start-up; loop thread only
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

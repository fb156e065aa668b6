#include "lyrabridge.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "fifosoundsink.h"
#include "format_helper.h"
#include "libuv_utils.h"
#include "opussoundsource.h"
#include "pipesoundsource.h"
#include "rawsoundsource.h"
#include "tssoundsink.h"
#include "usermanager.h"
#include "utils.h"
#include "youtubefetcher.h"

#include "plugin_definitions.h"
#include "teamspeak/public_errors.h"

namespace {

constexpr auto start_delay = std::chrono::seconds(2);
constexpr const char* config_file = "lyrabridge_config.json";
// Stands in for a configuration file that is missing or does not parse.
constexpr const char* builtin_config = R"({"host": "localhost", "name": "DJ Quorvintel", "default_channel": ""})";
constexpr const char* quit_message = "Tot in het hiernamaals, lullo's!";

// libuv results that matter are printed as libuv's text and otherwise ignored. Only negative
// results are errors: uv_run returns a positive count after a stop, which is no failure (and
// uv_strerror would allocate, and leak, an "Unknown system error" text for it).
void print_uv_result(int r)
{
    if (r < 0) {
        char text[128];
        std::cout << uv_strerror_r(r, text, sizeof text) << std::endl;
    }
}

// The clean-up of a fetched track, run each time its playback stops: a download that is not kept
// goes. It may already be gone (a repeated stop); any other failure leaves the file and is printed.
void remove_download(bool should_keep, const std::string& file)
{
    if (should_keep)
        return;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec)
        std::cerr << "Unable to remove " << file << ": " << ec.message() << std::endl;
}

// The text of an exception caught by a catch-all place.
std::string describe(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs one step of start-up. A step that fails is reported in one line on standard error and
// start-up goes on with the next one: the loop must run whatever happened, or requests would be
// taken into the inbox and never handled.
template <typename Step>
void start_step(const char* what, Step&& step)
{
    try {
        step();
    } catch (...) {
        std::cerr << "Lyrabridge start-up failed: " << what << ": " << describe(std::current_exception()) << std::endl;
    }
}

// Why a request that needs audio output cannot be carried out after start-up could not make it.
constexpr const char* no_streamer_text = "there is no audio output (start-up could not set it up)";

// A track's length as whole seconds for the position reply; lengths that are no number or do not
// fit 32 bits are shown as 0 or the largest value instead of being converted blindly.
std::chrono::seconds whole_seconds(double secs)
{
    if (!(secs > 0))
        return std::chrono::seconds(0);
    if (secs >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::chrono::seconds(std::numeric_limits<int32_t>::max());
    return std::chrono::seconds(static_cast<int32_t>(secs));
}

}  // namespace

// ---- construction and destruction ----

#ifdef LYRABRIDGE_STANDALONE
Lyrabridge::Lyrabridge(TS3Functions& ts3, StartConnectionFn start_connection, std::string identity, uint64_t schID)
    : current_track(), ts3(ts3), serverConnectionHandlerID(schID), identity(std::move(identity)),
      startConnection(start_connection)
{
    std::cout << "Initializing Lyrabridge..." << std::endl;
    setup_loop();
    userManager = std::make_unique<UserManager>(ts3, schID);
    loop_thread = std::thread(&Lyrabridge::start, this);
}
#else
Lyrabridge::Lyrabridge(TS3Functions& ts3) : current_track(), ts3(ts3)
{
    std::cout << "Initializing Lyrabridge..." << std::endl;
    setup_loop();
    userManager = std::make_unique<UserManager>(ts3, 0);
    loop_thread = std::thread(&Lyrabridge::start, this);
}
#endif

Lyrabridge::~Lyrabridge()
{
    // Wake the loop first, then end a start-up still under way: the loop thread closes the handles
    // only after it has seen `stopping`, so this send never meets a closed handle.
    {
        std::lock_guard<std::mutex> guard(request_mutex);
        if (inbox_open)
            uv_async_send(&stop_loop);
    }
    {
        std::lock_guard<std::mutex> guard(stop_mutex);
        stopping = true;
    }
    stop_cv.notify_all();
    if (loop_thread.joinable())
        loop_thread.join();
    // The members are released in reverse order of declaration; the streamer goes after the
    // fetcher and before the sinks it points to.
}

void Lyrabridge::setup_loop()
{
    // libuv's default loop, so that the fetcher's child processes are reaped on this loop too.
    // uv_default_loop initialises it when needed; initialising it a second time would leak what
    // the first initialisation made.
    loop = uv_default_loop();
    if (loop == nullptr)
        throw std::runtime_error("Unable to set up libuv's default loop");
    loop->data = this;

    print_uv_result(uv_async_init(loop, &stop_loop, [](uv_async_t* handle) { uv_stop(handle->loop); }));
    print_uv_result(
        uv_async_init(loop, &track_finished, member<Lyrabridge, &Lyrabridge::on_track_finished, uv_async_t*>()()));
    track_finished.data = this;
    print_uv_result(uv_async_init(loop, &request_added, member<Lyrabridge, &Lyrabridge::on_request, uv_async_t*>()()));
    request_added.data = this;
}

bool Lyrabridge::wait_or_stop(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> guard(stop_mutex);
    return stop_cv.wait_for(guard, d, [this] { return stopping; });
}

bool Lyrabridge::stop_requested()
{
    std::lock_guard<std::mutex> guard(stop_mutex);
    return stopping;
}

// ---- start-up ----

void Lyrabridge::start()
{
    // Each step contains its own failure (start_step), so the loop below always runs. Before each
    // step, a controller being destroyed ends start-up: shutdown neither requests a connection nor
    // opens devices.
    try {
        if (wait_or_stop(start_delay))
            return close_loop();
        start_step("reading the configuration", [this] { load_config(); });
        if (stop_requested())
            return close_loop();
        start_step("requesting the connection", [this] { start_connection(); });
#ifndef LYRABRIDGE_STANDALONE
        userManager->schID = serverConnectionHandlerID.load();
#endif
        if (stop_requested())
            return close_loop();
#ifdef LYRABRIDGE_STANDALONE
        // No sinks and no FIFO: the standalone streamer opens the ClientLib's capture device and
        // feeds it itself.
        start_step("setting up the audio output",
                   [this] { streamer = std::make_unique<SoundStreamer>(serverConnectionHandlerID.load(), volume); });
#else
        start_step("setting up the audio output", [this] { streamer = std::make_unique<SoundStreamer>(volume); });
        // Without one sink the other still gets the audio; the TeamSpeak sink is added first.
        if (streamer) {
            start_step("opening the capture device", [this] {
                ts_sink = std::make_unique<TSSoundSink>(ts3, serverConnectionHandlerID.load());
                streamer->add_sink(ts_sink.get());
            });
            start_step("opening the FIFO", [this] {
                fifo_sink = std::make_unique<FIFOSoundSink>("output_raw.fifo", 1);
                streamer->add_sink(fifo_sink.get());
            });
        }
#endif
        if (stop_requested())
            return close_loop();
        reindex_library(" at start-up");
#ifndef LYRABRIDGE_STANDALONE
        start_step("subscribing the description handler",
                   [this] { ev_track_started.push_back([this](const TrackInfo& t) { set_description(t); }); });
#endif
        start_loop();
    } catch (...) {
        // Only the loop's own set-up or tear-down can get here; nothing may leave the thread.
        std::cerr << "Lyrabridge loop failed: " << describe(std::current_exception()) << std::endl;
        try {
            close_loop();
        } catch (...) {}
    }
}

void Lyrabridge::load_config()
{
    auto load_defaults = [this](const std::string& reason) {
        std::cerr << "Error loading config file: " << reason << ", loading defaults." << std::endl;
        config = nlohmann::json::parse(builtin_config);
    };
    // Opened so that the open cannot block (a named pipe in its place would hold start-up for
    // good), and read whole before parsing, so that a failed read is reported like a bad file
    // instead of ending start-up.
    utils::RegularFile file = utils::open_regular_file(config_file);
    if (file.failure == utils::RegularFile::Failure::cannot_open) {
        load_defaults("file does not exist");
        return;
    }
    if (!file) {
        load_defaults(file.reason());
        return;
    }
    // Whatever fails from here on (a parse error, running out of memory) leaves the built-in
    // document in place, never a half-read or null configuration.
    try {
        std::string text;
        if (!utils::read_all(file.fd.get(), text)) {
            load_defaults(std::strerror(errno));
            return;
        }
        config = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        load_defaults(e.what());
    }
}

void Lyrabridge::start_connection()
{
    // Looked up without changing the document: a file that parses is used as it is.
    const char* keys[] = {"default_channel", "name", "host"};
    std::string values[3];
    bool usable = true;
    for (int i = 0; i < 3; ++i) {
        const nlohmann::json* value = nullptr;
        if (config.is_object()) {
            auto it = config.find(keys[i]);
            if (it != config.end())
                value = &*it;
        }
        if (value == nullptr || !value->is_string()) {
            std::cerr << "Config value \"" << keys[i] << "\" is missing or not a string; not connecting." << std::endl;
            usable = false;
            continue;
        }
        values[i] = value->get<std::string>();
    }
    if (!usable)
        return;
    const std::string& channel = values[0];
    const std::string& name = values[1];
    const std::string& host = values[2];

#ifdef LYRABRIDGE_STANDALONE
    const char* channel_path[] = {channel.c_str(), nullptr};
    unsigned int result = startConnection(serverConnectionHandlerID.load(), identity.c_str(), host.c_str(), 9987,
                                          name.c_str(), channel_path, "", "");
#else
    uint64 handler = 0;
    unsigned int result = ts3.guiConnect(PLUGIN_CONNECT_TAB_CURRENT, "Emberhall", host.c_str(), "", name.c_str(),
                                         channel.c_str(), "", "", "", "", "", "", "", "", &handler);
    serverConnectionHandlerID = handler;
#endif
    if (result == ERROR_ok)
        return;
    char* text = nullptr;
    bool have_text = ts3.getErrorMessage(result, &text) == ERROR_ok && text != nullptr;
    std::cerr << "Unable to start connection to server: " << (have_text ? text : "") << std::endl;
    if (have_text)
        ts3.freeMemory(text);
}

void Lyrabridge::set_description(const TrackInfo& t)
{
    std::ostringstream text;
    text << "Currently playing: " << t;
    std::cerr << "Changing description to: " << text.str() << std::endl;
    ts3.requestClientEditDescription(serverConnectionHandlerID, userManager->own_id, text.str().c_str(),
                                     "setClientSelfDescription");
}

// ---- the loop ----

void Lyrabridge::start_loop()
{
    start_step("watching the music folders", [this] { start_library_watchers(); });
    if (streamer)
        streamer->set_finished_callback([this] {
            finished_generation = track_generation.load();
            uv_async_send(&track_finished);
        });
    print_uv_result(uv_run(loop, UV_RUN_DEFAULT));
    close_loop();
}

void Lyrabridge::close_loop()
{
    // The streaming thread may report a track end at any moment: end it before its handle goes.
    if (streamer)
        streamer->stop();
    {
        std::lock_guard<std::mutex> guard(request_mutex);
        inbox_open = false;
    }
    // A running download is abandoned; the fetcher closes its own process handles.
    yt_fetcher.reset();
    youtube_fetcher::close_abandoned();
    for (uv_async_t* handle : {&stop_loop, &track_finished, &request_added})
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(handle)))
            uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
    if (library_timer_ready)
        uv_close(reinterpret_cast<uv_handle_t*>(&library_timer), nullptr);
    library_timer_ready = false;
    if (way_timer_ready)
        uv_close(reinterpret_cast<uv_handle_t*>(&way_timer), nullptr);
    way_timer_ready = false;
    // Each watcher's record is freed by its close callback.
    library_watchers.clear();
    way_watchers.clear();
    watched_count = 0;
    // One more turn runs the close callbacks, after which libuv holds none of the handles.
    uv_run(loop, UV_RUN_NOWAIT);
    uv_loop_close(loop);
}

void Lyrabridge::send_request(UserRequest request)
{
    std::lock_guard<std::mutex> guard(request_mutex);
    if (!inbox_open)
        return;  // the loop has stopped: nothing would handle it
    requests.push_back(std::move(request));
    uv_async_send(&request_added);
}

void Lyrabridge::on_request(uv_async_t*)
{
    std::deque<UserRequest> batch;
    {
        std::lock_guard<std::mutex> guard(request_mutex);
        batch.swap(requests);
    }
    for (auto& request : batch) {
        try {
            handle_request(request);
        } catch (...) {
            std::cerr << "Request " << static_cast<int>(request.type)
                      << " failed: " << describe(std::current_exception()) << std::endl;
        }
    }
}

void Lyrabridge::on_track_finished(uv_async_t*)
{
    try {
        // A report that was on its way while the track was stopped or replaced is not about what
        // plays now.
        if (!playing || finished_generation.load() != track_generation.load())
            return;
        std::cout << "Track finished." << std::endl;
        try {
            ev_track_finished(current_track);
        } catch (...) {
            std::cerr << "A track-finished handler failed: " << describe(std::current_exception()) << std::endl;
        }
        next_track();
    } catch (...) {
        std::cerr << "Handling the end of a track failed: " << describe(std::current_exception()) << std::endl;
    }
}

// ---- folder watching ----

void Lyrabridge::CloseWatcher::operator()(FolderWatcher* w) const
{
    // libuv holds the handle until its close callback has run, so the record is freed only there.
    uv_close(reinterpret_cast<uv_handle_t*>(&w->handle),
             [](uv_handle_t* h) { delete static_cast<FolderWatcher*>(h->data); });
}

Lyrabridge::WatcherPtr Lyrabridge::_add_fs_watcher(const std::filesystem::path& path, std::error_code& error)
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
    // The record, not the controller, is the handle's data: the callback needs the folder's current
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

namespace {

// A refresh waits until the folder has been quiet this long, so that a copy of many files is read
// once, but never longer than the bound after the first change of the burst.
constexpr uint64_t refresh_quiet_ms = 200;
constexpr uint64_t refresh_bound_ms = 2000;
// While "data" is a link that leads to no folder, whether it leads to one again is looked at this
// often: a disk mounted again is seen by no watcher.
constexpr uint64_t way_check_ms = 1000;

bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// One entry on the way from the working folder to the music folder: the folder that holds it,
// reached without links, and its name.
struct WayStep {
    std::filesystem::path folder;
    std::string name;
};

// Where "data" leads: each link met on the way and the entry where the way ends (the folder it
// leads to, or the first entry missing), in the order the kernel meets them.
struct Way {
    std::vector<WayStep> steps;
    bool links = false;   // "data" leads on through at least one link
    bool folder = false;  // the way ends at a folder
};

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
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            way.steps.push_back({at, part});
            return way;
        }
        if (S_ISLNK(st.st_mode)) {
            way.steps.push_back({at, part});
            way.links = true;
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
        if (rest.empty() || !S_ISDIR(st.st_mode)) {
            way.steps.push_back({at, part});
            way.folder = rest.empty() && S_ISDIR(st.st_mode);
            return way;
        }
        at = std::move(next);
    }
    way.folder = true;  // it ended at a folder already reached ("." or ".." last)
    return way;
}

}  // namespace

void Lyrabridge::start_library_watchers()
{
    try {
        std::error_code ec;
        working_folder = std::filesystem::current_path(ec);
        if (ec) {
            std::cerr << "Unable to watch the music folders: " << ec.message() << std::endl;
            return;
        }
        // Without the timer every change is served at once, as it comes.
        int r = uv_timer_init(loop, &library_timer);
        if (r == 0) {
            library_timer.data = this;
            library_timer_ready = true;
        } else {
            std::cerr << "Unable to gather changes of the music folder: " << uv_strerror(r) << std::endl;
        }
        r = uv_timer_init(loop, &way_timer);
        if (r == 0) {
            way_timer.data = this;
            way_timer_ready = true;
        } else {
            std::cerr << "Unable to look again for the music folder: " << uv_strerror(r) << std::endl;
        }
        // "data" may be missing, or be removed and made again later; only its parent sees it come.
        follow_music_folder_way();
        sync_library_watchers();
    } catch (...) {
        std::cerr << "Unable to watch the music folders: " << describe(std::current_exception()) << std::endl;
    }
}

void Lyrabridge::follow_music_folder_way()
{
    namespace fs = std::filesystem;
    const Way way = trace_music_folder(working_folder);
    std::map<fs::path, std::set<std::string>> wanted;
    wanted[working_folder].insert("data");
    for (const auto& step : way.steps)
        wanted[step.folder].insert(step.name);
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
            } else if (known == way_watchers.end() && ec != std::errc::no_such_file_or_directory) {
                std::cerr << "Unable to watch " << folder << " for the music folder: " << ec.message() << std::endl;
            }
            known = way_watchers.insert_or_assign(folder, std::move(watcher)).first;
        }
        if (known->second) {
            known->second->on_way = true;
            known->second->way_entries = std::move(entries);
        }
    }
    if (!way_timer_ready)
        return;
    if (way.links && !way.folder) {
        if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&way_timer)))
            uv_timer_start(
                &way_timer,
                [](uv_timer_t* timer) { static_cast<Lyrabridge*>(timer->data)->look_again_for_music_folder(); },
                way_check_ms, way_check_ms);
    } else {
        uv_timer_stop(&way_timer);
    }
}

void Lyrabridge::look_again_for_music_folder()
{
    try {
        // Quietly: nothing is printed or read again until "data" leads to a folder.
        if (!library_changed && trace_music_folder(working_folder).folder)
            schedule_library_refresh();
    } catch (...) {
        std::cerr << "Looking for the music folder failed: " << describe(std::current_exception()) << std::endl;
    }
}

void Lyrabridge::close_way_watchers_at(const std::filesystem::path& folder)
{
    for (auto it = way_watchers.lower_bound(folder); it != way_watchers.end() && is_at_or_below(it->first, folder);)
        it = way_watchers.erase(it);
}

void Lyrabridge::on_way_change(const FolderWatcher& watcher, const std::string& name, int events, int status)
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
    const fs::path music = library.folder();
    std::error_code ec;
    const fs::file_type type = fs::status(music, ec).type();
    // New content under a name on the way (a file written as "data") moves nothing while the way
    // neither leads to a folder nor did so before.
    if (events == UV_CHANGE && type != fs::file_type::none && type != fs::file_type::directory &&
        library_watchers.empty())
        return;
    std::cout << "Handle for path: " << watched.string() << " Path changed: " << name << " events: " << events
              << " status: " << status << std::endl;
    if (type == fs::file_type::none)
        std::cerr << "Unable to look at " << music << ": " << ec.message() << std::endl;
    // An entry on the way removed, moved or made (or this folder itself gone): what was reached
    // through it is gone or another folder now, even one that the file system gave the same numbers.
    if (events == UV_RENAME) {
        close_way_watchers_at(entry ? watched / name : watched);
        close_watchers_at(music);
    }
    watch_new_folders(music);
    schedule_library_refresh();
}

void Lyrabridge::report_unwatchable(const std::filesystem::path& folder, const std::error_code& ec,
                                    std::set<std::filesystem::path>& failing)
{
    // A folder that went away meanwhile is no failure: its removal is reported by itself.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return;
    // Reported once, not again on every change while it stays so.
    if (failing.insert(folder).second && unwatchable_folders.count(folder) == 0)
        std::cerr << "Unable to watch every music folder: skipping " << folder << ": " << ec.message() << std::endl;
}

void Lyrabridge::watch_folder(const LibraryFolder& folder, std::set<std::filesystem::path>& failing)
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

void Lyrabridge::sync_library_watchers()
{
    // Exactly the folders that the index reads: those the library walk enters.
    std::set<std::filesystem::path> failing, entered;
    LibraryWalk walk;
    walk.enter = [&](const LibraryFolder& folder) {
        entered.insert(folder.path);
        watch_folder(folder, failing);
        return true;  // its subfolders may be watchable even when it is not
    };
    walk.failed = [&](const std::filesystem::path& folder, const std::error_code& ec) {
        report_unwatchable(folder, ec, failing);
    };
    walk_library(library.folder(), library.folder(), walk);
    // What is left are folders that are gone, renamed, replaced or no longer reached: their watchers close.
    for (auto it = library_watchers.begin(); it != library_watchers.end();) {
        if (entered.count(it->first) == 0)
            it = library_watchers.erase(it);
        else
            ++it;
    }
    unwatchable_folders = std::move(failing);
    watched_count = library_watchers.size();
}

void Lyrabridge::watch_new_folders(const std::filesystem::path& folder)
{
    if (library_watchers.count(folder) != 0 || !is_at_or_below(folder, library.folder()))
        return;
    struct stat st {};
    // The music folder itself counts even when it is a link; a link below it waits for the next
    // full sync, which knows whether the walk follows it.
    bool root = folder == library.folder();
    if ((root ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::set<std::filesystem::path> failing = unwatchable_folders;
    LibraryWalk walk;
    walk.follow_links = false;
    walk.enter = [&](const LibraryFolder& f) {
        watch_folder(f, failing);
        return true;
    };
    walk.failed = [&](const std::filesystem::path& f, const std::error_code& ec) {
        report_unwatchable(f, ec, failing);
    };
    walk_library(folder, library.folder(), walk);
    unwatchable_folders = std::move(failing);
    watched_count = library_watchers.size();
}

void Lyrabridge::close_watchers_at(const std::filesystem::path& folder)
{
    // Paths order a folder's own path before those below it, and those right after it.
    for (auto it = library_watchers.lower_bound(folder);
         it != library_watchers.end() && is_at_or_below(it->first, folder);) {
        closed_folders.insert(it->first);
        it = library_watchers.erase(it);
    }
    watched_count = library_watchers.size();
}

bool Lyrabridge::watches_at_or_below(const std::filesystem::path& folder) const
{
    auto it = library_watchers.lower_bound(folder);
    return it != library_watchers.end() && is_at_or_below(it->first, folder);
}

void Lyrabridge::on_file_change(uv_fs_event_t* handle, const char* filename, int events, int status)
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
        std::cout << "Handle for path: " << watched.string() << " Path changed: " << name << " events: " << events
                  << " status: " << status << std::endl;
        if (type == fs::file_type::none) {
            // The look-up itself failed (a link loop, a link into a folder that may not be
            // entered); a path that is simply gone is no failure. What stood there before may have
            // been indexed, and the index passes over what it cannot open, so such a change counts
            // like any other.
            std::cerr << "Unable to look at " << changed << ": " << ec.message() << std::endl;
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
        std::cerr << "Handling a change of the music folder failed: " << describe(std::current_exception())
                  << std::endl;
    }
}

void Lyrabridge::schedule_library_refresh()
{
    const uint64_t now = uv_now(loop);
    if (!library_changed) {
        library_changed = true;
        library_changed_since = now;
    }
    if (!library_timer_ready)
        return refresh_library();
    const uint64_t due = std::min(now + refresh_quiet_ms, library_changed_since + refresh_bound_ms);
    uv_timer_start(
        &library_timer,
        [](uv_timer_t* timer) {
            auto* self = static_cast<Lyrabridge*>(timer->data);
            self->refresh_library_if_changed();
        },
        due > now ? due - now : 0, 0);
}

void Lyrabridge::refresh_library()
{
    library_changed = false;
    if (library_timer_ready)
        uv_timer_stop(&library_timer);
    follow_music_folder_way();
    sync_library_watchers();
    closed_folders.clear();
    reindex_library(" after a change");
}

void Lyrabridge::refresh_library_if_changed()
{
    try {
        if (library_changed)
            refresh_library();
    } catch (...) {
        std::cerr << "Handling a change of the music folder failed: " << describe(std::current_exception())
                  << std::endl;
    }
}

void Lyrabridge::reindex_library(const char* when)
{
    try {
        library.index();
    } catch (...) {
        std::cerr << "Unable to index the music library" << when << ": " << describe(std::current_exception())
                  << std::endl;
    }
}

// ---- dispatch ----

void Lyrabridge::handle_request(UserRequest& req)
{
    switch (req.type) {
    case RequestType::STOP:
        stop_playing();
        break;
    case RequestType::PLAY: {
        refresh_library_if_changed();  // a file copied in just now can be asked for at once
        auto track = library.find_matching_track(std::get<std::string>(req.data));
        if (!track)
            respond("No matching song found.");
        else
            play_track(*track);
        break;
    }
    case RequestType::YOUTUBE:
        handle_youtube(std::get<std::string>(req.data), false, false);
        break;
    case RequestType::YOUTUBE_ENQUEUE:
        handle_youtube(std::get<std::string>(req.data), true, false);
        break;
    case RequestType::YOUTUBE_DL:
        handle_youtube(std::get<std::string>(req.data), false, true);
        break;
    case RequestType::YOUTUBE_DL_ENQUEUE:
        handle_youtube(std::get<std::string>(req.data), true, true);
        break;
    case RequestType::ENQUEUE: {
        refresh_library_if_changed();  // a file copied in just now can be asked for at once
        auto track = library.find_matching_track(std::get<std::string>(req.data));
        if (!track)
            respond("No matching song found.");
        else if (!playing && queue.empty())
            play_track(*track);
        else
            enqueue_track(*track);
        break;
    }
    case RequestType::NEXT:
        next_track();
        break;
    case RequestType::VOLUME: {
        double v = std::get<double>(req.data);
        std::cerr << "Setting volume to " << v << std::endl;
        volume = v;
        break;
    }
    case RequestType::QUIT:
        // Leaves the server, then ends the whole process group (the host, or the standalone bot,
        // and any downloader still running).
        ts3.stopConnection(serverConnectionHandlerID, quit_message);
        kill(0, SIGTERM);
        break;
    case RequestType::SEEK:
        seek(std::get<std::chrono::seconds>(req.data));
        break;
    case RequestType::TELL:
        if (!playing)
            respond("No track is playing.");
        else
            respond("{}: {}/{}", static_cast<const Track&>(current_track), utils::format_timestamp(streamer->tell()),
                    utils::format_timestamp(whole_seconds(current_track.duration_secs)));
        break;
    case RequestType::PLAYPAUSE:
        if (playing)
            streamer->playpause();
        else
            respond("No track is playing.");
        break;
    case RequestType::PLAYTRACK:
        play_track(std::get<Track>(req.data));
        break;
    case RequestType::SHOW_QUEUE: {
        std::ostringstream text;
        text << "Queue:\n\n";
        for (const auto& t : queue)
            text << t << "\n";
        respond(text.str().c_str());
        break;
    }
    case RequestType::ENQUEUETRACK: {
        const Track& track = std::get<Track>(req.data);
        if (!playing && queue.empty())
            play_track(track);
        else
            enqueue_track(track);
        break;
    }
#ifndef LYRABRIDGE_STANDALONE
    case RequestType::POPQUEUE:
        if (!queue.empty()) {
            respond("Popped track {} from front of queue.", queue.front());
            queue.pop_front();
        }
        break;
#endif
    default:
        std::cerr << "Unhandled enumeration value: " << static_cast<int>(req.type) << std::endl;
        break;
    }
}

void Lyrabridge::seek(std::chrono::seconds position)
{
    if (static_cast<double>(position.count()) >= current_track.duration_secs) {
        respond("I can't seek past the end of the current track!");
        return;
    }
    if (!streamer) {
        respond("Unable to seek: {}", no_streamer_text);
        return;
    }
    // The stated length can be wrong (a caller's mistake, a file changed on disk), so the source
    // may refuse the seek; the streamer is then idle with an empty buffer. The track is paused for
    // the seek, so that the value it would have sent next is known exactly and a refused seek goes
    // on from there, neither replaying nor skipping anything.
    const bool was_streaming = streamer->streaming();
    if (was_streaming)
        streamer->playpause();  // idle now, with the buffer and the source kept
    std::optional<int64_t> before;
    try {
        before = streamer->tell_values();
    } catch (...) {
        // Without a position to return to, a refused seek ends the track (below).
    }
    try {
        streamer->seek_to(position);
        if (was_streaming)
            streamer->playpause();  // plays on from the new position
        return;
    } catch (...) {
        respond("Unable to seek: {}", describe(std::current_exception()));
    }
    if (!playing)
        return;  // a stopped track has nothing to go on with
    if (before) {
        try {
            streamer->seek_to_values(*before);  // idle: moves the source only
            if (was_streaming)
                streamer->playpause();  // resumes from there; a paused track stays paused
            return;
        } catch (...) {
            std::cerr << "Unable to return to " << *before / audio_format::values_per_second
                      << " s after a failed seek: " << describe(std::current_exception()) << std::endl;
        }
    }
    // The source cannot go on: the track ends as if it had run out, and the queue moves on.
    finished_generation = track_generation.load();
    on_track_finished(&track_finished);
}

// Web requests: the fetcher downloads on this loop and calls back here, on the loop thread.
void Lyrabridge::handle_youtube(std::string& url, bool should_enqueue, bool should_keep)
{
    youtube_fetcher::strip_url_markup(url);

    auto on_success = [this, should_enqueue, should_keep](const std::string& title, const std::string& artist,
                                                          const std::string& file) {
        // Runs inside libuv's process-exit callback: nothing may leave it.
        try {
            std::optional<Track> track;
            try {
                track.emplace(artist, "", title, file, [should_keep, file] { remove_download(should_keep, file); });
            } catch (const std::exception& e) {
                // The fetched file's length could not be read: answered like a failed download.
                respond("Failed to stream YT url: {}", e.what());
                return;
            }
            if (!should_enqueue || (!playing && queue.empty()))
                play_track(*track);
            else
                enqueue_track(*track);
        } catch (...) {
            std::cerr << "A fetched track failed: " << describe(std::current_exception()) << std::endl;
        }
    };
    auto on_failure = [this](const std::string& message) {
        try {
            respond("Failed to stream YT url: {}", message);
        } catch (...) {
            std::cerr << "A failed fetch could not be answered: " << describe(std::current_exception()) << std::endl;
        }
    };
    // The new fetcher is in place before the old one goes: an abandoned download reports nothing.
    yt_fetcher = FetcherPtr(new YoutubeFetcher(url, should_keep, std::move(on_success), std::move(on_failure)),
                            [](YoutubeFetcher* f) { delete f; });
}

// ---- playback ----

void Lyrabridge::play_track(const Track& t)
{
    if (!try_play(t))
        next_track();
}

bool Lyrabridge::try_play(const Track& t)
{
    if (playing)
        stop_playing();
    try {
        if (!streamer)
            throw std::runtime_error(no_streamer_text);
        t.pre_play();
        std::unique_ptr<SoundSource> source;
        auto extension = t.path.extension();
        if (extension == ".opus")
            source = std::make_unique<OpusSoundSource>(t.path.string());
        else if (extension == ".pipe")
            source = std::make_unique<PipeSoundSource>(t.path.string());
        else
            source = std::make_unique<RawSoundSource>(t.path.string());
        // No streaming thread runs here (playing is false), so no end report can carry this number
        // except one of the track started now.
        ++track_generation;
        streamer->start(std::move(source));
        playing = true;
        current_track = t;
        ev_track_started(t);
        respond("Now playing: {}", t);
        return true;
    } catch (const std::runtime_error& e) {
        respond("Unable to play track: {}", e.what());
        current_track = Track();
        return false;
    }
}

void Lyrabridge::next_track()
{
    // A loop rather than recursion through play_track, so that a long queue of tracks that all
    // fail to start is worked through without deepening the stack; the order is the same.
    while (!queue.empty()) {
        Track next = std::move(queue.front());
        queue.pop_front();
        if (try_play(next))
            return;
    }
    if (playing)
        stop_playing();
}

void Lyrabridge::enqueue_track(const Track& t)
{
    queue.push_back(t);
    respond("Enqueued: {}", t);
}

void Lyrabridge::stop_playing()
{
    if (streamer)
        streamer->stop();
    // A failing handler or callback must not leave the state half changed.
    try {
        ev_track_stopped(current_track);
    } catch (...) {
        std::cerr << "A track-stopped handler failed: " << describe(std::current_exception()) << std::endl;
    }
    playing = false;
    try {
        current_track.played();
    } catch (...) {
        std::cerr << "A track's end callback failed: " << describe(std::current_exception()) << std::endl;
    }
}

// ---- chat ----

template <typename... Args>
void Lyrabridge::respond(const char* format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        ts3.requestSendChannelTextMsg(serverConnectionHandlerID, format, userManager->own_channel.load(), nullptr);
    } else {
        std::string writable(format);  // format_helper cuts its text in place
        std::ostringstream text;
        fmt::format_helper(text, writable.data(), args...);
        ts3.requestSendChannelTextMsg(serverConnectionHandlerID, text.str().c_str(), userManager->own_channel.load(),
                                      nullptr);
    }
}

void Lyrabridge::send_message(const std::string& msg)
{
    respond(msg.c_str());
}

IUserManager& Lyrabridge::get_user_manager()
{
    return *userManager;
}

void Lyrabridge::set_client_info(uint64_t myID, uint64_t channelID)
{
    std::cerr << "My client info: myID: " << myID << ", channelID: " << channelID << std::endl;
    userManager->own_id = static_cast<uint16_t>(myID);
    userManager->self_joined_channel(channelID);
}

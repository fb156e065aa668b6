#include "lyrabridge.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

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
        utils::print_line(stdout, uv_strerror_r(r, text, sizeof text));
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
        utils::print_line(stderr, "Unable to remove ", file, ": ", ec.message());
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
        utils::print_line(stderr, "Lyrabridge start-up failed: ", what, ": ",
                          utils::describe(std::current_exception()));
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
      startConnection(start_connection), folder_watch(library.folder(), [this] { reindex_library(" after a change"); })
{
    utils::print_line(stdout, "Initializing Lyrabridge...");
    setup_loop();
    userManager = std::make_unique<UserManager>(ts3, schID);
    loop_thread = std::thread(&Lyrabridge::start, this);
}
#else
Lyrabridge::Lyrabridge(TS3Functions& ts3)
    : current_track(), ts3(ts3), folder_watch(library.folder(), [this] { reindex_library(" after a change"); })
{
    utils::print_line(stdout, "Initializing Lyrabridge...");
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
        utils::print_line(stderr, "Lyrabridge loop failed: ", utils::describe(std::current_exception()));
        try {
            close_loop();
        } catch (...) {}
    }
}

void Lyrabridge::load_config()
{
    auto load_defaults = [this](const std::string& reason) {
        utils::print_line(stderr, "Error loading config file: ", reason, ", loading defaults.");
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
            utils::print_line(stderr, "Config value \"", keys[i], "\" is missing or not a string; not connecting.");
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
    utils::print_line(stderr, "Unable to start connection to server: ", (have_text ? text : ""));
    if (have_text)
        ts3.freeMemory(text);
}

void Lyrabridge::set_description(const TrackInfo& t)
{
    std::ostringstream text;
    text << "Currently playing: " << t;
    utils::print_line(stderr, "Changing description to: ", text.str());
    ts3.requestClientEditDescription(serverConnectionHandlerID, userManager->own_id, text.str().c_str(),
                                     "setClientSelfDescription");
}

// ---- the loop ----

void Lyrabridge::start_loop()
{
    start_step("watching the music folders", [this] { folder_watch.start(loop); });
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
    folder_watch.close();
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
            utils::print_line(stderr, "Request ", static_cast<int>(request.type),
                              " failed: ", utils::describe(std::current_exception()));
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
        utils::print_line(stdout, "Track finished.");
        try {
            ev_track_finished(current_track);
        } catch (...) {
            utils::print_line(stderr, "A track-finished handler failed: ", utils::describe(std::current_exception()));
        }
        next_track();
    } catch (...) {
        utils::print_line(stderr, "Handling the end of a track failed: ", utils::describe(std::current_exception()));
    }
}

void Lyrabridge::reindex_library(const char* when)
{
    try {
        library.index();
    } catch (...) {
        utils::print_line(stderr, "Unable to index the music library", when, ": ",
                          utils::describe(std::current_exception()));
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
        folder_watch.refresh_if_changed();  // a file copied in just now can be asked for at once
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
        folder_watch.refresh_if_changed();  // a file copied in just now can be asked for at once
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
        utils::print_line(stderr, "Setting volume to ", v);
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
        utils::print_line(stderr, "Unhandled enumeration value: ", static_cast<int>(req.type));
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
        respond("Unable to seek: {}", utils::describe(std::current_exception()));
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
            utils::print_line(stderr, "Unable to return to ", *before / audio_format::values_per_second,
                              " s after a failed seek: ", utils::describe(std::current_exception()));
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
            utils::print_line(stderr, "A fetched track failed: ", utils::describe(std::current_exception()));
        }
    };
    auto on_failure = [this](const std::string& message) {
        try {
            respond("Failed to stream YT url: {}", message);
        } catch (...) {
            utils::print_line(stderr,
                              "A failed fetch could not be answered: ", utils::describe(std::current_exception()));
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
        utils::print_line(stderr, "A track-stopped handler failed: ", utils::describe(std::current_exception()));
    }
    playing = false;
    try {
        current_track.played();
    } catch (...) {
        utils::print_line(stderr, "A track's end callback failed: ", utils::describe(std::current_exception()));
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
    utils::print_line(stderr, "My client info: myID: ", myID, ", channelID: ", channelID);
    userManager->own_id = static_cast<uint16_t>(myID);
    userManager->self_joined_channel(channelID);
}

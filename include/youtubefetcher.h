#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "edition.h"

// Reports a fetched track: title, artist and the path of the playable Opus file.
using success_fn = std::function<void(const std::string& title, const std::string& artist, const std::string& file)>;
// Reports why a fetch failed.
using failure_fn = std::function<void(const std::string& message)>;

// Closes a heap-allocated process handle; the handle's memory is released only in its close
// callback, once libuv has finished with it. Loop thread, or any thread once the loop no longer
// runs (the close callback then runs at the loop's next turn).
struct ProcessHandleCloser {
    void operator()(uv_process_t* handle) const noexcept;
};
using process_handle_ptr = std::unique_ptr<uv_process_t, ProcessHandleCloser>;

// Fetches the audio of one web video with the downloader program (edition::downloader, or
// edition::downloader_fallback when only that one is on the search path) into
// "tmp_data/<time-based uuid>.opus" and, when a lasting copy is wanted, copies it with ffmpeg,
// tagged, to "data/<artist>_<title>.opus". Exactly one of the two callbacks is called, from the
// constructor when the downloader cannot be started, otherwise from the exit callback of the last
// child; none is called once the fetcher has been destroyed.
//
// Threads: loop thread only (libuv's default loop, which must be the loop that reaps the children).
// The destructor may also run after the loop thread has ended; youtube_fetcher::close_abandoned()
// must then be called and the loop run once more (uv_run with UV_RUN_NOWAIT) so that the handles'
// close callbacks release them.
// The callbacks must not throw: they run inside libuv's process-exit callbacks.
class YoutubeFetcher {
public:
    // Starts the download at once. Never throws for a child that cannot be started: that is reported
    // through `fail` before the constructor returns.
    YoutubeFetcher(const std::string& url, bool should_keep, success_fn succ, failure_fn fail);
    // Ends the interest in any child still running: the child runs on and its files stay, but its
    // exit is reported to no one (it is still reaped when it exits).
    ~YoutubeFetcher();

    YoutubeFetcher(const YoutubeFetcher&) = delete;
    YoutubeFetcher& operator=(const YoutubeFetcher&) = delete;

    // Where this download's files go: "tmp_data/" and the UUID text.
    const std::string& base() const { return filename_base; }

private:
    void on_ytdl_exit(uv_process_t* handle, int64_t exit_code, int signal);
    void copy_and_tag(std::string& orig_filename);
    void on_ffmpeg_exit(uv_process_t* handle, int64_t exit_code, int signal);

    success_fn succ_callback;
    failure_fn fail_callback;
    // The downloader's process handle; data points to this fetcher. Loop thread only.
    process_handle_ptr youtube_dl;
    // The copy step's process handle; empty until the copy starts. Loop thread only.
    process_handle_ptr ffmpeg;
    std::string filename_base;
    bool should_keep;
    std::string song_filename;
    std::string artist;
    std::string title;
};

namespace youtube_fetcher {

// The music folder, where kept copies go.
inline constexpr const char* music_folder = "data";

// The kept copy's name: "data/" + artist + "_" + title + ".opus", with every "/" and NUL of the part
// after "data/" replaced by "-", so the name never leaves the music folder. When the part after
// "data/" would be longer than `name_max` bytes, artist and title are shortened (each keeps up to
// half the room, a short one leaving the rest to the other) without cutting a UTF-8 character, so
// that the file system takes the name; the tags keep the whole texts. A shortened name carries
// "~" and name_digest of the whole artist + "_" + title before ".opus", so that two different
// texts whose beginnings agree never share a file.
std::string kept_filename(const std::string& artist, const std::string& title, size_t name_max = 255);

// Hexadecimal digits of name_digest.
inline constexpr size_t name_digest_digits = 12;
// The low 48 bits of the 64-bit FNV-1a hash of text, as 12 lower-case hexadecimal digits.
std::string name_digest(std::string_view text);

// Whether `program` would be found as execvp finds it: a name with a "/" as it stands, else in the
// folders of PATH (the system's default search path when PATH is unset; an empty entry is the
// working folder), as a regular file that this process may execute.
bool on_search_path(const std::string& program);

// The downloader to start: `preferred` when it is on the search path or there is no `fallback`
// (null) or the fallback is not there either (so that starting it fails as for any missing
// program); otherwise `fallback`.
std::string choose_downloader(const char* preferred = edition::downloader,
                              const char* fallback = edition::downloader_fallback);

// The longest file name, in bytes, that `folder`'s file system takes; 255 when it cannot be told.
size_t name_max(const std::string& folder);

// Closes the handles of abandoned children that still run, whose exit would otherwise be awaited
// to reap them: for the loop's end, before its last turn. Those children are then not reaped by
// libuv. Loop thread, or any thread once the loop no longer runs.
void close_abandoned();

// Unwraps a web address that chat delivers as "[URL]address[/URL]": when the text begins with
// "[URL]" (or "[url]" when `lower_case_too`), those five characters go, and then the last six
// characters of the rest (the closing tag's place, not compared). With fewer than six characters
// after the opening tag only the opening tag goes. Any other text stays as it is.
void strip_url_markup(std::string& url, bool lower_case_too = edition::unwraps_lower_case_url_markup);

}  // namespace youtube_fetcher

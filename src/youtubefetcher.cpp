#include "youtubefetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "edition.h"
#include "libuv_utils.h"
#include "utils.h"

void ProcessHandleCloser::operator()(uv_process_t* handle) const noexcept
{
    // libuv keeps the handle on its lists until the close completes; only then may it go.
    uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) { delete reinterpret_cast<uv_process_t*>(h); });
}

namespace {

bool ends_with(const std::string& text, std::string_view tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void drop_tail(std::string& text, std::string_view tail)
{
    if (ends_with(text, tail))
        text.resize(text.size() - tail.size());
}

// Spawns `args[0]` (looked up on the search path) with no standard streams (libuv connects them to
// /dev/null), the inherited environment and working folder. Returns libuv's result.
int spawn(uv_process_t* handle, std::vector<std::string>& args, uv_exit_cb on_exit)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    uv_process_options_t options{};
    options.exit_cb = on_exit;
    options.file = argv[0];
    options.args = argv.data();
    return uv_spawn(uv_default_loop(), handle, &options);
}

process_handle_ptr new_process_handle(void* owner)
{
    process_handle_ptr handle{new uv_process_t{}};
    handle->data = owner;
    return handle;
}

// Handles of abandoned children that still run. Each is kept until its child exits, so that libuv
// reaps the child (a closed handle would leave it a zombie until the bot ends), and is then closed
// without anyone hearing of the outcome. Loop thread only.
std::set<uv_process_t*> abandoned_children;

void on_abandoned_exit(uv_process_t* handle, int64_t, int)
{
    abandoned_children.erase(handle);
    ProcessHandleCloser{}(handle);
}

// Gives up a process handle: one whose child still runs is left to be reaped; any other is closed
// at once.
void abandon(process_handle_ptr& handle)
{
    if (!handle)
        return;
    auto* raw = handle.get();
    if (!uv_is_active(reinterpret_cast<uv_handle_t*>(raw))) {
        handle.reset();
        return;
    }
    raw->data = nullptr;
    raw->exit_cb = on_abandoned_exit;
    abandoned_children.insert(handle.release());
}

}  // namespace

namespace youtube_fetcher {

namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends between two characters: a cut
// inside a multi-byte UTF-8 sequence moves back to the sequence's first byte. Text that is no
// UTF-8 there (a continuation byte with no lead byte within reach) is cut where it stands.
std::string utf8_prefix(const std::string& text, size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    size_t cut = bytes;
    for (size_t back = 0; cut > 0 && continuation(cut) && back < 3; ++back)
        --cut;
    if (continuation(cut))
        cut = bytes;
    return text.substr(0, cut);
}

// The 64-bit FNV-1a hash of text.
uint64_t fnv1a_64(std::string_view text)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3u;
    }
    return hash;
}

}  // namespace

std::string name_digest(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    const uint64_t hash = fnv1a_64(text);
    std::string out(name_digest_digits, '0');
    for (size_t i = 0; i < name_digest_digits; ++i)
        out[name_digest_digits - 1 - i] = hex[(hash >> (4 * i)) & 0xF];
    return out;
}

std::string kept_filename(const std::string& artist, const std::string& title, size_t name_max)
{
    constexpr std::string_view separator = "_";
    constexpr std::string_view extension = ".opus";
    constexpr std::string_view digest_mark = "~";
    // Bytes that artist and title may take together. A name the file system refuses would make
    // ffmpeg fail and the whole download would be lost for want of a shorter name.
    const size_t fixed = separator.size() + extension.size();
    size_t room = name_max > fixed ? name_max - fixed : 0;
    std::string kept_artist = artist;
    std::string kept_title = title;
    std::string digest;
    if (artist.size() + title.size() > room) {
        // Shortened texts can collide where the whole ones differ, and the copy overwrites an
        // existing file: a digest of the whole texts keeps different downloads apart.
        const size_t digest_size = digest_mark.size() + name_digest_digits;
        if (room >= digest_size) {
            digest = std::string(digest_mark) + name_digest(artist + std::string(separator) + title);
            room -= digest_size;
        }
        // Each keeps what it needs up to half the room; a short one leaves the rest to the other,
        // so that both stay recognisable.
        const size_t artist_half = room / 2;
        const size_t title_half = room - artist_half;
        if (artist.size() <= artist_half) {
            kept_title = utf8_prefix(title, room - artist.size());
        } else if (title.size() <= title_half) {
            kept_artist = utf8_prefix(artist, room - title.size());
        } else {
            kept_artist = utf8_prefix(artist, artist_half);
            kept_title = utf8_prefix(title, title_half);
        }
    }
    std::string name = kept_artist;
    name += separator;
    name += kept_title;
    name += digest;
    name += extension;
    // Byte for byte: "/" and NUL never occur inside a multi-byte UTF-8 sequence.
    for (char& c : name)
        if (c == '/' || c == '\0')
            c = '-';
    return std::string(music_folder) + "/" + name;
}

bool on_search_path(const std::string& program)
{
    auto runnable = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
    };
    if (program.empty())
        return false;
    if (program.find('/') != std::string::npos)
        return runnable(program);

    std::string search_path;
    if (const char* path = std::getenv("PATH")) {
        search_path = path;
    } else {
        // execvp's own default when PATH is unset.
        size_t size = confstr(_CS_PATH, nullptr, 0);
        if (size > 0) {
            std::string buffer(size, '\0');
            confstr(_CS_PATH, buffer.data(), size);
            search_path = buffer.c_str();
        }
    }
    for (size_t start = 0;;) {
        size_t end = search_path.find(':', start);
        std::string folder = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (runnable(folder.empty() ? program : folder + "/" + program))
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

std::string choose_downloader(const char* preferred, const char* fallback)
{
    if (fallback != nullptr && !on_search_path(preferred) && on_search_path(fallback))
        return fallback;
    return preferred;
}

size_t name_max(const std::string& folder)
{
    long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : 255;
}

void close_abandoned()
{
    for (auto* handle : abandoned_children)
        ProcessHandleCloser{}(handle);
    abandoned_children.clear();
}

void strip_url_markup(std::string& url, bool lower_case_too)
{
    if (url.size() <= 4)
        return;
    std::string_view opening(url.data(), 5);
    if (opening != "[URL]" && !(lower_case_too && opening == "[url]"))
        return;
    url.erase(0, 5);
    if (url.size() >= 6)
        url.resize(url.size() - 6);
}

}  // namespace youtube_fetcher

YoutubeFetcher::YoutubeFetcher(const std::string& url, bool should_keep, success_fn succ, failure_fn fail)
    : succ_callback(std::move(succ)), fail_callback(std::move(fail)), should_keep(should_keep)
{
    uuid_t uuid;
    uuid_generate_time(uuid);
    char uuid_text[37];
    uuid_unparse(uuid, uuid_text);
    filename_base = std::string("tmp_data/") + uuid_text;

    // The URL comes from chat: it goes after the end-of-options marker, so that a text beginning
    // with "-" can never be read as an option, and it never passes through a shell.
    std::vector<std::string> args{
        youtube_fetcher::choose_downloader(),
        "-x",
        "--audio-quality",
        "0",
        "--audio-format",
        "opus",
        "--no-playlist",
        "--write-info-json",
        "-o",
        filename_base + ".%(ext)s",
        "--",
        url,
    };

    youtube_dl = new_process_handle(this);
    int err = spawn(youtube_dl.get(), args,
                    member<YoutubeFetcher, &YoutubeFetcher::on_ytdl_exit, uv_process_t*, int64_t, int>()());
    if (err != 0)
        fail_callback(uv_strerror(err));
}

YoutubeFetcher::~YoutubeFetcher()
{
    // The children themselves run on; their exit is reported to no one. Each handle is freed by its
    // close callback (ProcessHandleCloser), youtube_dl first; one whose child still runs is closed
    // once that child has been reaped (or by close_abandoned).
    abandon(youtube_dl);
    abandon(ffmpeg);
}

void YoutubeFetcher::on_ytdl_exit(uv_process_t*, int64_t exit_code, int signal)
{
    if (exit_code != 0 || signal != 0) {
        utils::print_line(stderr, "youtube-dl exited with exit code ", exit_code, " / signal ", signal);
        fail_callback("youtube-dl exited with non-zero exit code or was killed by signal.");
        return;
    }

    std::string info_filename = filename_base + ".info.json";
    std::string audio_filename = filename_base + ".opus";

    // The metadata file goes whatever happens below, also when a callback throws.
    struct RemoveOnExit {
        const std::string& path;
        std::ifstream& stream;
        ~RemoveOnExit()
        {
            stream.close();
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    };
    std::ifstream info;
    RemoveOnExit remover{info_filename, info};

    try {
        info.open(info_filename);
        nlohmann::json metadata = nlohmann::json::parse(info);
        std::string uploader = metadata["uploader"].get<std::string>();
        title = metadata["title"].get<std::string>();

        auto split = title.find(" - ");
        if (split != std::string::npos) {
            artist = title.substr(0, split);
            title = title.substr(split + 3);
        } else {
            artist = uploader;
        }
        drop_tail(artist, " - Topic");
        drop_tail(title, " (Official Video)");
        drop_tail(title, " (Audio)");

        if (should_keep)
            copy_and_tag(audio_filename);
        else
            succ_callback(title, artist, audio_filename);
    } catch (const nlohmann::detail::exception& e) {
        utils::print_line(stderr, e.what());
        fail_callback(e.what());
    }
}

void YoutubeFetcher::copy_and_tag(std::string& orig_filename)
{
    std::string artist_tag = "artist=" + artist;
    std::string title_tag = "title=" + title;
    song_filename =
        youtube_fetcher::kept_filename(artist, title, youtube_fetcher::name_max(youtube_fetcher::music_folder));

    std::vector<std::string> args{
        "ffmpeg",          "-y",      "-i",          orig_filename, "-acodec", "copy", "-metadata:s:a:0", artist_tag,
        "-metadata:s:a:0", title_tag, song_filename,
    };

    std::string line = "Starting ffmpeg with args: ";
    for (const auto& arg : args)
        line += arg + ' ';
    utils::print_line(stdout, line);

    ffmpeg = new_process_handle(this);
    int err = spawn(ffmpeg.get(), args,
                    member<YoutubeFetcher, &YoutubeFetcher::on_ffmpeg_exit, uv_process_t*, int64_t, int>()());
    if (err != 0)
        fail_callback(uv_strerror(err));
}

void YoutubeFetcher::on_ffmpeg_exit(uv_process_t*, int64_t exit_code, int signal)
{
    if (exit_code == 0 && signal == 0) {
        succ_callback(title, artist, song_filename);
        return;
    }
    utils::print_line(stderr, "ffmpeg exited with exit code ", exit_code, " / signal ", signal);
    fail_callback("ffmpeg exited with non-zero exit code or was killed by signal.");
}

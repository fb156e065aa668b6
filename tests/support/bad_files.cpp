/*
 * Creates pipes and device links posing as tracks, offers them to the bot over D-Bus and checks
 * how it refuses them. The table says for each file whether the method call itself reports the
 * error or the chat does afterwards, and the check follows that flag. Calls carry a time bound, so
 * a bot that blocks on such a file shows up as a failure instead of hanging the test.
 */
#include "bad_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "eventually.h"
#include "service_calls.h"
#include "service_listener.h"

namespace fs = std::filesystem;

const std::vector<BadTrack> bad_tracks = {
    // Read for its length on the D-Bus thread: the call itself is refused.
    {"OpusPipePlayTrack", "playTrack", "silent.opus", true},
    {"OpusPipePlayTrackEx", "playTrackEx", "silent.opus", true},
    {"OpusPipeQueueTrackEx", "queueTrackEx", "silent.opus", true},
    // Opened on the loop thread only: accepted, then refused in the chat.
    {"RawPipe", "playTrack", "silent.raw", false},
    {"DevZero", "playTrack", "zero.raw", false},
    {"DevUrandom", "playTrack", "random.raw", false},
};

std::vector<fs::path> make_bad_tracks(const fs::path& folder)
{
    const std::vector<fs::path> pipes = {folder / "silent.opus", folder / "silent.raw"};
    for (const fs::path& pipe : pipes)
        make_fifo(pipe);
    fs::create_symlink("/dev/zero", folder / "zero.raw");
    fs::create_symlink("/dev/urandom", folder / "random.raw");
    // Just the pipes, not the device links.
    return pipes;
}

std::string not_regular_refusal(const fs::path& path)
{
    return "Unable to play track: " + path.string() + " is not a regular file";
}

bool refused_at_once(sdbus::IProxy& proxy, const BadTrack& row, const fs::path& folder,
                     const std::function<size_t(const std::string&)>& sent, std::chrono::milliseconds bound)
{
    const fs::path path = folder / row.file;
    const std::string refusal = not_regular_refusal(path);
    // Counted before the call, as the chat refusal may go out before the reply is handled. If the
    // same text was already sent twice, a third one is needed to pass.
    const size_t refused_before = sent(refusal);
    const std::string answer = call_track_method(proxy, row.method, path.string(), bound);
    if (row.refused_by_call) {
        EXPECT_EQ(answer, std::string(track_unavailable) + ": " + path.string() + " is not a regular file");
        // True even when the answer differed; that mismatch is already recorded as a test failure
        // by the check above.
        return true;
    }
    EXPECT_EQ(answer, "");
    return eventually([&] { return sent(refusal) >= refused_before + 1; }, bound);
}

std::optional<std::vector<std::string>> users_within(sdbus::IProxy& proxy, std::chrono::milliseconds bound)
{
    try {
        auto call = proxy.createMethodCall(ServiceListener::service, "getUsers");
        auto reply = proxy.callMethod(call, bound);
        std::vector<std::string> users;
        reply >> users;
        return users;
    } catch (const sdbus::Error& e) {
        // A timeout arrives here too, as an sdbus::Error, so an empty list always means that the
        // service answered with no users.
        ADD_FAILURE() << "getUsers: " << e.getName() << ": " << e.getMessage();
        return std::nullopt;
    }
}

void make_fifo(const fs::path& path)
{
    // ASSERT returns from this function only; a caller carries on after the recorded failure.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

bool is_named_pipe(const fs::path& path)
{
    struct stat st {};
    // lstat does not follow links, so a symlink to a pipe gives false, as does a missing path.
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

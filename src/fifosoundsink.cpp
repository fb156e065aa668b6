#include "fifosoundsink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "soundstreamer.h"
#include "utils.h"

namespace {

void ignore_sigpipe()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

int open_fifo(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

FIFOSoundSink::FIFOSoundSink(const std::string& path, int channels) : channels(channels)
{
    ignore_sigpipe();
    // Only a named pipe takes the audio: written into a regular file left at the path, the stream
    // would grow it without end and fill the disk, and opening a device can have effects of its
    // own. The kind (of what a link leads to) is looked at before the open, and again on what was
    // opened, in case the path changed in between.
    auto refuse = [&] {
        dst_fd.reset();
        utils::print_line(stderr, path, " exists and is not a FIFO; its audio is dropped");
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
        if (S_ISDIR(st.st_mode))  // said as the open would have said it
            utils::print_line(stderr, "Unable to open FIFO ", path, ": ", std::strerror(EISDIR),
                              "; its audio is dropped");
        else
            refuse();
        return;
    }
    dst_fd.reset(open_fifo(path));
    if (dst_fd) {
        if (::fstat(dst_fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
            refuse();
        return;
    }
    int err = errno;
    if (::mkfifo(path.c_str(), 0644) == 0) {
        dst_fd.reset(open_fifo(path));
        if (dst_fd) {
            if (::fstat(dst_fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
                refuse();
            return;
        }
        err = errno;
    } else if (errno != EEXIST) {
        err = errno;
    }
    utils::print_line(stderr, "Unable to open FIFO ", path, ": ", std::strerror(err), "; its audio is dropped");
}

FIFOSoundSink::~FIFOSoundSink() = default;

bool FIFOSoundSink::send_samples(std::span<int16_t> samples)
{
    if (!dst_fd)
        return true;
    // Results are not looked at: a full pipe (nobody listening) or a short write loses audio,
    // which is all a listener-less FIFO can do without stalling the stream.
    if (channels != 1) {
        [[maybe_unused]] ssize_t r = ::write(dst_fd.get(), samples.data(), samples.size() * sizeof(int16_t));
        return true;
    }
    // One full block's worth of frames; longer spans go out in pieces.
    std::array<int16_t, StreamPacing::max_block_values / audio_format::channels> mono;
    const size_t frames = samples.size() / audio_format::channels;
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(mono.size(), frames - done);
        for (size_t i = 0; i < n; ++i) {
            const int l = samples[2 * (done + i)];
            const int r = samples[2 * (done + i) + 1];
            mono[i] = static_cast<int16_t>(l / 2 + r / 2);  // each half truncated toward zero; always fits
        }
        [[maybe_unused]] ssize_t r = ::write(dst_fd.get(), mono.data(), n * sizeof(int16_t));
        done += n;
    }
    return true;
}

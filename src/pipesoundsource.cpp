#include "pipesoundsource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils.h"

using namespace std::chrono;
using audio_format::bytes_per_second;
using audio_format::bytes_per_value;

namespace {

constexpr ssize_t frame_bytes = audio_format::channels * bytes_per_value;

std::string system_error_text(int err)
{
    return std::strerror(err);
}

// Waits until some program has opened the FIFO that reader (open non-blocking for reading) refers
// to for writing, or has already written to it and gone, for at most bound. A blocking open for
// reading returns exactly when a writer arrives; it runs on a helper thread so that the wait can
// be bounded, and a writer of our own releases it when time runs out.
bool wait_for_writer(int reader, milliseconds bound)
{
    const std::string same_pipe = "/proc/self/fd/" + std::to_string(reader);
    UniqueFd arrived(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!arrived)
        throw std::runtime_error("Unable to wait for the pipe's writer: " + system_error_text(errno));

    UniqueFd blocking_reader;
    std::thread opener([&] {
        blocking_reader.reset(::open(same_pipe.c_str(), O_RDONLY | O_CLOEXEC));
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(arrived.get(), &one, sizeof one);
    });

    bool writer_seen = false;
    const auto deadline = steady_clock::now() + bound;
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        pollfd fds[2] = {{reader, POLLIN, 0}, {arrived.get(), POLLIN, 0}};
        const int p = ::poll(fds, 2, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
        if (p < 0 && errno == EINTR)
            continue;
        // Data waiting, a writer that came and went (hang-up), or the blocking open returned.
        writer_seen = p > 0;
        break;
    }

    // Make sure the opener's open returns: be a writer ourselves until it has (this writes nothing).
    UniqueFd own_writer(::open(same_pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    opener.join();
    return writer_seen;
}

std::string seconds_text(milliseconds ms)
{
    std::ostringstream s;
    s << static_cast<double>(ms.count()) / 1000.0;
    return s.str();
}

}  // namespace

PipeSoundSource::PipeSoundSource(const std::string& path, milliseconds writer_wait)
{
    // A device or socket would feed the store without end, and opening some devices has effects
    // of its own: the kind is looked at before the open (what a link leads to), and again on what
    // was opened, in case the path changed in between. A regular file is let through and ends at
    // once, since splice refuses it.
    auto playable = [](const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode); };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !playable(st))
        throw std::runtime_error(path + " is neither a named pipe nor a regular file");

    // Opened non-blocking so that the wait for a writer has a bound; reads wait in poll() instead,
    // where a stop of the streamer can reach them.
    src_fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!src_fd)
        throw std::runtime_error("Unable to open file; does it exist?");
    if (::fstat(src_fd.get(), &st) != 0)
        throw std::runtime_error("Unable to open file; does it exist?");
    if (!playable(st))
        throw std::runtime_error(path + " is neither a named pipe nor a regular file");
    if (S_ISFIFO(st.st_mode) && !wait_for_writer(src_fd.get(), writer_wait))
        throw std::runtime_error("No program opened the pipe for writing within " + seconds_text(writer_wait) +
                                 " seconds");

    store_fd.reset(::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!store_fd)
        throw std::runtime_error("Error opening temporary store, " + system_error_text(errno));

    wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd)
        throw std::runtime_error("Unable to make the pipe's wake-up: " + system_error_text(errno));
}

PipeSoundSource::~PipeSoundSource()
{
    src_fd.reset();  // the pipe first, then the store (whose data vanish with it)
    store_fd.reset();
}

void PipeSoundSource::abort_waits()
{
    waits_aborted = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd.get(), &one, sizeof one);
}

void PipeSoundSource::allow_waits()
{
    uint64_t count;
    while (::read(wake_fd.get(), &count, sizeof count) > 0) {}
    waits_aborted = false;
}

ssize_t PipeSoundSource::store_size()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return ::lseek(store_fd.get(), 0, SEEK_END);
}

void PipeSoundSource::load_to_store(size_t n_bytes, bool wait)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    size_t n_copied = 0;
    while (n_copied < n_bytes && !waits_aborted) {
        const ssize_t r = ::splice(src_fd.get(), nullptr, store_fd.get(), nullptr, n_bytes - n_copied,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0) {
            n_copied += static_cast<size_t>(r);
            continue;
        }
        if (r == 0)  // no writer and nothing left: the end of the data for now
            break;
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN) {
            if (!wait)
                break;  // what the producer has written so far is all there is now
            // The producer holds the pipe open but has nothing yet: wait for it or for a stop.
            pollfd fds[2] = {{src_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
            ::poll(fds, 2, -1);
            continue;
        }
        utils::print_line(stderr, "splice failed: errno ", err, " (", std::strerror(err), ")");
        break;
    }
}

std::vector<int16_t> PipeSoundSource::get_samples(samples_t n)
{
    return read(n, true);
}

std::vector<int16_t> PipeSoundSource::get_samples_now(samples_t n)
{
    return read(n, false);
}

std::vector<int16_t> PipeSoundSource::read(samples_t n, bool wait)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // Whole frames only, both ways: a read never ends between the left and the right value, so
    // that a producer whose writes end anywhere never swaps the channels of what follows. The
    // read position therefore always stands at the start of a frame.
    n -= n % audio_format::channels;
    if (n == 0)
        return {};

    // The store first: what arrived before is read from there, and only what is missing is asked
    // of the pipe (a position beyond the store's end asks for the gap as well).
    const ssize_t wanted = static_cast<ssize_t>(n) * bytes_per_value;
    ssize_t available = store_size() - store_offset;
    if (available < wanted) {
        load_to_store(static_cast<size_t>(wanted - available), wait);
        available = store_size() - store_offset;
    }
    // Room for the whole frames the store holds, not for all that was asked: a refill that asks
    // ahead of a slow producer costs no more than what it gets. Part of a frame stays in the store
    // until its other part arrives.
    const ssize_t whole = std::clamp<ssize_t>(available, 0, wanted) / frame_bytes * frame_bytes;
    std::vector<int16_t> out(static_cast<size_t>(whole) / bytes_per_value);

    const size_t n_bytes = static_cast<size_t>(whole);
    size_t n_read = 0;
    auto* bytes = reinterpret_cast<char*>(out.data());
    while (n_read < n_bytes) {
        const ssize_t r = ::pread(store_fd.get(), bytes + n_read, n_bytes - n_read, store_offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        store_offset += r;
        n_read += static_cast<size_t>(r);
    }
    // A read that ended early (a failing store) gives back what it took of an unfinished frame.
    const size_t partial = n_read % frame_bytes;
    store_offset -= static_cast<ssize_t>(partial);
    n_read -= partial;
    out.resize(n_read / bytes_per_value);
    return out;
}

void PipeSoundSource::seek_to(const seconds& seconds)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    store_offset = static_cast<ssize_t>(seconds.count()) * bytes_per_second;
}

seconds PipeSoundSource::tell()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    if (store_offset < 0)
        return seconds(0);
    return seconds(store_offset / bytes_per_second);
}

int64_t PipeSoundSource::tell_values()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return store_offset < 0 ? 0 : store_offset / bytes_per_value;
}

void PipeSoundSource::seek_to_values(int64_t values)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    store_offset = static_cast<ssize_t>(values - values % audio_format::channels) * bytes_per_value;
}

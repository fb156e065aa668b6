/*
 * Plays a regular file as headerless 16-bit samples, read through a stdio stream in the machine's
 * own byte order. Reading, seeking and telling the position all depend on the stream's single file
 * offset, so each takes the lock. That offset counts bytes and is converted to seconds or values.
 */
#include "rawsoundsource.h"

#include <stdexcept>

#include "utils.h"

using audio_format::bytes_per_second;

RawSoundSource::RawSoundSource(const std::string& path)
{
    // A named pipe or a device (/dev/zero, /dev/urandom) would block the open or never end:
    // only a regular file is played as raw samples.
    utils::RegularFile file = utils::open_regular_file(path);
    if (file.failure == utils::RegularFile::Failure::not_regular)
        throw utils::not_regular_file(path);
    if (file)
        src.reset(::fdopen(file.fd.get(), "rb"));
    if (!src)
        throw std::runtime_error("Unable to open file; does it exist?");
    file.fd.release();  // the stream owns the descriptor now
}

RawSoundSource::~RawSoundSource() = default;

std::vector<int16_t> RawSoundSource::get_samples(size_t n)
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<int16_t> out(n);
    size_t n_read = 0;
    // Zero from fread means end of file or a read error; either ends the loop, and the caller gets
    // a shorter, possibly empty, vector.
    while (n_read < n) {
        const size_t got = std::fread(out.data() + n_read, sizeof(int16_t), n - n_read, src.get());
        if (got == 0)
            break;
        n_read += got;
    }
    out.resize(n_read);
    return out;
}

void RawSoundSource::seek_to(const std::chrono::seconds& seconds)
{
    std::lock_guard<std::mutex> g(lock);
    // Also drops an earlier read error, which fseeko alone would leave set.
    std::clearerr(src.get());
    ::fseeko(src.get(), static_cast<off_t>(seconds.count() * bytes_per_second), SEEK_SET);
}

std::chrono::seconds RawSoundSource::tell()
{
    std::lock_guard<std::mutex> g(lock);
    const off_t pos = ::ftello(src.get());
    if (pos < 0)
        return std::chrono::seconds(0);
    return std::chrono::seconds(pos / bytes_per_second);
}

int64_t RawSoundSource::tell_values()
{
    std::lock_guard<std::mutex> g(lock);
    const off_t pos = ::ftello(src.get());
    return pos < 0 ? 0 : pos / audio_format::bytes_per_value;
}

void RawSoundSource::seek_to_values(int64_t values)
{
    std::lock_guard<std::mutex> g(lock);
    // Rounds down to a whole frame so that left and right keep their places: with two channels, 7
    // becomes 6, byte 12.
    std::clearerr(src.get());
    ::fseeko(src.get(), static_cast<off_t>((values - values % audio_format::channels) * audio_format::bytes_per_value),
             SEEK_SET);
}

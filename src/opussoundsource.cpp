/*
 * Serves decoded Opus audio as interleaved 16-bit stereo values from one open file handle.
 * Reading, seeking and position queries all move or consult that handle's single decode position,
 * so each takes the same mutex. The decoder counts in frames, while callers use seconds or single
 * values, and the methods convert between them.
 */
#include "opussoundsource.h"

#include <algorithm>
#include <climits>

OpusSoundSource::OpusSoundSource(std::string path) : opusFile(opus_utils::open_file(path)) {}

OpusSoundSource::~OpusSoundSource() = default;

std::vector<int16_t> OpusSoundSource::get_samples(size_t n)
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<int16_t> out(n);
    size_t n_read = 0;
    while (n_read < n) {
        const int room = static_cast<int>(std::min<size_t>(n - n_read, INT_MAX - 1));
        // The room is given in values but the result counts frames, so 960 frames read advance
        // n_read by 1920. One call may return far less than asked, hence the loop.
        const int frames = op_read_stereo(opusFile.get(), out.data() + n_read, room);
        if (frames <= 0)  // end of stream, no room for a frame, or a decoding error
            break;
        n_read += audio_format::channels * static_cast<size_t>(frames);
    }
    // Cuts the unfilled tail, so a short or empty result marks an early stop.
    out.resize(n_read);
    return out;
}

void OpusSoundSource::seek_to(const std::chrono::seconds& secs)
{
    std::lock_guard<std::mutex> g(lock);
    const int r = op_pcm_seek(opusFile.get(), static_cast<ogg_int64_t>(secs.count()) * audio_format::frames_per_second);
    if (r != 0)
        throw opus_utils::opus_error("op_pcm_seek", r);
}

std::chrono::seconds OpusSoundSource::tell()
{
    std::lock_guard<std::mutex> g(lock);
    const ogg_int64_t frames = op_pcm_tell(opusFile.get());
    if (frames < 0)
        throw opus_utils::opus_error("op_pcm_tell", static_cast<int>(frames));
    return std::chrono::seconds(frames / audio_format::frames_per_second);
}

int64_t OpusSoundSource::tell_values()
{
    std::lock_guard<std::mutex> g(lock);
    const ogg_int64_t frames = op_pcm_tell(opusFile.get());
    if (frames < 0)
        throw opus_utils::opus_error("op_pcm_tell", static_cast<int>(frames));
    return static_cast<int64_t>(frames) * audio_format::channels;
}

void OpusSoundSource::seek_to_values(int64_t values)
{
    std::lock_guard<std::mutex> g(lock);
    // The division rounds to a whole frame: value 7 seeks to frame 3, keeping left and right in
    // step.
    const int r = op_pcm_seek(opusFile.get(), static_cast<ogg_int64_t>(values / audio_format::channels));
    if (r != 0)
        throw opus_utils::opus_error("op_pcm_seek", r);
}

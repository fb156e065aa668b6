/*
 * Opens Opus files as owning handles, measures their length and turns opusfile error codes into
 * exceptions. A path is first opened as a descriptor and checked to be a regular file, then
 * wrapped in a stream that the decoder reads through callbacks.
 */
#include "opusutils.h"

#include <cstdio>
#include <sstream>

#include "soundsource.h"
#include "utils.h"

namespace opus_utils {

namespace {

std::string explain(const std::string& method, int err)
{
    std::ostringstream os;
    os << method << " failed with error code " << err;
    return os.str();
}

}  // namespace

// The text is built here so that what() can stay noexcept and return a pointer that lives as long
// as the exception.
opus_error::opus_error(const std::string& opus_method, int opus_err)
    : std::runtime_error(""), opus_method(opus_method), opus_err(opus_err), explanation(explain(opus_method, opus_err))
{}

const char* opus_error::what() const noexcept
{
    return explanation.c_str();
}

OpusFilePtr open_file(const std::string& path)
{
    utils::RegularFile file = utils::open_regular_file(path);
    if (file.failure == utils::RegularFile::Failure::not_regular)
        throw utils::not_regular_file(path);
    if (!file)
        throw opus_error("op_open_file", OP_EFAULT);  // what op_open_file reports when fopen fails

    OpusFileCallbacks callbacks;
    void* stream = op_fdopen(&callbacks, file.fd.get(), "rb");
    if (stream == nullptr)
        throw opus_error("op_open_file", OP_EFAULT);
    // Released only once op_fdopen has succeeded; keeping it longer would close the descriptor
    // twice.
    file.fd.release();  // the stream owns the descriptor now

    int error = 0;
    OpusFilePtr handle(op_open_callbacks(stream, &callbacks, nullptr, 0, &error));
    if (!handle) {
        // A failed open leaves the stream to us.
        callbacks.close(stream);
        throw opus_error("op_open_file", error);
    }
    return handle;
}

double duration_secs(OggOpusFile* file)
{
    // Link -1 asks for the total over all links of a chained stream.
    const ogg_int64_t total = op_pcm_total(file, -1);
    if (total == OP_EINVAL)
        throw opus_error("op_pcm_total", OP_EINVAL);
    return static_cast<double>(total) / audio_format::frames_per_second;
}

double get_duration_secs(const std::string& path)
{
    // The temporary handle lives until the full expression ends, so the file stays open while it
    // is measured.
    return duration_secs(open_file(path).get());
}

}  // namespace opus_utils

#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <opusfile.h>

namespace opus_utils {

// A failed opusfile call: its name and the error code it reported.
struct opus_error : public std::runtime_error {
    std::string opus_method;
    int opus_err;
    std::string explanation;

    opus_error(const std::string& opus_method, int opus_err);
    const char* what() const noexcept override;
};

// Owns an opusfile handle and frees it with op_free.
struct OpusFileCloser {
    void operator()(OggOpusFile* f) const { op_free(f); }
};
using OpusFilePtr = std::unique_ptr<OggOpusFile, OpusFileCloser>;

// Opens the Ogg Opus file at path as op_open_file would, except that the open cannot block: a path
// that names no regular file (a named pipe, a device) is refused at once. Throws
// utils::not_regular_file for those, and opus_error ("op_open_file") with opusfile's code when the
// file is missing, unreadable or no Opus stream (OP_EFAULT when it cannot be opened at all, as
// op_open_file reports). Any thread.
OpusFilePtr open_file(const std::string& path);

// The whole length of the open stream in seconds. Throws opus_error ("op_pcm_total") when the
// stream has no length to give.
double duration_secs(OggOpusFile* file);

// The whole length of the Ogg Opus file at path, in seconds. Stateless; safe on any thread.
// Throws as open_file and duration_secs do.
double get_duration_secs(const std::string& path);

}  // namespace opus_utils

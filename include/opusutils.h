#pragma once

#include <stdexcept>
#include <string>

namespace opus_utils {

// A failed opusfile call: its name and the error code it reported.
struct opus_error : public std::runtime_error {
    std::string opus_method;
    int opus_err;
    std::string explanation;

    opus_error(const std::string& opus_method, int opus_err);
    const char* what() const noexcept override;
};

// The whole length of the Ogg Opus file at path, in seconds. Stateless; safe on any thread.
// Throws opus_error ("op_open_file" or "op_pcm_total").
double get_duration_secs(const std::string& path);

}  // namespace opus_utils

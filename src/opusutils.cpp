#include "opusutils.h"

#include <memory>
#include <sstream>

#include <opusfile.h>

namespace opus_utils {

namespace {

std::string explain(const std::string& method, int err)
{
    std::ostringstream os;
    os << method << " failed with error code " << err;
    return os.str();
}

struct OpusFileDeleter {
    void operator()(OggOpusFile* f) const { op_free(f); }
};

}  // namespace

opus_error::opus_error(const std::string& opus_method, int opus_err)
    : std::runtime_error(""), opus_method(opus_method), opus_err(opus_err), explanation(explain(opus_method, opus_err))
{
}

const char* opus_error::what() const noexcept { return explanation.c_str(); }

double get_duration_secs(const std::string& path)
{
    int error = 0;
    std::unique_ptr<OggOpusFile, OpusFileDeleter> file(op_open_file(path.c_str(), &error));
    if (!file)
        throw opus_error("op_open_file", error);
    ogg_int64_t total = op_pcm_total(file.get(), -1);
    if (total == OP_EINVAL)
        throw opus_error("op_pcm_total", OP_EINVAL);
    return static_cast<double>(total) / 48000.0;
}

}  // namespace opus_utils

#include "rawsoundsource.h"

#include <stdexcept>

namespace {
constexpr long long bytes_per_second = 192000;
}

RawSoundSource::RawSoundSource(const std::string& path) : src(std::fopen(path.c_str(), "rb"))
{
    if (!src)
        throw std::runtime_error("Unable to open file; does it exist?");
}

RawSoundSource::~RawSoundSource() = default;

std::vector<int16_t> RawSoundSource::get_samples(size_t n)
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<int16_t> out(n);
    size_t n_read = 0;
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

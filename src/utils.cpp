#include "utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <date/date.h>

std::istream& eof(std::istream& is)
{
    if (is.fail())
        return is;
    if (is.get() == std::istream::traits_type::eof()) {
        // Nothing left: the read before us consumed everything, which is success.
        is.clear();
    } else {
        is.unget();
        is.setstate(std::ios::failbit);
    }
    return is;
}

namespace utils {

namespace {
constexpr std::array<const char*, 3> formats{"%S", "%M:%S", "%H:%M:%S"};
}

std::optional<std::chrono::seconds> parse_timestamp(const std::string& tstamp)
{
    std::istringstream in(tstamp);
    std::chrono::seconds res{0};
    for (const char* pattern : formats) {
        in >> date::parse(pattern, res) >> eof;
        if (!in.fail())
            return res;
        in.clear();
        in.seekg(0);
    }
    return std::nullopt;
}

std::string format_timestamp(const std::chrono::seconds& secs)
{
    return date::format("%T", secs);
}

not_regular_file::not_regular_file(const std::string& path) : std::runtime_error(path + " is not a regular file") {}

std::string RegularFile::reason() const
{
    switch (failure) {
    case Failure::none:
        return "";
    case Failure::cannot_open:
        return std::strerror(error_number);
    case Failure::not_regular:
        return "not a regular file";
    }
    return "";
}

RegularFile open_regular_file(const std::string& path)
{
    RegularFile file;
    // The kind is looked at before the open: opening a device can have effects of its own (a
    // terminal, a tape), and a socket cannot be opened at all, which would read as a missing
    // file. A path that cannot be looked at is left to the open, whose error then says why.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        file.failure = RegularFile::Failure::not_regular;
        return file;
    }
    // O_NONBLOCK makes the open of a FIFO return at once, writer or not, should the path have
    // changed into one since; for a regular file it changes nothing, and it is cleared again
    // below all the same.
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.fd) {
        file.failure = RegularFile::Failure::cannot_open;
        file.error_number = errno;
        return file;
    }
    // And again on what was opened, in case the path changed in between.
    if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.fd.reset();
        file.failure = RegularFile::Failure::not_regular;
        return file;
    }
    const int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

bool read_all(int fd, std::string& out)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string describe(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void write_whole(std::FILE* stream, std::string_view text) noexcept
{
    // One fwrite under the stream's lock keeps the text whole within the stream, and the flush
    // before the lock goes hands it to the descriptor at once, in order with the rest.
    flockfile(stream);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    funlockfile(stream);
}

}  // namespace utils

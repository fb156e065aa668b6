#pragma once

#include <cstdio>
#include <string>

namespace standin {

// Writes one whole line (line end included) to standard output or standard error in one locked
// stdio call and flushes it: the bot's threads write there at the same time, and a line of ours
// must never land inside one of theirs, nor one of theirs inside ours.
inline void console_write(std::FILE* stream, const std::string& line)
{
    flockfile(stream);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    funlockfile(stream);
}

}  // namespace standin

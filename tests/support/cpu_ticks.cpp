#include "cpu_ticks.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "read_file.h"

namespace {

long ticks_in(const std::string& stat_file)
{
    const std::string stat = read_file(stat_file);
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        throw std::runtime_error("cannot read " + stat_file);
    // The fields after the command name, which is in parentheses and may hold blanks; utime and
    // stime are fields 14 and 15.
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

}  // namespace

long process_cpu_ticks(pid_t pid)
{
    return ticks_in("/proc/" + std::to_string(pid) + "/stat");
}

long thread_cpu_ticks(pid_t tid)
{
    return ticks_in("/proc/self/task/" + std::to_string(tid) + "/stat");
}

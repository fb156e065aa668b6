#pragma once

#include <dirent.h>

#include <fstream>
#include <string>

// How many threads of this process carry `name` (as the kernel keeps it: at most 15 characters),
// read from /proc/self/task/*/comm. A thread that has ended is no longer counted.
inline int threads_named(const std::string& name)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    closedir(dir);
    return count;
}

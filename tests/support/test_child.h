#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// This test binary again, as a child in a process group of its own, running only one disabled test:
// for tests of what ends a whole process group (".quit" sends SIGTERM to it). The child writes its
// report on a pipe whose write end's number it finds in the environment.
struct TestChild {
    pid_t pid = -1;
    int report = -1;  // the pipe's read end, close-on-exec; the caller closes it
};

// Starts `test` ("Suite.DISABLED_Name") with `report_variable` set to the pipe's write end and
// `environment` added. Never throws; pid is -1 when no child could be started.
TestChild start_test_child(const std::string& test, const char* report_variable,
                           const std::vector<std::pair<std::string, std::string>>& environment);

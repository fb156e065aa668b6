/*
 * Forks and runs this same binary again in the child, leaving the caller the read end of a pipe.
 */
#include "test_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

TestChild start_test_child(const std::string& test, const char* report_variable,
                           const std::vector<std::pair<std::string, std::string>>& environment)
{
    int report[2];
    if (pipe(report) != 0)
        return {};
    // Only the read end closes on exec; the write end must survive execv for the child's report.
    fcntl(report[0], F_SETFD, FD_CLOEXEC);
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::string fd = std::to_string(report[1]);
    const std::string filter = "--gtest_filter=" + test;
    const char* argv[] = {exe.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        setenv(report_variable, fd.c_str(), 1);
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        execv(exe.c_str(), const_cast<char* const*>(argv));
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held this end, its reader would never see end of file.
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return {};
    }
    setpgid(child, child);  // either side may get there first
    return {child, report[0]};
}

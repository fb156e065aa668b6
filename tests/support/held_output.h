#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "unique_fd.h"

// Points one standard descriptor of the whole process (1 or 2) at a pipe that is full already, so
// that any thread that writes to it blocks in the write until release(): a line is held back for as
// long as the test needs, on a real descriptor. C and C++ streams are flushed first.
class HeldOutput {
public:
    explicit HeldOutput(int fd = 2);
    ~HeldOutput();
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // Lets the held writes, and all that follow, through. Any thread, any number of times.
    void release();
    // Releases, ends the redirection and returns what was written while it lasted.
    std::string finish();

private:
    int fd;
    size_t filler = 0;  // bytes that filled the pipe before anyone wrote
    UniqueFd saved;     // the descriptor's original target while redirected
    UniqueFd reading;
    std::once_flag released;
    std::thread reader;
    std::string text;  // written by reader until it is joined
};

// True while a thread of this process named `name` (as in threads_named) sits in write(2).
bool thread_blocked_in_write(const std::string& name);

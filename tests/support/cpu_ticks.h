#pragma once

#include <sys/types.h>

// User plus system processor time, in clock ticks, as /proc counts it: of a whole process, or of
// one thread (task) of this process. Throws std::runtime_error when it cannot be read (the process
// or thread is gone), so that a measurement of nothing never passes for an idle one.
long process_cpu_ticks(pid_t pid);
long thread_cpu_ticks(pid_t tid);

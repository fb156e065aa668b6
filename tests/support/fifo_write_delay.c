// A preload for test runs that holds back every write into a named pipe by a while, so that a test
// producer whose write lands after the reader has gone (or after anything else it races with) shows
// it every time instead of now and then:
//
//   LD_PRELOAD=<build>/tests/fifo_write_delay.so ctest ...
//
// LYRABRIDGE_FIFO_WRITE_DELAY_MS sets the delay (default 300). Held back are write() and writev()
// through descriptors open for writing only on a named pipe: what producers write. Descriptors open
// for reading and writing, such as the FIFO sink's, whose writes must never wait, are left alone
// unless LYRABRIDGE_FIFO_WRITE_DELAY_ALL is set to 1; anonymous pipes, sockets and files always are.
// With a sanitizer build's shared runtime, ASAN_OPTIONS needs verify_asan_link_order=0.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static long setting(const char* name, long fallback)
{
    const char* text = getenv(name);
    return text != NULL && *text != '\0' ? atol(text) : fallback;
}

static int held_back(int fd)
{
    const int saved = errno;
    int result = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        const int write_only = flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
        if (write_only || setting("LYRABRIDGE_FIFO_WRITE_DELAY_ALL", 0) == 1) {
            // An anonymous pipe's descriptor links to "pipe:[inode]", a named one to its path.
            char link[64];
            char target[16];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, target, sizeof target);
            result = n > 0 && !(n >= 5 && memcmp(target, "pipe:", 5) == 0);
        }
    }
    errno = saved;
    return result;
}

static void hold_back(void)
{
    const int saved = errno;
    const long ms = setting("LYRABRIDGE_FIFO_WRITE_DELAY_MS", 300);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    errno = saved;
}

ssize_t write(int fd, const void* buf, size_t n)
{
    static ssize_t (*next_write)(int, const void*, size_t);
    if (next_write == NULL)
        next_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (held_back(fd))
        hold_back();
    return next_write(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
    static ssize_t (*next_writev)(int, const struct iovec*, int);
    if (next_writev == NULL)
        next_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    if (held_back(fd))
        hold_back();
    return next_writev(fd, iov, count);
}

// A preload for tests that holds open the moment right after a D-Bus method call was handed to
// sd-bus: the sending thread stops at its next pthread_mutex_lock, which in sdbus-c++ 1.2 is its
// next look at the connection, until the test lets it go. Meanwhile the test can kill the bus, so
// that the library's look finds the connection gone although the call was sent.
//
//   LYRABRIDGE_CALL_HOLD_MEMBER  the member of the call to hold after (say "preTrack"); unset, the
//                                preload does nothing
//   LYRABRIDGE_CALL_HOLD_FILE    created when the hold begins; the hold ends once the test has
//                                removed it (or after two minutes, with a line on standard error).
//                                The same name with ".over" added is created once the held thread
//                                has let go of the lock it then took: the library's look is over
//   LYRABRIDGE_CALL_HOLD_SPARE   the name of a thread never held: the one that runs the bus's loop,
//                                which must go on to see the bus go
//
// Only the first such call that sd-bus accepts is held, on the thread that sent it. With a
// sanitizer build's shared runtime, ASAN_OPTIONS needs verify_asan_link_order=0; the preload then
// sits in front of the sanitizer's own pthread_mutex_lock and calls it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

typedef struct sd_bus sd_bus;
typedef struct sd_bus_slot sd_bus_slot;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_error sd_bus_error;
typedef int (*sd_bus_message_handler_t)(sd_bus_message*, void*, sd_bus_error*);

typedef int (*call_async_fn)(sd_bus*, sd_bus_slot**, sd_bus_message*, sd_bus_message_handler_t, void*, uint64_t);
typedef const char* (*get_member_fn)(sd_bus_message*);
typedef int (*mutex_lock_fn)(pthread_mutex_t*);

// Set on the thread whose call is to be held, until its next pthread_mutex_lock; then until its
// next pthread_mutex_unlock. In the static TLS block, so that reading them never calls anything.
static __thread int hold_next_lock __attribute__((tls_model("initial-exec")));
static __thread int tell_next_unlock __attribute__((tls_model("initial-exec")));
// Set by the first call held: later calls go on at once.
static int claimed;

static mutex_lock_fn next_mutex_lock;
static mutex_lock_fn next_mutex_unlock;

static mutex_lock_fn resolve(mutex_lock_fn* next, const char* name)
{
    mutex_lock_fn found = __atomic_load_n(next, __ATOMIC_ACQUIRE);
    if (found == NULL) {
        found = (mutex_lock_fn)dlsym(RTLD_NEXT, name);
        __atomic_store_n(next, found, __ATOMIC_RELEASE);
    }
    return found;
}

__attribute__((constructor)) static void resolve_early(void)
{
    resolve(&next_mutex_lock, "pthread_mutex_lock");
    resolve(&next_mutex_unlock, "pthread_mutex_unlock");
}

static int spared_thread(void)
{
    const char* spare = getenv("LYRABRIDGE_CALL_HOLD_SPARE");
    char name[16] = {0};
    return spare != NULL && prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && strncmp(name, spare, sizeof name - 1) == 0;
}

static int wanted(sd_bus_message* m)
{
    const char* member = getenv("LYRABRIDGE_CALL_HOLD_MEMBER");
    if (member == NULL || *member == '\0' || __atomic_load_n(&claimed, __ATOMIC_ACQUIRE))
        return 0;
    get_member_fn get_member = (get_member_fn)dlsym(RTLD_DEFAULT, "sd_bus_message_get_member");
    const char* called = get_member != NULL ? get_member(m) : NULL;
    if (called == NULL || strcmp(called, member) != 0 || spared_thread())
        return 0;
    return !__atomic_exchange_n(&claimed, 1, __ATOMIC_ACQ_REL);
}

int sd_bus_call_async(sd_bus* bus, sd_bus_slot** slot, sd_bus_message* m, sd_bus_message_handler_t callback,
                      void* userdata, uint64_t usec)
{
    static call_async_fn next_call_async;
    if (next_call_async == NULL)
        next_call_async = (call_async_fn)dlsym(RTLD_NEXT, "sd_bus_call_async");
    const int r = next_call_async(bus, slot, m, callback, userdata, usec);
    if (r >= 0) {
        const int saved = errno;
        if (wanted(m))
            hold_next_lock = 1;
        errno = saved;
    }
    return r;
}

static void create(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

// Announces the hold by creating the file, then waits until the test removes it.
static void hold(void)
{
    const int saved = errno;
    const char* path = getenv("LYRABRIDGE_CALL_HOLD_FILE");
    if (path != NULL) {
        create(path);
        const long bound_ms = 120000;
        long waited_ms = 0;
        while (access(path, F_OK) == 0 && waited_ms < bound_ms) {
            struct timespec step = {0, 1000000L};
            nanosleep(&step, NULL);
            ++waited_ms;
        }
        if (waited_ms >= bound_ms)
            fprintf(stderr, "dbus_call_hold: %s was never removed; the held thread goes on\n", path);
    }
    errno = saved;
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (hold_next_lock) {
        hold_next_lock = 0;
        hold();
        tell_next_unlock = 1;
    }
    return resolve(&next_mutex_lock, "pthread_mutex_lock")(mutex);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    const int r = resolve(&next_mutex_unlock, "pthread_mutex_unlock")(mutex);
    if (tell_next_unlock) {
        tell_next_unlock = 0;
        const int saved = errno;
        const char* path = getenv("LYRABRIDGE_CALL_HOLD_FILE");
        char over[4096];
        if (path != NULL && snprintf(over, sizeof over, "%s.over", path) < (int)sizeof over)
            create(over);
        errno = saved;
    }
    return r;
}

/* Preloaded into a program under test (LD_PRELOAD, or QEMU_SET_ENV under qemu-user): its
 * wall clock reads KELPO_WALL_CLOCK_OFFSET seconds later than this machine's, so a test can
 * run the real program at an instant past 2038-01-19 03:14:07 UTC. Only the wall clock
 * moves (CLOCK_REALTIME and its coarse variant, time, gettimeofday); the monotonic clock
 * and the program's waits are left alone.
 *
 * On a 32-bit target both of glibc's entry points are caught: the 64-bit ones a program
 * built with _TIME_BITS=64 calls (__clock_gettime64, ...), and the 32-bit ones, which fail
 * with EOVERFLOW past 2038 as glibc's own do, so that a program still calling those shows
 * it. This file is built with the 32-bit time_t for that reason. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static int64_t offset;

__attribute__((constructor)) static void readOffset(void) {
    const char* text = getenv("KELPO_WALL_CLOCK_OFFSET");
    if (text != NULL) offset = strtoll(text, NULL, 10);
}

static int isWallClock(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE; }

static void* next(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (f == NULL) abort();
    return f;
}

#if __SIZEOF_LONG__ == 4

/* glibc's struct __timespec64 and struct __timeval64 on 32-bit targets. */
struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};
struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

int __clock_gettime64(clockid_t clock, struct timespec64* ts);
int64_t __time64(int64_t* result);
int __gettimeofday64(struct timeval64* tv, void* tz);

int __clock_gettime64(clockid_t clock, struct timespec64* ts) {
    static int (*real)(clockid_t, struct timespec64*);
    if (real == NULL) real = (int (*)(clockid_t, struct timespec64*))next("__clock_gettime64");
    const int r = real(clock, ts);
    if (r == 0 && isWallClock(clock)) ts->tv_sec += offset;
    return r;
}

int64_t __time64(int64_t* result) {
    struct timespec64 ts;
    __clock_gettime64(CLOCK_REALTIME, &ts);
    if (result != NULL) *result = ts.tv_sec;
    return ts.tv_sec;
}

int __gettimeofday64(struct timeval64* tv, void* tz) {
    (void)tz;
    struct timespec64 ts;
    if (tv == NULL) return 0;
    __clock_gettime64(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

static int fits32(int64_t seconds) { return seconds == (int64_t)(int32_t)seconds; }

int clock_gettime(clockid_t clock, struct timespec* ts) {
    struct timespec64 t;
    const int r = __clock_gettime64(clock, &t);
    if (r != 0) return r;
    if (!fits32(t.tv_sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    ts->tv_sec = (time_t)t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
    return 0;
}

time_t time(time_t* result) {
    const int64_t now = __time64(NULL);
    if (!fits32(now)) {
        errno = EOVERFLOW;
        return (time_t)-1;
    }
    if (result != NULL) *result = (time_t)now;
    return (time_t)now;
}

int gettimeofday(struct timeval* tv, void* tz) {
    struct timeval64 t;
    __gettimeofday64(&t, tz);
    if (!fits32(t.tv_sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    tv->tv_sec = (time_t)t.tv_sec;
    tv->tv_usec = (suseconds_t)t.tv_usec;
    return 0;
}

#else

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL) real = (int (*)(clockid_t, struct timespec*))next("clock_gettime");
    const int r = real(clock, ts);
    if (r == 0 && isWallClock(clock)) ts->tv_sec += offset;
    return r;
}

time_t time(time_t* result) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (result != NULL) *result = ts.tv_sec;
    return ts.tv_sec;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

#endif

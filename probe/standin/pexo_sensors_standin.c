/* Development stand-in for the board's closed sensor library. It is built with the same
 * library name and soname so that temp-probe runs on a laptop and in tests with this file's
 * directory on LD_LIBRARY_PATH; it is never installed on a board, where the real library is
 * found by the normal loader search instead.
 *
 * Each sensor plays a situation chosen by an environment variable, read when it is opened:
 *   PEXO_STANDIN_ADC, PEXO_STANDIN_I2C
 *     unset, empty or "absent"  opening gives null
 *     "fail"                    opening gives a handle, reading it fails
 *     a number (strtof syntax)  opening gives a handle, reading it gives that many degrees
 *   Any other value plays "absent" and leaves a "#" note in the call log.
 * The ADC sensor sits on channel 0 and the I2C sensor on bus 2 at address 0x48 (72), as on
 * the board; other arguments open nothing.
 *
 *   PEXO_STANDIN_LOG  when set, every call is appended to this file, one line each, e.g.
 *     adc_temp_sensor_new(0) = NULL
 *     i2c_temp_sensor_new(2, 72) = i2c#1
 *     i2c_temp_sensor_read_celsius(i2c#1, ptr) = 1
 *     i2c_temp_sensor_free(i2c#1)
 *   A handle the stand-in did not give out shows as "foreign", one already freed gets a
 *   "(freed)" suffix, and a null pointer shows as "NULL", so misuse is visible in the log.
 *
 * Never writes to standard output or standard error: it lives inside the program under test.
 * Not thread-safe; temp-probe is single-threaded. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pexo_sensors.h"

#define STANDIN_API __attribute__((visibility("default")))

enum Kind {
    kAdc,
    kI2c
};
enum Mode {
    kAbsent,
    kFail,
    kReads
};

struct Handle {
    enum Kind kind;
    int id;
    int freed;
    enum Mode mode;
    float celsius;
};

/* Handles are never given back to the heap, so a freed handle stays recognisable. */
enum {
    kMaxHandles = 16
};
static struct Handle handles[kMaxHandles];
static int handleCount;

static const char* kindName(enum Kind kind) { return kind == kAdc ? "adc" : "i2c"; }

static void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

static void logLine(const char* fmt, ...) {
    const char* path = getenv("PEXO_STANDIN_LOG");
    if (path == NULL || path[0] == '\0') return;
    const int savedErrno = errno;
    char line[512];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(line, sizeof line - 1, fmt, args);
    va_end(args);
    if (n > 0) {
        size_t len = (size_t)n < sizeof line - 1 ? (size_t)n : sizeof line - 2;
        line[len++] = '\n';
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            /* One write per line keeps lines whole; a short write is not worth more here. */
            (void)!write(fd, line, len);
            close(fd);
        }
    }
    errno = savedErrno;
}

static void describe(const void* p, char* out, size_t size) {
    if (p == NULL) {
        snprintf(out, size, "NULL");
        return;
    }
    for (int i = 0; i < handleCount; ++i) {
        if (p == &handles[i]) {
            snprintf(out, size, "%s#%d%s", kindName(handles[i].kind), handles[i].id, handles[i].freed ? "(freed)" : "");
            return;
        }
    }
    snprintf(out, size, "foreign");
}

static struct Handle* openSensor(enum Kind kind, const char* var) {
    const char* value = getenv(var);
    enum Mode mode = kAbsent;
    float celsius = 0.0f;
    if (value == NULL || value[0] == '\0' || strcmp(value, "absent") == 0) {
        mode = kAbsent;
    } else if (strcmp(value, "fail") == 0) {
        mode = kFail;
    } else {
        char* end = NULL;
        errno = 0;
        celsius = strtof(value, &end);
        if (end != value && *end == '\0' && errno == 0) {
            mode = kReads;
        } else {
            logLine("# %s=\"%s\" is not absent, fail or a number; playing absent", var, value);
        }
    }
    if (mode == kAbsent || handleCount == kMaxHandles) return NULL;

    int id = 1;
    for (int i = 0; i < handleCount; ++i) {
        if (handles[i].kind == kind) ++id;
    }
    struct Handle* h = &handles[handleCount++];
    h->kind = kind;
    h->id = id;
    h->freed = 0;
    h->mode = mode;
    h->celsius = celsius;
    return h;
}

static struct Handle* liveHandle(const void* p, enum Kind kind) {
    for (int i = 0; i < handleCount; ++i) {
        if (p == &handles[i]) return handles[i].kind == kind && !handles[i].freed ? &handles[i] : NULL;
    }
    return NULL;
}

static int readSensor(const char* fn, enum Kind kind, const void* sensor, float* celsius) {
    char name[32];
    describe(sensor, name, sizeof name);
    const struct Handle* h = liveHandle(sensor, kind);
    const int ok = h != NULL && celsius != NULL && h->mode == kReads;
    if (ok) *celsius = h->celsius;
    logLine("%s(%s, %s) = %d", fn, name, celsius != NULL ? "ptr" : "NULL", ok);
    return ok;
}

static void freeSensor(const char* fn, enum Kind kind, const void* sensor) {
    char name[32];
    describe(sensor, name, sizeof name);
    logLine("%s(%s)", fn, name);
    struct Handle* h = liveHandle(sensor, kind);
    if (h != NULL) h->freed = 1;
}

STANDIN_API pexo_adc_temp_sensor* adc_temp_sensor_new(int channel) {
    struct Handle* h = channel == 0 ? openSensor(kAdc, "PEXO_STANDIN_ADC") : NULL;
    char name[32];
    describe(h, name, sizeof name);
    logLine("adc_temp_sensor_new(%d) = %s", channel, name);
    return (pexo_adc_temp_sensor*)h;
}

STANDIN_API int adc_temp_sensor_read_celsius(pexo_adc_temp_sensor* sensor, float* celsius) {
    return readSensor("adc_temp_sensor_read_celsius", kAdc, sensor, celsius);
}

STANDIN_API void adc_temp_sensor_free(pexo_adc_temp_sensor* sensor) {
    freeSensor("adc_temp_sensor_free", kAdc, sensor);
}

STANDIN_API pexo_i2c_temp_sensor* i2c_temp_sensor_new(int bus, int address) {
    struct Handle* h = bus == 2 && address == 0x48 ? openSensor(kI2c, "PEXO_STANDIN_I2C") : NULL;
    char name[32];
    describe(h, name, sizeof name);
    logLine("i2c_temp_sensor_new(%d, %d) = %s", bus, address, name);
    return (pexo_i2c_temp_sensor*)h;
}

STANDIN_API int i2c_temp_sensor_read_celsius(pexo_i2c_temp_sensor* sensor, float* celsius) {
    return readSensor("i2c_temp_sensor_read_celsius", kI2c, sensor, celsius);
}

STANDIN_API void i2c_temp_sensor_free(pexo_i2c_temp_sensor* sensor) {
    freeSensor("i2c_temp_sensor_free", kI2c, sensor);
}

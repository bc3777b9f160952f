#include "util/util.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

int msleep(int ms) {
    if (ms <= 0) return 0;
    // usleep takes at most a 32-bit count of microseconds; longer pauses
    // (never asked for by the system) go through nanosleep instead.
    if (ms <= 2147483) return usleep(static_cast<useconds_t>(ms) * 1000u);
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return nanosleep(&pause, nullptr);
}

int ahextoi(const char* text) {
    // Unsigned arithmetic wraps by definition; the conversion back to int
    // keeps the low 32 bits as two's complement.
    std::uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        std::uint32_t digit;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<std::uint32_t>(*p - '0');
        } else if (*p >= 'A' && *p <= 'F') {
            digit = static_cast<std::uint32_t>(*p - 'A' + 10);
        } else if (*p >= 'a' && *p <= 'f') {
            digit = static_cast<std::uint32_t>(*p - 'a' + 10);
        } else {
            break;
        }
        value = value * 16u + digit;
    }
    return static_cast<std::int32_t>(value);
}

void printLocation(const char* module, int line) { sayLocation(nullptr, module, line); }

Said holdSaidIn(char* text, std::size_t size) {
    text[0] = '\0';
    return Said{text, size, 0};
}

void say(Said* said, const char* format, ...) {
    va_list values;
    va_start(values, format);
    sayList(said, format, values);
    va_end(values);
}

void sayList(Said* said, const char* format, va_list values) {
    // Saying a failure leaves errno as it was: it still says why.
    const int err = errno;
    if (said == nullptr) {
        vfprintf(stderr, format, values);
    } else if (said->length + 1 < said->size) {
        const int n = vsnprintf(said->text + said->length, said->size - said->length, format, values);
        if (n > 0) said->length = std::min(said->length + static_cast<std::size_t>(n), said->size - 1);
    }
    errno = err;
}

void sayLocation(Said* said, const char* module, int line) { say(said, "%s:%d:", module, line); }

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000LL + now.tv_nsec / 1000000L;
}

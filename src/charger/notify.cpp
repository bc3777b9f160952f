// The notify protocol by hand: one socket and one address, laid out once at
// start, so that a notice at every poll allocates nothing and never waits.
#include "charger/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/platform.h"

namespace {

int notifyFd = -1;
sockaddr_un notifyAddress{};
socklen_t notifyAddressLength = 0;
int dropError = 0;  // errno of the drops under way; 0 while notices go
long droppedNotices = 0;
// A READY=1 that was dropped: it goes again in front of every later notice
// until one is delivered, so that a start under Type=notify never times out
// on a notice the manager could not take at the time.
bool readyOwed = false;
constexpr char READY[] = "READY=1";

int setAddress(const char* name);

}  // namespace

int openServiceNotify() {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return 0;
    if (setAddress(name) != 0) return -1;
    const int fd = openSocket(AF_UNIX, SOCK_DGRAM, 0, true);
    if (fd < 0) return -1;
    notifyFd = fd;
    return 1;
}

int notifyService(const char* text) {
    if (notifyFd < 0) return 0;
    int flags = MSG_DONTWAIT;
#ifdef MSG_NOSIGNAL
    flags |= MSG_NOSIGNAL;
#endif
    const bool hasReady = strncmp(text, READY, sizeof READY - 1) == 0 &&
                          (text[sizeof READY - 1] == '\0' || text[sizeof READY - 1] == '\n');
    char owed[640];
    if (readyOwed && !hasReady) {
        snprintf(owed, sizeof owed, "%s\n%s", READY, text);
        text = owed;
    }
    if (sendto(notifyFd, text, strlen(text), flags, reinterpret_cast<const sockaddr*>(&notifyAddress),
               notifyAddressLength) >= 0) {
        readyOwed = false;
        if (dropError != 0) {
            fprintf(stderr, "the service manager takes notices again; %ld were dropped\n", droppedNotices);
            dropError = 0;
            droppedNotices = 0;
        }
        return 0;
    }
    const int err = errno;
    if (hasReady) readyOwed = true;
    ++droppedNotices;
    if (err != dropError) {
        fprintf(stderr, "the service manager does not take notices (%s); the charge goes on\n",
                strerror(err));
        dropError = err;
    }
    errno = err;
    return -1;
}

void notifyStartFailed(const char* format, ...) {
    if (notifyFd < 0) return;
    char text[512];
    int length = snprintf(text, sizeof text, "STATUS=start-up failed: ");
    va_list args;
    va_start(args, format);
    vsnprintf(text + length, sizeof text - static_cast<std::size_t>(length), format, args);
    va_end(args);
    notifyService(text);
}

int formatPollNotice(char* text, std::size_t size, const PollNotice& notice) {
    char reading[48];
    if (notice.haveReading) {
        snprintf(reading, sizeof reading, "last reading %lld s ago", notice.secondsSinceReply);
    } else {
        snprintf(reading, sizeof reading, "no reading yet");
    }
    if (!notice.tripped) {
        return snprintf(text, size, "WATCHDOG=1\nSTATUS=stage %d, %.2f A, %s", notice.stage,
                        notice.stageCurrent, reading);
    }
    return snprintf(
        text, size, "WATCHDOG=1\nSTATUS=ALARM %s; supply output off %s; stage %d, %s",
        notice.alarm != nullptr && notice.alarm[0] != '\0' ? notice.alarm : "from the battery pack",
        notice.offConfirmed ? "confirmed" : "not confirmed, sent again at every poll", notice.stage, reading);
}

namespace {

// "/path" or "@abstract" (whose '@' stands for the leading zero byte).
int setAddress(const char* name) {
    const std::size_t length = strlen(name);
    if (name[0] != '/' && name[0] != '@') {
        errno = EINVAL;
        return -1;
    }
    // A path keeps its terminating zero; an abstract name has none.
    if (length + (name[0] == '/' ? 1 : 0) > sizeof notifyAddress.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    notifyAddress.sun_family = AF_UNIX;
    memcpy(notifyAddress.sun_path, name, length);
    if (name[0] == '@') notifyAddress.sun_path[0] = '\0';
    notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (name[0] == '/') notifyAddressLength += 1;
    return 0;
}

}  // namespace

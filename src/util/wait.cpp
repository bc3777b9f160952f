#include "util/wait.h"

#include <cerrno>
#include <ctime>

#include "util/settings.h"
#include "util/util.h"

namespace {

// The mask every wait runs with: the caller's with the stop signals
// unblocked. Set by blockStopSignals; until then the waits use the mask as
// it is.
sigset_t WAIT_MASK;
bool STOPS_BLOCKED = false;

timespec spanUntil(long long untilMs) {
    long long left = untilMs - monotonicMs();
    if (left < 0) left = 0;
    return timespec{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
}

}  // namespace

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : STOP_SIGNALS) sigaddset(&set, sig);
    return set;
}

void blockStopSignals() {
    const sigset_t stops = stopSignalSet();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &stops, &previous);
    WAIT_MASK = previous;
    for (int sig : STOP_SIGNALS) sigdelset(&WAIT_MASK, sig);
    STOPS_BLOCKED = true;
}

int waitUntil(pollfd* fds, nfds_t count, long long untilMs) {
    for (;;) {
        // A recorded stop, or a deadline that has passed, leaves only a look
        // at what is there already.
        const bool stopping = STOP_SIGNAL != 0;
        timespec span = stopping ? timespec{0, 0} : spanUntil(untilMs);
        const int ready = ppoll(fds, count, &span, STOPS_BLOCKED ? &WAIT_MASK : nullptr);
        if (ready > 0) return ready;
        if (ready < 0 && errno != EINTR) return -1;
        if (STOP_SIGNAL != 0) {
            errno = EINTR;
            return 0;
        }
        if (ready == 0 && ((span.tv_sec == 0 && span.tv_nsec == 0) || monotonicMs() >= untilMs)) {
            errno = ETIMEDOUT;
            return 0;
        }
    }
}

int pauseUntil(long long untilMs) {
    if (waitUntil(nullptr, 0, untilMs) == 0 && errno == EINTR) return -1;
    return 0;
}

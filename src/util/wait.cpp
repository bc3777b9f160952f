#include "util/wait.h"

#include <pthread.h>

#include <cerrno>
#include <climits>

#include "util/platform.h"
#include "util/settings.h"
#include "util/util.h"

volatile std::sig_atomic_t STOP_SIGNAL = 0;

namespace {

// Once the stop signals are blocked, a descriptor that becomes readable
// when one of them arrives (util/platform.h): every wait watches it beside
// its own descriptors. Until then (or where they were never blocked) -1,
// and the waits rely on the handlers interrupting them.
int STOP_FD = -1;

// The most descriptors one wait watches besides the stop descriptor.
constexpr nfds_t MAX_WATCHED = 7;

int msUntil(long long untilMs) {
    const long long left = untilMs - monotonicMs();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Takes the arrived stop signals off the stop descriptor, recording the
// latest in STOP_SIGNAL (where the handler has not recorded it already).
void takeStopSignals() {
    if (const int sig = takeWatchedSignals(STOP_FD); sig != 0) STOP_SIGNAL = sig;
}

// One look or wait of poll; where the watch needs the handlers, the stop
// signals are let in for it alone: one that was held pending runs its
// handler at once, before the poll, whose descriptor is then readable.
int pollWatching(pollfd* fds, nfds_t count, int timeout) {
    if (STOP_FD < 0 || !signalWatchNeedsHandlers()) return poll(fds, count, timeout);
    const sigset_t stops = stopSignalSet();
    sigset_t outside;
    pthread_sigmask(SIG_UNBLOCK, &stops, &outside);
    const int ready = poll(fds, count, timeout);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    errno = err;
    return ready;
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
    if (STOP_FD < 0) {
        STOP_FD = openSignalWatch(stops);
    } else {
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    }
}

void noteStopSignal(int sig) {
    STOP_SIGNAL = sig;
    signalArrived();
}

int waitUntil(pollfd* fds, nfds_t count, long long untilMs) {
    if (count > MAX_WATCHED) {
        errno = EINVAL;
        return -1;
    }
    pollfd watched[MAX_WATCHED + 1];
    for (nfds_t i = 0; i < count; ++i) watched[i] = fds[i];
    const nfds_t total = count + (STOP_FD >= 0 ? 1 : 0);
    if (STOP_FD >= 0) watched[count] = pollfd{STOP_FD, POLLIN, 0};
    for (;;) {
        // A recorded stop, or a deadline that has passed, leaves only a look
        // at what is there already.
        const int timeout = STOP_SIGNAL != 0 ? 0 : msUntil(untilMs);
        const int ready = pollWatching(watched, total, timeout);
        if (ready < 0 && errno != EINTR) return -1;
        int own = ready > 0 ? ready : 0;
        if (STOP_FD >= 0 && ready > 0 && watched[count].revents != 0) {
            takeStopSignals();
            own -= 1;
        }
        for (nfds_t i = 0; i < count; ++i) fds[i].revents = watched[i].revents;
        if (own > 0) return own;
        if (STOP_SIGNAL != 0) {
            errno = EINTR;
            return 0;
        }
        if (ready == 0 && (timeout == 0 || monotonicMs() >= untilMs)) {
            errno = ETIMEDOUT;
            return 0;
        }
    }
}

int pauseUntil(long long untilMs) {
    if (waitUntil(nullptr, 0, untilMs) == 0 && errno == EINTR) return -1;
    return 0;
}

#include "util/wait.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "util/settings.h"
#include "util/util.h"

namespace {

// Once the stop signals are blocked, a descriptor that becomes readable
// while one of them is pending: every wait watches it beside its own
// descriptors. Until then (or where they were never blocked) -1, and the
// waits rely on the handlers interrupting them.
int STOP_FD = -1;

// The most descriptors one wait watches besides the stop descriptor.
constexpr nfds_t MAX_WATCHED = 7;

int msUntil(long long untilMs) {
    const long long left = untilMs - monotonicMs();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Takes the pending stop signals off the stop descriptor, recording the
// latest in STOP_SIGNAL.
void takeStopSignals() {
    signalfd_siginfo info;
    while (read(STOP_FD, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        STOP_SIGNAL = static_cast<int>(info.ssi_signo);
    }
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
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    if (STOP_FD < 0) STOP_FD = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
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
        const int ready = poll(watched, total, timeout);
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

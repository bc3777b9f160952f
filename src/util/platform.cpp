// Each CHARGER_HAVE_* below is set by the build where the system has it
// (and left unset with CHARGER_POSIX_ONLY); without it, the plain POSIX way.
#include "util/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#if CHARGER_HAVE_SIGNALFD
#include <sys/signalfd.h>
#endif

namespace {

// The self-pipe's write end, once the watch is a self-pipe; else -1.
volatile std::sig_atomic_t WAKE_FD = -1;

// Sets close-on-exec, and with nonBlocking O_NONBLOCK, on fd.
[[maybe_unused]] int setDescriptorFlags(int fd, bool nonBlocking) {
    const int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags < 0 || fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) return -1;
    if (!nonBlocking) return 0;
    const int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags < 0 || fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != 0) return -1;
    return 0;
}

[[maybe_unused]] void closeKeepingErrno(int fd) {
    const int err = errno;
    close(fd);
    errno = err;
}

}  // namespace

int openPipe(int ends[2]) {
#if CHARGER_HAVE_PIPE2
    return pipe2(ends, O_CLOEXEC | O_NONBLOCK);
#else
    // Another thread that forks and executes between the two steps takes
    // the ends along: this program starts nothing.
    if (pipe(ends) != 0) return -1;
    if (setDescriptorFlags(ends[0], true) != 0 || setDescriptorFlags(ends[1], true) != 0) {
        closeKeepingErrno(ends[0]);
        closeKeepingErrno(ends[1]);
        ends[0] = ends[1] = -1;
        return -1;
    }
    return 0;
#endif
}

int openSocket(int domain, int type, int protocol, bool nonBlocking) {
#if CHARGER_HAVE_SOCK_CLOEXEC
    return socket(domain, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
#else
    const int fd = socket(domain, type, protocol);
    if (fd < 0) return -1;
    if (setDescriptorFlags(fd, nonBlocking) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
#endif
}

ssize_t sendNoSignal(int fd, const void* bytes, std::size_t count, int flags) {
#if CHARGER_HAVE_MSG_NOSIGNAL
    return send(fd, bytes, count, flags | MSG_NOSIGNAL);
#else
    // sigaction is safe in a signal handler; it is asked every time, since
    // a caller may have set the default back since the last send.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
    return send(fd, bytes, count, flags);
#endif
}

void holdTerminal(int fd) {
#if CHARGER_HAVE_TIOCEXCL
    ioctl(fd, TIOCEXCL);
#else
    (void)fd;
#endif
}

void releaseTerminal(int fd) {
#if CHARGER_HAVE_TIOCEXCL
    ioctl(fd, TIOCNXCL);
#else
    (void)fd;
#endif
}

#if CHARGER_HAVE_POLLRDHUP
const short POLL_PEER_CLOSED = POLLRDHUP;
#else
const short POLL_PEER_CLOSED = 0;
#endif

int openSignalWatch(const sigset_t& set) {
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#if CHARGER_HAVE_SIGNALFD
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd >= 0) return fd;
#endif
    int ends[2];
    if (openPipe(ends) != 0) {
        // Nothing to watch: blocked, the signals would never be seen. Let
        // in, they interrupt the waits as they do where never blocked.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return -1;
    }
    WAKE_FD = ends[1];
    return ends[0];
}

bool signalWatchNeedsHandlers() { return WAKE_FD >= 0; }

int takeWatchedSignals(int fd) {
    int latest = 0;
    if (WAKE_FD >= 0) {
        char bytes[64];
        while (read(fd, bytes, sizeof bytes) > 0) {
        }
        return latest;
    }
#if CHARGER_HAVE_SIGNALFD
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        latest = static_cast<int>(info.ssi_signo);
    }
#endif
    return latest;
}

void signalArrived() {
    const int fd = WAKE_FD;
    if (fd < 0) return;
    const int err = errno;
    // A full pipe is readable already: a byte that does not fit is not missed.
    const char byte = 1;
    const ssize_t written = write(fd, &byte, 1);
    (void)written;
    errno = err;
}

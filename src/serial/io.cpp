// Sending and receiving on an open port, and the one wait that every
// blocking call of the port layer goes through.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "serial/internal.h"
#include "serial/transport.h"
#include "util/settings.h"
#include "util/util.h"
#include "util/wait.h"

namespace {

constexpr int SEND_PAUSE_MS = 10;

void progress(const char* line) {
    if (QUIET_PORT_PROGRESS == 0) fputs(line, stdout);
}

// The record of fd. A descriptor that no port holds is read as a plain one
// through loose, which a serial line's read is; what is learnt of it (an
// end) is not kept.
PortRecord& portOf(int fd, PortRecord& loose) {
    if (PortRecord* record = recordOf(fd); record != nullptr) return *record;
    loose = PortRecord{};
    loose.fd = fd;
    loose.transport = &LINE_TRANSPORT;
    return loose;
}

// Errors that say the connection (or the line) is gone for good.
bool endsConnection(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNABORTED || err == EIO ||
           err == ENXIO || err == ENODEV;
}

// The first got bytes of a reply are in buf: reads what follows them until
// len bytes are in, the line has been quiet for RECV_QUIET_GAP_MS, or
// RECV_WAIT_MS have passed since the first byte. A reply reaches us in as
// many pieces as the line and any device server on it cut it into; where it
// ends is decided by that quiet, never by a piece. A reply of a known
// length (expected > 0) is whole only once the line has stayed quiet for
// the whole gap after its last byte: a stray byte just behind it, held back
// by a device server or still on its way at 9600 bit/s, must make it one
// byte too long rather than pass as a reading. That gap is waited out even
// past the RECV_WAIT_MS bound. End of file or an error ends the gathering
// with what has come; the next receive meets it again and reports it.
int gatherRest(PortRecord& port, char* buf, int len, int got, int expected) {
    const int fd = port.fd;
    const Deadline whole = deadlineStart(RECV_WAIT_MS);
    Deadline quiet = deadlineStart(RECV_QUIET_GAP_MS);
    while (got < len) {
        const Deadline until = got == expected ? quiet : deadlineEarlier(quiet, whole);
        if (deadlineCheck(until)) break;
        short revents = 0;
        // A pending error (a reset connection) is left for the next receive
        // to report: reading it here would consume it.
        if (waitFor(fd, POLLIN, until, &revents) <= 0 || (revents & POLLERR) != 0) break;
        const ssize_t count = port.transport->read(port, buf + got, static_cast<std::size_t>(len - got));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        got += static_cast<int>(count);
        quiet = deadlineStart(RECV_QUIET_GAP_MS);
    }
    return got;
}

}  // namespace

// ---- deadlines and the one wait ----

Deadline deadlineStart(int ms) { return Deadline{monotonicMs() + ms}; }

bool deadlineCheck(const Deadline& deadline) { return monotonicMs() >= deadline.atMs; }

int deadlineRemainingMs(const Deadline& deadline) {
    const long long left = deadline.atMs - monotonicMs();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Deadline deadlineEarlier(const Deadline& a, const Deadline& b) { return a.atMs <= b.atMs ? a : b; }

int waitFor(int fd, short events, const Deadline& deadline, short* revents) {
    pollfd watched{fd, events, 0};
    const int ready = waitUntil(&watched, 1, deadline.atMs);
    if (ready <= 0) return ready;
    if ((watched.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    if (revents != nullptr) *revents = watched.revents;
    return 1;
}

// ---- sending and receiving ----

ssize_t readDescriptor(PortRecord& port, char* bytes, std::size_t count) {
    return read(port.fd, bytes, count);
}

int sendStr(int fd, const char* text) {
    PortRecord* record = findPort(fd, "sendStr");
    if (record == nullptr) return -1;
    const Transport& transport = *record->transport;
    std::size_t length = strlen(text);
    if (DEBUG_LEVEL > 3) {
        fprintf(stderr, "sendStr: Sending %d chars to serial port %d:%s\n", static_cast<int>(length), fd,
                text);
    }

    // One deadline for the whole command: writing and draining.
    const Deadline deadline = deadlineStart(SEND_DEADLINE_MS);
    std::size_t sent = 0;
    int err = 0;
    bool waitFailed = false;  // the deadline passed, or a stop signal came
    if (record->ended != 0) {
        err = ENOTCONN;
    } else {
        // A send into a connection whose peer has gone may still be taken
        // by the kernel and go nowhere; it is caught here instead.
        transport.peerClosed(*record, deadlineStart(0), &err);
    }
    while (err == 0 && sent < length) {
        ssize_t written = transport.write(*record, text + sent, length - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            err = errno;
            break;
        }
        if (waitFor(fd, POLLOUT, deadline) <= 0) {
            err = errno;
            waitFailed = true;
        }
    }
    if (err != 0) {
        // Half a command must never be glued to the next one: a connection
        // that took part of the text is given up.
        if (sent > 0 || (!waitFailed && endsConnection(err))) record->ended = 1;
        // A stop signal cut the wait short: no failure to report.
        if (waitFailed && err == EINTR) {
            errno = EINTR;
            return -1;
        }
        sayAt(nullptr, SerialMessage::SendShort, "err: sendStr wrote %d of %d bytes: %s\n",
              sent > 0 ? static_cast<int>(sent) : -1, static_cast<int>(length), strerror(err));
        errno = err;
        return -1;
    }

    int drained = transport.drain(*record, deadline);
    if (drained < 0) {
        err = errno;
        if (endsConnection(err)) record->ended = 1;
        if (err == EINTR) return -1;
        sayAt(nullptr, SerialMessage::SendDrain, "err: sendStr tcdrain failed: %s\n", strerror(err));
        errno = err;
        return drained;
    }

    logSent(*record, text, length);
    // The supply's pause between commands: a stop signal ends it, so that
    // whoever sent looks for the stop before its next command.
    pauseUntil(monotonicMs() + SEND_PAUSE_MS);
    return 0;
}

namespace {

int receive(int fd, char* buf, int len, int waitMs, int expected) {
    if (len <= 0) return 0;
    buf[0] = '\0';
    if (DEBUG_LEVEL > 4) fputs("recvStr: Starting while select loop...\n", stderr);
    progress("calling select\n");

    // poll rather than select: a descriptor of any value can be waited for.
    const int ready = waitFor(fd, POLLIN, deadlineStart(waitMs));
    if (ready < 0) {
        int err = errno;
        perror("select returned error");
        sayAt(nullptr, SerialMessage::RecvSelect, "err: recvStr select failed %d: %s\n", ready,
              strerror(err));
        return -1;
    }
    if (ready == 0) {
        progress("no bytes ready\n");
        return 0;
    }
    if (QUIET_PORT_PROGRESS == 0) printf("select returned %d\n", ready);

    memset(buf, 0, static_cast<std::size_t>(len));
    PortRecord loose;
    PortRecord& port = portOf(fd, loose);
    ssize_t count = port.transport->read(port, buf, static_cast<std::size_t>(len));
    if (count < 0) {
        // A read error is reported, not taken for an end: the next send on
        // a connection that is really gone finds that out.
        int err = errno;
        sayAt(nullptr, SerialMessage::RecvRead, "err: recvStr failed with %s\n", strerror(err));
        return -1;
    }
    if (count == 0) {
        // End of file: the peer closed the connection, and nothing will
        // ever come on it again.
        port.ended = 1;
        sayAt(nullptr, SerialMessage::RecvNoBytes, "err: recvStr failed with no bytes\n");
        return 0;
    }
    return gatherRest(port, buf, len, static_cast<int>(count), expected);
}

}  // namespace

int recvStr(int fd, char* buf, int len) { return receive(fd, buf, len, RECV_WAIT_MS, 0); }

int recvStrWithin(int fd, char* buf, int len, int waitMs) { return receive(fd, buf, len, waitMs, 0); }

int recvReply(int fd, char* buf, int len, int expected) {
    return receive(fd, buf, len, RECV_WAIT_MS, expected);
}

int discardRecv(int fd, int maxBytes) {
    PortRecord loose;
    PortRecord& port = portOf(fd, loose);
    int total = 0;
    std::array<char, 256> scratch;
    while (total < maxBytes) {
        // Only a look: nothing is waited for.
        const int waiting = waitFor(fd, POLLIN, deadlineStart(0));
        if (waiting == 0) break;
        if (waiting < 0) {
            int err = errno;
            sayAt(nullptr, SerialMessage::Discard, "err: discardRecv failed: %s\n", strerror(err));
            return -1;
        }
        std::size_t want = static_cast<std::size_t>(maxBytes - total);
        if (want > scratch.size()) want = scratch.size();
        ssize_t count = port.transport->read(port, scratch.data(), want);
        if (count == 0) {
            // The peer closed the connection: there will never be a reply.
            port.ended = 1;
            break;
        }
        if (count < 0) break;  // nothing after all
        total += static_cast<int>(count);
    }
    return total;
}

int recvAvailable(int fd, char* buf, int len, int waitMs) {
    if (len <= 0) return 0;
    short revents = 0;
    const int ready = waitFor(fd, POLLIN, deadlineStart(waitMs), &revents);
    if (ready <= 0) return ready;
    PortRecord loose;
    PortRecord& port = portOf(fd, loose);
    ssize_t count = port.transport->read(port, buf, static_cast<std::size_t>(len));
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        errno = ETIMEDOUT;
        return 0;
    }
    if (count < 0 && endsConnection(errno)) port.ended = 1;
    if (count == 0) {
        port.ended = 1;
        errno = ENOTCONN;
    }
    return static_cast<int>(count);
}

int discardUntilQuiet(int fd, int quietMs, int maxMs) {
    const Deadline whole = deadlineStart(maxMs);
    int total = 0;
    std::array<char, 256> scratch;
    for (;;) {
        const int remaining = deadlineRemainingMs(whole);
        if (remaining == 0) break;
        const int count =
            recvAvailable(fd, scratch.data(), static_cast<int>(scratch.size()), std::min(quietMs, remaining));
        if (count < 0) {
            int err = errno;
            sayAt(nullptr, SerialMessage::Discard, "err: discardUntilQuiet failed: %s\n", strerror(err));
            return -1;
        }
        if (count == 0) break;
        total += count;
    }
    return total;
}

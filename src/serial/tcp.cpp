// A port on a TCP connection to a device server: IPv4, the host given as a
// dotted address or looked up by name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "serial/transport.h"
#include "util/platform.h"
#include "util/settings.h"
#include "util/util.h"
#include "util/wait.h"

namespace {

constexpr int CONNECT_DEADLINE_MS = 2000;

int connectSaying(const char* host, int port, Said* said);

// Connects to the reading's host and port; the socket, or -1.
int connectTo(const EndpointReading& reading, Said* said) {
    if (!reading.hasHost || !reading.hasPort) return -1;
    if (!reading.hostFits) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return connectSaying(reading.host, reading.port, said);
}

// The endpoint's first three characters are "tcp" (as they are, exactly):
// "tcp:HOST:PORT", or any protocol name that begins with them.
bool claimsTcp(const char* endpoint) { return strncmp(endpoint, "tcp", 3) == 0; }

int openTcp(PortRecord& port, const char* endpoint, const EndpointReading& reading,
            const LineSettings& /*line*/, Said* said) {
    port.isTcp = 1;
    if (DEBUG_LEVEL > 0) say(said, "server string is %s\n", endpoint);
    // The protocol name only appears in the message: the connection is TCP.
    int fd = connectTo(reading, said);
    if (fd < 0) {
        // Said without touching errno: the connect's reason reaches the caller.
        const std::string_view host = reading.hasHost ? reading.hostField : std::string_view();
        sayAt(said, SerialMessage::TcpOpen, "open of protocol '%.*s' on server '%.*s' on port '%d' failed\n",
              static_cast<int>(reading.protocol.size()), reading.protocol.data(),
              static_cast<int>(host.size()), host.data(), reading.port);
        return -1;
    }
    // Each command is sent whole and at once: without this, a command that
    // follows one the peer has not yet acknowledged waits for that
    // acknowledgement, which a peer that has just answered a query holds
    // back for up to 40 ms (a read-back's query then comes late).
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

ssize_t sendWithoutBlocking(PortRecord& port, const char* bytes, std::size_t count) {
    return sendNoSignal(port.fd, bytes, count, MSG_DONTWAIT);
}

// Nothing to drain: the kernel sends on its own.
int drainNothing(PortRecord& /*port*/, const Deadline& /*deadline*/) { return 0; }

// Input stays: a late answer is read by the next receive.
int discardNothing(PortRecord& /*port*/) { return 0; }

// A connection holds no line against other programs.
void holdNothing(const PortRecord& /*port*/) {}

int tcpPeerClosed(PortRecord& port, const Deadline& deadline, int* err) {
    const int fd = port.fd;
    short revents = 0;
    if (waitFor(fd, POLL_PEER_CLOSED != 0 ? POLL_PEER_CLOSED : POLLIN, deadline, &revents) <= 0) return 0;
    if ((revents & (POLL_PEER_CLOSED | POLLHUP | POLLERR)) == 0) {
        // Without an event of its own, a closed side reads as end of file;
        // bytes that wait before it stay, and the close is met behind them.
        char byte;
        const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return 0;
        *err = peeked == 0 ? EPIPE : errno;
        return 1;
    }
    int pending = 0;
    socklen_t size = sizeof pending;
    if ((revents & POLLERR) != 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 &&
        pending != 0) {
        *err = pending;
    } else {
        *err = EPIPE;
    }
    return 1;
}

int closeTcp(PortRecord& port) {
    const int fd = port.fd;
    if (port.ended != 0) {
        // Reset rather than close: what is still queued (part of a command
        // a stalled peer did not take) must not go out later.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return close(fd);
}

// ---- host names, looked up within the connect's deadline ----
//
// The system's resolver may wait far longer than a connect may take (a name
// server that never answers holds it for its own time-outs), and it cannot
// be interrupted. So each look-up runs in a thread of its own while the
// caller waits for it with the one wait, until the deadline or a stop. A
// look-up given up on runs to its end in its thread; its record is in a
// small fixed pool and is used again only once that thread has ended and
// been joined (a thread is always joined, so that nothing of it, such as the
// C library's resolver state, outlives it unaccounted).

enum LookUpState : int { LOOKUP_FREE, LOOKUP_RUNNING, LOOKUP_ABANDONED, LOOKUP_DONE, LOOKUP_ENDED };

struct LookUp {
    std::atomic<int> state{LOOKUP_FREE};
    int wake[2]{-1, -1};  // a pipe the thread writes one byte to when done; made once
    char host[ENDPOINT_HOST_MAX + 1]{};
    in_addr address{};
    std::atomic<int> result{0};  // getaddrinfo's result
    pthread_t thread{};          // to be joined before the record is used again
};

std::array<LookUp, 4> LOOKUPS;

LookUpOutcome lastOutcome{LookUpEnd::None, 0};

// Keeps how a look-up ended and returns -1 with errno err.
int lookUpFailed(LookUpEnd end, int detail, int err) {
    lastOutcome = {end, detail};
    errno = err;
    return -1;
}

void* lookUpInThread(void* arg) {
    LookUp* slot = static_cast<LookUp*>(arg);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(slot->host, nullptr, &hints, &found);
    if (result == 0) {
        slot->address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    slot->result.store(result, std::memory_order_release);
    const char done = 1;
    const ssize_t written = write(slot->wake[1], &done, 1);
    (void)written;
    // The last touch of the record: a look-up given up on is left for the
    // next one to join.
    if (slot->state.exchange(LOOKUP_DONE) == LOOKUP_ABANDONED) slot->state.store(LOOKUP_ENDED);
    return nullptr;
}

// Starts a look-up of host in a free record; the record, or null with errno.
LookUp* startLookUp(const char* host) {
    LookUp* slot = nullptr;
    for (LookUp& each : LOOKUPS) {
        int expected = LOOKUP_FREE;
        if (each.state.compare_exchange_strong(expected, LOOKUP_RUNNING)) {
            slot = &each;
            break;
        }
        expected = LOOKUP_ENDED;
        if (each.state.compare_exchange_strong(expected, LOOKUP_RUNNING)) {
            // The thread of a look-up given up on has ended: join it first.
            pthread_join(each.thread, nullptr);
            slot = &each;
            break;
        }
    }
    if (slot == nullptr) {
        errno = EAGAIN;
        return nullptr;
    }
    if (slot->wake[0] < 0 && openPipe(slot->wake) != 0) {
        slot->wake[0] = slot->wake[1] = -1;
        slot->state.store(LOOKUP_FREE);
        return nullptr;
    }
    // A byte left by a look-up given up on.
    char stale[8];
    while (read(slot->wake[0], stale, sizeof stale) > 0) {
    }
    snprintf(slot->host, sizeof slot->host, "%s", host);

    // The thread must never take a stop signal: the caller's wait is the
    // one that ends on it. A thread starts with its creator's mask.
    const sigset_t stops = stopSignalSet();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const int created = pthread_create(&slot->thread, nullptr, lookUpInThread, slot);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) {
        slot->state.store(LOOKUP_FREE);
        errno = created;
        return nullptr;
    }
    return slot;
}

// Looks host up (IPv4) until deadline or a stop signal. Returns 0 with
// *address; -1 with errno: ETIMEDOUT (said as say says), EINTR (a
// stop), ENOENT (no address for the name), EAGAIN (the name service
// failed for now) or the reason the look-up could not start.
int lookUpHost(const char* host, in_addr* address, const Deadline& deadline, Said* said) {
    // A name service that keeps failing is said once, not at every reopen.
    static bool troubleSaid = false;
    LookUp* slot = startLookUp(host);
    if (slot == nullptr) {
        const int err = errno;
        if (!troubleSaid) {
            say(said, "host name '%s' could not be looked up: %s\n", host,
                err == EAGAIN ? "earlier look-ups are still running" : strerror(err));
        }
        troubleSaid = true;
        return lookUpFailed(LookUpEnd::SystemError, err, err);
    }
    pollfd done{slot->wake[0], POLLIN, 0};
    const int ready = waitUntil(&done, 1, deadline.atMs);
    const int waitErr = errno;
    int result = EAI_AGAIN;
    if (ready > 0) {
        result = slot->result.load(std::memory_order_acquire);
        *address = slot->address;
    }
    if (ready > 0) {
        // The thread has said it is done: it only has to end.
        pthread_join(slot->thread, nullptr);
        slot->state.store(LOOKUP_FREE);
    } else if (slot->state.exchange(LOOKUP_ABANDONED) == LOOKUP_DONE) {
        pthread_join(slot->thread, nullptr);
        slot->state.store(LOOKUP_FREE);
    }

    if (ready > 0) {
        if (result == 0) {
            troubleSaid = false;
            return 0;
        }
        const bool unknown = result == EAI_NONAME || result == EAI_NODATA || result == EAI_ADDRFAMILY;
        return lookUpFailed(unknown ? LookUpEnd::NoSuchHost : LookUpEnd::Failed, result,
                            result == EAI_AGAIN ? EAGAIN : ENOENT);
    }
    if (ready == 0 && waitErr == ETIMEDOUT && !troubleSaid) {
        troubleSaid = true;
        say(said, "host name '%s' not looked up within %d s: no answer from the name service\n", host,
            CONNECT_DEADLINE_MS / 1000);
    }
    if (ready == 0) {
        return lookUpFailed(waitErr == ETIMEDOUT ? LookUpEnd::NotInTime : LookUpEnd::Stopped, 0, waitErr);
    }
    return lookUpFailed(LookUpEnd::SystemError, waitErr, waitErr);
}

// Connects a TCP socket to host on the low 16 bits of port: what
// connectAtPort does, with what it says on the way said as say says.
int connectSaying(const char* host, int port, Said* said) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // One deadline for the look-up and the connect together.
    const Deadline deadline = deadlineStart(CONNECT_DEADLINE_MS);
    lastOutcome = {LookUpEnd::None, 0};
    if (host[0] >= '0' && host[0] <= '9') {
        address.sin_addr.s_addr = inet_addr(host);
    } else if (lookUpHost(host, &address.sin_addr, deadline, said) != 0) {
        return -1;
    }

    int sd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sd < 0) return -1;
    timeval timeout{2, 0};
    if (setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        int err = errno;
        fputs("unable to set socket receive timeout\n", stdout);
        close(sd);
        errno = err;
        return -1;
    }
    // Connect without blocking, then wait at most CONNECT_DEADLINE_MS: an
    // address that never answers would otherwise take minutes.
    const int flags = fcntl(sd, F_GETFL);
    fcntl(sd, F_SETFL, flags | O_NONBLOCK);
    int connected = connect(sd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (connected != 0 && errno == EINPROGRESS) {
        connected = waitFor(sd, POLLOUT, deadline) <= 0 ? -1 : 0;
        int pending = 0;
        socklen_t size = sizeof pending;
        if (connected == 0 && (getsockopt(sd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0)) {
            if (pending != 0) errno = pending;
            connected = -1;
        }
    }
    if (connected != 0) {
        int err = errno;
        close(sd);
        errno = err;
        return -1;
    }
    fcntl(sd, F_SETFL, flags);
    if (DEBUG_LEVEL > 0) say(said, "sd is %d\n", sd);
    return sd;
}

}  // namespace

const Transport TCP_TRANSPORT{
    .claims = claimsTcp,
    .open = openTcp,
    .read = readDescriptor,
    .write = sendWithoutBlocking,
    .drain = drainNothing,
    .discardInput = discardNothing,
    .peerClosed = tcpPeerClosed,
    .releaseHold = holdNothing,
    .close = closeTcp,
};

int connectAtPort(const char* /*protocol*/, const char* host, int port) {
    return connectSaying(host, port, nullptr);
}

LookUpOutcome lastLookUp() { return lastOutcome; }

// A port on a TCP connection to a device server: IPv4, the host given as a
// dotted address or looked up by name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serial/transport.h"
#include "util/settings.h"
#include "util/util.h"

namespace {

constexpr int LINE_TCP_OPEN = 300;
constexpr int CONNECT_DEADLINE_MS = 2000;

// Connects to the reading's host and port; the socket, or -1.
int connectTo(const char* protocol, const EndpointReading& reading) {
    if (!reading.hasHost || !reading.hasPort) return -1;
    if (!reading.hostFits) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return connectAtPort(protocol, reading.host, reading.port);
}

int openTcp(const char* endpoint, const EndpointReading& reading, const LineSettings& /*line*/) {
    if (DEBUG_LEVEL > 0) fprintf(stderr, "server string is %s\n", endpoint);
    // The protocol name only appears in the message: the connection is TCP.
    char protocol[ENDPOINT_HOST_MAX + 1];
    snprintf(protocol, sizeof protocol, "%.*s", static_cast<int>(reading.protocol.size()),
             reading.protocol.data());
    int fd = connectTo(protocol, reading);
    if (fd < 0) {
        int err = errno;
        printLocation(SERIAL_MODULE, LINE_TCP_OPEN);
        const std::string_view host = reading.hasHost ? reading.hostField : std::string_view();
        fprintf(stderr, "open of protocol '%.*s' on server '%.*s' on port '%d' failed\n",
                static_cast<int>(reading.protocol.size()), reading.protocol.data(),
                static_cast<int>(host.size()), host.data(), reading.port);
        errno = err;
        return -1;
    }
    return fd;
}

ssize_t sendWithoutBlocking(int fd, const char* bytes, std::size_t count) {
    // MSG_NOSIGNAL: a closed peer gives EPIPE rather than SIGPIPE.
    return send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Nothing to drain: the kernel sends on its own.
int drainNothing(int /*fd*/, const Deadline& /*deadline*/) { return 0; }

// Input stays: a late answer is read by the next receive.
int discardNothing(int /*fd*/) { return 0; }

int tcpPeerClosed(int fd, const Deadline& deadline, int* err) {
    short revents = 0;
    if (waitFor(fd, POLLRDHUP, deadline, &revents) <= 0) return 0;
    if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return 0;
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

int closeTcp(int fd, bool ended) {
    if (ended) {
        // Reset rather than close: what is still queued (part of a command
        // a stalled peer did not take) must not go out later.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return close(fd);
}

}  // namespace

const Transport TCP_TRANSPORT{
    1, openTcp, sendWithoutBlocking, drainNothing, discardNothing, tcpPeerClosed, closeTcp,
};

int connectAtPort(const char* /*protocol*/, const char* host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host[0] >= '0' && host[0] <= '9') {
        address.sin_addr.s_addr = inet_addr(host);
    } else {
        hostent* entry = gethostbyname(host);
        if (entry == nullptr || entry->h_addr_list[0] == nullptr) return -1;
        std::size_t size = static_cast<std::size_t>(entry->h_length);
        memcpy(&address.sin_addr, entry->h_addr_list[0],
               size < sizeof address.sin_addr ? size : sizeof address.sin_addr);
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
        connected = waitFor(sd, POLLOUT, deadlineStart(CONNECT_DEADLINE_MS)) <= 0 ? -1 : 0;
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
    if (DEBUG_LEVEL > 0) fprintf(stderr, "sd is %d\n", sd);
    return sd;
}

// Opening and closing ports, and the calls that a port's transport answers.
#include "serial/serial.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "serial/internal.h"
#include "serial/transport.h"
#include "util/util.h"

int QUIET_PORT_PROGRESS = 0;

namespace {

// Links a zeroed record into the table before the transport opens, so the open can fill it in; its
// fd stays 0 until the open succeeds, which keeps releaseHeldLines from acting on a half-opened
// port.
int openWith(const char* endpoint, int* fd, const LineSettings& line, Said* said) {
    *fd = 0;
    PortRecord* record = appendRecord();
    if (record == nullptr) {
        say(said, "err: openPort: out of memory opening \"%s\"\n", endpoint);
        return -1;
    }
    EndpointReading reading;
    readEndpoint(endpoint, &reading);
    const Transport& transport = claimingTransport(endpoint);
    record->transport = &transport;
    int result = transport.open(*record, endpoint, reading, line, said);
    // On failure the record is unlinked and freed; errno is saved around removeRecord because free
    // may change it.
    if (result <= 0) {
        int err = errno;
        removeRecord(record);
        errno = err;
        // A result of 0 passes through as 0; any negative result becomes -1.
        return result == 0 ? 0 : -1;
    }
    // Set only now, once the port is open, as the table's rule for signal handlers requires.
    record->fd = result;
    *fd = result;
    return result;
}

}  // namespace

int openPort(const char* endpoint, int* fd, int speed, int databits, int stopbits, const char* parity) {
    return openWith(
        endpoint, fd,
        LineSettings{.speed = speed, .databits = databits, .stopbits = stopbits, .parity = parity}, nullptr);
}

int openPortHoldingBack(const char* endpoint, int* fd, int speed, int databits, int stopbits,
                        const char* parity, char* said, std::size_t size) {
    Said held = holdSaidIn(said, size);
    return openWith(
        endpoint, fd,
        LineSettings{.speed = speed, .databits = databits, .stopbits = stopbits, .parity = parity}, &held);
}

int portEnded(int fd) {
    const PortRecord* record = recordOf(fd);
    if (record == nullptr) return -1;
    return record->ended != 0 ? 1 : 0;
}

int peerClosed(int fd, int waitMs) {
    PortRecord* record = recordOf(fd);
    if (record == nullptr) return -1;
    int err = 0;
    // The transport's error code is not passed on; only its answer is returned.
    return record->transport->peerClosed(*record, deadlineStart(waitMs), &err);
}

int closePort(int fd) {
    PortRecord* record = recordOf(fd);
    // A descriptor the table does not know is still closed, as a plain descriptor.
    if (record == nullptr) return close(fd);
    if (record->logFd != 0) close(record->logFd);
    const int result = record->transport->close(*record);
    // The transport's errno is kept across the free in removeRecord.
    const int err = errno;
    removeRecord(record);
    errno = err;
    return result;
}

int flushSend(int fd) {
    PortRecord* record = findPort(fd, "flushSend");
    if (record == nullptr) return -1;
    return record->transport->drain(*record, deadlineStart(SEND_DEADLINE_MS));
}

int flushRecv(int fd) {
    PortRecord* record = findPort(fd, "flushRecv");
    if (record == nullptr) return -1;
    return record->transport->discardInput(*record);
}

const Transport& claimingTransport(const char* endpoint) {
    // The serial line comes last: it claims whatever the others leave.
    static const Transport* const TRANSPORTS[] = {&TCP_TRANSPORT, &LINE_TRANSPORT};
    // The first transport whose claims accepts the endpoint wins, so a new transport must go
    // before the line, which claims every endpoint.
    for (const Transport* transport : TRANSPORTS) {
        if (transport->claims(endpoint)) return *transport;
    }
    return LINE_TRANSPORT;
}

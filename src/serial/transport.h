// How bytes move on one kind of port: a table of operations that a TCP
// connection and a serial line each fill once. The code above it chooses a
// table when a port opens, by the endpoints each transport claims, and never
// asks again which kind of line it has.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "serial/internal.h"
#include "serial/serial.h"

// The line settings openPort was given; a TCP endpoint ignores them.
struct LineSettings {
    int speed;
    int databits;
    int stopbits;
    const char* parity;
};

// Every operation but claims and open works on an open port's record, which
// holds what the transport keeps of the port (its descriptor, whether its
// connection has ended).
struct Transport {
    // Whether the endpoint text names a port of this kind.
    bool (*claims)(const char* endpoint);
    // Opens the endpoint for the port being opened (marking its record as
    // the kind it is); the descriptor, or 0 or below after saying why (as
    // say says: a null said is standard error).
    int (*open)(PortRecord& port, const char* endpoint, const EndpointReading& reading,
                const LineSettings& line, Said* said);
    // Reads what has come, at most count bytes: the count, 0 at end of
    // file, or -1 with errno.
    ssize_t (*read)(PortRecord& port, char* bytes, std::size_t count);
    // Writes without blocking: the count taken, or -1 (EAGAIN when full).
    ssize_t (*write)(PortRecord& port, const char* bytes, std::size_t count);
    // Waits until everything written has gone out, up to deadline.
    int (*drain)(PortRecord& port, const Deadline& deadline);
    // Throws away input that has arrived and not been read.
    int (*discardInput)(PortRecord& port);
    // 1 when the far end has closed (the reason in *err), watching until
    // deadline; else 0.
    int (*peerClosed)(PortRecord& port, const Deadline& deadline, int* err);
    // Gives up any hold the port keeps on its line against other programs.
    // Async-signal-safe: no allocation, no lock, no stdio.
    void (*releaseHold)(const PortRecord& port);
    // Closes the descriptor.
    int (*close)(PortRecord& port);
};

// The read of both kinds: a plain read of the port's descriptor. A socket
// and a line set up raw (a read returns what has come, or nothing after a
// second) both read this way.
ssize_t readDescriptor(PortRecord& port, char* bytes, std::size_t count);

extern const Transport TCP_TRANSPORT;
extern const Transport LINE_TRANSPORT;

// The transport that claims endpoint: the first of the table whose claims
// says so. A serial line claims every endpoint no other transport does.
const Transport& claimingTransport(const char* endpoint);

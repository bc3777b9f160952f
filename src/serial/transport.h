// How bytes move on one kind of port: a table of operations that a TCP
// connection and a serial line each fill once. The code above it chooses a
// table when a port opens and never asks again which kind of line it has.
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

struct Transport {
    unsigned char isTcp;
    // Opens the endpoint; the descriptor, or 0 or below after saying why.
    int (*open)(const char* endpoint, const EndpointReading& reading, const LineSettings& line);
    // Writes without blocking: the count taken, or -1 (EAGAIN when full).
    ssize_t (*write)(int fd, const char* bytes, std::size_t count);
    // Waits until everything written has gone out, up to deadline.
    int (*drain)(int fd, const Deadline& deadline);
    // Throws away input that has arrived and not been read.
    int (*discardInput)(int fd);
    // 1 when the far end has closed (the reason in *err), watching until
    // deadline; else 0.
    int (*peerClosed)(int fd, const Deadline& deadline, int* err);
    // Closes the descriptor; ended says the connection has ended.
    int (*close)(int fd, bool ended);
};

extern const Transport TCP_TRANSPORT;
extern const Transport LINE_TRANSPORT;

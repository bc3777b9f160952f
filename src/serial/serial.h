// Port layer: one way to talk to an instrument behind a TCP device server
// ("tcp:HOST:PORT") or on a local serial line (any other endpoint text is a
// device path). Ports are named by the descriptor that openPort returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct Transport;

// One open port. Records form a doubly linked list in the order of opening.
struct PortRecord {
    unsigned char isTcp;  // 1 for a TCP connection, 0 for a serial line
    int fd;               // the socket or the open line; 0 while opening
    int logFd;            // the port's send log, 0 when it has none
    PortRecord* prev;
    PortRecord* next;
    unsigned char ended;         // 1 once the connection has ended (see portEnded)
    const Transport* transport;  // how bytes move on it, chosen when it opens
};

// First record of the table of open ports, for a look at the table (each
// record links to the next); null while the table is empty. The table is
// the port layer's own: nothing outside it changes a record.
const PortRecord* firstPort();

// Gives up this process's exclusive hold on every serial line it has open,
// so that another program (the stop command, the next start) can open them
// once this one ends, whichever way it ends: the terminal's exclusive mode
// would otherwise outlive the process while anything else holds the line
// open. The lines stay open and usable. Async-signal-safe: it walks the
// table without allocating, locking or printing and makes one ioctl per
// line, so a signal handler may call it. It runs by itself when the process
// exits (an atexit handler, registered when the first line is held).
void releaseHeldLines();

// Longest host an endpoint may name, in characters; a DNS name has at most
// 253.
constexpr std::size_t ENDPOINT_HOST_MAX = 255;

// What is wrong with an endpoint by the strict rules: "tcp:HOST:PORT"
// exactly, with a port from 1 to 65535 and a host that, when it begins with
// a digit, is an IPv4 address; any other endpoint an absolute device path.
enum class EndpointFault : unsigned char {
    None,
    NotTcpHostPort,  // begins with "tcp" but not with "tcp:"
    EmptyHost,
    NoPort,      // nothing after the host
    ExtraField,  // a ':' after the port's ':'
    EmptyPort,
    PortNotNumber,
    PortOutOfRange,
    HostNotAddress,  // begins with a digit but is not an IPv4 address
    RelativePath,
};

// Both readings of an endpoint text. The views point into that text and
// last as long as it does.
struct EndpointReading {
    // How openPort reads it. Any text whose first three characters are
    // "tcp" is a TCP endpoint; its fields are split at ':' with runs of ':'
    // counting as one separator: protocol, host, port, and whatever follows
    // is ignored. Any other text is a device path.
    bool tcp;
    std::string_view protocol;
    bool hasHost;
    bool hasPort;
    std::string_view hostField;
    std::string_view portField;
    char host[ENDPOINT_HOST_MAX + 1];  // the host field, zero-terminated; empty if longer
    bool hostFits;                     // the host field fits in host
    bool hostIsAddress;                // begins with a digit: converted, never looked up
    int port;                          // the port field's leading number, as converted
    std::uint16_t portBits;            // its low 16 bits: the port connected to
    // The strict verdict, with the fields it judged: the text between the
    // first and the second ':' and the text after the second.
    EndpointFault fault;
    std::string_view strictHost;
    std::string_view strictPort;
};

// Reads an endpoint both ways into reading. Pure: no look-up, no I/O.
// Returns 0 when the strict rules accept it, -1 when they refuse it (the
// reason in reading->fault).
int readEndpoint(const char* endpoint, EndpointReading* reading);

// Opens an endpoint. speed is in bits per second, databits 5 to 8, stopbits 2
// for two stop bits (anything else: one), parity "none", "even" or "odd" in
// any case; a TCP endpoint ignores all four. A serial line is set up raw:
// bytes pass unchanged both ways, with no flow control of either kind.
// Returns the descriptor (also stored through fd), or -1 on failure with 0
// stored through fd.
int openPort(const char* endpoint, int* fd, int speed, int databits, int stopbits, const char* parity);

// As openPort, with what it would say on standard error (why it failed; at
// a debug level, what it connects to) kept instead in said, zero-terminated
// and cut to size bytes (at least 1): for a caller that tries again and
// again and chooses when to say a failure.
int openPortHoldingBack(const char* endpoint, int* fd, int speed, int databits, int stopbits,
                        const char* parity, char* said, std::size_t size);

// Connects a TCP socket to host (dotted IPv4 address or host name) on the
// low 16 bits of port, with a 2-second receive time-out. The connect itself
// gives up after 2 seconds (ETIMEDOUT). Returns the socket or -1. The
// protocol name is not used.
int connectAtPort(const char* protocol, const char* host, int port);

// How the last look-up of a host name by connectAtPort ended, for a caller
// that says why an open failed. The look-up shares the connect's 2 seconds.
enum class LookUpEnd : unsigned char {
    None,         // no name was looked up (an address), or the name was found
    NoSuchHost,   // the name service knows no IPv4 address for the name
    Failed,       // the name service failed (for now, or for good)
    NotInTime,    // no answer within the connect's deadline
    Stopped,      // a stop signal ended the wait
    SystemError,  // the look-up could not be run (a thread, a pipe or the wait failed)
};
struct LookUpOutcome {
    LookUpEnd end;
    int detail;  // getaddrinfo's result for NoSuchHost and Failed; errno for SystemError
};
LookUpOutcome lastLookUp();

// Sends a zero-terminated text, drains a serial line and pauses 10 ms.
// Sending and draining together have a deadline of 2 seconds (a peer that
// stops reading cannot hold the caller). Returns 0 when the whole text went
// out, else -1 (ETIMEDOUT for a missed deadline) or the drain's negative
// result. A send that finds the connection closed, or that leaves part of
// the text sent, ends the port's connection (portEnded).
int sendStr(int fd, const char* text);

// 1 when the port's connection has ended: the peer closed it (a receive
// read end of file, or a send met a closed connection: EPIPE, ECONNRESET,
// ENOTCONN, or EIO on a line that went away), or a send stopped with part
// of its text sent. Nothing more can be exchanged on it; the caller closes
// it and opens the endpoint again. 0 while it is open (a receive time-out
// is no end); -1 for a descriptor without a port.
int portEnded(int fd);

// How long a receive waits for the first byte of a reply.
constexpr int RECV_WAIT_MS = 2000;

// When not 0, recvStr, recvStrWithin and recvReply leave out their progress
// lines on standard output ("calling select" and the rest), so that a
// tool's standard output holds only its results (supplyctl sets it once, at
// its start). The charger leaves it at 0: its read-backs go through calls
// that have no progress lines.
extern int QUIET_PORT_PROGRESS;

// How long the line may stay quiet inside a reply. A device server holds
// bytes back before it forwards them (ser2net at its defaults up to 20 ms,
// cutting a 77-byte reply into 64 and 13), a 9600 bit/s line brings one
// character a millisecond, and a busy host adds a few milliseconds of its
// own: 100 ms bridges all of that several times over, yet costs a reply only
// 2 % of the 5-second polling cadence.
constexpr int RECV_QUIET_GAP_MS = 100;

// Waits up to 2 seconds for a first byte, zeroes buf[0..len) and reads what
// has come; then keeps reading until len bytes are in, the line has been
// quiet for RECV_QUIET_GAP_MS, or 2 seconds have passed since the first
// byte. Returns the count; 0 on time-out or when the peer closed; -1 on
// error. End of file or an error after some bytes returns those bytes; the
// next call meets it and reports it. End of file ends the port's connection
// (portEnded); a time-out or a read error does not. A stop
// signal (STOP_SIGNAL) ends the waits at once, as a time-out: what has
// already arrived is still taken.
int recvStr(int fd, char* buf, int len);

// As recvStr, with waitMs instead of RECV_WAIT_MS for the first byte: for a
// short exchange whose answer comes at once or not at all.
int recvStrWithin(int fd, char* buf, int len, int waitMs);

// As recvStr, for a reply whose length the protocol fixes: only a line that
// stays quiet for RECV_QUIET_GAP_MS after the expected-th byte confirms a
// reply of that length, so that a stray byte before, inside or just behind
// it makes it too long instead of a reading. That gap is waited out even
// past the 2 seconds of gathering. A stop signal ends it at once like any
// wait: a caller that finds STOP_SIGNAL set afterwards has no confirmed
// reply.
int recvReply(int fd, char* buf, int len, int expected);

// 1 when the peer of a TCP port has closed or reset its end, watching for
// up to waitMs (0: only what is known now); 0 when not, and always on a
// serial line; -1 for a descriptor without a port. Bytes waiting to be read
// stay where they are.
int peerClosed(int fd, int waitMs);

// Reads and throws away, without waiting, the bytes already waiting on the
// port: at most maxBytes in one call, so that a peer that never stops
// sending cannot hold the caller. Returns the number of bytes discarded,
// or -1 on error.
int discardRecv(int fd, int maxBytes);

// Waits up to waitMs for bytes and reads once what has come (at most len),
// with no progress lines and no quiet gap: for a caller that finds the ends
// of what it reads (lines) itself. Returns the count; 0 when nothing came
// (errno ETIMEDOUT), a stop signal ended the wait (EINTR) or the peer closed
// (the connection ends, portEnded); -1 on error.
int recvAvailable(int fd, char* buf, int len, int waitMs);

// Reads and throws away what arrives until the line has been quiet for
// quietMs, or maxMs have passed in all; a stop signal (errno EINTR) or the
// peer closing ends it at once. Returns the number of bytes discarded, or
// -1 on error.
int discardUntilQuiet(int fd, int quietMs, int maxMs);

// Closes the port, drops its record and closes its send log. A TCP port
// whose connection has ended is reset, so that bytes still queued (part of
// a command) are thrown away rather than delivered later.
int closePort(int fd);

// Waits until a serial line has sent everything written, for at most 2
// seconds (then -1, ETIMEDOUT); 0 at once on TCP.
int flushSend(int fd);

// Discards input waiting on a serial line; TCP ports discard nothing.
int flushRecv(int fd);

// Opens the port's send log "NAME_SECONDS.log" (closing one it already has);
// every later sendStr appends "S<seconds>: <text>". Returns its descriptor
// or -1.
int openLogFile(int fd, const char* name);

// Closes the port's send log.
int closeLogFile(int fd);

// What the port layer's files share and nobody else sees: the deadline of a
// blocking call and its one wait, the table of ports, the send log's entry.
#pragma once

#include <cstddef>

#include "serial/serial.h"
#include "util/util.h"

constexpr const char* SERIAL_MODULE = "serial";

// The codes of the port layer's located messages: each such message begins
// "serial:CODE:". Whoever reads the messages (a person, a log search, a
// test) knows one by its code, so the codes stay as they are.
enum class SerialMessage : int {
    NoPort = 90,        // a call named a descriptor without a port
    SendShort = 118,    // a send did not write the whole text
    SendDrain = 124,    // a serial line did not drain
    RecvSelect = 186,   // the wait of a receive failed
    RecvNoBytes = 198,  // a receive met the end of the connection
    RecvRead = 199,     // a receive's read failed
    TcpOpen = 300,      // a TCP endpoint could not be connected
    LineOpen = 330,     // a serial line could not be opened
    LineInUse = 335,    // another program holds the line's lock
    LineGetAttr = 340,  // the line's settings could not be read
    LineSpeed = 350,    // a speed the line has no setting for
    LineDataBits = 365,
    LineParity = 378,
    LineSetAttr = 412,  // the line's settings could not be made
    FlushRecv = 458,    // a serial line's input could not be thrown away
    Discard = 470,      // throwing waiting input away failed
    LogOpen = 481,      // the send log could not be created
    LogClose = 490,     // a port without a send log was asked to close it
};

// Says a located message as say says: "serial:CODE:", then the text of
// printf's format and arguments. A null said is standard error; errno
// stays as it was.
void sayAt(Said* said, SerialMessage code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A peer that stops reading, a line held by flow control or an address
// that does not answer must not hold the charge loop longer than this: the
// deadline of one whole command, written and drained.
constexpr int SEND_DEADLINE_MS = 2000;

// ---- deadlines and waits (io.cpp) ----

// A point on the monotonic clock by which a blocking call must be done.
struct Deadline {
    long long atMs;
};

// A deadline ms milliseconds from now.
Deadline deadlineStart(int ms);
// Whether the deadline has passed.
bool deadlineCheck(const Deadline& deadline);
// Milliseconds left, 0 once it has passed.
int deadlineRemainingMs(const Deadline& deadline);
// The earlier of two deadlines.
Deadline deadlineEarlier(const Deadline& a, const Deadline& b);

// The one blocking wait of the port layer: until fd reports one of events
// (POLLHUP and POLLERR always count), or the deadline passes. fd -1 waits
// for the deadline alone. Never blocks once the deadline has passed or a
// stop signal (STOP_SIGNAL) is pending, but still takes one look, so that
// what is already there is not missed. Returns 1 with what fd reported in
// *revents; 0 with errno ETIMEDOUT (the deadline passed) or EINTR (a stop
// signal); -1 with errno on failure, EBADF for a descriptor that is not open.
int waitFor(int fd, short events, const Deadline& deadline, short* revents = nullptr);

// ---- the table of ports (ports.cpp) ----

// The record of fd, or null.
PortRecord* recordOf(int fd);
// The record of fd, or null after saying that caller found none.
PortRecord* findPort(int fd, const char* caller);
// A new record at the end of the table, or null when memory is out.
PortRecord* appendRecord();
// Unlinks and frees a record.
void removeRecord(PortRecord* record);
// Has releaseHeldLines run when the process exits; the first call
// registers it, later ones do nothing.
void releaseHeldLinesAtExit();

// ---- the send log (sendlog.cpp) ----

// Appends the entry of a sent text to the port's send log, if it has one.
void logSent(const PortRecord& record, const char* text, std::size_t length);

// What the port layer's files share and nobody else sees: the deadline of a
// blocking call and its one wait, the table of ports, the send log's entry.
#pragma once

#include <cstddef>

#include "serial/serial.h"

constexpr const char* SERIAL_MODULE = "serial";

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

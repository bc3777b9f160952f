// The service manager's notify protocol: datagrams of "NAME=VALUE" lines to
// the socket that $NOTIFY_SOCKET names (a path, or "@NAME" for the abstract
// namespace), as a unit of Type=notify expects. Without the variable
// nothing is opened and nothing sent.
#pragma once

#include <cstddef>

// Takes the address from $NOTIFY_SOCKET and opens a non-blocking datagram
// socket for it. Returns 1 when notices will be sent, 0 when there is no
// such variable, -1 with errno when it names no usable address (EINVAL,
// ENAMETOOLONG) or the socket could not be opened: nothing is sent then.
int openServiceNotify();

// Sends text (newline-separated assignments) as one datagram, without ever
// waiting: a manager that does not take it at once misses it. Returns 0
// when it went or there is no manager, -1 with errno when it was dropped.
// A drop is said on standard error when drops start and when they end. A
// READY=1 that was dropped goes again, as the first line of every later
// notice, until one is delivered.
int notifyService(const char* text);

// For a start-up that failed, before the process ends: "STATUS=start-up
// failed: " and the reason, formatted as printf does, so that the manager
// shows why its start failed. Nothing without a manager.
void notifyStartFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What one poll tells the manager.
struct PollNotice {
    int stage;
    double stageCurrent;          // amperes
    bool haveReading;             // a reply has been accepted
    long long secondsSinceReply;  // since the last accepted reply, when there is one
    bool tripped;                 // an alarm switched the supply off for the run
    bool offConfirmed;            // since the trip, the supply read its output back off
    const char* alarm;            // what tripped, when known; null otherwise
};

// A poll's notice, into text (size bytes, cut to fit): "WATCHDOG=1", then
// "STATUS=stage S, I A, last reading N s ago", or after a trip
// "STATUS=ALARM WHAT; supply output off confirmed (or: off not confirmed,
// sent again at every poll); stage S, last reading N s ago"; until the first
// accepted reply "no reading yet" stands for "last reading N s ago". Returns its
// length, as snprintf.
int formatPollNotice(char* text, std::size_t size, const PollNotice& notice);

// What the program needs of the system beyond plain POSIX, each with a plain
// POSIX way beside it. Which way a build takes is chosen when it is
// configured, by what the system has (CMake's CHARGER_POSIX_ONLY forces the
// POSIX ways, to test them where the others exist too).
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>

// Opens a pipe whose two ends are close-on-exec and non-blocking. Returns 0,
// or -1 with errno (nothing left open).
int openPipe(int ends[2]);

// Opens a socket that is close-on-exec and, with nonBlocking, non-blocking.
// Returns it, or -1 with errno (nothing left open).
int openSocket(int domain, int type, int protocol, bool nonBlocking);

// send() for which a peer that has gone gives EPIPE, never SIGPIPE. Where
// the system cannot say so per call, SIGPIPE is ignored first whenever it is
// at its default action (a handler of the caller's is left alone). Safe in a
// signal handler.
ssize_t sendNoSignal(int fd, const void* bytes, std::size_t count, int flags);

// Turns away every other opener of a terminal that is not root, where the
// system has such a mode; elsewhere the advisory lock that every program of
// this system takes is all there is. releaseTerminal leaves the mode again.
void holdTerminal(int fd);
void releaseTerminal(int fd);

// The poll event by which a connection whose peer has closed its side shows
// while its input is still being waited for; 0 where there is none, and
// then such a connection shows only as readable, with nothing to read.
extern const short POLL_PEER_CLOSED;

// ---- signals watched through a descriptor ----
//
// Blocks the signals of set in the calling thread (and in the threads it
// starts later) and opens a descriptor that becomes readable once one of
// them has arrived: a signalfd, or a self-pipe that signalArrived writes to.
// Returns the descriptor, or -1.
int openSignalWatch(const sigset_t& set);

// Whether the watch is the self-pipe: its handlers must run to write to it,
// so a wait lets the signals in while it watches, and only then.
bool signalWatchNeedsHandlers();

// Takes what has arrived on the watch: the number of the latest signal it
// names, or 0 (the self-pipe names none: its handler records the number).
int takeWatchedSignals(int fd);

// For a signal handler: makes the self-pipe readable. Async-signal-safe;
// leaves errno as it was.
void signalArrived();

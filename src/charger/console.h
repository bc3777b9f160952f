// Standard output and standard error as channels that cannot hold the
// charge: a console, pipe, terminal or journal that stops reading gets a
// bounded time per poll, and what it does not take in that time is dropped
// and counted instead of blocking the program with the supply on.
#pragma once

// The time both channels together may spend waiting for room in one poll.
constexpr int CONSOLE_WAIT_BUDGET_MS = 1000;

// Replaces the C library's stdout and stderr by streams whose writes wait
// at most the poll's budget. Nothing is ever set non-blocking on an
// inherited descriptor (its file description is shared with the shell or
// the service manager): a socket is written with MSG_DONTWAIT, a pipe or a
// terminal through a private non-blocking description opened once here,
// and a regular file or anything else as before. While output flows, every
// byte goes out unchanged; while a channel is dropping it does not wait at
// all. A drop is said once when it starts and, with the count of lines
// dropped, when output flows again: on standard error, or on the system log
// when standard error is the channel that stalls. A broken pipe (EPIPE) and
// other write errors reach the caller of the stream as before. Call once,
// before anything is written; returns 0, or -1 when the streams could not be
// made (the C library's stay).
int installConsole();

// Gives the channels their waiting time for a new poll.
void consoleNewPoll();

// From now on no console write waits (a stop is under way: whatever cannot
// be written at once is dropped).
void consoleStopping();

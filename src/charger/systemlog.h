// The system log, written without ever waiting on its daemon.
#pragma once

// Where the system-log lines go: the log daemon's datagram socket. Null
// sends nothing (a benchmark measures the rest without it).
extern const char* SYSTEM_LOG_PATH;

// Hands one line to the system log at priority LOG_ERR, formatted as the C
// library's syslog() does ("<11>Mmm dd hh:mm:ss NAME: TEXT"), without ever
// waiting: a line the log cannot take at once is dropped and counted. The
// first drop, and the return of delivery with the count, are said on
// standard error. Returns 0 when the line went, -1 when it was dropped.
int sendSystemLogLine(const char* text);

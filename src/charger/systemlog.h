// The system log, written without ever waiting on its daemon.
#pragma once

#include <syslog.h>

// Where the system-log lines go: the log daemon's datagram socket. Null
// sends nothing (a benchmark measures the rest without it).
extern const char* SYSTEM_LOG_PATH;

// Hands one line to the system log at priority (LOG_USER facility),
// formatted as the C library's syslog() does ("<11>Mmm dd hh:mm:ss NAME:
// TEXT" at LOG_ERR), without ever waiting: a line the log cannot take at
// once is dropped and counted. The first drop, and the return of delivery
// with the count, are said on standard error. Returns 0 when the line went,
// -1 when it was dropped.
//
// The priorities: the readings and the errors at LOG_ERR; the charge's
// steps (its start, each stage, the end of charge, a confirmed stop) at
// LOG_NOTICE; a lasting fault's start and end at LOG_WARNING; an alarm and
// an off command the supply did not confirm at LOG_CRIT.
int sendSystemLogLine(const char* text, int priority = LOG_ERR);

// As sendSystemLogLine, the text made from format and its values as printf
// makes it.
int sendSystemLogFormat(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

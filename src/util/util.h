// Small helpers shared by every module: a millisecond sleep, a hexadecimal
// text parser, the "module:line:" prefix of located error messages, the one
// way a layer says a failure (on standard error, or held for its caller)
// and a monotonic clock.
#pragma once

#include <cstdarg>
#include <cstddef>

// Sleeps for ms milliseconds. A signal may end the sleep early. Returns the
// status of the underlying sleep call (0, or -1); a duration of 0 or less
// returns 0 at once.
int msleep(int ms);

// Value of the hexadecimal digits at the start of text (either case); the
// scan stops at the first other character. Digits shifted beyond 32 bits are
// lost: the result is the low 32 bits of the number, read as a signed int.
int ahextoi(const char* text);

// Writes "module:line:" on standard error, before a located error message.
void printLocation(const char* module, int line);

// Where a layer says why a call failed: on standard error, or kept in a
// caller's text for the caller to say when it chooses (a connection tried
// again at every poll says its failure when failures start, not at every
// attempt). A call that can hold its lines back takes a Said*; null means
// standard error.
struct Said {
    char* text;          // zero-terminated; what does not fit is cut off
    std::size_t size;    // of text, at least 1
    std::size_t length;  // characters kept so far
};

// A Said that keeps what is said in text (size bytes), empty so far.
Said holdSaidIn(char* text, std::size_t size);

// Says a message: printf's format and arguments, on standard error when
// said is null, else appended to said's text. errno stays as it was.
void say(Said* said, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As say, with the arguments in a va_list.
void sayList(Said* said, const char* format, va_list values);

// As printLocation, said as say says.
void sayLocation(Said* said, const char* module, int line);

// Milliseconds on the monotonic clock, for deadlines within a call; unaffected
// by changes of the wall clock.
long long monotonicMs();

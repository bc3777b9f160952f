// A fault that can last for many polls (stale bytes before every request, a
// pack that cannot be opened again, replies that are not readings): said
// when it starts, with a count at most every LASTING_REMINDER_MS while it
// lasts, and when it ends, never at every poll.
#pragma once

// How often, at most, a lasting fault is said again while it lasts.
constexpr long long LASTING_REMINDER_MS = 10LL * 60 * 1000;

struct LastingFault {
    bool active;
    long long startMs;  // monotonic clock, when it began
    long long toldMs;   // when it was last said
    long times;         // occurrences since it began
    long long amount;   // what they add up to (bytes, say), as the caller counts
};

enum class FaultNews {
    None,      // nothing to say
    Started,   // the first occurrence: say that it began
    Reminder,  // it has lasted LASTING_REMINDER_MS since it was last said: say the count
};

// Notes one occurrence at nowMs (the monotonic clock) adding amount, and
// tells what the caller is to say about it.
FaultNews faultSeen(LastingFault* fault, long long nowMs, long long amount = 0);

// Notes that the fault is not there at nowMs. Returns true when it had been,
// so the caller says that it ended; the record keeps its start and counts
// for that line until the fault is seen again.
bool faultCleared(LastingFault* fault);

// Whole seconds from the fault's start to nowMs.
long long faultSeconds(const LastingFault& fault, long long nowMs);

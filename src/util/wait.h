// The one way the program waits: for descriptors, or for a pause, until a
// deadline or a stop signal, whichever comes first.
//
// The charger keeps its stop signals blocked all the time (blockStopSignals
// at start) and every wait watches, beside its own descriptors, one that
// becomes readable once one of them has arrived (util/platform.h): a
// signalfd, or where the system has none a self-pipe that the handler
// (noteStopSignal) writes to, with the signals let in for the wait alone. A
// stop signal that arrives at any instant, even just before a wait begins,
// is seen by that wait, which ends at once. Threads inherit the blocked
// signals, so none of them takes a stop meant for the waits. Where the
// signals were never blocked (the tools, the unit tests), a wait checks
// STOP_SIGNAL first and relies on the handler interrupting it.
#pragma once

#include <poll.h>

#include <array>
#include <csignal>
#include <cstddef>

// The number of a stop signal that has arrived and is not yet acted on, or
// 0. A wait that sees a stop signal arrive records it here and ends at once;
// so do the handlers (noteStopSignal); and while it is set every later wait
// only takes a look, so that the charger can act on it promptly.
extern volatile std::sig_atomic_t STOP_SIGNAL;

// The signals that stop the charge, each with the name the charger says it
// by: each switches the supply off and then ends the process by its default
// action. SIGPWR and SIGSTKFLT are not every system's.
struct StopSignal {
    int number;
    const char* name;
};
constexpr auto STOP_SIGNAL_TABLE = std::to_array<StopSignal>({
    {SIGHUP, "SIGHUP"},
    {SIGINT, "SIGINT"},
    {SIGQUIT, "SIGQUIT"},
    {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},
    {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},
    {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGTRAP, "SIGTRAP"},
});

// The numbers of STOP_SIGNAL_TABLE, in its order.
constexpr auto STOP_SIGNALS = [] {
    std::array<int, STOP_SIGNAL_TABLE.size()> numbers{};
    for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = STOP_SIGNAL_TABLE[i].number;
    return numbers;
}();

// The name of a stop signal ("SIGTERM"), or "signal" for any other.
constexpr const char* stopSignalName(int sig) {
    for (const StopSignal& stop : STOP_SIGNAL_TABLE) {
        if (stop.number == sig) return stop.name;
    }
    return "signal";
}

// The set of STOP_SIGNALS.
sigset_t stopSignalSet();

// Blocks the stop signals in the calling thread (and in every thread it
// starts later) and makes every later wait watch for them. The charger's
// main calls it first thing, before installing handlers.
void blockStopSignals();

// The stop signals' handler: records sig in STOP_SIGNAL and wakes the wait
// that watches for it. Async-signal-safe.
void noteStopSignal(int sig);

// Waits until one of fds reports one of its events, untilMs (on
// monotonicMs's clock) passes, or a stop signal is recorded in STOP_SIGNAL.
// Once a stop is recorded or the deadline has passed, it takes one look and
// never blocks. Returns the count of ready descriptors; 0 with errno
// ETIMEDOUT (the deadline) or EINTR (a stop signal); -1 with errno on
// failure. At most 7 descriptors.
int waitUntil(pollfd* fds, nfds_t count, long long untilMs);

// Pauses until untilMs or a stop signal, in one wait. Returns 0 at the
// deadline, -1 with errno EINTR on a stop signal.
int pauseUntil(long long untilMs);

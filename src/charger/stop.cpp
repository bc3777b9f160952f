// The signals: the stop signals recorded and acted on by switching the
// supply off, the crash signals that switch it off at once, and the pause
// that a stop ends.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "charger/console.h"
#include "charger/control.h"
#include "charger/supply.h"
#include "charger/systemlog.h"
#include "serial/serial.h"
#include "util/util.h"
#include "util/wait.h"

namespace {

constexpr std::array<int, 5> CRASH_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void switchOffAndCrash(int sig);

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    // One stop handler at a time; crashes are never held back.
    action.sa_mask = stopSignalSet();
    // No SA_RESTART: a wait or a blocked write returns on the signal.
    action.sa_flags = 0;
    for (int sig : STOP_SIGNALS) sigaction(sig, &action, nullptr);

    // Never suspended with the output on.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaction(sig, &ignore, nullptr);

    struct sigaction crash {};
    crash.sa_handler = switchOffAndCrash;
    sigemptyset(&crash.sa_mask);
    crash.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigset_t crashes;
    sigemptyset(&crashes);
    for (int sig : CRASH_SIGNALS) {
        sigaction(sig, &crash, nullptr);
        sigaddset(&crashes, sig);
    }
    sigprocmask(SIG_UNBLOCK, &crashes, nullptr);
}

int stopIfSignalled(ChargeControl* control) {
    const int sig = STOP_SIGNAL;
    if (sig == 0) return 0;
    // The off command below waits for its send as any other; a second
    // signal cuts that short.
    STOP_SIGNAL = 0;
    // Its message must not hold the end: a stalled console drops it.
    consoleStopping();
    const char* why = nullptr;
    const int off = switchSupplyOffAndConfirm(control, SupplyLost::OpenAgain, &why);
    const char* name = stopSignalName(sig);
    if (off < 0) {
        fprintf(stderr, "%s: the supply's off command could not be sent; ending\n", name);
    } else if (off == 1) {
        fprintf(stderr, "%s: supply output switched off (%s sent, read back 0); ending\n", name,
                supplyOffCommand());
    } else {
        fprintf(stderr, "%s: supply output off command sent (%s) but not confirmed: %s; ending\n", name,
                supplyOffCommand(), why);
    }
    if (off == 1) {
        sendSystemLogFormat(LOG_NOTICE, "stopped by %s: supply output off confirmed (%s read back 0)", name,
                            supplyOffCommand());
    } else {
        sendSystemLogFormat(LOG_CRIT, "stopped by %s: supply output off NOT confirmed: %s", name, why);
    }
    return sig;
}

int startCommandLost(ChargeControl* control, int err) {
    const char* why = nullptr;
    const int off = switchSupplyOffAndConfirm(control, SupplyLost::OpenAgain, &why);
    char switchedOff[96];
    snprintf(switchedOff, sizeof switchedOff, "supply output switched off (%s sent, read back 0)",
             supplyOffCommand());
    char notConfirmed[96];
    snprintf(notConfirmed, sizeof notConfirmed,
             "supply output off command sent (%s) but not confirmed: ", supplyOffCommand());
    const char* supply = off == 1   ? switchedOff
                         : off == 0 ? notConfirmed
                                    : "the supply's off command could not be sent";
    fprintf(stderr, "the battery pack never got its start command (%s): %s; %s%s; ending\n", "@AC",
            strerror(err), supply, off == 0 ? why : "");
    if (off != 1) {
        sendSystemLogFormat(
            LOG_CRIT,
            "charge not started: the pack never got its start command; supply output off NOT confirmed: %s",
            why);
    }
    return off;
}

void pauseUnlessStopped(unsigned seconds) {
    pauseUntil(monotonicMs() + static_cast<long long>(seconds) * 1000LL);
}

namespace {

// A crash: the supply is switched off without waiting and without anything
// that is not safe in a signal handler, then the process ends by the same
// signal (the handler was reset to the default on entry).
void switchOffAndCrash(int sig) {
    switchSupplyOffAtOnce();
    // A line's exclusive hold can outlive the process (a pseudo-terminal
    // whose other side stays open): given up here, so that the stop
    // command can open the line. Only ioctls: safe in a handler.
    releaseHeldLines();
    raise(sig);
}

}  // namespace

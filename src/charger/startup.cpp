// The charge's start-up: the supply opened, both connections watched, the
// supply set and its output on confirmed, then left to settle.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charger/control.h"
#include "charger/notify.h"
#include "charger/stages.h"
#include "charger/supply.h"
#include "charger/systemlog.h"
#include "serial/serial.h"
#include "util/util.h"
#include "util/wait.h"

namespace {

constexpr unsigned SUPPLY_SETTLE_SECONDS = 5;

[[noreturn]] void connectionClosedAtOnce(const char* which, const char* said);

}  // namespace

int startSupply(ChargeControl* control, const char* supplyEndpoint, const PackConnection* pack) {
    control->stage = 0;
    supplyStartsAt(supplyEndpoint);
    // Until the supply is open there is nothing to switch off: a stop
    // signal goes straight back to the caller to end by.
    if (STOP_SIGNAL != 0) return STOP_SIGNAL;
    if (openSupply() <= 0) {
        if (STOP_SIGNAL != 0) return STOP_SIGNAL;
        const int err = errno;
        const char* what = "unable to open connection to xantrex";
        perror(what);
        notifyStartFailed("%s: %s", what, strerror(err));
        exit(-1);
    }
    // A device server that turns a client away (its line held by another)
    // answers and closes at once: neither instrument is touched until both
    // connections have stayed open a while.
    const long long watchEnd = monotonicMs() + STARTUP_WATCH_MS;
    const auto left = [watchEnd] {
        const long long ms = watchEnd - monotonicMs();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    const bool packClosed = packClosedWithin(pack, left()) == 1;
    if (STOP_SIGNAL != 0) return STOP_SIGNAL;
    if (packClosed) connectionClosedAtOnce("battery", "the battery pack's");
    if (supplyClosedWithin(left()) == 1) {
        if (STOP_SIGNAL != 0) return STOP_SIGNAL;
        connectionClosedAtOnce("xantrex", "the supply's");
    }
    if (int sig = stopIfSignalled(control); sig != 0) return sig;
    int readBack = -1;
    int state = -1;
    if (setSupplyAndConfirm(control, &readBack, &state) != 1) {
        if (int sig = stopIfSignalled(control); sig != 0) return sig;
        const char* why = supplyReadBackFault(readBack, state);
        const char* off = "";
        if (sendSupplyOff() != 0) off = " (its off command could not be sent either)";
        char reason[512];
        snprintf(reason, sizeof reason,
                 "the supply did not confirm its output on: %s; output off command tried%s", why, off);
        fprintf(stderr, "%s; nothing was sent to the battery pack\n", reason);
        // Read back off, it is off; otherwise (no answer, or one that is
        // neither on nor off) nothing says it is.
        if (readBack != 1 || state != 0)
            sendSystemLogFormat(
                LOG_CRIT,
                "charge not started: the supply did not confirm its output on: %s; supply output "
                "off NOT confirmed",
                why);
        notifyStartFailed("%s", reason);
        exit(-1);
    }
    if (int sig = stopIfSignalled(control); sig != 0) return sig;
    pauseUnlessStopped(SUPPLY_SETTLE_SECONDS);
    return 0;
}

void sayChargeStarted(const ChargeControl* control) {
    sendSystemLogFormat(LOG_NOTICE,
                        "charge started: supply output on confirmed (OUT 1 read back 1) at %.2f V, %.2f A; "
                        "pack start command sent",
                        CHARGE_VOLTS, control->chargeCurrent);
}

namespace {

// Ends the run for an instrument whose device server closed the connection
// while it was watched: which as in "unable to open connection to ...",
// said as in "... device server closed".
void connectionClosedAtOnce(const char* which, const char* said) {
    errno = ECONNRESET;
    char line[64];
    snprintf(line, sizeof line, "unable to open connection to %s", which);
    perror(line);
    char reason[160];
    snprintf(reason, sizeof reason,
             "%s device server closed the connection at once (another client may hold the line)", said);
    fprintf(stderr, "%s; nothing was sent to either instrument\n", reason);
    notifyStartFailed("%s", reason);
    exit(-1);
}

}  // namespace

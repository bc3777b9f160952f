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
int settingRefused(ChargeControl* control, const SupplyRefusal& refusal);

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
        char what[64];
        snprintf(what, sizeof what, "unable to open connection to %s", supplyModelName());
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
        connectionClosedAtOnce(supplyModelName(), "the supply's");
    }
    if (int sig = stopIfSignalled(control); sig != 0) return sig;
    int readBack = -1;
    int state = -1;
    SupplyRefusal refusal;
    if (setSupplyAndConfirm(control, &readBack, &state, &refusal) != 1) {
        if (int sig = stopIfSignalled(control); sig != 0) return sig;
        if (refusal.refused) return settingRefused(control, refusal);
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
    // The supply's name, for a model that asks it.
    char named[200] = "";
    if (supplyIdentity()[0] != '\0') snprintf(named, sizeof named, "; supply %s", supplyIdentity());
    sendSystemLogFormat(LOG_NOTICE,
                        "charge started: supply output on confirmed (%s read back 1) at %.2f V, %.2f A; "
                        "pack start command sent%s",
                        supplyOnCommand(), CHARGE_VOLTS, control->chargeCurrent, named);
}

namespace {

// Ends a start-up at which the supply refused a setting (or did not say
// whether it did): its output never came on; it is switched off and read
// back, and the supply's own words are said. A stop signal that came
// meanwhile (it cuts the off's read-back short) is a stop as anywhere else
// in start-up: the stop's own off, read back, ends the run, and its signal
// is returned.
int settingRefused(ChargeControl* control, const SupplyRefusal& refusal) {
    const char* why = nullptr;
    const int off = switchSupplyOffAndConfirm(control, SupplyLost::OpenAgain, &why);
    char offSaid[160];
    if (off == 1) {
        snprintf(offSaid, sizeof offSaid, "its output was never switched on and reads back off");
    } else {
        snprintf(offSaid, sizeof offSaid, "its output was never switched on; %s sent, not confirmed: %s",
                 supplyOffCommand(), why != nullptr ? why : "no answer");
    }
    char reason[512];
    if (refusal.result == 1) {
        snprintf(reason, sizeof reason, "the supply refused a setting: %s answers %s; %s", refusal.query,
                 refusal.answer.data(), offSaid);
    } else {
        snprintf(reason, sizeof reason, "the supply did not say whether it took its settings (%s: %s); %s",
                 refusal.query, refusal.result == 0 ? "only answers in another form" : "no answer", offSaid);
    }
    fprintf(stderr, "%s; nothing was sent to the battery pack\n", reason);
    if (int sig = stopIfSignalled(control); sig != 0) return sig;
    if (off != 1)
        sendSystemLogFormat(LOG_CRIT, "charge not started: %s; supply output off NOT confirmed", reason);
    notifyStartFailed("%s", reason);
    exit(-1);
}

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

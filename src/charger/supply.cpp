// The supply's connection: opened, closed, switched off and read back here
// alone, so that the crash handler's copy of its descriptor stays right.
#include "charger/supply.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "charger/stages.h"
#include "charger/systemlog.h"
#include "serial/serial.h"
#include "util/platform.h"
#include "util/util.h"
#include "util/wait.h"
#include "xfr/xfr.h"

namespace {

// The supply's open descriptor, 0 while it has none: set after each open
// and cleared before each close, so that the crash handler never writes to
// a descriptor that is stale or already reused for something else.
std::atomic<int> SUPPLY_DESCRIPTOR{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// What the crash handler sends, the model's off bytes, and their length:
// set when a run starts, before any crash can want them.
std::atomic<const char*> CRASH_OFF{nullptr};
std::atomic<std::size_t> CRASH_OFF_LENGTH{0};

// Who the supply said it is (*IDN?), for the start-up line: empty when the
// model has no such query, "unidentified" when it did not answer.
std::array<char, 160> identity{};

// The last read-back of the output state: its result, state and answer as
// received, for the words of one that did not confirm.
struct LastReadBack {
    int result = -1;
    int state = -1;
    std::array<char, 32> answer{};
};
LastReadBack lastReadBack;

// The supply's connection: where it is opened, its descriptor (0 while it
// has none), its failing reopens, and until when (monotonic clock, 0: never)
// the answer to a read-back that a stop signal cut short may still come.
struct SupplyLine {
    const char* endpoint = nullptr;
    int port = 0;
    LastingFault failingReopen{};
    long long answerDueMs = 0;
};
SupplyLine line;

// A driver call's result, its failure (when it met one) said on standard
// error as soon as the call returns, where the driver's own words belong.
int sayingFailure(int result, const XfrError& error) {
    xfrSayError(nullptr, error);
    return result;
}

InstrumentLine supplyLine() {
    const XfrModel& model = xfrModel();
    return InstrumentLine{model.lineSpeed, model.lineDataBits, model.lineStopBits, model.lineParity};
}

bool supplyConnected();
void dropSupply();
int reopenSupply(ChargeControl* control, bool withCurrent);
int readBackOutput(ChargeControl* control, int port, int* state);
const char* readBackFault(int port, int result);
const char* notConfirmedWhy(int port, int result, int state);
int confirmOff(ChargeControl* control, const char** why);
void supplyReopenFailed(const char* first, const char* said);

}  // namespace

int supplyUsesModel(const char* name) {
    const XfrModel* model = xfrModelNamed(name);
    if (model == nullptr) return -1;
    xfrUseModel(*model);
    return 0;
}

void supplyStartsAt(const char* endpoint) {
    closeSupply();
    line = SupplyLine{};
    line.endpoint = endpoint;
    lastReadBack = LastReadBack{};
    identity[0] = '\0';
    CRASH_OFF.store(xfrModel().crashOff);
    CRASH_OFF_LENGTH.store(strlen(xfrModel().crashOff));
}

void supplyMovesTo(const char* endpoint) { line.endpoint = endpoint; }

int openSupply(char* said, std::size_t size) {
    int port = 0;
    const int result = said != nullptr
                           ? openInstrumentHoldingBack(line.endpoint, supplyLine(), &port, said, size)
                           : openInstrument(line.endpoint, supplyLine(), &port);
    if (result > 0) {
        line.port = port;
        SUPPLY_DESCRIPTOR.store(port);
    }
    return result;
}

void closeSupply() {
    SUPPLY_DESCRIPTOR.store(0);
    if (line.port > 0) closePort(line.port);
    line.port = 0;
}

bool supplyOpen() { return line.port > 0; }

int supplyClosedWithin(int ms) { return peerClosed(line.port, ms); }

int switchSupplyOffAndConfirm(ChargeControl* control, SupplyLost lost, const char** why) {
    *why = "its connection is lost";
    int off = -1;
    if (supplyConnected()) off = confirmOff(control, why);
    if (off >= 0 || supplyConnected()) {
        if (off == 1 && lost == SupplyLost::Reopen) control->offConfirmed = true;
        return off;
    }
    if (lost == SupplyLost::Reopen) {
        if (line.port > 0) dropSupply();
        // The reopen sends OUT 0 first and reads it back.
        if (reopenSupply(control, false) != 0) return -1;
        if (control->offConfirmed) return 1;
        *why = notConfirmedWhy(line.port, lastReadBack.result, lastReadBack.state);
        return 0;
    }
    if (line.port > 0) closeSupply();
    if (openSupply() <= 0) return -1;
    return confirmOff(control, why);
}

int keepSupplyOffAfterTrip(ChargeControl* control) {
    const char* why = nullptr;
    int off = switchSupplyOffAndConfirm(control, SupplyLost::Reopen, &why);
    // Not confirmed on a connection that ended meanwhile: reopened at once
    // rather than at the next poll.
    if (off == 0 && line.port > 0 && !supplyConnected()) {
        dropSupply();
        reopenSupply(control, false);
        off = control->offConfirmed ? 1 : 0;
    }
    return off;
}

int sendSupplyOff() { return xfrDisableOutput(line.port); }

int sendChargeCurrent(ChargeControl* control) {
    if (line.port > 0) {
        XfrError error;
        int sent = sayingFailure(xfrSetCurrent(line.port, control->chargeCurrent, &error), error);
        if (sent == 0) return 0;
        if (portEnded(line.port) != 1) return -1;
        dropSupply();
    }
    const bool wasConfirmed = control->offConfirmed;
    const int reopened = reopenSupply(control, true);
    if (!wasConfirmed && control->offConfirmed) sayAlarmOffConfirmed();
    return reopened;
}

int setSupplyAndConfirm(ChargeControl* control, int* readBack, int* state, SupplyRefusal* refusal) {
    const int port = line.port;
    const XfrModel& model = xfrModel();
    *readBack = -1;
    *state = -1;
    *refusal = SupplyRefusal{};
    control->chargeCurrent = STAGE_CURRENT[0];
    // Clear faults and switch off before the setpoints change; the output
    // comes on only once both are set. A stop signal (which ends the pause
    // after each command) is looked for before every command: once one has
    // come, nothing more goes out, above all not OUT 1. A wait that has
    // passed its deadline takes one look, so a signal still held pending is
    // seen too.
    const auto stopped = [] { return STOP_SIGNAL != 0 || pauseUntil(0) != 0; };
    if (stopped()) return 0;
    // Who answered, for the start-up line; a supply that does not say goes
    // on unnamed.
    if (model.identify.text != nullptr) {
        std::array<char, 160> answer{};
        XfrError error;
        if (sayingFailure(xfrIdentify(port, answer.data(), answer.size(), &error), error) == 1) {
            snprintf(identity.data(), identity.size(), "%s", answer.data());
        } else {
            snprintf(identity.data(), identity.size(), "unidentified");
        }
        if (stopped()) return 0;
    }
    xfrInit(port);
    if (stopped()) return 0;
    xfrDisableOutput(port);
    if (stopped()) return 0;
    XfrError error;
    sayingFailure(xfrSetVolts(port, CHARGE_VOLTS, &error), error);
    if (stopped()) return 0;
    error = XfrError{};
    sayingFailure(xfrSetCurrent(port, control->chargeCurrent, &error), error);
    if (stopped()) return 0;
    // A supply that keeps an error queue is asked whether it refused a
    // setting before its output may come on.
    if (model.errorBeforeOn) {
        int code = 0;
        error = XfrError{};
        const int asked = sayingFailure(
            xfrReadBackError(port, &code, refusal->answer.data(), refusal->answer.size(), &error), error);
        if (asked != 1 || code != 0) {
            refusal->refused = true;
            refusal->query = model.err.text;
            refusal->result = asked;
            return 0;
        }
        if (stopped()) return 0;
    }
    xfrEnableOutput(port);
    // Commands the kernel took have not yet reached the supply: only its
    // answer says they did.
    *readBack = readBackOutput(control, port, state);
    return *readBack == 1 && *state == 1 ? 1 : 0;
}

const char* supplyIdentity() { return identity.data(); }

const char* supplyModelName() { return xfrModel().name; }
const char* supplyOnCommand() { return xfrModel().outputOn; }
const char* supplyOffCommand() { return xfrModel().outputOff; }

void switchSupplyOffAtOnce() {
    const int fd = SUPPLY_DESCRIPTOR.load();
    const char* off = CRASH_OFF.load();
    const std::size_t length = CRASH_OFF_LENGTH.load();
    if (fd > 0 && off != nullptr && sendNoSignal(fd, off, length, MSG_DONTWAIT) < 0 && errno == ENOTSOCK) {
        // A serial line this process opened: its file description is its
        // own, so making it non-blocking touches nobody else.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const ssize_t written = write(fd, off, length);
        (void)written;
    }
}

const char* supplyReadBackFault(int result, int state) { return notConfirmedWhy(line.port, result, state); }

namespace {

// Whether the supply's connection is open and has not ended.
bool supplyConnected() { return line.port > 0 && portEnded(line.port) != 1; }

// Closes a connection that ended and says so on standard error.
void dropSupply() {
    closeSupply();
    fputs("connection to the supply ended; opening it again\n", stderr);
    sendSystemLogLine("fault: connection to the supply ended", LOG_WARNING);
}

// Opens the supply's endpoint again and confirms the connection by reading
// the output state back; while a trip's off command is unconfirmed, OUT 0
// goes first. Then, with withCurrent, the stage's current, and only that: a
// supply found switched off stays off. A failure is said when failures
// start, then with their count at most every LASTING_REMINDER_MS. Returns 0
// when the connection was confirmed (and, withCurrent, the current sent),
// -1 otherwise.
int reopenSupply(ChargeControl* control, bool withCurrent) {
    std::array<char, 512> said{};
    if (openSupply(said.data(), said.size()) <= 0) {
        std::array<char, 768> first{};
        snprintf(first.data(), first.size(),
                 "%scannot open the supply again; trying at every current command, its output keeps its last "
                 "setting\n",
                 said.data());
        supplyReopenFailed(first.data(), said.data());
        return -1;
    }
    fputs(said.data(), stderr);
    const int port = line.port;
    const bool offFirst = control->tripped && !control->offConfirmed;
    if (offFirst) xfrDisableOutput(port);
    int state = -1;
    const int result = readBackOutput(control, port, &state);
    if (result != 1) {
        const char* why = readBackFault(port, result);
        closeSupply();
        std::array<char, 512> first{};
        snprintf(first.data(), first.size(),
                 "the supply was not reached on its reopened connection: %s; trying again at every current "
                 "command\n",
                 why);
        supplyReopenFailed(first.data(), why);
        return -1;
    }
    faultCleared(&line.failingReopen);
    if (offFirst && state == 0) control->offConfirmed = true;
    // Any answer confirms the connection; one that is neither on nor off is
    // said as it came.
    std::array<char, 64> readsBack{};
    if (state == XFR_OUT_NEITHER) {
        snprintf(readsBack.data(), readsBack.size(), "\"%s\" (neither on nor off)",
                 lastReadBack.answer.data());
    } else {
        char label[16];
        xfrLabel(xfrModel().out, label, sizeof label);
        snprintf(readsBack.data(), readsBack.size(), "%s %d", label, state);
    }
    sendSystemLogFormat(LOG_WARNING, "fault ended: connection to the supply open again (it reads back %s)",
                        readsBack.data());
    if (!withCurrent) {
        fprintf(stderr, "connection to the supply open again; it reads back %s\n", readsBack.data());
        return 0;
    }
    XfrError error;
    int sent = sayingFailure(xfrSetCurrent(port, control->chargeCurrent, &error), error);
    if (sent == 0) {
        fprintf(stderr, "connection to the supply open again; it reads back %s; charge current %f A sent\n",
                readsBack.data(), control->chargeCurrent);
        return 0;
    }
    if (portEnded(port) == 1) dropSupply();
    return -1;
}

// Reads the supply's output state back on port. An earlier read-back that a
// stop signal cut short may still get its answer: that is waited out and
// thrown away first, so that it cannot pass for this one's.
int readBackOutput(ChargeControl* control, int port, int* state) {
    const long long due = line.answerDueMs - monotonicMs();
    if (due > 0) discardUntilQuiet(port, static_cast<int>(due), static_cast<int>(due));
    line.answerDueMs = 0;
    lastReadBack.answer[0] = '\0';
    XfrError error;
    const int result = sayingFailure(
        xfrReadBackOut(port, state, lastReadBack.answer.data(), lastReadBack.answer.size(), &error), error);
    if (result != 1 && STOP_SIGNAL != 0) line.answerDueMs = monotonicMs() + XFR_READBACK_WAIT_MS;
    // An answer that is neither on nor off may well be on.
    if (result == 1) control->outputOn = *state != 0;
    lastReadBack.result = result;
    lastReadBack.state = result == 1 ? *state : -1;
    return result;
}

// Why a read-back did not confirm what was wanted, for one whose result and
// state were not that: the state it read, an answer that is neither on nor
// off with its text, or readBackFault's reason.
const char* notConfirmedWhy(int port, int result, int state) {
    if (result != 1) return readBackFault(port, result);
    if (state == 1) return "it reads back its output on";
    if (state == 0) return "it reads back its output off";
    static std::array<char, 96> neither;
    snprintf(neither.data(), neither.size(), "it reads back \"%s\", neither on (1) nor off (0)",
             lastReadBack.answer.data());
    return neither.data();
}

// Why a read-back of the output state did not confirm it: result is
// xfrReadBackOut's on port.
const char* readBackFault(int port, int result) {
    if (STOP_SIGNAL != 0) {
        static char cut[80];
        snprintf(cut, sizeof cut, "its read-back was cut short by %s", stopSignalName(STOP_SIGNAL));
        return cut;
    }
    if (portEnded(port) == 1 || peerClosed(port, 0) == 1)
        return "its device server closed the connection (another client may hold the line)";
    static std::array<char, 112> said;
    if (result == 0) {
        snprintf(said.data(), said.size(), "it answered %s with something else", xfrModel().out.text);
    } else {
        snprintf(said.data(), said.size(),
                 "no answer to %s within half a second (a supply that does not answer queries?)",
                 xfrModel().out.text);
    }
    return said.data();
}

// Sends OUT 0 on the supply's open connection and reads the state back.
// Returns 1 when it read back 0, 0 when it went out but was not confirmed,
// -1 when it could not be sent; the reason, when not 1, in *why.
int confirmOff(ChargeControl* control, const char** why) {
    *why = nullptr;
    const int port = line.port;
    if (port <= 0 || portEnded(port) == 1 || xfrDisableOutput(port) != 0) {
        *why = "its off command could not be sent";
        return -1;
    }
    int state = -1;
    const int result = readBackOutput(control, port, &state);
    if (result == 1 && state == 0) return 1;
    *why = notConfirmedWhy(port, result, state);
    return 0;
}

// Notes a failed reopen of the supply: said when the failures start, with
// their count at most every LASTING_REMINDER_MS, never at every attempt.
// first is the line that starts them; said what the failure itself said.
void supplyReopenFailed(const char* first, const char* said) {
    const long long now = monotonicMs();
    LastingFault& fault = line.failingReopen;
    const FaultNews news = faultSeen(&fault, now);
    if (news == FaultNews::Started) {
        fputs(first, stderr);
        sendSystemLogLine("fault: cannot reach the supply again", LOG_WARNING);
    } else if (news == FaultNews::Reminder) {
        std::string_view last(said);
        if (last.ends_with('\n')) last.remove_suffix(1);
        fprintf(
            stderr,
            "still cannot reach the supply again: %ld attempts in %lld s have failed, its output keeps its "
            "last setting; the last said: %.*s\n",
            fault.times, faultSeconds(fault, now), static_cast<int>(last.size()), last.data());
    }
}

}  // namespace

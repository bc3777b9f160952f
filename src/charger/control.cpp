// The charge itself: supply start-up, the staged charge current, one poll.
#include "charger/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "charger/console.h"
#include "charger/stages.h"
#include "charger/systemlog.h"
#include "serial/serial.h"
#include "util/settings.h"
#include "util/util.h"
#include "util/wait.h"
#include "xfr/xfr.h"

namespace {

// Line settings of both instruments; a TCP endpoint ignores them.
constexpr int LINE_SPEED = XFR_LINE_SPEED;
constexpr int DATA_BITS = XFR_LINE_DATABITS;
constexpr int STOP_BITS = XFR_LINE_STOPBITS;
constexpr const char* PARITY = XFR_LINE_PARITY;

constexpr unsigned SUPPLY_SETTLE_SECONDS = 5;

// Bytes of stale input thrown away before a status request, at most: a pack
// that floods the line cannot hold up the poll.
constexpr int MAX_STALE_BYTES = 16384;

// The supply's open descriptor, 0 while it has none: set after each open
// and cleared before each close, so that the crash handler never writes to
// a descriptor that is stale or already reused for something else.
std::atomic<int> SUPPLY_DESCRIPTOR{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void supplyOpened(ChargeControl* control, int port) {
    control->supplyPort = port;
    SUPPLY_DESCRIPTOR.store(port);
}

void closeSupply(ChargeControl* control) {
    SUPPLY_DESCRIPTOR.store(0);
    closePort(control->supplyPort);
    control->supplyPort = 0;
}

void recordStopSignal(int sig) { STOP_SIGNAL = sig; }

// A crash: the supply is switched off without waiting and without anything
// that is not safe in a signal handler, then the process ends by the same
// signal (the handler was reset to the default on entry). The leading
// carriage return ends any command that was cut off half-way.
void switchOffAndCrash(int sig) {
    static constexpr char OFF[] = "\rOUT 0\r";
    const int fd = SUPPLY_DESCRIPTOR.load();
    if (fd > 0 && send(fd, OFF, sizeof OFF - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK) {
        // A serial line this process opened: its file description is its
        // own, so making it non-blocking touches nobody else.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const ssize_t written = write(fd, OFF, sizeof OFF - 1);
        (void)written;
    }
    raise(sig);
}

constexpr std::array<int, 5> CRASH_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signalName(int sig) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        case SIGQUIT:
            return "SIGQUIT";
        case SIGTERM:
            return "SIGTERM";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        case SIGALRM:
            return "SIGALRM";
        case SIGVTALRM:
            return "SIGVTALRM";
        case SIGPROF:
            return "SIGPROF";
        case SIGXCPU:
            return "SIGXCPU";
        case SIGXFSZ:
            return "SIGXFSZ";
        case SIGPWR:
            return "SIGPWR";
        case SIGSTKFLT:
            return "SIGSTKFLT";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "signal";
    }
}

void dropSupply(ChargeControl* control) {
    closeSupply(control);
    fputs("connection to the supply ended; opening it again\n", stderr);
}

// Reads the supply's output state back on port. An earlier read-back that a
// stop signal cut short may still get its answer: that is waited out and
// thrown away first, so that it cannot pass for this one's.
int readBackOutput(ChargeControl* control, int port, int* state) {
    const long long due = control->answerDueMs - monotonicMs();
    if (due > 0) discardUntilQuiet(port, static_cast<int>(due), static_cast<int>(due));
    control->answerDueMs = 0;
    const int result = xfrReadBackOut(port, state);
    if (result != 1 && STOP_SIGNAL != 0) control->answerDueMs = monotonicMs() + XFR_READBACK_WAIT_MS;
    return result;
}

// Why a read-back of the output state did not confirm it: result is
// xfrReadBackOut's on port.
const char* readBackFault(int port, int result) {
    if (STOP_SIGNAL != 0) {
        static char cut[80];
        snprintf(cut, sizeof cut, "its read-back was cut short by %s", signalName(STOP_SIGNAL));
        return cut;
    }
    if (portEnded(port) == 1 || peerClosed(port, 0) == 1)
        return "its device server closed the connection (another client may hold the line)";
    if (result == 0) return "it answered OUT? with something else";
    return "no answer to OUT? within half a second (a supply that does not answer queries?)";
}

// Sends OUT 0 on the supply's open connection and reads the state back.
// Returns 1 when it read back 0, 0 when it went out but was not confirmed,
// -1 when it could not be sent; the reason, when not 1, in *why.
int switchOffAndReadBack(ChargeControl* control, const char** why) {
    *why = nullptr;
    const int port = control->supplyPort;
    if (port <= 0 || portEnded(port) == 1 || xfrDisableOutput(port) != 0) {
        *why = "its off command could not be sent";
        return -1;
    }
    int state = -1;
    const int result = readBackOutput(control, port, &state);
    if (result == 1 && state == 0) return 1;
    *why = result == 1 ? "it reads back its output on" : readBackFault(port, result);
    return 0;
}

void sayOffConfirmed() {
    constexpr const char* text =
        "supply output off confirmed after the pack's alarm (OUT 0 read back 0); the charge must be "
        "restarted by hand after the pack has been checked";
    fprintf(stderr, "%s\n", text);
    sendSystemLogLine(text);
}

// Opens an endpoint with what it says on standard error caught into said
// (zero-terminated, cut to size): the port layer says why an open failed each
// time it fails, and a reopen tried at every poll would repeat that line at
// every poll. The stream is swapped, not the descriptor, so a console of our
// own and the descriptor underneath stay as they are.
int openHoldingBackItsLine(const char* endpoint, int* fd, char* said, std::size_t size) {
    said[0] = '\0';
    FILE* caught = fmemopen(said, size, "w");
    if (caught == nullptr) return openInstrument(endpoint, fd);
    setvbuf(caught, nullptr, _IONBF, 0);
    FILE* const saved = stderr;
    stderr = caught;
    const int result = openInstrument(endpoint, fd);
    const int err = errno;
    stderr = saved;
    fclose(caught);
    said[size - 1] = '\0';
    errno = err;
    return result;
}

// Notes a failed reopen of the supply: said when the failures start, with
// their count at most every LASTING_REMINDER_MS, never at every attempt.
// first is the line that starts them; said what the failure itself said.
void supplyReopenFailed(ChargeControl* control, const char* first, const char* said) {
    const long long now = monotonicMs();
    LastingFault& fault = control->failingReopen;
    const FaultNews news = faultSeen(&fault, now);
    if (news == FaultNews::Started) {
        fputs(first, stderr);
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

// Opens the supply's endpoint again and confirms the connection by reading
// the output state back; while a trip's off command is unconfirmed, OUT 0
// goes first. Then, with withCurrent, the stage's current, and only that:
// a supply found switched off stays off.
int reopenSupply(ChargeControl* control, bool withCurrent) {
    int port = 0;
    std::array<char, 512> said{};
    if (openHoldingBackItsLine(control->supplyEndpoint, &port, said.data(), said.size()) <= 0) {
        std::array<char, 768> first{};
        snprintf(first.data(), first.size(),
                 "%scannot open the supply again; trying at every current command, its output keeps its last "
                 "setting\n",
                 said.data());
        supplyReopenFailed(control, first.data(), said.data());
        return -1;
    }
    fputs(said.data(), stderr);
    supplyOpened(control, port);
    const bool offFirst = control->tripped && !control->offConfirmed;
    if (offFirst) xfrDisableOutput(port);
    int state = -1;
    const int result = readBackOutput(control, port, &state);
    if (result != 1) {
        const char* why = readBackFault(port, result);
        closeSupply(control);
        std::array<char, 512> first{};
        snprintf(first.data(), first.size(),
                 "the supply was not reached on its reopened connection: %s; trying again at every current "
                 "command\n",
                 why);
        supplyReopenFailed(control, first.data(), why);
        return -1;
    }
    faultCleared(&control->failingReopen);
    if (offFirst && state == 0) control->offConfirmed = true;
    if (!withCurrent) {
        fprintf(stderr, "connection to the supply open again; it reads back OUT %d\n", state);
        return 0;
    }
    int sent = xfrSetCurrent(port, control->chargeCurrent);
    if (sent == 0) {
        fprintf(stderr,
                "connection to the supply open again; it reads back OUT %d; charge current %f A sent\n",
                state, control->chargeCurrent);
        return 0;
    }
    if (portEnded(port) == 1) dropSupply(control);
    return -1;
}

void dropPack(PackConnection* pack) {
    closePort(pack->port);
    pack->port = 0;
    fputs("connection to the battery pack ended; opening it again before the next status request\n", stderr);
}

void reopenPack(PackConnection* pack, const ChargeControl* control) {
    int port = 0;
    std::array<char, 512> said{};
    const bool opened = openHoldingBackItsLine(pack->endpoint, &port, said.data(), said.size()) > 0;
    const long long now = monotonicMs();
    if (!opened) {
        const FaultNews news = faultSeen(&pack->failingReopen, now);
        if (news == FaultNews::Started) {
            fputs(said.data(), stderr);
            fprintf(stderr,
                    "cannot open the battery pack again; trying at every poll, the supply stays at %f A\n",
                    control->chargeCurrent);
        } else if (news == FaultNews::Reminder) {
            const std::size_t length = strlen(said.data());
            if (length > 0 && said[length - 1] == '\n') said[length - 1] = '\0';
            fprintf(
                stderr,
                "still cannot open the battery pack: %ld attempts in %lld s have failed, the supply stays "
                "at %f A; the last said: %s\n",
                pack->failingReopen.times, faultSeconds(pack->failingReopen, now), control->chargeCurrent,
                said.data());
        }
        return;
    }
    fputs(said.data(), stderr);
    pack->port = port;
    faultCleared(&pack->failingReopen);
    fputs("connection to the battery pack open again\n", stderr);
}

// Throws away what waits on the pack's line before the request.
void discardStaleBytes(PackConnection* pack) {
    const int stale = discardRecv(pack->port, MAX_STALE_BYTES);
    const long long now = monotonicMs();
    LastingFault& fault = pack->staleBytes;
    if (stale <= 0) {
        if (faultCleared(&fault) && fault.times > 1) {
            fprintf(stderr,
                    "no more stale bytes from the pack; %lld were discarded before %ld status requests in "
                    "%lld s\n",
                    fault.amount, fault.times, faultSeconds(fault, now));
        }
        return;
    }
    const FaultNews news = faultSeen(&fault, now, stale);
    if (news == FaultNews::Started) {
        fprintf(stderr, "discarded %d stale bytes from the pack\n", stale);
    } else if (news == FaultNews::Reminder) {
        fprintf(stderr,
                "stale bytes from the pack go on: %lld discarded before %ld status requests in %lld s, %d "
                "this time\n",
                fault.amount, fault.times, faultSeconds(fault, now), stale);
    }
}

// Notes a reply of the right length that is not a whole reading.
void refuseReply(PackConnection* pack, long long now) {
    LastingFault& fault = pack->refusedReplies;
    const FaultNews news = faultSeen(&fault, now);
    if (news == FaultNews::Started) {
        fputs(
            "refusing the battery pack's replies that are not whole readings (24 fields of hexadecimal "
            "digits): they are not reported, recorded or acted on\n",
            stderr);
    } else if (news == FaultNews::Reminder) {
        fprintf(stderr, "still refusing the battery pack's replies: %ld refused in %lld s\n", fault.times,
                faultSeconds(fault, now));
    }
}

// Says and logs, once, a pack that has sent no reading for PACK_SILENCE_MS,
// and the reading that ends it.
void watchReadings(PackConnection* pack, bool accepted, long long now) {
    char line[160];
    if (accepted) {
        if (faultCleared(&pack->refusedReplies)) {
            fprintf(stderr, "the battery pack's replies are readings again; %ld were refused in %lld s\n",
                    pack->refusedReplies.times, faultSeconds(pack->refusedReplies, now));
        }
        if (pack->silenceSaid) {
            snprintf(line, sizeof line, "OLM battery pack: a reading again after %lld s without one",
                     (now - pack->lastReadingMs) / 1000);
            fprintf(stderr, "%s\n", line);
            sendSystemLogLine(line);
        }
        pack->silenceSaid = false;
        pack->lastReadingMs = now;
        return;
    }
    if (pack->silenceSaid || now - pack->lastReadingMs < PACK_SILENCE_MS) return;
    pack->silenceSaid = true;
    snprintf(line, sizeof line, "OLM battery pack: no reading for %lld s; polling goes on",
             (now - pack->lastReadingMs) / 1000);
    fprintf(stderr, "%s\n", line);
    sendSystemLogLine(line);
}

// Sends OUT 0 on the supply's connection (opening it once more if it had
// ended) and reads the output state back. Returns 1 when it read back 0, 0
// when it went out but was not confirmed (why in *why), -1 when it could
// not be sent.
int switchOffReopeningOnce(ChargeControl* control, int* state, const char** why) {
    int port = control->supplyPort;
    int sent = -1;
    if (port > 0 && portEnded(port) != 1) sent = xfrDisableOutput(port);
    if (sent != 0 && (port <= 0 || portEnded(port) == 1)) {
        if (port > 0) closeSupply(control);
        port = 0;
        if (openInstrument(control->supplyEndpoint, &port) > 0) {
            supplyOpened(control, port);
            sent = xfrDisableOutput(port);
        }
    }
    if (sent != 0) return -1;
    const int result = readBackOutput(control, port, state);
    if (result == 1 && *state == 0) return 1;
    *why = result == 1 ? "it reads back its output on" : readBackFault(port, result);
    return 0;
}

}  // namespace

int openInstrument(const char* endpoint, int* fd) {
    return openPort(endpoint, fd, LINE_SPEED, DATA_BITS, STOP_BITS, PARITY);
}

int startSupply(ChargeControl* control, int packPort) {
    control->stage = 0;
    // Until the supply is open there is nothing to switch off: a stop
    // signal goes straight back to the caller to end by.
    if (STOP_SIGNAL != 0) return STOP_SIGNAL;
    int port = 0;
    if (openInstrument(control->supplyEndpoint, &port) <= 0) {
        if (STOP_SIGNAL != 0) return STOP_SIGNAL;
        perror("unable to open connection to xantrex:");
        exit(-1);
    }
    supplyOpened(control, port);
    // A device server that turns a client away (its line held by another)
    // answers and closes at once: neither instrument is touched until both
    // connections have stayed open a while.
    const long long watchEnd = monotonicMs() + STARTUP_WATCH_MS;
    const auto left = [watchEnd] {
        const long long ms = watchEnd - monotonicMs();
        return ms > 0 ? static_cast<int>(ms) : 0;
    };
    const bool packClosed = peerClosed(packPort, left()) == 1;
    if (STOP_SIGNAL != 0) return STOP_SIGNAL;
    if (packClosed) {
        errno = ECONNRESET;
        perror("unable to open connection to battery:");
        fputs(
            "the battery pack's device server closed the connection at once (another client may hold the "
            "line); nothing was sent to either instrument\n",
            stderr);
        exit(-1);
    }
    if (peerClosed(control->supplyPort, left()) == 1) {
        if (STOP_SIGNAL != 0) return STOP_SIGNAL;
        errno = ECONNRESET;
        perror("unable to open connection to xantrex:");
        fputs(
            "the supply's device server closed the connection at once (another client may hold the line); "
            "nothing was sent to either instrument\n",
            stderr);
        exit(-1);
    }
    if (int sig = stopIfSignalled(control); sig != 0) return sig;
    // Clear faults and switch off before the setpoints change; the output
    // comes on only once both are set.
    xfrInit(control->supplyPort);
    xfrDisableOutput(control->supplyPort);
    xfrSetVolts(control->supplyPort, CHARGE_VOLTS);
    control->chargeCurrent = STAGE_CURRENT[0];
    xfrSetCurrent(control->supplyPort, control->chargeCurrent);
    xfrEnableOutput(control->supplyPort);
    // Commands the kernel took have not yet reached the supply: only its
    // answer says they did.
    int state = -1;
    const int result = readBackOutput(control, control->supplyPort, &state);
    if (result != 1 || state != 1) {
        if (int sig = stopIfSignalled(control); sig != 0) return sig;
        const char* why =
            result == 1 ? "it reads back its output off" : readBackFault(control->supplyPort, result);
        const char* off = "";
        if (xfrDisableOutput(control->supplyPort) != 0) off = " (its off command could not be sent either)";
        fprintf(stderr,
                "the supply did not confirm its output on: %s; output off command tried%s; nothing was sent "
                "to the battery pack\n",
                why, off);
        exit(-1);
    }
    if (int sig = stopIfSignalled(control); sig != 0) return sig;
    pauseUnlessStopped(SUPPLY_SETTLE_SECONDS);
    return 0;
}

bool alarmRaised(const BatteryStatus& status, char* text, std::size_t size) {
    if (size > 0) text[0] = '\0';
    if (!alarmTrips(static_cast<unsigned>(status.tempAlertRegister),
                    static_cast<unsigned>(status.voltAlertRegister),
                    static_cast<unsigned>(status.statusRegister)))
        return false;
    std::size_t used = 0;
    const auto add = [&](const char* format, auto... values) {
        if (used >= size) return;
        const int n = snprintf(text + used, size - used, format, used == 0 ? "" : ", ", values...);
        if (n > 0) used += static_cast<std::size_t>(n);
    };
    if (status.tempAlertRegister != 0)
        add("%stemperature alert register %x", static_cast<unsigned>(status.tempAlertRegister));
    if (status.voltAlertRegister != 0)
        add("%svoltage alert register %x", static_cast<unsigned>(status.voltAlertRegister));
    const unsigned tripped = static_cast<unsigned>(status.statusRegister) & STATUS_TRIP_MASK;
    for (const StatusBit& bit : STATUS_FAULT_BITS) {
        if ((tripped & bit.mask) != 0)
            add("%s%s (status register %x, bit %04x)", bit.name, static_cast<unsigned>(status.statusRegister),
                bit.mask);
    }
    return true;
}

bool tripOnAlarm(ChargeControl* control, const BatteryStatus& status) {
    if (control->tripped) return true;
    std::array<char, 512> cause{};
    if (!alarmRaised(status, cause.data(), cause.size())) return false;
    control->tripped = true;
    // Off first, words after: the supply must not wait on a console.
    const char* why = "its connection is lost";
    int off = -1;
    if (control->supplyPort > 0 && portEnded(control->supplyPort) != 1)
        off = switchOffAndReadBack(control, &why);
    if (off < 0 && (control->supplyPort <= 0 || portEnded(control->supplyPort) == 1)) {
        if (control->supplyPort > 0) dropSupply(control);
        // The reopen sends OUT 0 first and reads it back.
        if (reopenSupply(control, false) == 0) {
            off = control->offConfirmed ? 1 : 0;
            why = "it reads back its output on";
        }
    }
    if (off == 1) control->offConfirmed = true;
    std::array<char, 768> text{};
    snprintf(text.data(), text.size(),
             "ALARM from the battery pack: %s; %s. The charge must be restarted by hand after the pack has "
             "been checked",
             cause.data(),
             off == 1   ? "supply output switched off (OUT 0 read back 0)"
             : off == 0 ? "supply output off command sent but not confirmed, sent again at every poll"
                        : "the supply's off command could not be sent, sent again at every poll");
    fprintf(stderr, "%s\n", text.data());
    if (why != nullptr && off != 1) fprintf(stderr, "the supply's off command after the alarm: %s\n", why);
    sendSystemLogLine(text.data());
    return true;
}

void keepSupplyOff(ChargeControl* control) {
    if (!control->tripped || control->offConfirmed) return;
    if (control->supplyPort > 0 && portEnded(control->supplyPort) != 1) {
        const char* why = nullptr;
        if (switchOffAndReadBack(control, &why) == 1) {
            control->offConfirmed = true;
            sayOffConfirmed();
            return;
        }
        if (portEnded(control->supplyPort) != 1) return;
    }
    if (control->supplyPort > 0) dropSupply(control);
    reopenSupply(control, false);
    if (control->offConfirmed) sayOffConfirmed();
}

void pauseUnlessStopped(unsigned seconds) {
    pauseUntil(monotonicMs() + static_cast<long long>(seconds) * 1000LL);
}

void stepChargeStage(ChargeControl* control, const BatteryStatus* status, int packPort) {
    const bool advance = balanceAdvances(control->stage, status->balanceRegister);
    if (advance && control->stage < FINAL_STAGE) {
        control->stage += 1;
        control->chargeCurrent = STAGE_CURRENT[static_cast<std::size_t>(control->stage)];
        printf("\n****reducing charge current to %f\n", control->chargeCurrent);
    } else if (advance) {
        puts("turning battery off at end of charge");
        sendStr(packPort, PACK_OFF);
    }
    printf("\n****setting charge current to %f\n\n", control->chargeCurrent);
    if (sendChargeCurrent(control) != 0)
        puts("****the supply did not get this charge current: its send failed");
}

int sendChargeCurrent(ChargeControl* control) {
    if (control->supplyPort > 0) {
        int sent = xfrSetCurrent(control->supplyPort, control->chargeCurrent);
        if (sent == 0) return 0;
        if (portEnded(control->supplyPort) != 1) return -1;
        dropSupply(control);
    }
    const bool wasConfirmed = control->offConfirmed;
    const int reopened = reopenSupply(control, true);
    if (!wasConfirmed && control->offConfirmed) sayOffConfirmed();
    return reopened;
}

int pollPack(PackConnection* pack, std::array<char, REPLY_BUFFER_SIZE>& reply, BatteryStatus* status,
             ChargeControl* control, ChargeLog* chargeLog) {
    // The silence is counted from the first poll.
    if (pack->lastReadingMs == 0) pack->lastReadingMs = monotonicMs();
    if (pack->port > 0) {
        // A reply that arrived in pieces leaves its tail behind; read with
        // the next reply it could add up to 77 bytes of nonsense.
        discardStaleBytes(pack);
        if (portEnded(pack->port) == 1) dropPack(pack);
    }
    // Never the start command again: it would switch a pack back on that
    // the end of charge switched off.
    if (pack->port <= 0) reopenPack(pack, control);
    // After an alarm, the supply is told off again before anything else
    // until it confirms it.
    keepSupplyOff(control);

    puts("sending status request");
    if (pack->port > 0) sendStr(pack->port, PACK_STATUS_REQUEST);
    puts("waiting for reply");
    // A reply is whole only once the line has stayed quiet for the gap after
    // its 77th byte.
    int count =
        pack->port > 0 ? recvReply(pack->port, reply.data(), REPLY_BUFFER_SIZE, STATUS_REPLY_LENGTH) : 0;
    printf("status is %d\n", count);
    bool accepted = false;
    // A stop signal that cut that gap short leaves the reply unconfirmed:
    // the run ends without it.
    if (count == STATUS_REPLY_LENGTH && STOP_SIGNAL == 0) {
        // A reply that is not a whole reading is printed as received and
        // nothing more: a stale value under a fresh time would be a false
        // record, and a stale balance register could move the stage.
        accepted = decodeStatusReply(reply.data(), status) == 0;
        // An alarm switches the supply off before the reply's lines: a slow
        // console must not delay it.
        if (accepted) tripOnAlarm(control, *status);
        printf("response is %s\n", reply.data());
        if (!accepted) refuseReply(pack, monotonicMs());
    }
    watchReadings(pack, accepted, monotonicMs());
    if (accepted) {
        reportStatusReply(*status, chargeLog);
        stepChargeStage(control, status, pack->port);
    }
    if (pack->port > 0 && portEnded(pack->port) == 1) dropPack(pack);
    return count;
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = recordStopSignal;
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
    int state = -1;
    const int off = switchOffReopeningOnce(control, &state, &why);
    if (off < 0) {
        fprintf(stderr, "%s: the supply's off command could not be sent; ending\n", signalName(sig));
    } else if (off == 1) {
        fprintf(stderr, "%s: supply output switched off (OUT 0 sent, read back 0); ending\n",
                signalName(sig));
    } else {
        fprintf(stderr, "%s: supply output off command sent (OUT 0) but not confirmed: %s; ending\n",
                signalName(sig), why);
    }
    return sig;
}

int startCommandLost(ChargeControl* control, int err) {
    const char* why = nullptr;
    int state = -1;
    const int off = switchOffReopeningOnce(control, &state, &why);
    const char* supply = off == 1   ? "supply output switched off (OUT 0 sent, read back 0)"
                         : off == 0 ? "supply output off command sent (OUT 0) but not confirmed: "
                                    : "the supply's off command could not be sent";
    fprintf(stderr, "the battery pack never got its start command (%s): %s; %s%s; ending\n", "@AC",
            strerror(err), supply, off == 0 ? why : "");
    return off;
}

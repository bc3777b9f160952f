// The charge itself: supply start-up, the staged charge current, one poll.
#include "charger/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Opens the supply's endpoint again and sends it the stage's current, and
// only that.
int reopenSupply(ChargeControl* control) {
    int port = 0;
    if (openInstrument(control->supplyEndpoint, &port) <= 0) {
        if (!control->supplyUnreachable) {
            control->supplyUnreachable = true;
            fprintf(stderr,
                    "cannot open the supply again; trying at every current command, its output keeps its "
                    "last setting\n");
        }
        return -1;
    }
    supplyOpened(control, port);
    control->supplyUnreachable = false;
    int sent = xfrSetCurrent(port, control->chargeCurrent);
    if (sent == 0) {
        fprintf(stderr, "connection to the supply open again; charge current %f A sent\n",
                control->chargeCurrent);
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

}  // namespace

int openInstrument(const char* endpoint, int* fd) {
    return openPort(endpoint, fd, LINE_SPEED, DATA_BITS, STOP_BITS, PARITY);
}

int startSupply(ChargeControl* control) {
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
    if (int sig = stopIfSignalled(control); sig != 0) return sig;
    // Clear faults and switch off before the setpoints change; the output
    // comes on only once both are set.
    xfrInit(control->supplyPort);
    xfrDisableOutput(control->supplyPort);
    xfrSetVolts(control->supplyPort, CHARGE_VOLTS);
    control->chargeCurrent = STAGE_CURRENT[0];
    xfrSetCurrent(control->supplyPort, control->chargeCurrent);
    xfrEnableOutput(control->supplyPort);
    pauseUnlessStopped(SUPPLY_SETTLE_SECONDS);
    return 0;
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
    return reopenSupply(control);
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

    puts("sending status request");
    if (pack->port > 0) sendStr(pack->port, PACK_STATUS_REQUEST);
    puts("waiting for reply");
    int count = pack->port > 0 ? recvStr(pack->port, reply.data(), REPLY_BUFFER_SIZE) : 0;
    printf("status is %d\n", count);
    bool accepted = false;
    if (count == STATUS_REPLY_LENGTH) {
        printf("response is %s\n", reply.data());
        // A reply that is not a whole reading is printed as received and
        // nothing more: a stale value under a fresh time would be a false
        // record, and a stale balance register could move the stage.
        accepted = decodeStatusReply(reply.data(), status) == 0;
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
    if (sent == 0) {
        fprintf(stderr, "%s: supply output switched off (OUT 0 sent); ending\n", signalName(sig));
    } else {
        fprintf(stderr, "%s: the supply's off command could not be sent; ending\n", signalName(sig));
    }
    return sig;
}

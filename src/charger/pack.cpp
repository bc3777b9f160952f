// The pack's connection during the poll, and what it has been doing wrong
// for a while.
#include "charger/pack.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "charger/control.h"
#include "charger/systemlog.h"
#include "serial/serial.h"
#include "util/util.h"

namespace {

// Bytes of stale input thrown away before a status request, at most: a pack
// that floods the line cannot hold up the poll.
constexpr int MAX_STALE_BYTES = 16384;

// The pack's line settings, shared by the start-up open and every reopen so that both use the same
// speed, data bits, stop bits and parity.
constexpr InstrumentLine PACK_LINE{PACK_LINE_SPEED, PACK_LINE_DATABITS, PACK_LINE_STOPBITS, PACK_LINE_PARITY};

// These are declared ahead so that the public functions below can call them. They are defined in
// the second anonymous namespace further down.
void discardStaleBytes(PackConnection* pack);
void dropPack(PackConnection* pack);
void reopenPack(PackConnection* pack, double chargeCurrent);

}  // namespace

// Only the pointer is stored, not the text. reopenPack opens pack->endpoint again later, so the
// string must stay valid for the whole run.
int openPack(PackConnection* pack, const char* endpoint) {
    pack->endpoint = endpoint;
    return openInstrument(endpoint, PACK_LINE, &pack->port);
}

// A port of 0 means no connection. Setting it after closing makes a second call do nothing, and
// packOpen reports the connection as gone.
void closePack(PackConnection* pack) {
    if (pack->port > 0) closePort(pack->port);
    pack->port = 0;
}

int packClosedWithin(const PackConnection* pack, int ms) { return peerClosed(pack->port, ms); }

int sendPackStart(PackConnection* pack) { return sendStr(pack->port, PACK_START); }

// Without a connection nothing is sent and -1 comes back. stepChargeStage treats that as "could
// not be sent" and tries again at the next such reply.
int sendPackOff(PackConnection* pack) {
    if (pack->port <= 0) return -1;
    return sendStr(pack->port, PACK_OFF);
}

void preparePack(PackConnection* pack, double chargeCurrent) {
    if (pack->port > 0) {
        // A reply that arrived in pieces leaves its tail behind; read with
        // the next reply it could add up to 77 bytes of nonsense.
        discardStaleBytes(pack);
        // Only a result of 1 from portEnded drops the connection. Dropping sets port to 0, so the
        // test below reopens it within this same call, before the status request.
        if (portEnded(pack->port) == 1) dropPack(pack);
    }
    // Never the start command again: it would switch a pack back on that
    // the end of charge switched off.
    if (pack->port <= 0) reopenPack(pack, chargeCurrent);
}

bool packOpen(const PackConnection* pack) { return pack->port > 0; }

void requestPackStatus(PackConnection* pack) {
    if (pack->port > 0) sendStr(pack->port, PACK_STATUS_REQUEST);
}

// Without a connection this returns 0. That never equals STATUS_REPLY_LENGTH, so pollPack decodes
// nothing and the poll counts toward the pack's silence.
int receivePackStatus(PackConnection* pack, char* reply, int size, int expected) {
    return pack->port > 0 ? recvReply(pack->port, reply, size, expected) : 0;
}

// This runs after the poll, so the end is said at once. The reopen waits for the next poll's
// preparePack.
void dropPackIfEnded(PackConnection* pack) {
    if (pack->port > 0 && portEnded(pack->port) == 1) dropPack(pack);
}

namespace {

// Callers check that port is above 0 before calling this, so there is always a descriptor to
// close.
void dropPack(PackConnection* pack) {
    closePort(pack->port);
    pack->port = 0;
    fputs("connection to the battery pack ended; opening it again before the next status request\n", stderr);
    sendSystemLogLine("fault: connection to the battery pack ended", LOG_WARNING);
}

// The open goes into a local port, which is copied to pack->port only on success. A failed attempt
// leaves port at 0, so every later preparePack tries again. What the open said is held back in
// said: it is printed whole when the fault starts or the open succeeds, and a reminder quotes it
// inline.
void reopenPack(PackConnection* pack, double chargeCurrent) {
    int port = 0;
    std::array<char, 512> said{};
    const bool opened =
        openInstrumentHoldingBack(pack->endpoint, PACK_LINE, &port, said.data(), said.size()) > 0;
    const long long now = monotonicMs();
    if (!opened) {
        const FaultNews news = faultSeen(&pack->failingReopen, now);
        if (news == FaultNews::Started) {
            fputs(said.data(), stderr);
            fprintf(stderr,
                    "cannot open the battery pack again; trying at every poll, the supply stays at %f A\n",
                    chargeCurrent);
            sendSystemLogLine("fault: cannot open the battery pack again", LOG_WARNING);
        } else if (news == FaultNews::Reminder) {
            const std::size_t length = strlen(said.data());
            // This removes one trailing newline so that the quoted words do not break the
            // reminder's single line.
            if (length > 0 && said[length - 1] == '\n') said[length - 1] = '\0';
            fprintf(
                stderr,
                "still cannot open the battery pack: %ld attempts in %lld s have failed, the supply stays "
                "at %f A; the last said: %s\n",
                pack->failingReopen.times, faultSeconds(pack->failingReopen, now), chargeCurrent,
                said.data());
        }
        return;
    }
    fputs(said.data(), stderr);
    pack->port = port;
    // This ends the failing-reopen fault, so a later failure is said again as a fault that starts.
    faultCleared(&pack->failingReopen);
    fputs("connection to the battery pack open again\n", stderr);
    sendSystemLogLine("fault ended: connection to the battery pack open again", LOG_WARNING);
}

// A count of 0 or less is treated as a clean line. When a fault was running, its end is always
// logged. Standard error hears of it only when more than one request saw stale bytes: for one
// request with 40 bytes, the line at its start already said all there was.
void discardStaleBytes(PackConnection* pack) {
    const int stale = discardRecv(pack->port, MAX_STALE_BYTES);
    const long long now = monotonicMs();
    LastingFault& fault = pack->staleBytes;
    if (stale <= 0) {
        if (!faultCleared(&fault)) return;
        if (fault.times > 1) {
            fprintf(stderr,
                    "no more stale bytes from the pack; %lld were discarded before %ld status requests in "
                    "%lld s\n",
                    fault.amount, fault.times, faultSeconds(fault, now));
        }
        sendSystemLogFormat(
            LOG_WARNING, "fault ended: stale bytes from the pack (%lld before %ld status requests in %lld s)",
            fault.amount, fault.times, faultSeconds(fault, now));
        return;
    }
    // The byte count is passed along, so fault.amount totals the bytes across requests while
    // fault.times counts the requests.
    const FaultNews news = faultSeen(&fault, now, stale);
    if (news == FaultNews::Started) {
        fprintf(stderr, "discarded %d stale bytes from the pack\n", stale);
        sendSystemLogFormat(LOG_WARNING, "fault: stale bytes from the pack (%d before a status request)",
                            stale);
    } else if (news == FaultNews::Reminder) {
        fprintf(stderr,
                "stale bytes from the pack go on: %lld discarded before %ld status requests in %lld s, %d "
                "this time\n",
                fault.amount, fault.times, faultSeconds(fault, now), stale);
    }
}

}  // namespace

void refuseReply(PackConnection* pack, long long now) {
    // repliesRefused counts every refusal for the run's metrics. The lasting fault only counts
    // until watchReadings sees an accepted reply and ends it.
    ++pack->repliesRefused;
    LastingFault& fault = pack->refusedReplies;
    const FaultNews news = faultSeen(&fault, now);
    if (news == FaultNews::Started) {
        fputs(
            "refusing the battery pack's replies that are not whole readings (24 fields of hexadecimal "
            "digits): they are not reported, recorded or acted on\n",
            stderr);
        sendSystemLogLine("fault: the battery pack's replies are not readings; refusing them", LOG_WARNING);
    } else if (news == FaultNews::Reminder) {
        fprintf(stderr, "still refusing the battery pack's replies: %ld refused in %lld s\n", fault.times,
                faultSeconds(fault, now));
    }
}

void watchReadings(PackConnection* pack, bool accepted, long long now) {
    char line[160];
    if (accepted) {
        if (faultCleared(&pack->refusedReplies)) {
            fprintf(stderr, "the battery pack's replies are readings again; %ld were refused in %lld s\n",
                    pack->refusedReplies.times, faultSeconds(pack->refusedReplies, now));
            sendSystemLogFormat(
                LOG_WARNING,
                "fault ended: the battery pack's replies are readings again (%ld refused in %lld s)",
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
        pack->lastReplySeconds = static_cast<long long>(time(nullptr));
        ++pack->repliesAccepted;
        return;
    }
    // Silence is measured from lastReadingMs. With PACK_SILENCE_MS at 60000, a last reading at
    // 10000 ms and an unaccepted poll at 70000 ms, the difference 60000 is not below the limit, so
    // "no reading for 60 s" is said once. silenceSaid then keeps it quiet until an accepted reply
    // says that readings are back.
    if (pack->silenceSaid || now - pack->lastReadingMs < PACK_SILENCE_MS) return;
    pack->silenceSaid = true;
    snprintf(line, sizeof line, "OLM battery pack: no reading for %lld s; polling goes on",
             (now - pack->lastReadingMs) / 1000);
    fprintf(stderr, "%s\n", line);
    sendSystemLogLine(line);
}

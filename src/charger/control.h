// The charge control: the supply's start-up and staged current, one poll of
// the pack, and the stop that switches the supply off.
#pragma once

#include <array>

#include "charger/lasting.h"
#include "charger/status.h"
#include "util/settings.h"

// The pack's commands: start, status request, off.
constexpr const char* PACK_START = "@AC\n";
constexpr const char* PACK_STATUS_REQUEST = "@RQ\n";
constexpr const char* PACK_OFF = "@AF\n";

struct ChargeControl {
    const char* supplyEndpoint;  // where the supply is opened, at start and again
    int supplyPort;              // the supply's port descriptor; 0 while its connection is lost
    int stage;                   // 0 to 3, never decreasing
    double chargeCurrent;        // amperes, the setpoint of the stage
    bool supplyUnreachable;      // the last attempt to open the supply again failed
};

// How long the pack may go without an accepted reply before that is said.
constexpr long long PACK_SILENCE_MS = 60LL * 1000;

// The pack's connection, and what it has been doing wrong for a while.
struct PackConnection {
    const char* endpoint;         // where the pack is opened, at start and again
    int port;                     // the pack's port descriptor; 0 while its connection is lost
    LastingFault failingReopen;   // attempts to open the pack again fail
    LastingFault staleBytes;      // bytes wait on the line before the status request
    LastingFault refusedReplies;  // replies of the right length that are not readings
    long long lastReadingMs;      // monotonic clock, the last accepted reply (or the first poll)
    bool silenceSaid;             // PACK_SILENCE_MS without an accepted reply has been said
};

// Opens an instrument's endpoint with the line settings both instruments
// use (9600 bit/s, 8 data bits, 1 stop bit, no parity). Returns openPort's
// result.
int openInstrument(const char* endpoint, int* fd);

// Opens the supply at control->supplyEndpoint (ending the process with
// status -1 when it cannot), sets the supply to the charge voltage and the
// stage-0 current, switches its output on and waits 5 seconds. Returns 0,
// or the stop signal the process is to end by: one recorded before the
// supply was open (nothing was sent), or one acted on by stopIfSignalled
// once it was.
int startSupply(ChargeControl* control);

// Sends the stage's current to the supply. When the connection has ended
// (before or by this send), the supply's endpoint is opened again and the
// setpoint sent on the new connection at once; nothing else ever goes on a
// reopened connection (no clear, no output on, no voltage: a supply that
// was switched off stays off). A reopen that fails is said once and tried
// again at every later call. Returns 0 when the setpoint went out, -1
// otherwise.
int sendChargeCurrent(ChargeControl* control);

// Moves at most one stage on from the balance register of an accepted reply,
// commands the pack off once the final stage sees every cell balanced, and
// sends the stage's current to the supply (saying so on standard output
// when that send failed).
void stepChargeStage(ChargeControl* control, const BatteryStatus* status, int packPort);

// One poll of the pack: discard stale input, request the status, wait for
// the reply and, for a reply of exactly STATUS_REPLY_LENGTH bytes, print it
// and, when it is a whole reading, report it and step the charge; a reply
// that is not counts for nothing else. A pack whose connection ended is
// opened again before the request (once a poll while that fails; the start
// command is never sent again); a poll without a connection prints its
// lines with a count of 0. Stale bytes, failing reopens and refused replies
// are said when they start, counted at most every LASTING_REMINDER_MS and
// said when they end; PACK_SILENCE_MS without an accepted reply is said
// once, on standard error and in the system log, and so is the reading that
// ends it. Returns the receive count.
int pollPack(PackConnection* pack, std::array<char, REPLY_BUFFER_SIZE>& reply, BatteryStatus* status,
             ChargeControl* control, ChargeLog* chargeLog);

// Handlers for the stop signals (STOP_SIGNALS) that only record the signal
// in STOP_SIGNAL, and do not restart interrupted calls; SIGTSTP, SIGTTIN and
// SIGTTOU ignored; and for the crash signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, never blocked) one that sends the supply's connection
// its off command without waiting, then ends the process by the signal.
void installStopHandlers();

// Acts on a recorded stop signal, if there is one: clears it, sends the
// supply's off command (opening its connection once more if it had ended)
// and nothing after it, and says so on standard error. Returns the signal,
// which the process is then to end by, or 0 when none was recorded. Only
// for use once the supply has been opened.
int stopIfSignalled(ChargeControl* control);

// Sleeps for seconds in one wait, which a stop signal ends at once.
void pauseUnlessStopped(unsigned seconds);

// The charge control: the supply's start-up and staged current, one poll of
// the pack, and the stop that switches the supply off. Its parts, each a
// file of its own: instrument.cpp (opening either instrument), startup.cpp,
// poll.cpp (the poll and the stage step), alarm.cpp (the pack's alarms),
// pack.h (the pack's connection, its one owner), stop.cpp (the signals and the stop), and
// supply.h (the supply's connection, its one owner).
#pragma once

#include <array>
#include <cstddef>

#include "charger/lasting.h"
#include "charger/metrics.h"
#include "charger/pack.h"
#include "charger/status.h"
#include "util/wait.h"

struct ChargeControl {
    int stage;                 // 0 to 3, never decreasing
    double chargeCurrent;      // amperes, the setpoint of the stage
    bool tripped;              // a reply raised an alarm: the output stays off for the run
    bool offConfirmed;         // since the trip, an OUT 0 was sent and read back as 0
    long long packOffSeconds;  // Unix time the end of charge first commanded the pack off; 0: not yet

    // For those who watch the run (the metrics file, the service manager).
    bool outputOn;                     // the supply's output as last read back
    std::array<char, 160> alarmCause;  // what tripped (cut to fit), once tripped
};

// An instrument's serial line (a TCP endpoint ignores it).
struct InstrumentLine {
    int speed;  // bit/s
    int dataBits;
    int stopBits;
    const char* parity;  // "none", "even" or "odd"
};

// Opens an instrument's endpoint with its line settings. Returns openPort's
// result.
int openInstrument(const char* endpoint, const InstrumentLine& line, int* fd);

// As openInstrument, with what the port layer says during the open (why it
// failed) left in said (zero-terminated, cut to size) instead of said on
// standard error: a reopen tried at every poll says its failure when it
// chooses. Returns openPortHoldingBack's result.
int openInstrumentHoldingBack(const char* endpoint, const InstrumentLine& line, int* fd, char* said,
                              std::size_t size);

// How long both connections are watched at start-up before the supply is
// touched: a device server that turns a client away says so and closes
// within that time.
constexpr int STARTUP_WATCH_MS = 500;

// Opens the supply at supplyEndpoint (supplyStartsAt), watches it and the pack's
// open connection for STARTUP_WATCH_MS, sets the supply to the charge
// voltage and the stage-0 current, switches its output on, reads the output
// state back and waits 5 seconds. Ends the process with status -1 when the
// supply cannot be opened, when either connection closes while watched
// (nothing sent to either instrument), or when the supply does not confirm
// its output on (after trying to switch it off again). Returns 0, or the
// stop signal the process is to end by: one recorded before the supply was
// open (nothing was sent), or one acted on by stopIfSignalled once it was.
int startSupply(ChargeControl* control, const char* supplyEndpoint, const PackConnection* pack);

// Says in the system log, at LOG_NOTICE, that the charge started: what the
// supply confirmed, and that the pack's start command went out whole.
void sayChargeStarted(const ChargeControl* control);

// Whether a decoded reply raises an alarm: an alert register that is not 0,
// or a status bit of STATUS_TRIP_MASK (alarmTrips). When it does, text gets what tripped
// ("temperature alert register 1ff, Battery Hot Limit (status register 4000, bit 4000)").
bool alarmRaised(const BatteryStatus& status, char* text, std::size_t size);

// Acts on the alarms of a reply just decoded, before anything is reported:
// at the first one, switches the supply's output off, reads it back, and
// says on standard error and in the system log what tripped and that the
// charge must be restarted by hand. Returns whether the run is tripped.
bool tripOnAlarm(ChargeControl* control, const BatteryStatus& status);

// After a trip whose off command is not yet confirmed: sends OUT 0 again
// (on a reopened connection when it had ended) and reads it back. Nothing
// otherwise.
void keepSupplyOff(ChargeControl* control);

// Says on standard error and in the system log that the supply's output is
// confirmed off after the pack's alarm.
void sayAlarmOffConfirmed();

// Moves at most one stage on from the balance register of an accepted reply,
// commands the pack off once the final stage sees every cell balanced, and
// sends the stage's current to the supply (saying so on standard output
// when that send failed). Each stage change, and the end of charge (at its
// first off command, in control->packOffSeconds), are said in the system
// log at LOG_NOTICE.
void stepChargeStage(ChargeControl* control, const BatteryStatus* status, PackConnection* pack);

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

// One turn of the charger's loop and what it works on.
struct ChargeRun {
    PackConnection* pack;
    ChargeControl* control;
    ChargeLog* chargeLog;
    std::array<char, REPLY_BUFFER_SIZE> reply;
    BatteryStatus status;
    bool consoleGone;        // standard output's end has been said
    long long startSeconds;  // Unix time of the charger's start
    MetricsFile* metrics;    // the metrics file written at every poll; null: none
};

// What one turn came to.
struct PollOutcome {
    int count;       // pollPack's receive count
    int stopSignal;  // a stop signal acted on (the supply switched off): the process is to end by it; else 0
};

// One turn of the charger's loop: gives the console its time for the poll,
// polls the pack, says "going to sleep" and flushes standard output (saying
// once when it is gone), publishes the run's state, pauses pauseSeconds, and
// says "waking up". A stop signal is acted on (stopIfSignalled) after the
// poll and after the pause, and ends the turn there, with the state
// published once more (the supply's output as the stop read it back).
PollOutcome chargePoll(ChargeRun* run, unsigned pauseSeconds);

// Publishes the run's state, after the poll's safety work: the metrics file
// (when the run has one; a failure said once per change) and, to the
// service manager, the poll's status and the watchdog's keep-alive, or at a
// stop that it is stopping.
void publishRunState(ChargeRun* run, bool stopping);

// Handlers for the stop signals (STOP_SIGNALS) that only record the signal
// in STOP_SIGNAL, and do not restart interrupted calls; SIGTSTP, SIGTTIN and
// SIGTTOU ignored; and for the crash signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, never blocked) one that sends the supply's connection
// its off command without waiting, then ends the process by the signal.
void installStopHandlers();

// Acts on a recorded stop signal, if there is one: clears it, sends the
// supply's off command (opening its connection once more if it had ended)
// and reads the output state back, and says on standard error whether the
// supply confirmed it. Returns the signal,
// which the process is then to end by, or 0 when none was recorded. Only
// for use once the supply has been opened.
int stopIfSignalled(ChargeControl* control);

// After the pack's start command could not be sent whole (err: why): sends
// the supply's off command (opening its connection once more if it had
// ended), reads the output state back, and says on standard error that the
// pack never got its start command and what came of the off command. The
// caller then ends the run. Returns 1 when the off was confirmed, 0 when it
// was sent but not confirmed, -1 when it could not be sent.
int startCommandLost(ChargeControl* control, int err);

// Sleeps for seconds in one wait, which a stop signal ends at once.
void pauseUnlessStopped(unsigned seconds);

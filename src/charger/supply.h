// The supply's connection, with one owner: its endpoint and descriptor are
// held here alone (the crash handler's copy too). The rest of the charger
// asks for what it means: start and confirm, the stage's current, the off
// confirmed, the off kept after a trip, the crash's off. The one rule for a
// connection that ended (drop it, say so, open it again) is applied here.
#pragma once

#include <array>
#include <cstddef>

#include "charger/control.h"

// The supply's model, by its name in the driver's list, for every later
// call: returns 0, or -1 (nothing changed) when the driver knows no such
// model.
int supplyUsesModel(const char* name);

// A new run against the supply at endpoint: any connection is closed and
// every fault of the last one forgotten. Nothing is opened.
void supplyStartsAt(const char* endpoint);

// Where the supply is opened from now on (at its next open); the
// connection and its faults stay as they are.
void supplyMovesTo(const char* endpoint);

// Opens the supply at its endpoint and records the descriptor for the
// crash handler. With said (size bytes), the port layer's line about a
// failed open is left there, zero-terminated, instead of said on standard
// error. Returns openPort's result.
int openSupply(char* said = nullptr, std::size_t size = 0);

// Closes the supply's connection; the crash handler no longer writes to it.
void closeSupply();

// Whether the supply has a connection (open, ended or not).
bool supplyOpen();

// Whether the supply's device server closes the connection within ms
// (start-up's watch). Returns peerClosed's result.
int supplyClosedWithin(int ms);

// What to do when the supply's connection is found lost at an off command.
enum class SupplyLost {
    Reopen,     // reopen as after any loss, which sends the off first
    OpenAgain,  // open the endpoint once more and send the off on it
};

// Sends the off command (OUT 0) and reads the output state back; a lost
// connection is reopened as lost says. Returns 1 when it read back 0 (for
// SupplyLost::Reopen, control->offConfirmed is then set), 0 when the
// command went out but was not confirmed, -1 when it could not be sent;
// why, when not 1, says why (for -1 after Reopen, what stood in the way).
int switchSupplyOffAndConfirm(ChargeControl* control, SupplyLost lost, const char** why);

// After a trip whose off is not yet confirmed: switchSupplyOffAndConfirm
// with SupplyLost::Reopen, and when that was not confirmed on a connection
// that ended meanwhile, the connection reopened at once (which sends the
// off first) rather than at the next poll. Returns 1 when the off is
// confirmed, otherwise 0 or -1 as switchSupplyOffAndConfirm.
int keepSupplyOffAfterTrip(ChargeControl* control);

// Sends the off command without reading it back: for a start-up that has
// already failed. Returns the driver's result.
int sendSupplyOff();

// A setting the supply refused at start-up: whether one was (or the
// supply did not say), and its error query's answer as received.
struct SupplyRefusal {
    bool refused = false;
    int result = -1;         // the error query's read-back: 1 answered, 0 only other lines, -1 nothing
    const char* query = "";  // the error query
    std::array<char, 128> answer{};
};

// Asks who the supply is (when its model has such a query), clears the
// supply, switches it off, sets the charge voltage and the stage-0 current,
// asks its model's error query when it has one (a setting refused, or no
// answer, ends it there in *refusal, the output never switched on), switches
// the output on and reads the output state back.
// A stop signal that has come (STOP_SIGNAL) ends it before its next
// command, so that OUT 1 never goes out after one. Returns 1 when it read
// back 1, otherwise 0; xfrReadBackOut's result in *readBack (-1 when it
// never came to it) and the state read in *state.
int setSupplyAndConfirm(ChargeControl* control, int* readBack, int* state, SupplyRefusal* refusal);

// Who the supply said it is at start-up: its answer to *IDN? (maker,
// model, serial number, firmware), "unidentified" when none came, or empty
// for a model that has no such query.
const char* supplyIdentity();

// The name of the supply's model ("xantrex", "scpi"), and its on and off
// commands as they read ("OUT 1", "OUT 0"; "OUTP ON", "OUTP OFF"), for the
// words that name them.
const char* supplyModelName();
const char* supplyOnCommand();
const char* supplyOffCommand();

// Why a read-back of the output state on the supply's connection did not
// confirm what was wanted, from its result and state: the state it read
// (on, off, or an answer that is neither, said as it came), or for a result
// not 1, a stop signal that cut it short, a device server that closed,
// another answer, none.
const char* supplyReadBackFault(int result, int state);

// Sends the stage's current to the supply. When the connection has ended
// (before or by this send), the supply's endpoint is opened again and its
// output state read back (after an OUT 0 first, while a trip's off command
// is unconfirmed); only a parsed answer confirms the new connection, and
// only then is the setpoint sent. Nothing else ever goes on a reopened
// connection (no clear, no output on, no voltage: a supply that was
// switched off stays off). A reopen that fails or is not confirmed is said
// once and tried again at every later call. Returns 0 when the setpoint
// went out, -1 otherwise.
int sendChargeCurrent(ChargeControl* control);

// For the crash handler: sends a carriage return and the off command on the
// supply's open connection without waiting, using only calls that are safe
// in a signal handler. Nothing when there is no connection.
void switchSupplyOffAtOnce();

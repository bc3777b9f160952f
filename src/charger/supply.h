// The supply's connection, with one owner: the one open (which records the
// descriptor the crash handler writes to), the one close, the off command
// confirmed by reading it back, the start-up's settings confirmed the same
// way, the reopen after a lost connection, and the crash handler's off.
#pragma once

#include "charger/control.h"

// Opens the supply at control->supplyEndpoint into control->supplyPort and
// records the descriptor for the crash handler. With said (size bytes), the
// port layer's line about a failed open is left there, zero-terminated,
// instead of said on standard error. Returns openPort's result.
int openSupply(ChargeControl* control, char* said = nullptr, std::size_t size = 0);

// Closes the supply's connection; the crash handler no longer writes to it.
void closeSupply(ChargeControl* control);

// Closes a connection that ended and says so on standard error.
void dropSupply(ChargeControl* control);

// Whether the supply's connection is open and has not ended.
bool supplyConnected(const ChargeControl* control);

// What to do when the supply's connection is found lost at an off command.
enum class SupplyLost {
    Reopen,     // reopen as after any loss (reopenSupply), which sends the off first
    OpenAgain,  // open the endpoint once more and send the off on it
};

// Sends the off command (OUT 0) and reads the output state back; a lost
// connection is reopened as lost says. Returns 1 when it read back 0 (for
// SupplyLost::Reopen, control->offConfirmed is then set), 0 when the
// command went out but was not confirmed, -1 when it could not be sent;
// why, when not 1, says why (for -1 after Reopen, what stood in the way).
int switchSupplyOffAndConfirm(ChargeControl* control, SupplyLost lost, const char** why);

// Sends the off command without reading it back: for a start-up that has
// already failed. Returns xfrDisableOutput's result.
int sendSupplyOff(ChargeControl* control);

// Clears the supply, switches it off, sets the charge voltage and the
// stage-0 current, switches the output on and reads the output state back.
// A stop signal that has come (STOP_SIGNAL) ends it before its next
// command, so that OUT 1 never goes out after one. Returns 1 when it read
// back 1, otherwise 0; xfrReadBackOut's result in *readBack (-1 when it
// never came to it) and the state read in *state.
int setSupplyAndConfirm(ChargeControl* control, int* readBack, int* state);

// Why a read-back of the output state on the supply's connection did not
// confirm what was wanted, from its result and state: the state it read
// (on, off, or an answer that is neither, said as it came), or for a result
// not 1, a stop signal that cut it short, a device server that closed,
// another answer, none.
const char* supplyReadBackFault(const ChargeControl* control, int result, int state);

// Opens the supply's endpoint again and confirms the connection by reading
// the output state back; while a trip's off command is unconfirmed, OUT 0
// goes first. Then, with withCurrent, the stage's current, and only that: a
// supply found switched off stays off. A failure is said when failures
// start, then with their count at most every LASTING_REMINDER_MS. Returns 0
// when the connection was confirmed (and, withCurrent, the current sent),
// -1 otherwise.
int reopenSupply(ChargeControl* control, bool withCurrent);

// For the crash handler: sends a carriage return and the off command on the
// supply's open connection without waiting, using only calls that are safe
// in a signal handler. Nothing when there is no connection.
void switchSupplyOffAtOnce();

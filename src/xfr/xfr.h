// Driver of a programmable DC power supply: one function per command or
// query, each taking the supply's port descriptor first. What goes on the
// line and how answers read comes from the model in use (XfrModel): the
// Xantrex supply, or one that speaks SCPI. Nothing else is kept between calls.
#pragma once

#include <array>
#include <cstddef>

#include "util/util.h"

// How many times a query is sent before the driver gives up on an answer.
constexpr int XFR_QUERY_ATTEMPTS = 10;

// The range of one setpoint command: from 0 up to limit, the limit itself
// let through or not.
struct XfrLimit {
    const char* name;  // the driver function
    double limit;
    bool inclusive;
    const char* unit;
};

// How a model's answers read.
enum class XfrForm {
    Mnemonic,  // the query's mnemonic and a value: "ISET 45.0000", "OUT 1"
    Bare,      // the value alone, in a number form (1, 45.0000, +4.50000E+01)
               // or, for a state, ON or OFF
};

// One query of a model: its text as sent (without the line end) and how its
// answer is read (a scanf format of the whole answer line). A null text: the
// model has no such query.
struct XfrQuery {
    const char* text;
    const char* format;
};

// The queries by what they ask, for those that go through all of a model's
// queries (supplyctl's status).
enum class XfrAsk { IOut, VOut, ISet, VSet, Out, Err, Asts, Sts, Fault, Protection, Identify };

constexpr std::size_t XFR_SHOWN_MAX = 10;

// A supply model: everything the driver and its callers need to know of one
// kind of supply, in one record. Adding a model is adding one of these to
// src/xfr/models.cpp and its name to SUPPLY_MODELS in cmake/rigs.cmake.
struct XfrModel {
    const char* name;  // as chosen at build time and by --model
    // Its serial line; a TCP endpoint ignores them.
    int lineSpeed;
    int lineDataBits;
    int lineStopBits;
    const char* lineParity;
    char end;  // what ends each command; an answer may end in \r or \n
    XfrForm form;
    // The setpoints' ranges.
    XfrLimit overVoltRange;
    XfrLimit vmaxRange;
    XfrLimit voltsRange;
    XfrLimit imaxRange;
    XfrLimit currentRange;
    // The commands as they read, without the line end; null when the model
    // has none.
    const char* clear;
    const char* outputOn;
    const char* outputOff;
    const char* reset;
    const char* trigger;
    // The setpoints, as printf formats of their value (null: none).
    const char* setOverVolt;
    const char* setVMax;
    const char* setVolts;
    const char* setIMax;
    const char* setCurrent;
    // The queries.
    XfrQuery iout;
    XfrQuery iset;
    XfrQuery out;
    XfrQuery vout;
    XfrQuery vset;
    XfrQuery err;
    XfrQuery asts;
    XfrQuery sts;
    XfrQuery fault;
    XfrQuery protection;  // the over-voltage protection's level
    XfrQuery identify;    // who the supply is (maker, model, serial, firmware)
    // Whether start-up asks err before the output goes on: a setting the
    // supply refused fails the start with the output never on.
    bool errorBeforeOn;
    // The state words an OUT answer may also be, besides 1 and 0 (null: none).
    const char* onWord;
    const char* offWord;
    // The bytes the crash handler sends, as they go on the line.
    const char* crashOff;
    // The queries supplyctl's status shows, in order: shownCount of shown.
    std::array<XfrAsk, XFR_SHOWN_MAX> shown;
    std::size_t shownCount;
};

extern const XfrModel XFR_XANTREX;
extern const XfrModel XFR_SCPI;
// Every model, and their count.
extern const XfrModel* const XFR_MODELS[];
extern const std::size_t XFR_MODEL_COUNT;
// The model of that name, or null.
const XfrModel* xfrModelNamed(const char* name);

// The model every function below speaks: the Xantrex supply until another
// is chosen (once, at the start of a program).
void xfrUseModel(const XfrModel& model);
const XfrModel& xfrModel();

// A command's text as it goes on the line with the model's line end,
// zero-terminated, into line (size bytes); with the line end before it too
// when leading is set (which ends a command that was cut off half-way).
// Returns its length, or -1 when it does not fit.
int xfrLine(const XfrModel& model, const char* text, char* line, std::size_t size, bool leading = false);

// The query of a model that asks which.
const XfrQuery& xfrQueryOf(const XfrModel& model, XfrAsk which);
// Whether the answer to which is a whole number (a state, a code, a
// register), else a number with decimals.
bool xfrWholeAnswer(XfrAsk which);
// A query's label: its text without the question mark ("IOUT", "MEAS:VOLT").
// Returns the label's length; it is left in label (size bytes), cut to fit.
int xfrLabel(const XfrQuery& query, char* label, std::size_t size);

// What went wrong in a driver call, for its caller to say (or not) when it
// chooses. A call that takes an XfrError* fills it in when it meets a
// failure (the last one it met, when several); null: nobody is told.
enum class XfrFault {
    None,
    VoltageRefused,  // a voltage setpoint out of its range: range, value
    CurrentRefused,  // a current setpoint out of its range
    SendFailed,      // sendStr failed: status is its result
    ReceiveFailed,   // reading the answer failed: status is its result
};
struct XfrError {
    XfrFault fault = XfrFault::None;
    int line = 0;                     // the driver's place, said as "xfr:LINE:"
    const char* name = "";            // the driver function
    int status = 0;                   // the call's result: the port layer's, or -1/-2 for a refusal
    const XfrLimit* range = nullptr;  // a refused voltage's range
    double value = 0.0;               // a refused voltage
};
// Says error as the driver's failure reads: "xfr:LINE:" and its reason,
// through say (said null: standard error). Nothing for XfrFault::None.
void xfrSayError(Said* said, const XfrError& error);

// Fixed commands: the result of sendStr, or -1 when the model has no such
// command (nothing is sent).
int xfrInit(int fd);           // clear the supply ("CLR", "*CLS")
int xfrEnableOutput(int fd);   // "OUT 1", "OUTP ON"
int xfrDisableOutput(int fd);  // "OUT 0", "OUTP OFF"
int xfrReset(int fd);          // "RST", "*RST"
int xfrTrigger(int fd);        // "TRG"

// The value a setpoint command tells the supply: value rounded to the four
// decimals it is sent with; minus zero is zero. A value of a billion or more
// (or not a number) is given back as it is.
double xfrSentValue(double value);

// Every range test below applies to the value both as given and as it is
// sent (xfrSentValue), so that nothing out of range goes out after rounding:
// 44.99996 V is refused by xfrSetVolts. Minus zero is sent as 0.0000.

// Voltage setpoints: -1 and the refusal in *error when the value is out of range
// (below 0 or above the limit; for VSET at or above the limit), else the
// result of sendStr.
int xfrOverVoltSet(int fd, double volts, XfrError* error = nullptr);
int xfrVMax(int fd, double volts, XfrError* error = nullptr);
int xfrSetVolts(int fd, double volts, XfrError* error = nullptr);

// Current setpoints: accepted only from 0 to the limit, both included;
// -2 and the refusal in *error otherwise, else the result of sendStr.
int xfrIMax(int fd, double amperes, XfrError* error = nullptr);
int xfrSetCurrent(int fd, double amperes, XfrError* error = nullptr);

// Queries: send, wait for an answer with up to 10 attempts, and parse it
// once. Result 1 when the answer parsed (the value is stored), 0 when it is
// another text, -1 (EOF) when nothing usable arrived, or the negative result
// of a failed send. The output is untouched unless the answer parsed.
int xfrGetIOut(int fd, double* amperes, XfrError* error = nullptr);
int xfrGetISet(int fd, double* amperes, XfrError* error = nullptr);
int xfrGetOut(int fd, int* state, XfrError* error = nullptr);
int xfrGetVOut(int fd, double* volts, XfrError* error = nullptr);
int xfrGetVSet(int fd, double* volts, XfrError* error = nullptr);
int xfrGetErr(int fd, int* code, XfrError* error = nullptr);
// Any of the model's queries, its answer as a number (a state or code
// converted). For XfrAsk::Out the answer is read as the read-backs read it:
// only an exact on or off is 1 or 0, any other answer in its form is
// XFR_OUT_NEITHER; with answer (size bytes), the answer as received is left
// there. Results as above; -1 without a send when the model has no such query.
int xfrGet(int fd, XfrAsk which, double* value, char* answer = nullptr, std::size_t size = 0, XfrError* error = nullptr);
// Three exchanges (ASTS, STS, FAULT); the result is that of the third,
// unless a send failed before.
int xfrGetStatus(int fd, int* asts, int* sts, int* fault, XfrError* error = nullptr);
// As xfrGetStatus, and each exchange's own result in results[0..2] (1 when
// its register was stored; -1 for an exchange never made after a failed send).
int xfrGetStatusEach(int fd, int* asts, int* sts, int* fault, int results[3], XfrError* error = nullptr);

// Short read-backs, to confirm what was just set. What the line brings
// after the command (its echo, a late answer to an earlier query) is thrown
// away until nothing has arrived for XFR_READBACK_QUIET_MS, for at most
// XFR_READBACK_SETTLE_MS; then the query is sent once, one line equal to it
// is skipped as its echo, and the first line in the answer's form, within
// XFR_READBACK_WAIT_MS, is the answer. An echo of the command later than
// that quiet can still pass for the answer. A stop signal (STOP_SIGNAL) ends
// the waits at once. Results as the queries': 1 when the answer parsed (the
// value is stored), 0 when only other lines came, -1 when nothing usable
// arrived (nothing, a connection that closed, or a stop), or the negative
// result of a failed send.
constexpr int XFR_READBACK_QUIET_MS = 50;
constexpr int XFR_READBACK_SETTLE_MS = 500;
constexpr int XFR_READBACK_WAIT_MS = 500;
// The output state read back confirms on or off only when the answer's value
// is exactly "1" or "0" (or the model's ON or OFF); any other answer of the
// form "OUT ..." ("OUT 2", "OUT 0x1", "OUT 1.5", "OUT" alone; for a model of
// bare answers, any other number or word) is an answer, result 1, whose
// state is XFR_OUT_NEITHER. With answer (size bytes), the answer's line as received
// is left there, zero-terminated and cut to fit (empty when none came).
constexpr int XFR_OUT_NEITHER = -1;
int xfrReadBackOut(int fd, int* state, char* answer = nullptr, std::size_t size = 0, XfrError* error = nullptr);
// The setpoints' read-backs also store, through step when it is not null,
// one unit of the answer's last digit (0.0001 for "ISET 22.5000"), which
// says how closely the answer can match a value.
int xfrReadBackISet(int fd, double* amperes, double* step = nullptr, XfrError* error = nullptr);
int xfrReadBackVSet(int fd, double* volts, double* step = nullptr, XfrError* error = nullptr);
// Asks the supply its error queue's first entry (SCPI's SYST:ERR?, answered
// 'CODE,"TEXT"') as a read-back does: 1 with the code stored and the answer
// as received left in answer (size bytes), else as the read-backs.
int xfrReadBackError(int fd, int* code, char* answer, std::size_t size, XfrError* error = nullptr);
// Asks who the supply is (*IDN?) as a read-back does: 1 with its answer
// (maker, model, serial number, firmware) left in answer (size bytes), else
// as the read-backs; -1 without a send when the model has no such query.
int xfrIdentify(int fd, char* answer, std::size_t size, XfrError* error = nullptr);

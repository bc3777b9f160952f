// Driver of a Xantrex programmable DC power supply: one function per command
// or query, each taking the supply's port descriptor first. Commands are
// carriage-return-terminated text; nothing is kept between calls.
#pragma once

#include <array>
#include <cstddef>

// The supply's serial line: 9600 bit/s, 8 data bits, 1 stop bit, no
// parity. A TCP endpoint ignores them.
constexpr int XFR_LINE_SPEED = 9600;
constexpr int XFR_LINE_DATABITS = 8;
constexpr int XFR_LINE_STOPBITS = 1;
constexpr const char* XFR_LINE_PARITY = "none";

// How many times a query is sent before the driver gives up on an answer.
constexpr int XFR_QUERY_ATTEMPTS = 10;

// Limits of the setpoints the driver lets through.
constexpr double XFR_VOLTAGE_LIMIT = 45.0;
constexpr double XFR_CURRENT_LIMIT = 60.0;

// The range of one setpoint command: from 0 up to limit, the limit itself
// let through or not.
struct XfrLimit {
    const char* name;  // the driver function
    double limit;
    bool inclusive;
    const char* unit;
};

constexpr XfrLimit XFR_OVERVOLT_RANGE{"xfrOverVoltSet", XFR_VOLTAGE_LIMIT, true, "V"};
constexpr XfrLimit XFR_VMAX_RANGE{"xfrVMax", XFR_VOLTAGE_LIMIT, true, "V"};
constexpr XfrLimit XFR_VOLTS_RANGE{"xfrSetVolts", XFR_VOLTAGE_LIMIT, false, "V"};
constexpr XfrLimit XFR_IMAX_RANGE{"xfrIMax", XFR_CURRENT_LIMIT, true, "A"};
constexpr XfrLimit XFR_CURRENT_RANGE{"xfrSetCurrent", XFR_CURRENT_LIMIT, true, "A"};

// The supply's commands as they read, without the carriage return that ends
// each on the line: the one place their texts are written.
constexpr char XFR_END = '\r';
constexpr char XFR_CLEAR[] = "CLR";
constexpr char XFR_OUTPUT_ON[] = "OUT 1";
constexpr char XFR_OUTPUT_OFF[] = "OUT 0";
constexpr char XFR_RESET[] = "RST";
constexpr char XFR_TRIGGER[] = "TRG";
// The setpoints, as printf formats of their value.
constexpr char XFR_SET_OVERVOLT[] = "OVSET %0.4fV";
constexpr char XFR_SET_VMAX[] = "VMAX %0.4fV";
constexpr char XFR_SET_VOLTS[] = "VSET %0.4fV";
constexpr char XFR_SET_IMAX[] = "IMAX %0.4fA";
constexpr char XFR_SET_CURRENT[] = "ISET %0.4fA";
// The queries.
constexpr char XFR_ASK_IOUT[] = "IOUT?";
constexpr char XFR_ASK_ISET[] = "ISET?";
constexpr char XFR_ASK_OUT[] = "OUT?";
constexpr char XFR_ASK_VOUT[] = "VOUT?";
constexpr char XFR_ASK_VSET[] = "VSET?";
constexpr char XFR_ASK_ERR[] = "ERR?";
constexpr char XFR_ASK_ASTS[] = "ASTS?";
constexpr char XFR_ASK_STS[] = "STS?";
constexpr char XFR_ASK_FAULT[] = "FAULT?";

// A command's text as it goes on the line: text and the carriage return,
// zero-terminated; with a carriage return before it too when leading is
// set (which ends a command that was cut off half-way).
template <std::size_t N>
constexpr std::array<char, N + 2> xfrLine(const char (&text)[N], bool leading = false) {
    std::array<char, N + 2> line{};
    std::size_t at = 0;
    if (leading) line[at++] = XFR_END;
    for (std::size_t i = 0; i + 1 < N; ++i) line[at++] = text[i];
    line[at] = XFR_END;
    return line;
}

// Fixed commands: the result of sendStr.
int xfrInit(int fd);           // "CLR": clear the supply
int xfrEnableOutput(int fd);   // "OUT 1"
int xfrDisableOutput(int fd);  // "OUT 0"
int xfrReset(int fd);          // "RST"
int xfrTrigger(int fd);        // "TRG"

// The value a setpoint command tells the supply: value rounded to the four
// decimals it is sent with; minus zero is zero. A value of a billion or more
// (or not a number) is given back as it is.
double xfrSentValue(double value);

// Every range test below applies to the value both as given and as it is
// sent (xfrSentValue), so that nothing out of range goes out after rounding:
// 44.99996 V is refused by xfrSetVolts. Minus zero is sent as 0.0000.

// Voltage setpoints: -1 and a message when the value is out of range
// (below 0 or above the limit; for VSET at or above the limit), else the
// result of sendStr.
int xfrOverVoltSet(int fd, double volts);
int xfrVMax(int fd, double volts);
int xfrSetVolts(int fd, double volts);

// Current setpoints: accepted only from 0 to the limit, both included;
// -2 and a message otherwise, else the result of sendStr.
int xfrIMax(int fd, double amperes);
int xfrSetCurrent(int fd, double amperes);

// Queries: send, wait for an answer with up to 10 attempts, and parse it
// once. Result 1 when the answer parsed (the value is stored), 0 when it is
// another text, -1 (EOF) when nothing usable arrived, or the negative result
// of a failed send. The output is untouched unless the answer parsed.
int xfrGetIOut(int fd, double* amperes);
int xfrGetISet(int fd, double* amperes);
int xfrGetOut(int fd, int* state);
int xfrGetVOut(int fd, double* volts);
int xfrGetVSet(int fd, double* volts);
int xfrGetErr(int fd, int* code);
// Three exchanges (ASTS, STS, FAULT); the result is that of the third,
// unless a send failed before.
int xfrGetStatus(int fd, int* asts, int* sts, int* fault);
// As xfrGetStatus, and each exchange's own result in results[0..2] (1 when
// its register was stored; -1 for an exchange never made after a failed send).
int xfrGetStatusEach(int fd, int* asts, int* sts, int* fault, int results[3]);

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
// is exactly "1" or "0"; any other answer of the form "OUT ..." ("OUT 2",
// "OUT 0x1", "OUT 1.5", "OUT" alone) is an answer, result 1, whose state is
// XFR_OUT_NEITHER. With answer (size bytes), the answer's line as received
// is left there, zero-terminated and cut to fit (empty when none came).
constexpr int XFR_OUT_NEITHER = -1;
int xfrReadBackOut(int fd, int* state, char* answer = nullptr, std::size_t size = 0);
// The setpoints' read-backs also store, through step when it is not null,
// one unit of the answer's last digit (0.0001 for "ISET 22.5000"), which
// says how closely the answer can match a value.
int xfrReadBackISet(int fd, double* amperes, double* step = nullptr);
int xfrReadBackVSet(int fd, double* volts, double* step = nullptr);

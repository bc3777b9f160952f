#include "xfr/xfr.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "serial/serial.h"
#include "util/settings.h"
#include "util/util.h"
#include "util/wait.h"

namespace {

constexpr const char* MODULE = "xfr";
constexpr int ANSWER_SIZE = 20;

// Every accepted setpoint formats to at most 15 characters.
using CommandBuffer = std::array<char, 20>;

// A voltage test rejects: a NaN fails both comparisons and is let through.
bool voltageRefusedAsIs(const XfrLimit& range, double volts) {
    return volts < 0.0 || (range.inclusive ? volts > range.limit : volts >= range.limit);
}

// A current test accepts: a NaN fails it and is refused.
bool currentAcceptedAsIs(const XfrLimit& range, double amperes) {
    return amperes >= 0.0 && (range.inclusive ? amperes <= range.limit : amperes < range.limit);
}

// Both as given and as it goes out: a value just below a limit can round up
// to it (44.99996 goes out as 45.0000).
bool voltageRefused(const XfrLimit& range, double volts) {
    return voltageRefusedAsIs(range, volts) || voltageRefusedAsIs(range, xfrSentValue(volts));
}

bool currentAccepted(const XfrLimit& range, double amperes) {
    return currentAcceptedAsIs(range, amperes) && currentAcceptedAsIs(range, xfrSentValue(amperes));
}

int rejectVoltage(int line, const XfrLimit& range, double volts) {
    printLocation(MODULE, line);
    fprintf(stderr, "err: %s(%f) %s %f\n", range.name, volts, range.inclusive ? ">" : ">=", range.limit);
    return -1;
}

int rejectCurrent(int line) {
    printLocation(MODULE, line);
    fprintf(stderr, "Assertion failed on line %d in file %s\n", line, MODULE);
    return -2;
}

int sendSetpoint(int fd, const char* format, double value) {
    CommandBuffer command;
    // Minus zero goes out as zero, without a sign.
    if (value == 0.0) value = 0.0;
    snprintf(command.data(), command.size(), format, value);
    return sendStr(fd, command.data());
}

struct Query {
    const char* text;    // what is sent
    const char* format;  // how the answer is parsed
    const char* name;    // the function named in messages and traces
    int sendLine;
    int recvLine;
};

using Answer = std::array<char, ANSWER_SIZE + 1>;

// Bytes thrown away before a query's first attempt, at most: a supply that
// floods its line cannot hold the query up.
constexpr int MAX_WAITING_BYTES = 16384;

// Sends the query until something arrives (at most XFR_QUERY_ATTEMPTS times) and
// leaves what arrived, zero-terminated, in answer. Returns 0, or the
// negative result of a failed send, which ends the exchange at once.
int exchange(int fd, const Query& query, Answer& answer) {
    int status = -1;
    answer.fill('\0');
    // Whatever waits from before (a late answer, an echo) is not this
    // query's answer.
    discardRecv(fd, MAX_WAITING_BYTES);
    for (int attempt = 0; attempt < XFR_QUERY_ATTEMPTS && status <= 0; ++attempt) {
        flushRecv(fd);
        status = sendStr(fd, query.text);
        if (status < 0) {
            printLocation(MODULE, query.sendLine);
            fprintf(stderr, "err: %s: sendStr returned %d\n", query.name, status);
            return status;
        }
        // One byte more than is read stays zero, so a 20-byte answer is
        // still a terminated text.
        status = recvStr(fd, answer.data(), ANSWER_SIZE);
        if (status < 0) {
            printLocation(MODULE, query.recvLine);
            fprintf(stderr, "err: %s: recvStr returned %d\n", query.name, status);
        }
    }
    return 0;
}

// One unit of the last digit of the number at the start of text (after
// blanks): 0.01 for "35.90", 1 for "36", 0.001 for "3.5900E+01".
double lastDigitStep(const char* text) {
    const char* at = text;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at == '+' || *at == '-') ++at;
    while (*at >= '0' && *at <= '9') ++at;
    int decimals = 0;
    if (*at == '.') {
        for (++at; *at >= '0' && *at <= '9'; ++at) ++decimals;
    }
    long exponent = 0;
    if (*at == 'e' || *at == 'E') exponent = strtol(at + 1, nullptr, 10);
    return std::pow(10.0, static_cast<double>(exponent - decimals));
}

// What a read-back has received and not yet taken as lines.
struct LineBuffer {
    std::array<char, 64> bytes{};
    std::size_t used = 0;   // bytes held
    std::size_t next = 0;   // where the next line begins
    bool overlong = false;  // a line too long for the buffer was dropped
    bool failed = false;    // a read failed
};

// The next line (zero-terminated, in lines; it ends at a carriage return or
// a line feed) that has arrived by untilMs on the monotonic clock, or null
// when none did: the deadline passed, the connection closed, a stop came or
// a read failed (lines.failed). The line stays valid until the next call.
const char* nextLine(int fd, LineBuffer& lines, long long untilMs) {
    for (;;) {
        for (std::size_t at = lines.next; at < lines.used; ++at) {
            if (lines.bytes[at] != '\r' && lines.bytes[at] != '\n') continue;
            lines.bytes[at] = '\0';
            const char* line = lines.bytes.data() + lines.next;
            lines.next = at + 1;
            return line;
        }
        std::memmove(lines.bytes.data(), lines.bytes.data() + lines.next, lines.used - lines.next);
        lines.used -= lines.next;
        lines.next = 0;
        if (lines.used == lines.bytes.size()) {
            lines.overlong = true;
            lines.used = 0;
        }
        const long long left = untilMs - monotonicMs();
        if (left <= 0) return nullptr;
        const int count =
            recvAvailable(fd, lines.bytes.data() + lines.used,
                          static_cast<int>(lines.bytes.size() - lines.used), static_cast<int>(left));
        if (count <= 0) {
            lines.failed = count < 0;
            return nullptr;
        }
        lines.used += static_cast<std::size_t>(count);
    }
}

// An answer to OUT? is the mnemonic and a value, which confirms a state only
// when it reads exactly 1 or 0: "OUT 2", "OUT -1", "OUT 0x1", "OUT 1.5" and
// "OUT" alone are answers that are neither on nor off.
bool outAnswer(const char* line, int* state) {
    constexpr std::string_view MNEMONIC = "OUT";
    const std::string_view text(line);
    if (!text.starts_with(MNEMONIC)) return false;
    std::string_view value = text.substr(MNEMONIC.size());
    if (!value.empty() && value.front() != ' ' && value.front() != '\t') return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    *state = value == "1" ? 1 : value == "0" ? 0 : XFR_OUT_NEITHER;
    return true;
}

// Copies the answer line into answer (size bytes, cut to fit), when given.
void keepAnswer(const char* line, char* answer, std::size_t size) {
    if (answer != nullptr && size > 0) snprintf(answer, size, "%s", line);
}

// A read-back tells the echo of its query and the answer to an earlier
// query from its own answer by their order on the line, never by their
// text: whatever the line brings after the command (its echo, a late answer)
// is let through and thrown away until it falls quiet, then the query goes
// out, one line equal to the query is skipped as its echo, and the first
// line in the answer's form (the query's format, or isAnswer when given) is
// the answer; with answer (answerSize bytes), its line is left there.
template <typename T>
int readBack(int fd, const Query& query, T* value, double* step = nullptr,
             bool (*isAnswer)(const char* line, T* value) = nullptr, char* answer = nullptr,
             std::size_t answerSize = 0) {
    discardUntilQuiet(fd, XFR_READBACK_QUIET_MS, XFR_READBACK_SETTLE_MS);
    // A stop cut the wait short: a query now could not be told from the
    // command's late echo.
    if (STOP_SIGNAL != 0) return -1;
    int status = sendStr(fd, query.text);
    if (status < 0) {
        printLocation(MODULE, query.sendLine);
        fprintf(stderr, "err: %s: sendStr returned %d\n", query.name, status);
        return status;
    }
    const std::string_view echo(query.text, strcspn(query.text, "\r"));
    bool echoSkipped = false;
    bool otherSeen = false;
    LineBuffer lines;
    const long long until = monotonicMs() + XFR_READBACK_WAIT_MS;
    while (const char* line = nextLine(fd, lines, until)) {
        if (*line == '\0') continue;
        if (!echoSkipped && std::string_view(line) == echo) {
            echoSkipped = true;
            continue;
        }
        T parsed{};
        if (isAnswer != nullptr ? isAnswer(line, &parsed) : sscanf(line, query.format, &parsed) == 1) {
            *value = parsed;
            keepAnswer(line, answer, answerSize);
            // The answer begins with the mnemonic, as the format does.
            if (step != nullptr) *step = lastDigitStep(line + strcspn(query.format, " "));
            return 1;
        }
        otherSeen = true;
    }
    if (lines.failed) {
        printLocation(MODULE, query.recvLine);
        fprintf(stderr, "err: %s: recvStr returned %d\n", query.name, -1);
        return -1;
    }
    return otherSeen || lines.overlong || lines.used > 0 ? 0 : -1;
}

// The one exchange under every xfrGet* function: sends the query, parses
// its answer into value and returns sscanf's result, or the negative result
// of a failed send. sendFailed, when not null, tells the two apart, since a
// failed write (-1) and an empty answer (EOF) share a value.
template <typename T>
int ask(int fd, const Query& query, T* value, bool* sendFailed = nullptr) {
    Answer answer;
    const int sent = exchange(fd, query, answer);
    if (sendFailed != nullptr) *sendFailed = sent < 0;
    if (sent < 0) return sent;
    const int status = sscanf(answer.data(), query.format, value);
    if (DEBUG_LEVEL > 0) {
        if constexpr (std::is_same_v<T, double>) {
            fprintf(stderr, "%s = %f, sscanf returned %d\n", query.name, *value, status);
        } else {
            fprintf(stderr, "%s = %d, sscanf returned %d\n", query.name, *value, status);
        }
    }
    return status;
}

// What goes on the line for each command.
constexpr auto ASK_IOUT_LINE = xfrLine(XFR_ASK_IOUT);
constexpr auto ASK_ISET_LINE = xfrLine(XFR_ASK_ISET);
constexpr auto ASK_OUT_LINE = xfrLine(XFR_ASK_OUT);
constexpr auto ASK_VOUT_LINE = xfrLine(XFR_ASK_VOUT);
constexpr auto ASK_VSET_LINE = xfrLine(XFR_ASK_VSET);
constexpr auto ASK_ERR_LINE = xfrLine(XFR_ASK_ERR);
constexpr auto ASK_ASTS_LINE = xfrLine(XFR_ASK_ASTS);
constexpr auto ASK_STS_LINE = xfrLine(XFR_ASK_STS);
constexpr auto ASK_FAULT_LINE = xfrLine(XFR_ASK_FAULT);
constexpr auto OVERVOLT_LINE = xfrLine(XFR_SET_OVERVOLT);
constexpr auto VMAX_LINE = xfrLine(XFR_SET_VMAX);
constexpr auto VOLTS_LINE = xfrLine(XFR_SET_VOLTS);
constexpr auto IMAX_LINE = xfrLine(XFR_SET_IMAX);
constexpr auto CURRENT_LINE = xfrLine(XFR_SET_CURRENT);
constexpr auto CLEAR_LINE = xfrLine(XFR_CLEAR);
constexpr auto OUTPUT_ON_LINE = xfrLine(XFR_OUTPUT_ON);
constexpr auto OUTPUT_OFF_LINE = xfrLine(XFR_OUTPUT_OFF);
constexpr auto RESET_LINE = xfrLine(XFR_RESET);
constexpr auto TRIGGER_LINE = xfrLine(XFR_TRIGGER);

constexpr Query IOUT{ASK_IOUT_LINE.data(), "IOUT %lf", "xfrGetIOut", 131, 137};
constexpr Query ISET{ASK_ISET_LINE.data(), "ISET %lf", "xfrGetISet", 160, 166};
constexpr Query OUT{ASK_OUT_LINE.data(), "OUT %d", "xfrGetOut", 190, 196};
constexpr Query VOUT{ASK_VOUT_LINE.data(), "VOUT %lf", "xfrGetVout", 219, 225};
constexpr Query VSET{ASK_VSET_LINE.data(), "VSET %lf", "xfrGetVset", 248, 254};
constexpr Query ERR{ASK_ERR_LINE.data(), "ERR %d", "xfrGetErr", 277, 283};
constexpr Query ASTS{ASK_ASTS_LINE.data(), "ASTS %d", "xfrGetStatus", 307, 313};
constexpr Query STS{ASK_STS_LINE.data(), "STS %d", "xfrGetStatus", 328, 334};
constexpr Query FAULT{ASK_FAULT_LINE.data(), "FAULT %d", "xfrGetStatus", 349, 355};

}  // namespace

double xfrSentValue(double value) {
    if (value == 0.0) return 0.0;
    // Far beyond every limit (or not a number): refused as it is.
    if (!(std::fabs(value) < 1e9)) return value;
    std::array<char, 32> text{};
    snprintf(text.data(), text.size(), "%0.4f", value);
    return strtod(text.data(), nullptr);
}

int xfrInit(int fd) { return sendStr(fd, CLEAR_LINE.data()); }
int xfrEnableOutput(int fd) { return sendStr(fd, OUTPUT_ON_LINE.data()); }
int xfrDisableOutput(int fd) { return sendStr(fd, OUTPUT_OFF_LINE.data()); }
int xfrReset(int fd) { return sendStr(fd, RESET_LINE.data()); }
int xfrTrigger(int fd) { return sendStr(fd, TRIGGER_LINE.data()); }

int xfrOverVoltSet(int fd, double volts) {
    if (voltageRefused(XFR_OVERVOLT_RANGE, volts)) return rejectVoltage(45, XFR_OVERVOLT_RANGE, volts);
    return sendSetpoint(fd, OVERVOLT_LINE.data(), volts);
}

int xfrVMax(int fd, double volts) {
    if (voltageRefused(XFR_VMAX_RANGE, volts)) return rejectVoltage(73, XFR_VMAX_RANGE, volts);
    return sendSetpoint(fd, VMAX_LINE.data(), volts);
}

int xfrSetVolts(int fd, double volts) {
    if (voltageRefused(XFR_VOLTS_RANGE, volts)) return rejectVoltage(88, XFR_VOLTS_RANGE, volts);
    return sendSetpoint(fd, VOLTS_LINE.data(), volts);
}

int xfrIMax(int fd, double amperes) {
    if (!currentAccepted(XFR_IMAX_RANGE, amperes)) return rejectCurrent(101);
    return sendSetpoint(fd, IMAX_LINE.data(), amperes);
}

int xfrSetCurrent(int fd, double amperes) {
    if (!currentAccepted(XFR_CURRENT_RANGE, amperes)) return rejectCurrent(112);
    return sendSetpoint(fd, CURRENT_LINE.data(), amperes);
}

int xfrGetIOut(int fd, double* amperes) { return ask(fd, IOUT, amperes); }
int xfrGetISet(int fd, double* amperes) { return ask(fd, ISET, amperes); }
int xfrGetOut(int fd, int* state) { return ask(fd, OUT, state); }
int xfrGetVOut(int fd, double* volts) { return ask(fd, VOUT, volts); }
int xfrGetVSet(int fd, double* volts) { return ask(fd, VSET, volts); }
int xfrGetErr(int fd, int* code) { return ask(fd, ERR, code); }

int xfrGetStatus(int fd, int* asts, int* sts, int* fault) {
    int results[3];
    return xfrGetStatusEach(fd, asts, sts, fault, results);
}

int xfrGetStatusEach(int fd, int* asts, int* sts, int* fault, int results[3]) {
    bool sendFailed;
    results[0] = results[1] = results[2] = -1;
    results[0] = ask(fd, ASTS, asts, &sendFailed);
    if (sendFailed) return results[0];
    results[1] = ask(fd, STS, sts, &sendFailed);
    if (sendFailed) return results[1];
    results[2] = ask(fd, FAULT, fault, &sendFailed);
    return results[2];
}

int xfrReadBackOut(int fd, int* state, char* answer, std::size_t size) {
    if (answer != nullptr && size > 0) answer[0] = '\0';
    return readBack(fd, OUT, state, nullptr, outAnswer, answer, size);
}
int xfrReadBackISet(int fd, double* amperes, double* step) { return readBack(fd, ISET, amperes, step); }
int xfrReadBackVSet(int fd, double* volts, double* step) { return readBack(fd, VSET, volts, step); }

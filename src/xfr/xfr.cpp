#include "xfr/xfr.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
bool voltageRefused(const XfrLimit& range, double volts) {
    return volts < 0.0 || (range.inclusive ? volts > range.limit : volts >= range.limit);
}

// A current test accepts: a NaN fails it and is refused.
bool currentAccepted(const XfrLimit& range, double amperes) {
    return amperes >= 0.0 && (range.inclusive ? amperes <= range.limit : amperes < range.limit);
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

// A read-back tells the echo of its query and the answer to an earlier
// query from its own answer by their order on the line, never by their
// text: whatever the line brings after the command (its echo, a late answer)
// is let through and thrown away until it falls quiet, then the query goes
// out, one line equal to the query is skipped as its echo, and the first
// line in the answer's form is the answer. Lines end at a carriage return or
// a line feed.
template <typename T>
int readBack(int fd, const Query& query, T* value, double* step = nullptr) {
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
    std::array<char, 64> line{};
    std::size_t used = 0;
    const long long until = monotonicMs() + XFR_READBACK_WAIT_MS;
    for (long long left = XFR_READBACK_WAIT_MS; left > 0; left = until - monotonicMs()) {
        const int count = recvAvailable(fd, line.data() + used, static_cast<int>(line.size() - 1 - used),
                                        static_cast<int>(left));
        if (count < 0) {
            printLocation(MODULE, query.recvLine);
            fprintf(stderr, "err: %s: recvStr returned %d\n", query.name, count);
            return -1;
        }
        if (count == 0) break;
        used += static_cast<std::size_t>(count);
        std::size_t begin = 0;
        for (std::size_t at = 0; at < used; ++at) {
            if (line[at] != '\r' && line[at] != '\n') continue;
            line[at] = '\0';
            const std::string_view text(line.data() + begin, at - begin);
            const char* start = line.data() + begin;
            begin = at + 1;
            if (text.empty()) continue;
            if (!echoSkipped && text == echo) {
                echoSkipped = true;
                continue;
            }
            T parsed{};
            if (sscanf(start, query.format, &parsed) == 1) {
                *value = parsed;
                // The answer begins with the mnemonic, as the format does.
                if (step != nullptr) *step = lastDigitStep(start + strcspn(query.format, " "));
                return 1;
            }
            otherSeen = true;
        }
        // A line too long for the buffer is no answer.
        if (begin == 0 && used == line.size() - 1) {
            otherSeen = true;
            begin = used;
        }
        std::memmove(line.data(), line.data() + begin, used - begin);
        used -= begin;
    }
    return otherSeen || used > 0 ? 0 : -1;
}

// Each query reports a failed send apart from its parse result, since a
// failed write (-1) and an empty answer (EOF) share a value.
int queryDouble(int fd, const Query& query, double* value, bool* sendFailed) {
    Answer answer;
    int sent = exchange(fd, query, answer);
    *sendFailed = sent < 0;
    if (sent < 0) return sent;
    int status = sscanf(answer.data(), query.format, value);
    if (DEBUG_LEVEL > 0) fprintf(stderr, "%s = %f, sscanf returned %d\n", query.name, *value, status);
    return status;
}

int queryInt(int fd, const Query& query, int* value, bool* sendFailed) {
    Answer answer;
    int sent = exchange(fd, query, answer);
    *sendFailed = sent < 0;
    if (sent < 0) return sent;
    int status = sscanf(answer.data(), query.format, value);
    if (DEBUG_LEVEL > 0) fprintf(stderr, "%s = %d, sscanf returned %d\n", query.name, *value, status);
    return status;
}

constexpr Query IOUT{"IOUT?\r", "IOUT %lf", "xfrGetIOut", 131, 137};
constexpr Query ISET{"ISET?\r", "ISET %lf", "xfrGetISet", 160, 166};
constexpr Query OUT{"OUT?\r", "OUT %d", "xfrGetOut", 190, 196};
constexpr Query VOUT{"VOUT?\r", "VOUT %lf", "xfrGetVout", 219, 225};
constexpr Query VSET{"VSET?\r", "VSET %lf", "xfrGetVset", 248, 254};
constexpr Query ERR{"ERR?\r", "ERR %d", "xfrGetErr", 277, 283};
constexpr Query ASTS{"ASTS?\r", "ASTS %d", "xfrGetStatus", 307, 313};
constexpr Query STS{"STS?\r", "STS %d", "xfrGetStatus", 328, 334};
constexpr Query FAULT{"FAULT?\r", "FAULT %d", "xfrGetStatus", 349, 355};

}  // namespace

int xfrInit(int fd) { return sendStr(fd, "CLR\r"); }
int xfrEnableOutput(int fd) { return sendStr(fd, "OUT 1\r"); }
int xfrDisableOutput(int fd) { return sendStr(fd, "OUT 0\r"); }
int xfrReset(int fd) { return sendStr(fd, "RST\r"); }
int xfrTrigger(int fd) { return sendStr(fd, "TRG\r"); }

int xfrOverVoltSet(int fd, double volts) {
    if (voltageRefused(XFR_OVERVOLT_RANGE, volts)) return rejectVoltage(45, XFR_OVERVOLT_RANGE, volts);
    return sendSetpoint(fd, "OVSET %0.4fV\r", volts);
}

int xfrVMax(int fd, double volts) {
    if (voltageRefused(XFR_VMAX_RANGE, volts)) return rejectVoltage(73, XFR_VMAX_RANGE, volts);
    return sendSetpoint(fd, "VMAX %0.4fV\r", volts);
}

int xfrSetVolts(int fd, double volts) {
    if (voltageRefused(XFR_VOLTS_RANGE, volts)) return rejectVoltage(88, XFR_VOLTS_RANGE, volts);
    return sendSetpoint(fd, "VSET %0.4fV\r", volts);
}

int xfrIMax(int fd, double amperes) {
    if (!currentAccepted(XFR_IMAX_RANGE, amperes)) return rejectCurrent(101);
    return sendSetpoint(fd, "IMAX %0.4fA\r", amperes);
}

int xfrSetCurrent(int fd, double amperes) {
    if (!currentAccepted(XFR_CURRENT_RANGE, amperes)) return rejectCurrent(112);
    return sendSetpoint(fd, "ISET %0.4fA\r", amperes);
}

int xfrGetIOut(int fd, double* amperes) {
    bool sendFailed;
    return queryDouble(fd, IOUT, amperes, &sendFailed);
}

int xfrGetISet(int fd, double* amperes) {
    bool sendFailed;
    return queryDouble(fd, ISET, amperes, &sendFailed);
}

int xfrGetOut(int fd, int* state) {
    bool sendFailed;
    return queryInt(fd, OUT, state, &sendFailed);
}

int xfrGetVOut(int fd, double* volts) {
    bool sendFailed;
    return queryDouble(fd, VOUT, volts, &sendFailed);
}

int xfrGetVSet(int fd, double* volts) {
    bool sendFailed;
    return queryDouble(fd, VSET, volts, &sendFailed);
}

int xfrGetErr(int fd, int* code) {
    bool sendFailed;
    return queryInt(fd, ERR, code, &sendFailed);
}

int xfrGetStatus(int fd, int* asts, int* sts, int* fault) {
    int results[3];
    return xfrGetStatusEach(fd, asts, sts, fault, results);
}

int xfrGetStatusEach(int fd, int* asts, int* sts, int* fault, int results[3]) {
    bool sendFailed;
    results[0] = results[1] = results[2] = -1;
    results[0] = queryInt(fd, ASTS, asts, &sendFailed);
    if (sendFailed) return results[0];
    results[1] = queryInt(fd, STS, sts, &sendFailed);
    if (sendFailed) return results[1];
    results[2] = queryInt(fd, FAULT, fault, &sendFailed);
    return results[2];
}

int xfrReadBackOut(int fd, int* state) { return readBack(fd, OUT, state); }
int xfrReadBackISet(int fd, double* amperes, double* step) { return readBack(fd, ISET, amperes, step); }
int xfrReadBackVSet(int fd, double* volts, double* step) { return readBack(fd, VSET, volts, step); }

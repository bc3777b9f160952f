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

const XfrModel* MODEL = &XFR_XANTREX;

// The longest command line: a setpoint (at most 15 characters for every
// accepted value), a query, or the crash's off, with its line ends.
using LineText = std::array<char, 48>;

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

// Notes a failure in *error, when the caller asked for it.
void note(XfrError* error, const XfrError& what) {
    if (error != nullptr) *error = what;
}

int rejectVoltage(int line, const XfrLimit& range, double volts, XfrError* error) {
    note(error, XfrError{XfrFault::VoltageRefused, line, range.name, -1, &range, volts});
    return -1;
}

int rejectCurrent(int line, const XfrLimit& range, XfrError* error) {
    note(error, XfrError{XfrFault::CurrentRefused, line, range.name, -2, &range, 0.0});
    return -2;
}

// Sends text with the model's line end; -1 when the model has no such
// command or it does not fit.
int sendLine(int fd, const char* text) {
    LineText line;
    if (text == nullptr || xfrLine(*MODEL, text, line.data(), line.size()) < 0) return -1;
    return sendStr(fd, line.data());
}

int sendSetpoint(int fd, const char* format, double value) {
    if (format == nullptr) return -1;
    CommandBuffer command;
    // Minus zero goes out as zero, without a sign.
    if (value == 0.0) value = 0.0;
    snprintf(command.data(), command.size(), format, value);
    return sendLine(fd, command.data());
}

// A query as one call makes it: the model's text and answer's format, and
// the function named in messages and traces with the lines they name.
struct Query {
    const char* text;    // what is sent, with the model's line end
    const char* format;  // how the answer is parsed
    const char* name;
    int sendLine;
    int recvLine;
};

// Where each kind of query is said to fail, whatever the model.
struct QueryRole {
    const char* name;
    int sendLine;
    int recvLine;
};

constexpr QueryRole roleOf(XfrAsk which) {
    switch (which) {
        case XfrAsk::IOut:
            return {"xfrGetIOut", 131, 137};
        case XfrAsk::ISet:
            return {"xfrGetISet", 160, 166};
        case XfrAsk::Out:
            return {"xfrGetOut", 190, 196};
        case XfrAsk::VOut:
            return {"xfrGetVout", 219, 225};
        case XfrAsk::VSet:
            return {"xfrGetVset", 248, 254};
        case XfrAsk::Err:
            return {"xfrGetErr", 277, 283};
        case XfrAsk::Asts:
            return {"xfrGetStatus", 307, 313};
        case XfrAsk::Sts:
            return {"xfrGetStatus", 328, 334};
        case XfrAsk::Fault:
            return {"xfrGetStatus", 349, 355};
        case XfrAsk::Protection:
            return {"xfrGetProtection", 370, 376};
        case XfrAsk::Identify:
            return {"xfrIdentify", 390, 396};
    }
    return {"xfrGet", 0, 0};
}

// The model's query which, ready to send: its text with the line end, in
// line. False when the model has no such query.
bool queryFor(XfrAsk which, LineText& line, Query* query) {
    const XfrQuery& asked = xfrQueryOf(*MODEL, which);
    if (asked.text == nullptr || xfrLine(*MODEL, asked.text, line.data(), line.size()) < 0) return false;
    const QueryRole role = roleOf(which);
    *query = Query{line.data(), asked.format, role.name, role.sendLine, role.recvLine};
    return true;
}

using Answer = std::array<char, ANSWER_SIZE + 1>;

// Bytes thrown away before a query's first attempt, at most: a supply that
// floods its line cannot hold the query up.
constexpr int MAX_WAITING_BYTES = 16384;

// Sends the query until something arrives (at most XFR_QUERY_ATTEMPTS times) and
// leaves what arrived, zero-terminated, in answer. Returns 0, or the
// negative result of a failed send, which ends the exchange at once.
int exchange(int fd, const Query& query, Answer& answer, XfrError* error) {
    int status = -1;
    answer.fill('\0');
    // Whatever waits from before (a late answer, an echo) is not this
    // query's answer.
    discardRecv(fd, MAX_WAITING_BYTES);
    for (int attempt = 0; attempt < XFR_QUERY_ATTEMPTS && status <= 0; ++attempt) {
        flushRecv(fd);
        status = sendStr(fd, query.text);
        if (status < 0) {
            note(error, XfrError{XfrFault::SendFailed, query.sendLine, query.name, status});
            return status;
        }
        // One byte more than is read stays zero, so a 20-byte answer is
        // still a terminated text.
        status = recvStr(fd, answer.data(), ANSWER_SIZE);
        if (status < 0) note(error, XfrError{XfrFault::ReceiveFailed, query.recvLine, query.name, status});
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

// What a read-back has received and not yet taken as lines: Size bytes.
template <std::size_t Size = 64>
struct LineBuffer {
    std::array<char, Size> bytes{};
    std::size_t used = 0;   // bytes held
    std::size_t next = 0;   // where the next line begins
    bool overlong = false;  // a line too long for the buffer was dropped
    bool failed = false;    // a read failed
};

// The next line (zero-terminated, in lines; it ends at a carriage return or
// a line feed) that has arrived by untilMs on the monotonic clock, or null
// when none did: the deadline passed, the connection closed, a stop came or
// a read failed (lines.failed). The line stays valid until the next call.
template <std::size_t Size>
const char* nextLine(int fd, LineBuffer<Size>& lines, long long untilMs) {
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

std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// Whether text is one number in one of SCPI's forms (1, -3, 45.0000,
// +4.50000E+01), and nothing else.
bool bareNumber(std::string_view text) {
    if (text.empty() || text.size() >= 40) return false;
    std::array<char, 40> copy{};
    std::memcpy(copy.data(), text.data(), text.size());
    char* end = nullptr;
    strtod(copy.data(), &end);
    return end != copy.data() && *end == '\0' &&
           (text.front() == '+' || text.front() == '-' || text.front() == '.' ||
            (text.front() >= '0' && text.front() <= '9'));
}

// An answer to the output query. In the mnemonic form it is the mnemonic
// and a value ("OUT 1"), which confirms a state only when it reads exactly 1
// or 0: "OUT 2", "OUT -1", "OUT 0x1", "OUT 1.5" and "OUT" alone are answers
// that are neither on nor off. In the bare form it is the value alone: 1 or
// the model's on word is on, 0 or its off word off, any other number or
// word neither.
bool outAnswer(const char* line, int* state) {
    const std::string_view text(line);
    if (MODEL->form == XfrForm::Bare) {
        const std::string_view value = trimmed(text);
        const bool on = value == "1" || (MODEL->onWord != nullptr && value == MODEL->onWord);
        const bool off = value == "0" || (MODEL->offWord != nullptr && value == MODEL->offWord);
        bool word = !value.empty();
        for (char c : value) word = word && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        if (!on && !off && !word && !bareNumber(value)) return false;
        *state = on ? 1 : off ? 0 : XFR_OUT_NEITHER;
        return true;
    }
    // The mnemonic is the query's text up to its question mark.
    const std::string_view query(MODEL->out.text);
    const std::string_view mnemonic(query.data(), strcspn(query.data(), "?"));
    if (!text.starts_with(mnemonic)) return false;
    std::string_view value = text;
    value.remove_prefix(mnemonic.size());
    if (!value.empty() && value.front() != ' ' && value.front() != '\t') return false;
    value = trimmed(value);
    *state = value == "1" ? 1 : value == "0" ? 0 : XFR_OUT_NEITHER;
    return true;
}

// An answer to the error query in the bare form: 'CODE,"TEXT"' (the code
// a whole number, the comma required); in the mnemonic form, the query's
// format.
bool errorAnswer(const char* line, int* code) {
    if (MODEL->form != XfrForm::Bare) return sscanf(line, MODEL->err.format, code) == 1;
    int parsed = 0;
    int length = 0;
    if (sscanf(line, " %d%n", &parsed, &length) != 1 || line[length] != ',') return false;
    *code = parsed;
    return true;
}

// Any line that is not blank answers who the supply is.
bool anyAnswer(const char* line, int* seen) {
    *seen = 1;
    return !trimmed(line).empty();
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
template <typename T, std::size_t Size = 64>
int readBack(int fd, const Query& query, T* value, double* step, bool (*isAnswer)(const char* line, T* value),
             char* answer, std::size_t answerSize, XfrError* error) {
    discardUntilQuiet(fd, XFR_READBACK_QUIET_MS, XFR_READBACK_SETTLE_MS);
    // A stop cut the wait short: a query now could not be told from the
    // command's late echo.
    if (STOP_SIGNAL != 0) return -1;
    int status = sendStr(fd, query.text);
    if (status < 0) {
        note(error, XfrError{XfrFault::SendFailed, query.sendLine, query.name, status});
        return status;
    }
    const std::string_view echo(query.text, strcspn(query.text, "\r\n"));
    bool echoSkipped = false;
    bool otherSeen = false;
    LineBuffer<Size> lines;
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
            // The answer begins as the format does, up to its value.
            if (step != nullptr) *step = lastDigitStep(line + strcspn(query.format, "%"));
            return 1;
        }
        otherSeen = true;
    }
    if (lines.failed) {
        note(error, XfrError{XfrFault::ReceiveFailed, query.recvLine, query.name, -1});
        return -1;
    }
    return otherSeen || lines.overlong || lines.used > 0 ? 0 : -1;
}

// The one exchange under every xfrGet* function: sends the query, parses
// its answer into value and returns sscanf's result, or the negative result
// of a failed send. sendFailed, when not null, tells the two apart, since a
// failed write (-1) and an empty answer (EOF) share a value.
template <typename T>
int ask(int fd, const Query& query, T* value, XfrError* error, bool* sendFailed = nullptr) {
    Answer answer;
    const int sent = exchange(fd, query, answer, error);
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

// Asks the model's query which, parsed as T.
template <typename T>
int askFor(int fd, XfrAsk which, T* value, XfrError* error, bool* sendFailed = nullptr) {
    LineText line;
    Query query;
    if (!queryFor(which, line, &query)) {
        if (sendFailed != nullptr) *sendFailed = true;
        return -1;
    }
    return ask(fd, query, value, error, sendFailed);
}

// Reads back the model's query which, as readBack does.
template <typename T, std::size_t Size = 64>
int readBackFor(int fd, XfrAsk which, T* value, double* step, bool (*isAnswer)(const char* line, T* value),
                char* answer, std::size_t answerSize, XfrError* error) {
    if (answer != nullptr && answerSize > 0) answer[0] = '\0';
    LineText line;
    Query query;
    if (!queryFor(which, line, &query)) return -1;
    return readBack<T, Size>(fd, query, value, step, isAnswer, answer, answerSize, error);
}

}  // namespace

double xfrSentValue(double value) {
    if (value == 0.0) return 0.0;
    // Far beyond every limit (or not a number): refused as it is.
    if (!(std::fabs(value) < 1e9)) return value;
    std::array<char, 32> text{};
    snprintf(text.data(), text.size(), "%0.4f", value);
    return strtod(text.data(), nullptr);
}

void xfrUseModel(const XfrModel& model) { MODEL = &model; }
const XfrModel& xfrModel() { return *MODEL; }

const XfrModel* xfrModelNamed(const char* name) {
    for (std::size_t i = 0; i < XFR_MODEL_COUNT; ++i) {
        if (strcmp(XFR_MODELS[i]->name, name) == 0) return XFR_MODELS[i];
    }
    return nullptr;
}

int xfrLine(const XfrModel& model, const char* text, char* line, std::size_t size, bool leading) {
    const char before[2] = {leading ? model.end : '\0', '\0'};
    const int length = snprintf(line, size, "%s%s%c", before, text, model.end);
    return length < 0 || static_cast<std::size_t>(length) >= size ? -1 : length;
}

const XfrQuery& xfrQueryOf(const XfrModel& model, XfrAsk which) {
    switch (which) {
        case XfrAsk::IOut:
            return model.iout;
        case XfrAsk::VOut:
            return model.vout;
        case XfrAsk::ISet:
            return model.iset;
        case XfrAsk::VSet:
            return model.vset;
        case XfrAsk::Out:
            return model.out;
        case XfrAsk::Err:
            return model.err;
        case XfrAsk::Asts:
            return model.asts;
        case XfrAsk::Sts:
            return model.sts;
        case XfrAsk::Fault:
            return model.fault;
        case XfrAsk::Protection:
            return model.protection;
        case XfrAsk::Identify:
            return model.identify;
    }
    return model.identify;
}

bool xfrWholeAnswer(XfrAsk which) {
    return which == XfrAsk::Out || which == XfrAsk::Err || which == XfrAsk::Asts || which == XfrAsk::Sts ||
           which == XfrAsk::Fault;
}

int xfrLabel(const XfrQuery& query, char* label, std::size_t size) {
    const std::string_view text(query.text != nullptr ? query.text : "");
    const std::string_view name(text.data(), strcspn(text.data(), "?"));
    snprintf(label, size, "%.*s", static_cast<int>(name.size()), name.data());
    return static_cast<int>(name.size());
}

int xfrInit(int fd) { return sendLine(fd, MODEL->clear); }
int xfrEnableOutput(int fd) { return sendLine(fd, MODEL->outputOn); }
int xfrDisableOutput(int fd) { return sendLine(fd, MODEL->outputOff); }
int xfrReset(int fd) { return sendLine(fd, MODEL->reset); }
int xfrTrigger(int fd) { return sendLine(fd, MODEL->trigger); }

int xfrOverVoltSet(int fd, double volts, XfrError* error) {
    if (voltageRefused(MODEL->overVoltRange, volts)) return rejectVoltage(45, MODEL->overVoltRange, volts, error);
    return sendSetpoint(fd, MODEL->setOverVolt, volts);
}

int xfrVMax(int fd, double volts, XfrError* error) {
    if (voltageRefused(MODEL->vmaxRange, volts)) return rejectVoltage(73, MODEL->vmaxRange, volts, error);
    return sendSetpoint(fd, MODEL->setVMax, volts);
}

int xfrSetVolts(int fd, double volts, XfrError* error) {
    if (voltageRefused(MODEL->voltsRange, volts)) return rejectVoltage(88, MODEL->voltsRange, volts, error);
    return sendSetpoint(fd, MODEL->setVolts, volts);
}

int xfrIMax(int fd, double amperes, XfrError* error) {
    if (!currentAccepted(MODEL->imaxRange, amperes)) return rejectCurrent(101, MODEL->imaxRange, error);
    return sendSetpoint(fd, MODEL->setIMax, amperes);
}

int xfrSetCurrent(int fd, double amperes, XfrError* error) {
    if (!currentAccepted(MODEL->currentRange, amperes)) return rejectCurrent(112, MODEL->currentRange, error);
    return sendSetpoint(fd, MODEL->setCurrent, amperes);
}

int xfrGetIOut(int fd, double* amperes, XfrError* error) { return askFor(fd, XfrAsk::IOut, amperes, error); }
int xfrGetISet(int fd, double* amperes, XfrError* error) { return askFor(fd, XfrAsk::ISet, amperes, error); }
int xfrGetOut(int fd, int* state, XfrError* error) { return askFor(fd, XfrAsk::Out, state, error); }
int xfrGetVOut(int fd, double* volts, XfrError* error) { return askFor(fd, XfrAsk::VOut, volts, error); }
int xfrGetVSet(int fd, double* volts, XfrError* error) { return askFor(fd, XfrAsk::VSet, volts, error); }
int xfrGetErr(int fd, int* code, XfrError* error) { return askFor(fd, XfrAsk::Err, code, error); }

int xfrGet(int fd, XfrAsk which, double* value, char* answer, std::size_t size, XfrError* error) {
    if (answer != nullptr && size > 0) answer[0] = '\0';
    LineText line;
    Query query;
    if (!queryFor(which, line, &query)) return -1;
    if (!xfrWholeAnswer(which)) return ask(fd, query, value, error);
    Answer received;
    const int sent = exchange(fd, query, received, error);
    if (sent < 0) return sent;
    // The answer's first line, as the read-backs take it.
    Answer first{};
    std::memcpy(first.data(), received.data(), strcspn(received.data(), "\r\n"));
    keepAnswer(first.data(), answer, size);
    if (first[0] == '\0') return -1;
    int number = 0;
    const bool parsed = which == XfrAsk::Out   ? outAnswer(first.data(), &number)
                        : which == XfrAsk::Err ? errorAnswer(first.data(), &number)
                                               : sscanf(first.data(), query.format, &number) == 1;
    if (!parsed) return 0;
    *value = number;
    return 1;
}

int xfrGetStatus(int fd, int* asts, int* sts, int* fault, XfrError* error) {
    int results[3];
    return xfrGetStatusEach(fd, asts, sts, fault, results, error);
}

int xfrGetStatusEach(int fd, int* asts, int* sts, int* fault, int results[3], XfrError* error) {
    bool sendFailed;
    results[0] = results[1] = results[2] = -1;
    results[0] = askFor(fd, XfrAsk::Asts, asts, error, &sendFailed);
    if (sendFailed) return results[0];
    results[1] = askFor(fd, XfrAsk::Sts, sts, error, &sendFailed);
    if (sendFailed) return results[1];
    results[2] = askFor(fd, XfrAsk::Fault, fault, error, &sendFailed);
    return results[2];
}

int xfrReadBackOut(int fd, int* state, char* answer, std::size_t size, XfrError* error) {
    return readBackFor(fd, XfrAsk::Out, state, nullptr, outAnswer, answer, size, error);
}
int xfrReadBackISet(int fd, double* amperes, double* step, XfrError* error) {
    return readBackFor<double>(fd, XfrAsk::ISet, amperes, step, nullptr, nullptr, 0, error);
}
int xfrReadBackVSet(int fd, double* volts, double* step, XfrError* error) {
    return readBackFor<double>(fd, XfrAsk::VSet, volts, step, nullptr, nullptr, 0, error);
}

int xfrReadBackError(int fd, int* code, char* answer, std::size_t size, XfrError* error) {
    return readBackFor<int, 160>(fd, XfrAsk::Err, code, nullptr, errorAnswer, answer, size, error);
}

int xfrIdentify(int fd, char* answer, std::size_t size, XfrError* error) {
    int seen = 0;
    return readBackFor<int, 160>(fd, XfrAsk::Identify, &seen, nullptr, anyAnswer, answer, size, error);
}

void xfrSayError(Said* said, const XfrError& error) {
    switch (error.fault) {
        case XfrFault::None:
            return;
        case XfrFault::VoltageRefused:
            sayLocation(said, MODULE, error.line);
            say(said, "err: %s(%f) %s %f\n", error.name, error.value, error.range->inclusive ? ">" : ">=",
                error.range->limit);
            return;
        case XfrFault::CurrentRefused:
            sayLocation(said, MODULE, error.line);
            say(said, "Assertion failed on line %d in file %s\n", error.line, MODULE);
            return;
        case XfrFault::SendFailed:
            sayLocation(said, MODULE, error.line);
            say(said, "err: %s: sendStr returned %d\n", error.name, error.status);
            return;
        case XfrFault::ReceiveFailed:
            sayLocation(said, MODULE, error.line);
            say(said, "err: %s: recvStr returned %d\n", error.name, error.status);
            return;
    }
}

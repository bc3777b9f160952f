// supplyctl: reads and sets the power supply by hand, through the same driver
// as the charger. One command per run; see usage() for the commands.
#include <netdb.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "serial/serial.h"
#include "util/util.h"
#include "util/version.h"
#include "xfr/xfr.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_NO_ANSWER = 1;  // the supply did not answer, its answer did not parse, or
                                   // the device server closed the connection
constexpr int EXIT_USAGE = 2;      // a usage error, or a value out of range
constexpr int EXIT_NO_ENDPOINT = 3;

// How long after a command that has no read-back supplyctl watches for the
// device server closing the connection: as long as a read-back would wait.
// A server that refuses a second client accepts the connection and closes it
// at once, or a little later on a slow network, and the command went nowhere.
constexpr int CLOSE_GRACE_MS = XFR_READBACK_WAIT_MS;

// The driver's attempts for each query, each a wait of the port layer's.
constexpr int QUERY_WAIT_SECONDS = RECV_WAIT_MS / 1000;

constexpr double DEFAULT_WATCH_SECONDS = 5.0;
// Longer intervals are cut to this, which keeps the schedule in range.
constexpr double MAX_WATCH_SECONDS = 365.0 * 24 * 3600;

enum class Kind { Status, Setpoint, Fixed, Watch };

// How a setting is read back: the supply has queries for the output and the
// two setpoints only.
enum class ReadBack { None, Output, Current, Volts };

struct Command {
    const char* name;
    Kind kind;
    int (*fixed)(int fd);
    int (*setpoint)(int fd, double value, XfrError* error);
    XfrLimit XfrModel::*range;    // the driver's range for the setpoint
    const char* XfrModel::*text;  // what the driver sends (a setpoint's format), for messages
    ReadBack readBack;
    XfrQuery XfrModel::*query;  // the read-back's query
    int state;                  // the output state that confirms an on or off
};

constexpr Command COMMANDS[] = {
    {"status", Kind::Status, nullptr, nullptr, nullptr, nullptr, ReadBack::None, nullptr, 0},
    {"volts", Kind::Setpoint, nullptr, xfrSetVolts, &XfrModel::voltsRange, &XfrModel::setVolts,
     ReadBack::Volts, &XfrModel::vset, 0},
    {"current", Kind::Setpoint, nullptr, xfrSetCurrent, &XfrModel::currentRange, &XfrModel::setCurrent,
     ReadBack::Current, &XfrModel::iset, 0},
    {"ovp", Kind::Setpoint, nullptr, xfrOverVoltSet, &XfrModel::overVoltRange, &XfrModel::setOverVolt,
     ReadBack::None, nullptr, 0},
    {"vmax", Kind::Setpoint, nullptr, xfrVMax, &XfrModel::vmaxRange, &XfrModel::setVMax, ReadBack::None,
     nullptr, 0},
    {"imax", Kind::Setpoint, nullptr, xfrIMax, &XfrModel::imaxRange, &XfrModel::setIMax, ReadBack::None,
     nullptr, 0},
    {"on", Kind::Fixed, xfrEnableOutput, nullptr, nullptr, &XfrModel::outputOn, ReadBack::Output,
     &XfrModel::out, 1},
    {"off", Kind::Fixed, xfrDisableOutput, nullptr, nullptr, &XfrModel::outputOff, ReadBack::Output,
     &XfrModel::out, 0},
    {"clear", Kind::Fixed, xfrInit, nullptr, nullptr, &XfrModel::clear, ReadBack::None, nullptr, 0},
    {"reset", Kind::Fixed, xfrReset, nullptr, nullptr, &XfrModel::reset, ReadBack::None, nullptr, 0},
    {"trigger", Kind::Fixed, xfrTrigger, nullptr, nullptr, &XfrModel::trigger, ReadBack::None, nullptr, 0},
    {"watch", Kind::Watch, nullptr, nullptr, nullptr, nullptr, ReadBack::None, nullptr, 0},
};

// What the command sends to the supply of the model in use, or null when
// that model has no such command.
const char* textOf(const Command& command) { return command.text != nullptr ? xfrModel().*command.text : ""; }

// The query that reads the command back.
const char* queryOf(const Command& command) {
    return command.query != nullptr ? (xfrModel().*command.query).text : "";
}

const XfrLimit* rangeOf(const Command& command) {
    return command.range != nullptr ? &(xfrModel().*command.range) : nullptr;
}

// A driver call's result, its failure (when it met one) said on standard
// error as the call returns, in the driver's own words.
int said(int result, const XfrError& error) {
    xfrSayError(nullptr, error);
    return result;
}

// The model supplyctl speaks unless --model names another.
const char* const BUILT_MODEL = SUPPLYCTL_MODEL;

std::string modelNames() {
    std::string names;
    for (std::size_t i = 0; i < XFR_MODEL_COUNT; ++i) {
        if (i > 0) names += i + 1 == XFR_MODEL_COUNT ? " or " : ", ";
        names += XFR_MODELS[i]->name;
    }
    return names;
}

void printUsage(FILE* to) {
    fprintf(to,
            "usage: supplyctl ENDPOINT status\n"
            "       supplyctl ENDPOINT volts V | current A | ovp V | vmax V | imax A\n"
            "       supplyctl ENDPOINT on | off | clear | reset | trigger\n"
            "       supplyctl ENDPOINT watch [SECONDS]\n"
            "       supplyctl --version | --help\n"
            "ENDPOINT is tcp:HOST:PORT or a serial device (%d bit/s, %d%c%d).\n"
            "  --model MODEL  the supply's model, before or after the others: %s (built for %s)\n"
            "  --version   print the version and exit\n"
            "  -h, --help  this text\n",
            xfrModel().lineSpeed, xfrModel().lineDataBits, toupper(xfrModel().lineParity[0]),
            xfrModel().lineStopBits, modelNames().c_str(), BUILT_MODEL);
}

int usage(const std::string& why) {
    fprintf(stderr, "supplyctl: %s\n", why.c_str());
    printUsage(stderr);
    return EXIT_USAGE;
}

std::string unexpected(const char* argument, const char* command, const char* takes) {
    return std::string("unexpected argument '") + argument + "': " + command + " takes " + takes;
}

bool asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

const Command* findCommand(const char* name) {
    for (const Command& command : COMMANDS) {
        if (strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

enum class Reading { Number, NotNumber, OutOfRange };

// The whole text must be one decimal number; from_chars ignores the locale,
// so the decimal point is always ".". A number beyond what a double holds
// (1e309, inf) is out of range, with the sign it was given; one too small to
// hold reads as the nearest it can.
Reading readNumber(const char* text, double* value) {
    const char* end = text + strlen(text);
    double parsed = 0.0;
    auto [stop, error] = std::from_chars(text, end, parsed);
    if (text == end || stop != end) return Reading::NotNumber;
    if (error == std::errc::result_out_of_range) {
        // supplyctl keeps the "C" locale, so strtod reads what from_chars did.
        parsed = strtod(text, nullptr);
    } else if (error != std::errc()) {
        return Reading::NotNumber;
    }
    if (std::isnan(parsed)) return Reading::NotNumber;
    *value = parsed;
    return std::isinf(parsed) ? Reading::OutOfRange : Reading::Number;
}

bool parseNumber(const char* text, double* value) {
    double parsed = 0.0;
    if (readNumber(text, &parsed) != Reading::Number) return false;
    *value = parsed;
    return true;
}

// The first argument that reads as an option and is not one, or null: a
// leading "-" that does not begin a number. Help has been answered already,
// and --version counts only alone.
const char* unknownOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        double ignored = 0.0;
        if (argv[i][0] == '-' && argv[i][1] != '\0' && readNumber(argv[i], &ignored) == Reading::NotNumber)
            return argv[i];
    }
    return nullptr;
}

// Why the value is outside the driver's range for the command, or an empty
// text when it is inside. text is the value as given.
std::string outOfRange(const Command& command, const char* text, double value) {
    char why[256];
    const XfrLimit& range = *rangeOf(command);
    const char* unit = range.unit;
    if (std::isinf(value)) {
        if (value < 0.0) {
            snprintf(why, sizeof why,
                     "%s %s %s refused: %s %s is out of range (below the lower limit of 0 %s)", command.name,
                     text, unit, text, unit, unit);
        } else {
            snprintf(why, sizeof why, "%s %s %s refused: %s %s is out of range (above the limit of %g %s)",
                     command.name, text, unit, text, unit, range.limit, unit);
        }
    } else if (value < 0.0) {
        snprintf(why, sizeof why, "%s %s %s refused: %s %s is below the lower limit of 0 %s", command.name,
                 text, unit, text, unit, unit);
    } else if (range.inclusive ? value > range.limit : value >= range.limit) {
        snprintf(why, sizeof why, "%s %s %s refused: %s %s is %s the limit of %g %s%s", command.name, text,
                 unit, text, unit, range.inclusive ? "above" : "at or above", range.limit, unit,
                 range.inclusive ? "" : " (it must stay below it)");
    } else if (const double sent = xfrSentValue(value);
               range.inclusive ? sent > range.limit : sent >= range.limit) {
        // The supply is told the four-decimal text: what goes out is checked.
        snprintf(why, sizeof why, "%s %s %s refused: it would go out as %.4f %s, %s the limit of %g %s%s",
                 command.name, text, unit, sent, unit, range.inclusive ? "above" : "at or above", range.limit,
                 unit, range.inclusive ? "" : " (it must stay below it)");
    } else {
        return {};
    }
    return why;
}

// ---------------------------------------------------------------------------
// Endpoints

// Why a TCP endpoint is refused, in the words of the usage error.
std::string whyRefused(const std::string& endpoint, const EndpointReading& reading) {
    const std::string expected = " (expected tcp:HOST:PORT)";
    const std::string bad = "bad endpoint '" + endpoint + "': ";
    const std::string host(reading.strictHost);
    const std::string port(reading.strictPort);
    switch (reading.fault) {
        case EndpointFault::None:
        case EndpointFault::RelativePath:
            break;
        case EndpointFault::NotTcpHostPort:
            return bad + "a TCP endpoint begins with 'tcp:'" + expected;
        case EndpointFault::EmptyHost:
            return bad + "the host is empty" + expected;
        case EndpointFault::NoPort:
            return bad + "no port after the host" + expected;
        case EndpointFault::ExtraField:
            return bad + "more than one ':' after the host (IPv6 addresses are not supported)" + expected;
        case EndpointFault::EmptyPort:
            return bad + "the port is empty" + expected;
        case EndpointFault::PortNotNumber:
            return bad + "the port '" + port + "' is not a number" + expected;
        case EndpointFault::PortOutOfRange:
            return bad + "the port " + port + " is outside 1-65535";
        case EndpointFault::HostNotAddress:
            return bad + "the host '" + host + "' begins with a digit but is not an IPv4 address";
    }
    return {};
}

// Why a connect to where (HOST:PORT) failed with err.
std::string whyNotConnected(const std::string& where, int err) {
    if (err == ETIMEDOUT) {
        return "timed out: " + where +
               " did not accept the connection in time (is the address right and the "
               "device server on the network?)";
    }
    if (err == ECONNREFUSED) {
        return "connection refused: nothing listens on " + where + " (is the device server running?)";
    }
    if (err == ENETUNREACH || err == ENETDOWN) {
        return "network unreachable: this host has no route to the network of " + where +
               " (is the network interface up and the address right?)";
    }
    if (err == EHOSTUNREACH) {
        return "no route to host: " + where + " cannot be reached (is the device server on the network?)";
    }
    if (err == EINVAL) {
        // The kernel's answer for a destination whose route is a blackhole.
        return "no route to host: the route to " + where +
               " discards everything sent to it (a blackhole route)";
    }
    if (err == EACCES || err == EPERM) {
        // A "prohibit" route, a firewall, or the service's own address filter.
        return "no route to host: connecting to " + where +
               " is not permitted here (a prohibit route, a firewall or an IP address filter)";
    }
    return err != 0 ? strerror(err) : "the port layer gave no reason";
}

// Why the port layer's look-up of the endpoint's host failed, or an empty
// text when it did not (an address, or a name that was found).
std::string whyNotLookedUp(const EndpointReading& endpoint) {
    const std::string host(endpoint.strictHost);
    const LookUpOutcome outcome = lastLookUp();
    switch (outcome.end) {
        case LookUpEnd::None:
            break;
        case LookUpEnd::NoSuchHost:
            return "no such host '" + host + "' (no IPv4 address found for it)";
        case LookUpEnd::Failed:
            if (outcome.detail == EAI_AGAIN) {
                return "the name '" + host + "' could not be looked up now (" + gai_strerror(outcome.detail) +
                       ")";
            }
            return "looking up '" + host + "' failed: " + gai_strerror(outcome.detail);
        case LookUpEnd::NotInTime:
            return "the name '" + host +
                   "' was not looked up in time: the name service did not answer within " +
                   std::to_string(RECV_WAIT_MS / 1000) + " s";
        case LookUpEnd::Stopped:
            return "the look-up of '" + host + "' was stopped by a signal";
        case LookUpEnd::SystemError:
            return "looking up '" + host + "' failed: " + strerror(outcome.detail);
    }
    return {};
}

// Opens a TCP endpoint: the port layer looks a host name up once and
// connects, both within its 2 s. On failure prints why and returns 0.
int openTcp(const char* endpoint, const EndpointReading& tcp) {
    int fd = 0;
    int opened = openPort(endpoint, &fd, xfrModel().lineSpeed, xfrModel().lineDataBits,
                          xfrModel().lineStopBits, xfrModel().lineParity);
    int err = errno;
    if (opened > 0) return fd;

    std::string why = whyNotLookedUp(tcp);
    if (why.empty()) why = whyNotConnected(std::string(tcp.strictHost) + ":" + std::to_string(tcp.port), err);
    fprintf(stderr, "supplyctl: cannot connect to the supply at %s: %s\n", endpoint, why.c_str());
    return 0;
}

// For a device path that does not exist but reads like a TCP endpoint
// ("HOST:PORT", or "TCP:HOST:PORT" not in lower case), the endpoint meant;
// else an empty text.
std::string meantTcp(const char* endpoint) {
    struct stat info {};
    if (stat(endpoint, &info) == 0) return {};
    const std::string text(endpoint);
    if (text.size() > 4 && strncasecmp(endpoint, "tcp:", 4) == 0) return "tcp:" + text.substr(4);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return {};
    if (text.find('/') != std::string::npos) return {};
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (isdigit(static_cast<unsigned char>(text[i])) == 0) return {};
    }
    return "tcp:" + text;
}

void reportClosed(const char* endpoint) {
    fprintf(stderr,
            "supplyctl: the device server at %s closed the connection; nothing reached the supply "
            "(another client, such as a running charger, may hold it)\n",
            endpoint);
}

// ---------------------------------------------------------------------------
// Commands

struct Port {
    const char* endpoint;
    int fd;
    bool tcp;
};

bool connectionClosed(const Port& port) {
    return port.tcp && (portEnded(port.fd) == 1 || peerClosed(port.fd, 0) == 1);
}

// Digits after the decimal point that show a value at the given step.
int decimalsOf(double step) {
    const long decimals = std::lround(-std::log10(step));
    return decimals > 0 ? static_cast<int>(decimals) : 0;
}

// Reads back what sent set, and says why it is not confirmed when it is not:
// no answer, an answer that is no value, another value, or a connection that
// closed first. sent is the command's text as it went out; value its number.
int readBack(const Port& port, const Command& command, const std::string& sent, double value) {
    const char* endpoint = port.endpoint;
    int result = 0;
    int state = 0;
    double answer = 0.0;
    double step = 0.0;
    char answered[32] = "";
    const char* unit = command.range != nullptr ? rangeOf(command)->unit : "";
    XfrError error;
    switch (command.readBack) {
        case ReadBack::Output:
            result = xfrReadBackOut(port.fd, &state, answered, sizeof answered, &error);
            break;
        case ReadBack::Current:
            result = xfrReadBackISet(port.fd, &answer, &step, &error);
            break;
        case ReadBack::Volts:
            result = xfrReadBackVSet(port.fd, &answer, &step, &error);
            break;
        case ReadBack::None:
            return EXIT_USAGE;
    }
    xfrSayError(nullptr, error);
    if (result == 1) {
        if (command.readBack == ReadBack::Output) {
            if (state == command.state) return EXIT_OK;
            if (state == XFR_OUT_NEITHER) {
                fprintf(
                    stderr,
                    "supplyctl: %s not confirmed: the supply at %s answers %s with \"%s\", neither on (1) "
                    "nor off (0)\n",
                    sent.c_str(), endpoint, queryOf(command), answered);
                return EXIT_NO_ANSWER;
            }
            fprintf(stderr,
                    "supplyctl: %s not confirmed: the supply at %s answers %s with %d (its output is %s)\n",
                    sent.c_str(), endpoint, queryOf(command), state, state == 0 ? "off" : "on");
            return EXIT_NO_ANSWER;
        }
        // Equal within half a unit of the answer's last digit: a supply that
        // answers with fewer digits than were sent still confirms the value.
        if (std::fabs(answer - value) <= step / 2.0 * (1.0 + 1e-9)) return EXIT_OK;
        fprintf(stderr,
                "supplyctl: %s not confirmed: the supply at %s answers %s with %.*f %s, not %.4f %s\n",
                sent.c_str(), endpoint, queryOf(command), decimalsOf(step), answer, unit, value, unit);
        return EXIT_NO_ANSWER;
    }
    if (connectionClosed(port)) {
        fprintf(stderr,
                "supplyctl: the device server at %s closed the connection before the supply confirmed %s "
                "(another client, such as a running charger, may hold it)\n",
                endpoint, sent.c_str());
    } else if (result == 0) {
        fprintf(stderr,
                "supplyctl: %s not confirmed: the supply at %s answered %s with something that is not its "
                "value\n",
                sent.c_str(), endpoint, queryOf(command));
    } else {
        fprintf(stderr, "supplyctl: %s not confirmed: the supply at %s did not answer %s within %.1f s\n",
                sent.c_str(), endpoint, queryOf(command), XFR_READBACK_WAIT_MS / 1000.0);
    }
    return EXIT_NO_ANSWER;
}

// A command the driver sent is confirmed by reading it back where the supply
// has a query for it; any other is only said to be sent, once the connection
// is seen to stay open.
int confirmSent(const Port& port, const Command& command, int result, double value) {
    if (result != 0) {
        // The port layer refuses a send on a connection it has seen closed.
        if (connectionClosed(port)) reportClosed(port.endpoint);
        return EXIT_NO_ANSWER;
    }
    char sent[32];
    snprintf(sent, sizeof sent, textOf(command), value);
    // The value of the text that went out, which is what the supply was told.
    double sentValue = value;
    if (command.kind == Kind::Setpoint) {
        char number[32];
        snprintf(number, sizeof number, "%0.4f", value);
        parseNumber(number, &sentValue);
    }
    if (command.readBack != ReadBack::None) return readBack(port, command, sent, sentValue);
    if (port.tcp && peerClosed(port.fd, CLOSE_GRACE_MS) == 1) {
        reportClosed(port.endpoint);
        return EXIT_NO_ANSWER;
    }
    fprintf(stderr, "supplyctl: %s sent, not confirmed (the supply has no query for it)\n", sent);
    return EXIT_OK;
}

// Why a query got nothing usable: the connection is gone, or the supply kept
// silent through all of the driver's attempts. Always EXIT_NO_ANSWER.
int reportNoAnswer(const Port& port, const char* query) {
    if (port.tcp && (portEnded(port.fd) == 1 || peerClosed(port.fd, 0) == 1)) {
        reportClosed(port.endpoint);
    } else {
        fprintf(stderr, "supplyctl: the supply at %s did not answer %s (%d attempts, %d s)\n", port.endpoint,
                query, XFR_QUERY_ATTEMPTS, XFR_QUERY_ATTEMPTS * QUERY_WAIT_SECONDS);
    }
    return EXIT_NO_ANSWER;
}

// Prints NAME=VALUE, or NAME=? when the value was not read; returns whether
// it was.
bool printDouble(const char* name, bool read, double value) {
    if (read) {
        printf("%s=%.4f\n", name, value);
    } else {
        printf("%s=?\n", name);
    }
    fflush(stdout);
    return read;
}

bool printInt(const char* name, bool read, int value) {
    if (read) {
        printf("%s=%d\n", name, value);
    } else {
        printf("%s=?\n", name);
    }
    fflush(stdout);
    return read;
}

// Each query of the model's status in turn, a line each: LABEL=VALUE, or
// LABEL=? when the value was not read. An output state is shown only when
// the answer is exactly on or off; any other answer is said as it came. A
// supply that does not answer the first query is not asked the others
// (each would take as long again), nor is one whose connection has closed.
int runStatus(const Port& port) {
    const XfrModel& model = xfrModel();
    const int fd = port.fd;
    bool all = true;
    for (std::size_t i = 0; i < model.shownCount; ++i) {
        const XfrAsk which = model.shown[i];
        const XfrQuery& query = xfrQueryOf(model, which);
        char label[32];
        xfrLabel(query, label, sizeof label);
        double value = 0.0;
        char answer[32] = "";
        XfrError error;
        const int result = said(xfrGet(fd, which, &value, answer, sizeof answer, &error), error);
        const bool neither = which == XfrAsk::Out && result == 1 && value == XFR_OUT_NEITHER;
        const bool read = result == 1 && !neither;
        if (xfrWholeAnswer(which)) {
            all &= printInt(label, read, static_cast<int>(value));
        } else {
            all &= printDouble(label, read, value);
        }
        if (neither) {
            fprintf(stderr,
                    "supplyctl: the supply at %s answers %s with \"%s\", neither on (1) nor off (0)\n",
                    port.endpoint, query.text, answer);
        }
        if (result < 0 && (i == 0 || (port.tcp && peerClosed(fd, 0) == 1)))
            return reportNoAnswer(port, query.text);
    }
    if (!all && port.tcp && peerClosed(fd, 0) == 1) reportClosed(port.endpoint);
    return all ? EXIT_OK : EXIT_NO_ANSWER;
}

// SIGINT and SIGTERM end a watch at once, even inside a query that waits
// for a silent supply. Every line is flushed whole, so a line cut short
// stays in the buffer and is never written. A watch ended before the supply
// ever answered has watched nothing: status 1, and it says so.
volatile sig_atomic_t watchAnswered = 0;
char neverAnswered[320];
std::size_t neverAnsweredLength = 0;

void onWatchStop(int) {
    if (watchAnswered != 0) _exit(EXIT_OK);
    const ssize_t written = write(STDERR_FILENO, neverAnswered, neverAnsweredLength);
    (void)written;
    _exit(EXIT_NO_ANSWER);
}

void printField(bool read, double value) {
    if (read) printf("%.4f", value);
}

// A line per interval until interrupted (status 0) or until the supply goes
// away: the connection closed, or a query not answered at all (status 1).
int runWatch(const Port& port, double seconds) {
    const auto interval = static_cast<long long>(seconds * 1000.0);
    puts("time (s since 1970),IOUT (A),VOUT (V)");
    fflush(stdout);
    long long next = monotonicMs();
    for (;;) {
        long long now = static_cast<long long>(time(nullptr));
        double amperes = 0.0;
        double volts = 0.0;
        XfrError error;
        int amperesResult = said(xfrGetIOut(port.fd, &amperes, &error), error);
        if (amperesResult < 0) return reportNoAnswer(port, xfrModel().iout.text);
        watchAnswered = 1;
        error = XfrError{};
        int voltsResult = said(xfrGetVOut(port.fd, &volts, &error), error);
        if (voltsResult < 0) return reportNoAnswer(port, xfrModel().vout.text);
        printf("%lld,", now);
        printField(amperesResult == 1, amperes);
        putchar(',');
        printField(voltsResult == 1, volts);
        putchar('\n');
        fflush(stdout);
        // A slow supply delays the next line rather than bunching lines up.
        next += interval;
        long long current = monotonicMs();
        if (next < current) next = current;
        for (long long left = next - current; left > 0; left = next - monotonicMs()) {
            timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
            nanosleep(&wait, nullptr);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output holds the results only.
    QUIET_PORT_PROGRESS = 1;
    // The model: the build's, or the one --model names (taken out of the
    // arguments here, wherever it stands).
    const char* modelName = BUILT_MODEL;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--model") == 0) {
            if (i + 1 == argc) return usage("--model takes a model: " + modelNames());
            modelName = argv[++i];
        } else if (strncmp(argv[i], "--model=", 8) == 0) {
            modelName = argv[i] + 8;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    const XfrModel* model = xfrModelNamed(modelName);
    if (model == nullptr) return usage(std::string("unknown model '") + modelName + "': " + modelNames());
    xfrUseModel(*model);

    if (printVersionIfAsked(argc, argv, "supplyctl")) return EXIT_OK;
    // Help wherever it is asked for, before anything else is read.
    if (asksForHelp(argc, argv)) {
        printUsage(stdout);
        return EXIT_OK;
    }
    if (const char* option = unknownOption(argc, argv); option != nullptr) {
        if (strcmp(option, "--version") == 0) return usage("--version is given alone");
        return usage(std::string("unknown option '") + option + "'");
    }
    if (argc < 3) return usage("missing endpoint or command");
    const char* endpoint = argv[1];
    const Command* command = findCommand(argv[2]);
    if (command == nullptr) return usage(std::string("unknown command '") + argv[2] + "'");
    if (command->text != nullptr && textOf(*command) == nullptr)
        return usage(std::string("the ") + xfrModel().name + " supply has no " + command->name + " command");

    double value = 0.0;
    switch (command->kind) {
        case Kind::Status:
        case Kind::Fixed:
            if (argc != 3) return usage(unexpected(argv[3], command->name, "no value"));
            break;
        case Kind::Setpoint: {
            if (argc < 4) return usage(std::string(command->name) + " takes one value");
            if (argc > 4) return usage(unexpected(argv[4], command->name, "one value"));
            if (readNumber(argv[3], &value) == Reading::NotNumber)
                return usage(std::string("the value '") + argv[3] + "' is not a number");
            // Refused here, before the driver, with the unit and the limit.
            std::string why = outOfRange(*command, argv[3], value);
            if (!why.empty()) {
                fprintf(stderr, "supplyctl: %s\n", why.c_str());
                return EXIT_USAGE;
            }
            // Minus zero is zero, and goes out and is said without a sign.
            if (value == 0.0) value = 0.0;
            break;
        }
        case Kind::Watch:
            if (argc > 4) return usage(unexpected(argv[4], command->name, "at most one value"));
            value = DEFAULT_WATCH_SECONDS;
            // Beyond what a double holds is longer than the longest interval.
            if (argc == 4 && (readNumber(argv[3], &value) == Reading::NotNumber || value <= 0.0)) {
                return usage("SECONDS must be a positive number");
            }
            if (value > MAX_WATCH_SECONDS) value = MAX_WATCH_SECONDS;
            break;
    }

    // A TCP endpoint must pass the strict rules; a device path is tried as
    // it is given.
    EndpointReading address;
    readEndpoint(endpoint, &address);
    const bool tcp = address.tcp;
    if (tcp && address.fault != EndpointFault::None) return usage(whyRefused(endpoint, address));

    if (command->kind == Kind::Watch) {
        const int length = snprintf(neverAnswered, sizeof neverAnswered,
                                    "supplyctl: watch ended; the supply at %s never answered\n", endpoint);
        neverAnsweredLength =
            std::min(static_cast<std::size_t>(length > 0 ? length : 0), sizeof neverAnswered - 1);
        signal(SIGINT, onWatchStop);
        signal(SIGTERM, onWatchStop);
    }

    int fd = 0;
    if (tcp) {
        fd = openTcp(endpoint, address);
    } else if (std::string meant = meantTcp(endpoint); !meant.empty()) {
        fprintf(stderr, "supplyctl: cannot open %s: no such device; did you mean %s?\n", endpoint,
                meant.c_str());
        return EXIT_NO_ENDPOINT;
    } else if (openPort(endpoint, &fd, xfrModel().lineSpeed, xfrModel().lineDataBits, xfrModel().lineStopBits,
                        xfrModel().lineParity) <= 0) {
        if (errno == EBUSY) {
            // The port layer has said so too: a running charger, say, holds the line.
            fprintf(stderr, "supplyctl: cannot open %s: in use by another program\n", endpoint);
        } else {
            fprintf(stderr, "supplyctl: cannot open %s\n", endpoint);
        }
        fd = 0;
    }
    if (fd <= 0) return EXIT_NO_ENDPOINT;
    const Port port{endpoint, fd, tcp};

    switch (command->kind) {
        case Kind::Status:
            return runStatus(port);
        case Kind::Setpoint: {
            XfrError error;
            return confirmSent(port, *command, said(command->setpoint(fd, value, &error), error), value);
        }
        case Kind::Fixed:
            return confirmSent(port, *command, command->fixed(fd), 0.0);
        case Kind::Watch:
            return runWatch(port, value);
    }
    return EXIT_USAGE;
}

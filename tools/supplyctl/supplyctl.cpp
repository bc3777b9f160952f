// supplyctl: reads and sets the power supply by hand, through the same driver
// as the charger. One command per run; see usage() for the commands.
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "serial/serial.h"
#include "util/settings.h"
#include "util/util.h"
#include "xfr/xfr.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_NO_ANSWER = 1;  // the supply did not answer, its answer did not parse, or
                                   // the device server closed the connection
constexpr int EXIT_USAGE = 2;      // a usage error, or a value out of range
constexpr int EXIT_NO_ENDPOINT = 3;

// How long after a command supplyctl watches for the device server closing
// the connection. A server that refuses a second client accepts the
// connection and closes it at once, and the command then went nowhere.
constexpr int CLOSE_GRACE_MS = 250;

// The driver's attempts for each query, each a wait of the port layer's.
constexpr int QUERY_WAIT_SECONDS = RECV_WAIT_MS / 1000;

constexpr double DEFAULT_WATCH_SECONDS = 5.0;
// Longer intervals are cut to this, which keeps the schedule in range.
constexpr double MAX_WATCH_SECONDS = 365.0 * 24 * 3600;

enum class Kind { Status, Setpoint, Fixed, Watch };

struct Command {
    const char* name;
    Kind kind;
    int (*fixed)(int fd);
    int (*setpoint)(int fd, double value);
    const XfrLimit* range;  // the driver's range for the setpoint
};

constexpr Command COMMANDS[] = {
    {"status", Kind::Status, nullptr, nullptr, nullptr},
    {"volts", Kind::Setpoint, nullptr, xfrSetVolts, &XFR_VOLTS_RANGE},
    {"current", Kind::Setpoint, nullptr, xfrSetCurrent, &XFR_CURRENT_RANGE},
    {"ovp", Kind::Setpoint, nullptr, xfrOverVoltSet, &XFR_OVERVOLT_RANGE},
    {"vmax", Kind::Setpoint, nullptr, xfrVMax, &XFR_VMAX_RANGE},
    {"imax", Kind::Setpoint, nullptr, xfrIMax, &XFR_IMAX_RANGE},
    {"on", Kind::Fixed, xfrEnableOutput, nullptr, nullptr},
    {"off", Kind::Fixed, xfrDisableOutput, nullptr, nullptr},
    {"clear", Kind::Fixed, xfrInit, nullptr, nullptr},
    {"reset", Kind::Fixed, xfrReset, nullptr, nullptr},
    {"trigger", Kind::Fixed, xfrTrigger, nullptr, nullptr},
    {"watch", Kind::Watch, nullptr, nullptr, nullptr},
};

int usage(const std::string& why) {
    fprintf(stderr,
            "supplyctl: %s\n"
            "usage: supplyctl ENDPOINT status\n"
            "       supplyctl ENDPOINT volts V | current A | ovp V | vmax V | imax A\n"
            "       supplyctl ENDPOINT on | off | clear | reset | trigger\n"
            "       supplyctl ENDPOINT watch [SECONDS]\n"
            "ENDPOINT is tcp:HOST:PORT or a serial device (%d bit/s, %d%c%d).\n",
            why.c_str(), XFR_LINE_SPEED, XFR_LINE_DATABITS, toupper(XFR_LINE_PARITY[0]), XFR_LINE_STOPBITS);
    return EXIT_USAGE;
}

const Command* findCommand(const char* name) {
    for (const Command& command : COMMANDS) {
        if (strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

// The whole text must be one finite decimal number; from_chars ignores the
// locale, so the decimal point is always ".".
bool parseNumber(const char* text, double* value) {
    const char* end = text + strlen(text);
    double parsed = 0.0;
    auto [stop, error] = std::from_chars(text, end, parsed);
    if (text == end || error != std::errc() || stop != end || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

// Why the value is outside the driver's range for the command, or an empty
// text when it is inside. text is the value as given.
std::string outOfRange(const Command& command, const char* text, double value) {
    char why[256];
    const XfrLimit& range = *command.range;
    const char* unit = range.unit;
    if (value < 0.0) {
        snprintf(why, sizeof why, "%s %s %s refused: %s %s is below the lower limit of 0 %s", command.name,
                 text, unit, text, unit, unit);
    } else if (range.inclusive ? value > range.limit : value >= range.limit) {
        snprintf(why, sizeof why, "%s %s %s refused: %s %s is %s the limit of %g %s%s", command.name, text,
                 unit, text, unit, range.inclusive ? "above" : "at or above", range.limit, unit,
                 range.inclusive ? "" : " (it must stay below it)");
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

// Looks the host up as the port layer will (IPv4); an empty text when it
// resolves, else why not.
std::string lookUp(const EndpointReading& endpoint) {
    if (endpoint.hostIsAddress) return {};
    const std::string host(endpoint.strictHost);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result == 0) {
        freeaddrinfo(found);
        return {};
    }
    if (result == EAI_NONAME || result == EAI_NODATA || result == EAI_ADDRFAMILY) {
        return "no such host '" + host + "' (no IPv4 address found for it)";
    }
    if (result == EAI_AGAIN) {
        return "the name '" + host + "' could not be looked up now (" + gai_strerror(result) + ")";
    }
    return "looking up '" + host + "' failed: " + gai_strerror(result);
}

// Opens a TCP endpoint (the port layer gives a connect up after 2 s); on
// failure prints why and returns 0.
int openTcp(const char* endpoint, const EndpointReading& tcp) {
    int fd = 0;
    int opened =
        openPort(endpoint, &fd, XFR_LINE_SPEED, XFR_LINE_DATABITS, XFR_LINE_STOPBITS, XFR_LINE_PARITY);
    int err = errno;
    if (opened > 0) return fd;

    const std::string where = std::string(tcp.strictHost) + ":" + std::to_string(tcp.port);
    std::string why;
    if (err == ETIMEDOUT) {
        why = "timed out: " + where +
              " did not accept the connection in time (is the address right and the "
              "device server on the network?)";
    } else if (err == ECONNREFUSED) {
        why = "connection refused: nothing listens on " + where + " (is the device server running?)";
    } else if (err != 0) {
        why = strerror(err);
    } else {
        why = "the port layer gave no reason";
    }
    fprintf(stderr, "supplyctl: cannot connect to the supply at %s: %s\n", endpoint, why.c_str());
    return 0;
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

// A command the driver sent is confirmed only once the connection is seen
// to stay open.
int confirmSent(const Port& port, int result) {
    if (result != 0) {
        // The port layer refuses a send on a connection it has seen closed.
        if (port.tcp && (portEnded(port.fd) == 1 || peerClosed(port.fd, 0) == 1)) reportClosed(port.endpoint);
        return EXIT_NO_ANSWER;
    }
    if (port.tcp && peerClosed(port.fd, CLOSE_GRACE_MS) == 1) {
        reportClosed(port.endpoint);
        return EXIT_NO_ANSWER;
    }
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

// The arguments of a call are not sequenced: each query runs before the
// line that prints its value. A supply that does not answer the first query
// is not asked the other eight (each would take as long again), nor is one
// whose connection has closed.
int runStatus(const Port& port) {
    const int fd = port.fd;
    bool all = true;
    double value = 0.0;
    int result = xfrGetIOut(fd, &value);
    all &= printDouble("IOUT", result == 1, value);
    if (result < 0) return reportNoAnswer(port, "IOUT?");

    struct DoubleQuery {
        const char* name;
        int (*query)(int, double*);
    };
    for (const DoubleQuery& q : {DoubleQuery{"VOUT", xfrGetVOut}, DoubleQuery{"ISET", xfrGetISet},
                                 DoubleQuery{"VSET", xfrGetVSet}}) {
        result = q.query(fd, &value);
        all &= printDouble(q.name, result == 1, value);
        if (result < 0 && port.tcp && peerClosed(fd, 0) == 1) return reportNoAnswer(port, q.name);
    }
    struct IntQuery {
        const char* name;
        int (*query)(int, int*);
    };
    int number = 0;
    for (const IntQuery& q : {IntQuery{"OUT", xfrGetOut}, IntQuery{"ERR", xfrGetErr}}) {
        result = q.query(fd, &number);
        all &= printInt(q.name, result == 1, number);
        if (result < 0 && port.tcp && peerClosed(fd, 0) == 1) return reportNoAnswer(port, q.name);
    }
    int asts = 0;
    int sts = 0;
    int fault = 0;
    int results[3];
    xfrGetStatusEach(fd, &asts, &sts, &fault, results);
    all &= printInt("ASTS", results[0] == 1, asts);
    all &= printInt("STS", results[1] == 1, sts);
    all &= printInt("FAULT", results[2] == 1, fault);
    if (!all && port.tcp && peerClosed(fd, 0) == 1) reportClosed(port.endpoint);
    return all ? EXIT_OK : EXIT_NO_ANSWER;
}

// SIGINT and SIGTERM end a watch at once, even inside a query that waits
// for a silent supply. Every line is flushed whole, so a line cut short
// stays in the buffer and is never written.
void onWatchStop(int) { _exit(EXIT_OK); }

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
        int amperesResult = xfrGetIOut(port.fd, &amperes);
        if (amperesResult < 0) return reportNoAnswer(port, "IOUT?");
        int voltsResult = xfrGetVOut(port.fd, &volts);
        if (voltsResult < 0) return reportNoAnswer(port, "VOUT?");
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

    if (argc < 3) return usage("missing endpoint or command");
    const char* endpoint = argv[1];
    const Command* command = findCommand(argv[2]);
    if (command == nullptr) return usage(std::string("unknown command '") + argv[2] + "'");

    double value = 0.0;
    switch (command->kind) {
        case Kind::Status:
        case Kind::Fixed:
            if (argc != 3) return usage("this command takes no value");
            break;
        case Kind::Setpoint: {
            if (argc != 4) return usage("this command takes one value");
            if (!parseNumber(argv[3], &value)) return usage("the value is not a number");
            // Refused here, before the driver, with the unit and the limit.
            std::string why = outOfRange(*command, argv[3], value);
            if (!why.empty()) {
                fprintf(stderr, "supplyctl: %s\n", why.c_str());
                return EXIT_USAGE;
            }
            break;
        }
        case Kind::Watch:
            if (argc > 4) return usage("watch takes at most one value");
            value = DEFAULT_WATCH_SECONDS;
            if (argc == 4 && (!parseNumber(argv[3], &value) || value <= 0.0)) {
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
        signal(SIGINT, onWatchStop);
        signal(SIGTERM, onWatchStop);
    }

    int fd = 0;
    if (tcp) {
        std::string why = lookUp(address);
        if (!why.empty()) {
            fprintf(stderr, "supplyctl: cannot connect to the supply at %s: %s\n", endpoint, why.c_str());
            return EXIT_NO_ENDPOINT;
        }
        fd = openTcp(endpoint, address);
    } else if (openPort(endpoint, &fd, XFR_LINE_SPEED, XFR_LINE_DATABITS, XFR_LINE_STOPBITS,
                        XFR_LINE_PARITY) <= 0) {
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
        case Kind::Setpoint:
            return confirmSent(port, command->setpoint(fd, value));
        case Kind::Fixed:
            return confirmSent(port, command->fixed(fd));
        case Kind::Watch:
            return runWatch(port, value);
    }
    return EXIT_USAGE;
}

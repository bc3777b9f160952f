// benchsim: a simulated power supply and battery pack for the charger, on
// loopback TCP ports (as two serial device servers would offer them) or on
// pseudo-terminals (as serial lines).
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/instrument.h"
#include "sim/line.h"
#include "sim/peer.h"
#include "sim/text.h"
#include "util/ports.h"
#include "util/version.h"

namespace {

using namespace sim;
using namespace std::chrono_literals;

// Indexes the per-instrument arrays (Options::address, Options::pty, main's served array) and
// INSTRUMENT_NAME, so SUPPLY must stay 0 and PACK 1.
enum Instrument { SUPPLY = 0, PACK = 1 };
constexpr const char* INSTRUMENT_NAME[] = {"supply", "pack"};

// Settings from the command line; parseOptions fills them once, and main, serve and the pack and
// supply handlers only read them afterwards.
struct Options {
    // One address per instrument, given defaults in parseOptions before the arguments are read; an
    // instrument whose pty flag is set never uses its address.
    sockaddr_in address[2] = {};
    bool pty[2] = {false, false};
    double timeScale = 1.0;
    double stepSeconds = 0.0;  // > 0: each status request advances this much
    // Percent state of charge handed to initPack; parseOptions keeps it within 0 to 100.
    double initialCharge = 20.0;
    double ambient = 25.0;
    int paceBitsPerSecond = 0;  // > 0: pseudo-terminal output at this line speed
    bool quiet = false;
    // Faults.
    long silentAfter = -1;
    // -1 leaves the fault off; otherwise it is checked after each reply's count is raised, so 0
    // and 1 both drop the pack after its first reply.
    long closeAfter = -1;
    // -1 sends each reply whole; any value from 0 up cuts it in two, so 0 still gives two separate
    // sends.
    int splitMillis = -1;
    bool garbage = false;
    bool xoff = false;
    // Length every pack status reply is brought to by withLength, after any garbling;
    // --pack-length sets it within 1 to 4096.
    int replyLength = REPLY_LENGTH;
    bool supplyMute = false;
    // Set into the supply model in main before serving, and it decides how supplyCommand reads the
    // supply's commands.
    sim::SupplyModel supplyModel = sim::SupplyModel::Xantrex;
    // Each entry holds a register, its bits and the reply number it starts from, as parseAlarm
    // builds them; every pack command passes the list to sim::packCommand.
    std::vector<sim::RaisedAlarm> alarms;
};

// Both instruments and what the log says of them. The two wires' threads
// take commands at once: the model is theirs under the mutex.
struct Bench {
    Options options;
    std::mutex mutex;
    sim::Instruments instruments;
    // Set at start and at every command, also under --step, where time does not advance the model;
    // elapsed time is therefore never saved up.
    double simulatedUntil = 0.0;  // monotonic seconds the model has reached
    // Count of pack status replies actually sent, compared with silentAfter and closeAfter.
    long replies = 0;
    // Last balance register logged; starting at 0, a first reading with all bits clear is not
    // logged.
    int lastBalance = 0;
    // Latch so "pack: full" is logged once per change to 0xFF rather than at every reply.
    bool wasFull = false;
};

// An instrument's wire: its pseudo-terminal or its TCP peer.
struct Served {
    // Owns the pseudo-terminal or listener; main keeps it in its array for the whole run, since
    // commands arrive on the wires' threads.
    std::unique_ptr<sim::Wire> wire;
    // True for a pseudo-terminal; main copies it into each command callback so packCommand knows
    // whether to close a connection or only stop reading.
    bool line = false;
    // What main prints: "tcp:HOST:PORT" or a terminal path; empty when a pseudo-terminal could not
    // be opened.
    std::string endpoint;
};

// Monotonic clock in seconds, untouched by changes to the wall clock; it is the base both of log
// times and of the model's advance.
double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Taken during static initialization, so the log's timestamps count from process start.
double START = monotonicSeconds();
// Set from options.quiet in main before any wire is served, so no thread sees it change.
bool QUIET = false;

void logEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte buffer, so a longer message is cut, then writes one line with the
// seconds since START, e.g. "[  12.345] pack: full".
void logEvent(const char* format, ...) {
    if (QUIET) return;
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "[%8.3f] %s\n", monotonicSeconds() - START, line);
}

void usage(FILE* out) {
    fputs(
        "usage: benchsim [options]\n"
        "Plays the charger's power supply and battery pack.\n"
        "  --supply [tcp:]HOST:PORT  supply's TCP address, HOST a dotted IPv4 address\n"
        "                         (127.0.0.1:3002; port 0: any free port)\n"
        "  --pack [tcp:]HOST:PORT pack's TCP address (127.0.0.1:10001)\n"
        "  --supply-pty           serve the supply on a pseudo-terminal instead\n"
        "  --pack-pty             serve the pack on a pseudo-terminal instead\n"
        "  --pace BPS             send on pseudo-terminals at the speed of a BPS 8N1 line\n"
        "  --time-scale X         simulated seconds per real second (1)\n"
        "  --step SECONDS         advance SECONDS at each status request instead of with the clock\n"
        "  --initial-charge PCT   the pack's state of charge at start (20)\n"
        "  --ambient CELSIUS      temperature around the pack (25)\n"
        "  --pack-silent-after N  answer N status requests, then none\n"
        "  --pack-close-after N   close the pack connection after N replies\n"
        "  --pack-split MS        send each reply in two pieces, MS milliseconds apart\n"
        "  --pack-garbage         reply with 77 bytes that are not hexadecimal\n"
        "  --pack-xoff            answer the start command with an XOFF byte (0x13)\n"
        "  --pack-length N        reply with N bytes instead of 77\n"
        "  --supply-mute          take the supply's commands but answer no query\n"
        "  --supply-model MODEL   the supply's command language: xantrex (the default) or scpi\n"
        "  --alarm NAME:N         from the Nth reply on, raise an alarm: temp-alert, volt-alert,\n"
        "                         main-fuse, safe-operating-area, overcurrent, undervoltage,\n"
        "                         overvoltage, discharge-transient, battery-cold, heatsink-hot,\n"
        "                         battery-hot (may be given more than once)\n"
        "  --quiet                no event log on standard error\n"
        "  --version              print the version and exit\n"
        "  -h, --help             this text\n"
        "Prints each instrument's endpoint on standard output (\"pack tcp:127.0.0.1:10001\",\n"
        "\"pack /dev/pts/3\"). Replies end with \"XX\\n\" after the 74 hexadecimal characters.\n",
        out);
}

// Accepts the whole text only as one finite number in [low, high], bounds included; on false
// *value is left as it was. "20abc" stops at 'a', "1e999" sets ERANGE, "nan" fails isfinite.
bool parseNumber(const char* text, double low, double high, double* value) {
    char* end = nullptr;
    errno = 0;
    double parsed = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed) || parsed < low ||
        parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Reads "HOST:PORT" or "tcp:HOST:PORT", HOST a dotted IPv4 address and
// PORT 0 to 65535 (0: any free port).
bool parseAddress(const char* text, sockaddr_in* address) {
    std::string rest = text;
    if (rest.starts_with("tcp:")) rest.erase(0, 4);
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string port = rest.substr(colon + 1);
    // At most five digits, so strtol cannot overflow; "99999" passes here and is refused by the
    // next check.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = strtol(port.c_str(), nullptr, 10);
    if (number > 65535) return false;
    sockaddr_in parsed{};
    parsed.sin_family = AF_INET;
    parsed.sin_port = htons(static_cast<uint16_t>(number));
    // Only a dotted IPv4 host passes inet_pton, so a name such as "localhost" is refused; the
    // address is written only after every check, so a refused text leaves the default in place.
    if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &parsed.sin_addr) != 1) return false;
    *address = parsed;
    return true;
}

// Reads "NAME:N" into a new alarm of options.
bool parseAlarm(const char* text, Options* options) {
    // The name ends at the first colon and N is everything after it.
    const char* colon = strchr(text, ':');
    if (colon == nullptr) return false;
    const std::string name(text, static_cast<std::size_t>(colon - text));
    double from = 0.0;
    // N may have a fraction, which the cast below drops: "temp-alert:2.9" is stored as 2.
    if (!parseNumber(colon + 1, 1, 1e9, &from)) return false;
    // The name must match an ALARM_KINDS name exactly; an unknown name returns false and adds
    // nothing.
    for (const sim::AlarmKind& kind : sim::ALARM_KINDS) {
        if (name == kind.name) {
            options->alarms.push_back({kind.reg, kind.bits, static_cast<long>(from)});
            return true;
        }
    }
    return false;
}

// Returns 0, or 2 after a message for a bad command line.
int parseOptions(int argc, char** argv, Options* options) {
    // Values from 1000 up cannot collide with the characters getopt_long returns itself, such as
    // ':' and '?'.
    enum {
        SUPPLY_ADDRESS = 1000,
        PACK_ADDRESS,
        SUPPLY_PTY,
        PACK_PTY,
        PACE,
        TIME_SCALE,
        STEP,
        INITIAL_CHARGE,
        AMBIENT,
        SILENT_AFTER,
        CLOSE_AFTER,
        SPLIT,
        GARBAGE,
        XOFF,
        LENGTH,
        SUPPLY_MUTE,
        SUPPLY_MODEL,
        ALARM,
        QUIET_OPTION,
        VERSION,
        HELP,
    };
    // Each long option maps to one of the values above; the table ends with the terminating entry
    // getopt_long requires.
    const option longOptions[] = {
        {"supply", required_argument, nullptr, SUPPLY_ADDRESS},
        {"pack", required_argument, nullptr, PACK_ADDRESS},
        {"supply-pty", no_argument, nullptr, SUPPLY_PTY},
        {"pack-pty", no_argument, nullptr, PACK_PTY},
        {"pace", required_argument, nullptr, PACE},
        {"time-scale", required_argument, nullptr, TIME_SCALE},
        {"step", required_argument, nullptr, STEP},
        {"initial-charge", required_argument, nullptr, INITIAL_CHARGE},
        {"ambient", required_argument, nullptr, AMBIENT},
        {"pack-silent-after", required_argument, nullptr, SILENT_AFTER},
        {"pack-close-after", required_argument, nullptr, CLOSE_AFTER},
        {"pack-split", required_argument, nullptr, SPLIT},
        {"pack-garbage", no_argument, nullptr, GARBAGE},
        {"pack-xoff", no_argument, nullptr, XOFF},
        {"pack-length", required_argument, nullptr, LENGTH},
        {"supply-mute", no_argument, nullptr, SUPPLY_MUTE},
        {"supply-model", required_argument, nullptr, SUPPLY_MODEL},
        {"alarm", required_argument, nullptr, ALARM},
        {"quiet", no_argument, nullptr, QUIET_OPTION},
        {"version", no_argument, nullptr, VERSION},
        {"help", no_argument, nullptr, HELP},
        {nullptr, 0, nullptr, 0},
    };
    // What each option with a value takes, for the message that refuses one.
    const auto takes = [](int choice) -> const char* {
        // Used only in the bad-value message; options that take no value never reach it.
        switch (choice) {
            case SUPPLY_ADDRESS:
            case PACK_ADDRESS:
                return "HOST:PORT or tcp:HOST:PORT, HOST a dotted IPv4 address, PORT from 0 to 65535";
            case PACE:
                return "a number from 50 to 4000000";
            case TIME_SCALE:
            case STEP:
                return "a number from 0.001 to 1000000";
            case INITIAL_CHARGE:
                return "a number from 0 to 100";
            case AMBIENT:
                return "a number from -40 to 80";
            case SILENT_AFTER:
            case CLOSE_AFTER:
                return "a number from 0 to 1000000000";
            case SPLIT:
                return "a number from 0 to 60000";
            case LENGTH:
                return "a number from 1 to 4096";
            case SUPPLY_MODEL:
                return "xantrex or scpi";
            case ALARM:
                return "NAME:N, N from 1 to 1000000000, NAME one of the alarms --help lists";
            default:
                return "";
        }
    };
    // Help wins over anything else on the command line, a bad option or value
    // included.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            exit(0);
        }
    }
    // Defaults are written before the loop so that a later --supply or --pack replaces them; the
    // default ports go through the same parser as a user's address.
    options->address[SUPPLY] = {};
    options->address[PACK] = {};
    parseAddress(("127.0.0.1:" + std::to_string(SUPPLY_DEFAULT_PORT)).c_str(), &options->address[SUPPLY]);
    parseAddress(("127.0.0.1:" + std::to_string(PACK_DEFAULT_PORT)).c_str(), &options->address[PACK]);
    // The messages are benchsim's own: the option as given is named in each.
    opterr = 0;
    int choice;
    int index = 0;
    // The leading ':' in the option string makes a missing value return ':' instead of '?'; with
    // no short options defined, every "-x" lands in default.
    while ((choice = getopt_long(argc, argv, ":", longOptions, &index)) != -1) {
        // Integer options read into this and convert it afterwards, dropping any fraction: --pace
        // 9600.7 gives 9600.
        double value = 0.0;
        bool good = true;
        switch (choice) {
            case SUPPLY_ADDRESS:
                good = parseAddress(optarg, &options->address[SUPPLY]);
                break;
            case PACK_ADDRESS:
                good = parseAddress(optarg, &options->address[PACK]);
                break;
            case SUPPLY_PTY:
                options->pty[SUPPLY] = true;
                break;
            case PACK_PTY:
                options->pty[PACK] = true;
                break;
            case PACE:
                good = parseNumber(optarg, 50, 4000000, &value);
                options->paceBitsPerSecond = static_cast<int>(value);
                break;
            case TIME_SCALE:
                good = parseNumber(optarg, 0.001, 1e6, &options->timeScale);
                break;
            case STEP:
                good = parseNumber(optarg, 0.001, 1e6, &options->stepSeconds);
                break;
            case INITIAL_CHARGE:
                good = parseNumber(optarg, 0, 100, &options->initialCharge);
                break;
            case AMBIENT:
                good = parseNumber(optarg, -40, 80, &options->ambient);
                break;
            case SILENT_AFTER:
                good = parseNumber(optarg, 0, 1e9, &value);
                options->silentAfter = static_cast<long>(value);
                break;
            case CLOSE_AFTER:
                good = parseNumber(optarg, 0, 1e9, &value);
                options->closeAfter = static_cast<long>(value);
                break;
            case SPLIT:
                good = parseNumber(optarg, 0, 60000, &value);
                options->splitMillis = static_cast<int>(value);
                break;
            case GARBAGE:
                options->garbage = true;
                break;
            case XOFF:
                options->xoff = true;
                break;
            case LENGTH:
                good = parseNumber(optarg, 1, 4096, &value);
                options->replyLength = static_cast<int>(value);
                break;
            case SUPPLY_MUTE:
                options->supplyMute = true;
                break;
            case SUPPLY_MODEL:
                good = sim::supplyModelNamed(optarg, &options->supplyModel);
                break;
            case ALARM:
                good = parseAlarm(optarg, options);
                break;
            case QUIET_OPTION:
                options->quiet = true;
                break;
            case HELP:
                usage(stdout);
                exit(0);
            case VERSION:
                fputs("benchsim: --version is given alone\n", stderr);
                usage(stderr);
                return 2;
            // argv[optind - 1] is the option left without its value, e.g. "--pack" given last.
            case ':':
                fprintf(stderr, "benchsim: %s needs a value\n", argv[optind - 1]);
                usage(stderr);
                return 2;
            default:
                // A short option may stand among others ("-xy"): only its letter is known.
                if (optopt > 0 && optopt < 256) {
                    fprintf(stderr, "benchsim: unknown option '-%c'\n", optopt);
                } else {
                    fprintf(stderr, "benchsim: unknown option '%s'\n", argv[optind - 1]);
                }
                usage(stderr);
                return 2;
        }
        // index is set by getopt_long for the long option matched, so the message names it in full
        // even when given abbreviated, such as "--pack-l" for --pack-length.
        if (!good) {
            fprintf(stderr, "benchsim: --%s: bad value '%s' (%s)\n", longOptions[index].name, optarg,
                    takes(choice));
            return 2;
        }
    }
    // GNU getopt_long moves arguments that are not options behind the options, so anything from
    // optind on is a stray word.
    if (optind < argc) {
        fprintf(stderr, "benchsim: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    return 0;
}

// Serves instrument on a pseudo-terminal or at its address, each command to
// take(wire, command) with its line end. Returns false after a message.
bool serve(const Options& options, Instrument instrument,
           const std::function<void(sim::Wire&, const std::string&)>& take, Served* served) {
    // A pseudo-terminal ignores the instrument's TCP address altogether.
    if (served->line) {
        // The line keeps the settings a terminal line starts with, as a
        // serial port does after boot: a client must set it up raw itself.
        sim::LineOptions line{.link = {}, .raw = false, .paceBitsPerSecond = options.paceBitsPerSecond};
        // The lambda adapts take to the LinePeer callback type; served->wire is stored even when
        // the open failed, and an empty path is the sign of that failure.
        auto peer = std::make_unique<sim::LinePeer>(
            line, [take](sim::LinePeer& wire, const std::string& command) { take(wire, command); });
        served->endpoint = peer->path();
        served->wire = std::move(peer);
        if (served->endpoint.empty()) {
            fprintf(stderr, "benchsim: %s: cannot open a pseudo-terminal\n", INSTRUMENT_NAME[instrument]);
            return false;
        }
        return true;
    }
    const char* name = INSTRUMENT_NAME[instrument];
    sim::PeerOptions tcp;
    // PeerOptions takes the host in host byte order, while the parsed address holds it in network
    // order.
    tcp.host = ntohl(options.address[instrument].sin_addr.s_addr);
    // name points into the static INSTRUMENT_NAME array, so the capture stays valid as long as the
    // watcher runs.
    tcp.watcher = [name](sim::WireEvent::Kind kind, const std::string& from) {
        if (kind == sim::WireEvent::Kind::Accepted) logEvent("%s: connection from %s", name, from.c_str());
        if (kind == sim::WireEvent::Kind::PeerClosed || kind == sim::WireEvent::Kind::HungUp)
            logEvent("%s: connection closed", name);
    };
    auto peer = std::make_unique<sim::LoopbackPeer>(
        ntohs(options.address[instrument].sin_port),
        [take](sim::LoopbackPeer& wire, const std::string& command) { take(wire, command); }, tcp);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &options.address[instrument].sin_addr, host, sizeof host);
    // A nonzero startError() is an errno number, shown with strerror before any endpoint is
    // recorded.
    if (peer->startError() != 0) {
        fprintf(stderr, "benchsim: %s: cannot listen on %s:%d: %s\n", name, host,
                ntohs(options.address[instrument].sin_port), strerror(peer->startError()));
        return false;
    }
    // peer->port() is used rather than the requested port, which matters when the address asked
    // for port 0.
    served->endpoint = "tcp:" + std::string(host) + ":" + std::to_string(peer->port());
    served->wire = std::move(peer);
    return true;
}

// Brings the model up to the present, unless requests step it.
void catchUp(Bench* bench) {
    // Must run with bench->mutex held, as take ensures. Example: timeScale 60 and 0.5 real seconds
    // since the last command advance the model 30 simulated seconds.
    const double now = monotonicSeconds();
    if (bench->options.stepSeconds <= 0.0) {
        advance(&bench->instruments.supply, &bench->instruments.pack,
                (now - bench->simulatedUntil) * bench->options.timeScale);
    }
    bench->simulatedUntil = now;
}

// Called after each sent status reply, with the mutex held.
void logBalance(Bench* bench, const PackReading& reading) {
    if (reading.balance != bench->lastBalance) {
        // Example: balance 0x0B has bits 0, 1 and 3 set and is logged as "3 of 8 cells at top".
        int cells = __builtin_popcount(static_cast<unsigned>(reading.balance));
        logEvent("pack: balance register %02X (%d of 8 cells at top)", reading.balance, cells);
        bench->lastBalance = reading.balance;
    }
    const bool full = reading.balance == 0xFF;
    if (full && !bench->wasFull) logEvent("pack: full");
    bench->wasFull = full;
}

// Garbling comes first, so withLength applies --pack-length to the garbled text as well.
std::string reply(const Bench& bench, const PackReading& reading) {
    std::string text = formatStatusReply(reading);
    if (bench.options.garbage) text = sim::garbled(std::move(text));
    return sim::withLength(std::move(text), bench.options.replyLength);
}

// line decides how --pack-close-after drops the pack: closing a TCP connection or stopping reading
// on a line.
void packCommand(Bench* bench, sim::Wire& wire, bool line, const std::string& command) {
    // The model is brought up to this moment first, so the reading filled in by sim::packCommand
    // reflects all time until this command.
    catchUp(bench);
    const Options& options = bench->options;
    PackReading reading{};
    switch (sim::packCommand(&bench->instruments, command, options.stepSeconds, options.alarms, &reading)) {
        case sim::PackCommand::Enable:
            logEvent("pack: @AC, battery enabled");
            if (options.xoff) {
                // On a line with software flow control this would stop the
                // client's output.
                wire.sendAt({{0ms, "\x13"}});
                logEvent("pack: sent XOFF");
            }
            break;
        case sim::PackCommand::Disable:
            logEvent("pack: @AF, battery off at %.2f %%", bench->instruments.pack.charge);
            break;
        case sim::PackCommand::Request: {
            // The request has already stepped the model and reached its alarms before this check.
            // silentAfter 0 never answers; 3 answers three requests and then stays silent.
            if (options.silentAfter >= 0 && bench->replies >= options.silentAfter) {
                logEvent("pack: @RQ not answered (silent after %ld replies)", options.silentAfter);
                return;
            }
            const std::string text = reply(*bench, reading);
            if (options.splitMillis >= 0) {
                // Example: a 77-byte reply is cut at 38, so 38 bytes go first and the other 39
                // follow after splitMillis.
                const std::size_t half = text.size() / 2;
                wire.sendAt(sim::cutInPieces(text, {static_cast<int>(half)},
                                             {std::chrono::milliseconds(options.splitMillis)}));
            } else {
                wire.sendAt({{0ms, text}});
            }
            // Counted only when sent, so silenced requests count toward neither fault.
            bench->replies++;
            logEvent("pack: @RQ -> gauge %.2f %% current %.2f A balance %02X status %04X (%zu bytes)",
                     reading.gasGauge / 100.0, reading.current / 100.0, reading.balance, reading.status,
                     text.size());
            logBalance(bench, reading);
            // The drop is handed to afterSent so it follows the reply just queued, a split reply's
            // second piece included.
            if (options.closeAfter >= 0 && bench->replies >= options.closeAfter) {
                wire.afterSent([&wire, line] {
                    if (!line) {
                        wire.closeConnection();
                        return;
                    }
                    // A line cannot be hung up here: the pack just stops
                    // answering.
                    wire.stopReading();
                    logEvent("pack: line dropped");
                });
            }
            break;
        }
        case sim::PackCommand::Unknown:
            logEvent("pack: unknown command '%s'", printable(command).c_str());
            break;
    }
}

void supplyCommandFrom(Bench* bench, sim::Wire& wire, const std::string& command) {
    catchUp(bench);
    // The setpoint and output state before the command let the log below say what the command
    // changed.
    const bool wasOn = bench->instruments.supply.outputOn;
    const double amperes = bench->instruments.supply.amperes;
    std::string answer = supplyCommand(&bench->instruments.supply, bench->instruments.pack, command);
    // An empty answer means the command gets no reply; the log tells a rejection, a setpoint
    // change, an output change or none apart, tested in that order.
    if (answer.empty()) {
        if (bench->instruments.supply.error != 0) {
            logEvent("supply: '%s' rejected, error %d", printable(command).c_str(),
                     bench->instruments.supply.error);
        } else if (bench->instruments.supply.amperes != amperes) {
            logEvent("supply: %s, current setpoint %.2f A", command.c_str(),
                     bench->instruments.supply.amperes);
        } else if (bench->instruments.supply.outputOn != wasOn) {
            logEvent("supply: %s, output %s", command.c_str(),
                     bench->instruments.supply.outputOn ? "on" : "off");
        } else {
            logEvent("supply: %s", command.c_str());
        }
        return;
    }
    // Muting comes after supplyCommand has already applied the command, so setpoints still change;
    // only the answers are withheld.
    if (bench->options.supplyMute) {
        logEvent("supply: %s not answered (mute)", command.c_str());
        return;
    }
    wire.sendAt({{0ms, answer}});
    logEvent("supply: %s -> %s", command.c_str(), printable(answer).c_str());
}

// One command of either instrument, with its line end (the supply's
// commands end with a carriage return, the pack's with a line feed; either
// ends a command of either instrument).
void take(Bench* bench, Instrument instrument, sim::Wire& wire, bool line, const std::string& text) {
    const std::string command = sim::withoutLineEnd(text);
    // A text that was only a line end leaves an empty command, dropped before the lock is taken.
    if (command.empty()) return;
    // Both wires' threads come here; the lock covers catchUp, the model change and queuing the
    // reply, so commands from the two instruments never interleave.
    std::lock_guard lock(bench->mutex);
    if (instrument == PACK) {
        packCommand(bench, wire, line, command);
    } else {
        supplyCommandFrom(bench, wire, command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A --version is answered before the options are parsed, so no other check runs for it.
    if (printVersionIfAsked(argc, argv, "benchsim")) return 0;
    Bench bench;
    if (int status = parseOptions(argc, argv, &bench.options); status != 0) return status;
    QUIET = bench.options.quiet;
    // With SIGPIPE ignored, writing to a client that has gone away fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    initPack(&bench.instruments.pack, bench.options.initialCharge, bench.options.ambient);
    bench.instruments.supply.model = bench.options.supplyModel;
    // Starts the model's clock now, so the first command advances the model only by the time since
    // start.
    bench.simulatedUntil = monotonicSeconds();
    // benchsim says itself what it could not serve.
    sim::setFailureReporter([](const std::string&) {});
    std::array<Served, 2> served;
    for (Instrument instrument : {SUPPLY, PACK}) {
        Served* mine = &served[instrument];
        mine->line = bench.options.pty[instrument];
        // bench is captured by reference; it lives in main until the process ends, so the wires
        // may call this at any time.
        const auto taken = [&bench, instrument, line = mine->line](sim::Wire& wire,
                                                                   const std::string& command) {
            take(&bench, instrument, wire, line, command);
        };
        // If the pack cannot be served, the supply already serving is left as it is until
        // returning ends the process.
        if (!serve(bench.options, instrument, taken, mine)) return 1;
        printf("%s %s\n", INSTRUMENT_NAME[instrument], mine->endpoint.c_str());
        logEvent("%s: serving on %s", INSTRUMENT_NAME[instrument], mine->endpoint.c_str());
    }
    // stdout is fully buffered when it is a pipe, so the endpoint lines are flushed here for
    // whoever reads them.
    fflush(stdout);
    // Logs the step per status request under --step, otherwise the simulated seconds per real
    // second.
    logEvent("pack: state of charge %.1f %%, %g simulated seconds %s", bench.instruments.pack.charge,
             bench.options.stepSeconds > 0.0 ? bench.options.stepSeconds : bench.options.timeScale,
             bench.options.stepSeconds > 0.0 ? "per status request" : "per second");
    // The wires serve on their own threads until a signal ends the process.
    for (;;) pause();
}

// A fault schedule: what goes wrong in one run of the charger, and when,
// drawn from a seed. The same seed always gives the same schedule.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "charger/status.h"
#include "serial/serial.h"
#include "sim/text.h"
#include "xfr/xfr.h"

namespace explore {

// The charger runs under libfaketime with its clock this many times faster
// than the real one; every time in a schedule is on the charger's clock.
constexpr int SPEED = 10;

// The charger's own waits, on its clock, as the port layer and the supply's
// driver declare them: the quiet gap that ends a reply, the quiet that ends
// a read-back's echo window, a read-back's wait for its answer, a receive's
// wait for its first byte; and the 5 s cadence of the status requests.
constexpr int QUIET_GAP_MS = RECV_QUIET_GAP_MS;
constexpr int ECHO_WINDOW_MS = XFR_READBACK_QUIET_MS;
constexpr int READBACK_WAIT_MS = XFR_READBACK_WAIT_MS;
constexpr int RECEIVE_WAIT_MS = RECV_WAIT_MS;
constexpr int POLL_PAUSE_MS = 5000;

constexpr int REPLY_LENGTH = STATUS_REPLY_LENGTH;

// The real time of an interval on the charger's clock.
inline std::chrono::steady_clock::duration real(long long chargerMs) {
    return std::chrono::microseconds(chargerMs * 1000 / SPEED);
}

enum class Kind {
    // Either instrument's connection.
    Close,        // the connection closed
    Refuse,       // connects refused
    AcceptClose,  // connects accepted and closed at once
    NoAccept,     // connects never answered
    Hangup,       // a serial line hung up, or gone for a while
    Silent,       // nothing answered
    StopReading,  // what the charger sends is left unread
    LostWrite,    // the next command lost on the way (undetectable)
    Unsolicited,  // bytes nobody asked for
    // The pack's replies.
    Cut,          // a reply in pieces
    Stray,        // stray bytes before, inside or after a reply
    WrongLength,  // a reply of another length
    NonHex,       // a reply of the right length that is not all hexadecimal
    Alarm,        // an alert register or status bit raised for some replies
    // The supply's answers.
    Echo,         // every command echoed back
    Late,         // answers late
    WrongAnswer,  // answers wrongly
    StuckOn,      // refuses to switch off: OUT 0 is ignored
    // The charger's process and surroundings.
    Signal,        // a stop signal
    SecondSignal,  // a second stop signal during the stop
    Crash,         // a crash signal
    StdoutStall,   // standard output not read
    SyslogStall,   // the system log not read
    DiskFull,      // the working directory full
#ifdef EXPLORE_APPENDED_KIND
    // A kind that does nothing, appended only by the check that a seed keeps
    // its schedule when a kind is added.
    Appended,
#endif
    Count
};

enum class Moment { StartupWatch, ReadBack, Poll, Reopen, Stop, Count };

enum class Who { Supply, Pack };

constexpr std::size_t KIND_COUNT = static_cast<std::size_t>(Kind::Count);
constexpr std::size_t MOMENT_COUNT = static_cast<std::size_t>(Moment::Count);

// What a kind of fault may hit.
enum class Hits { Either, Supply, Pack, Charger };

// Each kind of fault, once: its name (which also seeds its draws, so that a
// seed keeps its schedule when a kind is appended), what it may hit and
// when, how it starts (an event at its moment, or a state in force from its
// moment on), how it ends (at once, or after a drawn time or at the end of
// the run), and whether what it hides can be told from outside the charger.
struct KindInfo {
    Kind kind;
    const char* name;
    Hits hits;
    Moment earliest;
    Moment latest;
    bool event;
    bool lasts;
    bool told;
};

extern const std::array<KindInfo, KIND_COUNT> KINDS;

const KindInfo& kindInfo(Kind kind);

struct Fault {
    Kind kind = Kind::Close;
    Moment moment = Moment::Poll;
    Who who = Who::Pack;  // the instrument it concerns; for Reopen, whose reopen
    int poll = 0;         // Poll: after the pack got this status request (1 = first)
    int delayMs = 0;      // after its moment
    int lastsMs = 0;      // how long it lasts; -1 to the end of the run
    // Cut, Stray, WrongLength: where the bytes pause (offsets into what is
    // sent) and for how long.
    std::vector<int> cuts{};
    std::vector<int> pausesMs{};
    std::string bytes{};  // Stray, Unsolicited: the bytes; NonHex: the characters put in
    int where =
        0;  // Stray: before byte n (0 before, 77 after); NonHex: first position; WrongLength: the length
    int reg = 0;       // Alarm: 0 temperature alert, 1 voltage alert, 2 status
    int bit = 0;       // Alarm: the bit raised
    int replies = 0;   // Alarm: for how many replies; -1 to the end
    int sig = 0;       // Signal, SecondSignal, Crash
    int answerMs = 0;  // Echo: the echo's delay; Late: the answer's delay
    int mode = 0;      // WrongAnswer: 0 the other state, 1 an error text; Hangup: 0 hung up, 1 gone
};

// Where the charger meets its instruments: loopback TCP ports, or serial
// lines (pseudo-terminals behind /dev/ttyUSB0 and /dev/ttyUSB1, for a
// charger built for them).
enum class Rig { Tcp, Serial };

struct Schedule {
    std::uint64_t seed = 0;
    Rig rig = Rig::Tcp;
    int polls = 0;             // status requests before the stop
    int stopDelayMs = 0;       // after the last of them
    int stopSignal = 0;        // the stop that ends the run
    double initialCharge = 0;  // the pack's state of charge at start, percent
    int stepSeconds = 0;       // simulated seconds per status request
    std::vector<Fault> faults{};
};

Schedule drawSchedule(std::uint64_t seed);

// Whether a kind of fault is an event at its moment (a connection that ends,
// bytes sent, a signal); the others are states of an instrument or of the
// charger's surroundings, in force already when their moment comes (a
// supply that echoes at the read-back echoes the read-back's query).
bool isEvent(Kind kind);

const char* kindName(Kind kind);
const char* rigName(Rig rig);
const char* momentName(Moment moment);
const char* signalName(int sig);
// "pack", "supply"
const char* whoName(Who who);

using sim::printable;

// The schedule as a person reads it, one line per fault.
std::string describe(const Schedule& schedule);
std::string describe(const Fault& fault);

// The stop signals the charger catches, and the crash signals.
constexpr std::array<int, 14> STOP_SIGNAL_LIST{SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                               SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                               SIGXFSZ, SIGPWR,  SIGSTKFLT, SIGTRAP};
constexpr std::array<int, 5> CRASH_SIGNAL_LIST{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

}  // namespace explore

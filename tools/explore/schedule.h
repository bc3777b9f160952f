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
#include "sim/model.h"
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
    StuckOn,      // refuses to switch off: its off command (OUT 0, OUTP OFF) is ignored
    // The charger's process and surroundings.
    Signal,        // a stop signal
    SecondSignal,  // a second stop signal during the stop
    Crash,         // a crash signal
    StdoutStall,   // standard output not read
    SyslogStall,   // the system log not read
    DiskFull,      // the working directory full
    // Kinds added later: the charger's surroundings.
    SignalAtCommand,  // a stop signal timed by an instrument's n-th command, maybe SIGKILL after it
    NotifyFull,       // the service manager's notify socket full and not read
    FsHang,           // the working or metrics directory's file system holds every call
    FsReadOnly,       // ... refuses every change (read-only)
    FsFull,           // ... refuses every write (full)
    LogReplaced,      // the charge log (or the metrics file's temporary name) replaced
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

// The rigs a kind is drawn on.
enum class Rigs { Both, Tcp, Serial };

struct Fault;
enum class Rig;

// splitmix64: the same numbers from the same seed on every machine and
// compiler, which the standard library's distributions do not promise.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    int range(int low, int high) { return low + below(high - low + 1); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T, std::size_t N>
    T pick(const std::array<T, N>& items) {
        return items[static_cast<std::size_t>(below(static_cast<int>(N)))];
    }
};

// What a fault acts on in a run: the run provides it, and each kind's start
// and end (in its entry of KINDS) call it.
class Surroundings {
   public:
    virtual ~Surroundings() = default;
    // The instrument's connection ended as the fault's kind ends it (the
    // wire's to do), and what a lasting end undoes when it is over.
    virtual void endConnection(const Fault& fault) = 0;
    virtual void restoreConnection(const Fault& fault) = 0;
    // What the charger sends to the fault's instrument left unread, or read again.
    virtual void reading(const Fault& fault, bool reads) = 0;
    // Bytes sent at once to the charger by the fault's instrument.
    virtual void send(const Fault& fault, const std::string& bytes) = 0;
    // The fault's signal to the charger.
    virtual void signal(const Fault& fault) = 0;
    // A state of an instrument (silent, echoing, ...), in force from hold
    // to release; the instruments' handlers ask which are.
    virtual void hold(const Fault& fault) = 0;
    virtual void release(const Fault& fault) = 0;
    // The pack's reply to the fault's status request shaped by it (at a
    // poll: that poll's; else the next one), or its alarm raised from then.
    virtual void shapeReply(const Fault& fault) = 0;
    virtual void raiseAlarm(const Fault& fault) = 0;
    // The charger's standard output, or its system log, not read.
    virtual void pauseOutput(bool paused) = 0;
    virtual void pauseSystemLog(bool paused) = 0;
    // The working directory's free space taken, or given back.
    virtual void fillWorkingDirectory(bool full) = 0;
    // The service manager's notify socket filled and left unread, or read again.
    virtual void pauseNotices(bool paused) = 0;
    // The fault's directory's file system (Fault::where) told how to answer:
    // "hold", "erofs", "enospc" or "pass" (holdfs, the project's FUSE file system).
    virtual void tellFileSystem(const Fault& fault, const char* how) = 0;
    // Something else put at a file's name, as the fault says.
    virtual void replaceFile(const Fault& fault) = 0;
};

// Each kind of fault, once: its name (which also seeds its draws, so that a
// seed keeps its schedule when a kind is appended), what it may hit and
// when, how it starts (an event at its moment, or a state in force from its
// moment on), how it ends (at once, or after a drawn time or at the end of
// the run), and whether what it hides can be told from outside the charger;
// then how it is drawn and said, and what it does in a run.
struct KindInfo {
    Kind kind;
    const char* name;
    Hits hits;
    Moment earliest;
    Moment latest;
    bool event;
    bool lasts;
    bool told;
    Rigs rigs = Rigs::Both;
    // How many schedules in a thousand have it.
    int perMille = 90;
    // A signal that ends the run: a schedule has one at most.
    bool stopsRun = false;
    // It ends an instrument's connection (the wire's to do).
    bool endsConnection = false;
    // It acts on the pack's reply to a status request: drawn at a poll, on
    // that poll's, so it is in place before the request comes.
    bool onReply = false;
    // Its moment is its instrument's nth command (Fault::nth), not one of
    // the run's moments.
    bool atCommand = false;
    // It acts on a directory (Fault::where) through holdfs, the project's own FUSE
    // file system, which the run then mounts there.
    bool onFileSystem = false;
    // Its parameters, drawn after its moment and delay (lastsMs first, for
    // a kind that lasts).
    void (*draw)(Rng& rng, Fault& fault, Rig rig) = nullptr;
    // Its delay after its moment when not the usual one (none: the usual).
    int (*delay)(Rng& rng, Moment moment) = nullptr;
    // Faults that come with it in a schedule, drawn after it.
    void (*companions)(Rng& rng, std::vector<Fault>& faults) = nullptr;
    // What it does, as describe says it (none: its name).
    std::string (*what)(const Fault& fault) = nullptr;
    // What it does in a run when it starts, and when it ends.
    void (*start)(Surroundings& run, const Fault& fault) = nullptr;
    void (*end)(Surroundings& run, const Fault& fault) = nullptr;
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
    int mode = 0;      // WrongAnswer: 0 the other state, 1 an error text; Hangup: 0 hung up, 1 gone;
                       // LogReplaced: 0 a FIFO, 1 a symbolic link, 2 another file
    int nth = 0;       // SignalAtCommand: after the instrument's nth command (1 = first)
    int killMs = -1;   // SignalAtCommand: SIGKILL this long after the signal; -1 none
};

// The directories a file-system fault acts on (Fault::where).
enum Directory { WORKING_DIRECTORY = 0, METRICS_DIRECTORY_OF_RUN = 1 };

// Where the charger meets its instruments: loopback TCP ports, or serial
// lines (pseudo-terminals behind /dev/ttyUSB0 and /dev/ttyUSB1, for a
// charger built for them).
enum class Rig { Tcp, Serial };

struct Schedule {
    std::uint64_t seed = 0;
    Rig rig = Rig::Tcp;
    // The model of supply the charger is built for and the simulator
    // speaks, half of the schedules each, drawn from a stream of its own.
    sim::SupplyModel model = sim::SupplyModel::Xantrex;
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

constexpr bool isCrashSignal(int sig) {
    for (int crash : CRASH_SIGNAL_LIST) {
        if (crash == sig) return true;
    }
    return false;
}

}  // namespace explore

// One run of the unmodified charger through a fault schedule: the charger in
// network and mount namespaces of its own, under libfaketime, against a
// simulated supply and pack on its fixed loopback ports or on serial lines
// (pseudo-terminals at the device paths it was built for); and everything the
// run leaves: what each instrument received and sent, with real times, what
// the instruments' state really was, and what the charger wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schedule.h"
#include "util/ports.h"
#include "wire.h"

namespace explore {

using Clock = std::chrono::steady_clock;

// Where the chargers meet their instruments: the loopback ports of the
// build's charger, and the serial lines of the one built for them.
constexpr std::uint16_t SUPPLY_PORT = SUPPLY_DEFAULT_PORT;
constexpr std::uint16_t PACK_PORT = PACK_DEFAULT_PORT;
constexpr const char* SUPPLY_LINE = "/dev/ttyUSB0";
constexpr const char* PACK_LINE = "/dev/ttyUSB1";

// Text the charger wrote, or a system-log line, and when it was read.
struct Timed {
    Clock::time_point at;
    std::string text;
};

// What the supply answered, and to what.
struct SupplyAnswer {
    enum class Kind { Genuine, Echo, Wrong };
    Kind kind;
    Clock::time_point asked;  // when the command or query arrived
    int delayMs;              // on the charger's clock, from asked to when it was due
    std::string text;
    std::string query;  // what it answered, without the line end
};

// The supply's output state after each command it took (queries included).
struct OutputState {
    Clock::time_point at;
    std::string command;
    bool on;
};

// A command the instrument got and threw away, as if the line had lost it.
struct LostCommand {
    Clock::time_point at;
    Who who;
    std::string command;
};

// The pack's reading for one status request, as a whole reply.
struct PackReading {
    int request;  // 1 for the first status request
    Clock::time_point asked;
    std::string reply;  // the 77 bytes of the whole reply
    bool faulted;       // what went out was made from it by a fault, or nothing went
};

// When a fault was in force (real time).
struct FaultWindow {
    bool started = false;
    Clock::time_point from{};
    std::optional<Clock::time_point> to{};  // none: to the end
};

// What the instruments really did besides what went over the wire.
struct GroundTruth {
    std::vector<OutputState> output;
    std::vector<SupplyAnswer> answers;
    std::vector<LostCommand> lost;
    std::vector<PackReading> readings;
};

struct RunRecord : GroundTruth {
    std::string setupError;     // the run could not be made; nothing else counts
    std::vector<std::string> notes;  // what the run could not make, for the report
    Clock::time_point start{};  // the charger started
    long long startUnixMs = 0;  // the same, as the system's clock read it (the charger's starts there)
    std::vector<Event> supply;
    std::vector<Event> pack;
    std::vector<Timed> out;  // standard output, as read
    std::vector<Timed> err;  // standard error, as read
    std::vector<Timed> syslog;
    std::vector<Timed> notices;  // what the charger told the service manager, one datagram each
    // The charge logs the charger made itself, in the order of their names.
    std::string chargeLog;
    // Writes that landed where no record belongs: into a file put at the
    // log's name, or through a link, or a file the charger did not make.
    std::vector<std::string> strayWrites;
    std::vector<FaultWindow> windows;         // one per fault of the schedule
    std::optional<Clock::time_point> stopAt;  // the signal that ended the run was sent
    int stopSignal = 0;
    // The signal was sent while the charger was held still, once what it had
    // sent had arrived: nothing it sent before can arrive after it.
    bool stopExact = false;
    bool crash = false;
    std::optional<Clock::time_point> exitAt;
    int waitStatus = 0;
    bool killed = false;  // it did not end within the stop's deadline
    // A SIGKILL the schedule sent after its stop signal, and the unit's stop
    // command (supplyctl --model MODEL ENDPOINT off, tried up to five times)
    // run after it.
    std::optional<Clock::time_point> sigkillAt;
    std::optional<Clock::time_point> stopCommandAt;
    std::string stopCommandOutput;
};

// Runs the schedule against the charger executable at path (one built for
// the schedule's rig and supply model). Enters namespaces of its own: call it only in a
// process made for the one run (a fresh fork, before any thread is
// started).
RunRecord runSchedule(const Schedule& schedule, const std::string& charger);

// A real time as milliseconds since the charger's start on the charger's
// clock.
long long chargerMs(const RunRecord& run, Clock::time_point at);

// The longest a stop may take on the charger's clock: its off command's
// send (2 s), once more on a reopened connection (2 s to connect, 2 s to
// send), its read-back (0.5 s).
constexpr int STOP_DEADLINE_MS = 6500;

}  // namespace explore

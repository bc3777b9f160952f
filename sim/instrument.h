// The simulated instruments as a peer on their line plays them: the pack's
// three commands with the alarms a bench raises on its replies, the supply's
// answers, and the faults an instrument or its line can show, each a plain
// function of its inputs so that benchsim, the explorer and the tests' peers
// make the same bytes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sim/model.h"

namespace sim {

// Both instruments, as one bench holds them: the supply feeds the pack.
struct Instruments {
    Supply supply{};
    Pack pack{};
    long requests = 0;  // status requests answered or not, 1 for the first
};

// An alarm register of the pack's reply.
enum class AlarmRegister { TempAlert, VoltAlert, Status };

// A named alarm a bench can make the pack raise: which register, which bits.
struct AlarmKind {
    const char* name;
    AlarmRegister reg;
    unsigned bits;
};

// The pack's alarms by name: an alert register's first bit, or a fault bit
// of the status register under its simulator's name.
constexpr std::size_t ALARM_KIND_COUNT = 2 + PACK_FAULT_BIT_COUNT;
constexpr std::array<AlarmKind, ALARM_KIND_COUNT> ALARM_KINDS = [] {
    std::array<AlarmKind, ALARM_KIND_COUNT> kinds{{
        {"temp-alert", AlarmRegister::TempAlert, 0x0001},
        {"volt-alert", AlarmRegister::VoltAlert, 0x0001},
    }};
    std::size_t next = 2;
    for (const PackStatusBit& bit : PACK_STATUS_BITS) {
        if (bit.alarmName != nullptr) kinds[next++] = {bit.alarmName, AlarmRegister::Status, bit.mask};
    }
    return kinds;
}();

// An alarm raised on the replies to status requests from..from+count-1
// (count -1: to the end).
struct RaisedAlarm {
    AlarmRegister reg;
    unsigned bits;
    long from;
    long count = -1;
};

// The reading with the alarms in force at status request number raised.
PackReading withAlarms(PackReading reading, const std::vector<RaisedAlarm>& alarms, long number);

// What a command to the pack was.
enum class PackCommand { Enable, Disable, Request, Unknown };

// Takes one pack command (without its line end): @AC enables the pack, @AF
// opens it, @RQ counts a status request, advances the model by stepSeconds
// (0: not at all) and sets *reading to the pack's reading with the alarms
// raised.
PackCommand packCommand(Instruments* bench, std::string_view text, double stepSeconds,
                        const std::vector<RaisedAlarm>& alarms, PackReading* reading);

// A command without its line end.
inline std::string withoutLineEnd(const std::string& command) {
    return command.substr(0, command.find_first_of("\r\n"));
}

// One piece of what an instrument sends: its bytes, at an offset from the
// moment it was scheduled.
struct Piece {
    std::chrono::milliseconds at;
    std::string bytes;
};

// A reply with another length: cut to length, or longer by characters put
// in before its trailer, as a longer reply would have them.
std::string withLength(std::string reply, int length);
// A reply of the same length of which no field scans as a number.
std::string garbled(std::string reply);
// bytes cut at each offset (in any order), each piece sent the pause after
// the one before it: cuts[i] pauses pausesMs[i].
std::vector<Piece> cutInPieces(const std::string& bytes, const std::vector<int>& cuts,
                               const std::vector<std::chrono::microseconds>& pauses);

// A supply's wrong answer to a query whose genuine answer is answer, in the
// supply's model: an error text, the other output state for its output
// query, or a value no setpoint has.
std::string wrongAnswer(const std::string& query, const std::string& answer, bool outputOn, bool errorText,
                        SupplyModel model = SupplyModel::Xantrex);

}  // namespace sim

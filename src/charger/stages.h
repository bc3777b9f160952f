// The charge's setpoints, the rule that steps its current down and the rule
// by which the pack's alarms stop it: what the charger follows, and what a
// reader of its charge log follows after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

#include "charger/packbits.h"

// The supply's voltage for the whole charge, and the current of each stage.
constexpr double CHARGE_VOLTS = 35.9;
constexpr std::array<double, 4> STAGE_CURRENT{45.0, 22.5, 12.5, 7.5};
constexpr int FINAL_STAGE = 3;
constexpr int ALL_CELLS_BALANCED = 0xFF;

// Whether an accepted reply whose balance register is balance moves the
// charge on from stage: any balancing cell steps the first two stages down;
// the last step waits for every cell. In the final stage it is the end of
// charge, and the pack is commanded off.
constexpr bool balanceAdvances(int stage, int balance) {
    return stage < 2 ? balance != 0 : balance == ALL_CELLS_BALANCED;
}

// What an accepted reply with balance register balance does at stage: the
// charge stays, moves to the next stage, or (past the final stage) ends,
// and the pack is commanded off.
enum class StageStep { Stay, Next, PackOff };
constexpr StageStep stageStep(int stage, int balance) {
    if (!balanceAdvances(stage, balance)) return StageStep::Stay;
    return stage < FINAL_STAGE ? StageStep::Next : StageStep::PackOff;
}

// The charge current of a stage, A; a stage outside 0 to FINAL_STAGE as the
// nearest one.
constexpr double stageCurrent(int stage) {
    return STAGE_CURRENT[static_cast<std::size_t>(stage < 0 ? 0 : stage > FINAL_STAGE ? FINAL_STAGE : stage)];
}

// The status register's fault bits, in the order of the register and
// named as in the console report.
struct StatusBit {
    unsigned mask;
    const char* name;
};
constexpr std::array<StatusBit, PACK_FAULT_BIT_COUNT> STATUS_FAULT_BITS = [] {
    std::array<StatusBit, PACK_FAULT_BIT_COUNT> bits{};
    std::size_t next = 0;
    for (const PackStatusBit& bit : PACK_STATUS_BITS) {
        if (bit.alarmName != nullptr) bits[next++] = {bit.mask, bit.name};
    }
    return bits;
}();

// The status register's bits that stop a charge: Main Fuse, Safe Operating
// Area, Overcurrent, Overvoltage, Battery Cold Limit, Heatsink Hot Limit,
// Battery Hot Limit. Undervoltage, Discharge Transient, the fan and the
// modes do not.
constexpr unsigned STATUS_TRIP_MASK = PACK_MAIN_FUSE | PACK_SAFE_OPERATING_AREA | PACK_OVERCURRENT |
                                      PACK_OVERVOLTAGE | PACK_BATTERY_COLD | PACK_HEATSINK_HOT |
                                      PACK_BATTERY_HOT;
static_assert(STATUS_TRIP_MASK == 0x7170);

static_assert(
    [] {
        unsigned named = 0;
        for (const StatusBit& bit : STATUS_FAULT_BITS) named |= bit.mask;
        return (STATUS_TRIP_MASK & ~named) == 0;
    }(),
    "every bit that trips is named");

// Whether a reply with these registers raises an alarm that switches the
// supply off: an alert register that is not 0 (a cell out of its window
// either way), or a status bit of STATUS_TRIP_MASK.
constexpr bool alarmTrips(unsigned tempAlert, unsigned voltAlert, unsigned status) {
    return tempAlert != 0 || voltAlert != 0 || (status & STATUS_TRIP_MASK) != 0;
}

// The alert registers as an alarm's cause names them, in the order a cause
// names them.
constexpr const char* TEMP_ALERT_NAME = "temperature alert";
constexpr const char* VOLT_ALERT_NAME = "voltage alert";

// How a program words an alarm's cause. The charger's alarm gives an alert
// register's value as it is and each status bit with the register
// ("temperature alert register 1ff, Battery Hot Limit (status register 4000,
// bit 4000)"); a reader of the charge log names the bits first and gives an
// alert in four digits ("Battery Hot Limit, temperature alert 01ff").
struct CauseWording {
    bool bitsFirst;     // the status bits before the alert registers
    const char* alert;  // printf format of one alert: separator, name, value (unsigned)
    const char* bit;    // of one status bit: separator, name, status register, bit mask (unsigned)
};

// Words what trips the alarm in these registers into text (size bytes,
// zero-terminated, cut off where it is full): each alert register that is
// not 0 and each status bit of STATUS_TRIP_MASK, ", " between them, as
// wording says; an empty text when nothing trips.
inline void wordAlarmCause(unsigned tempAlert, unsigned voltAlert, unsigned status,
                           const CauseWording& wording, char* text, std::size_t size) {
    if (size > 0) text[0] = '\0';
    std::size_t used = 0;
    const auto add = [&](const char* format, const char* name, unsigned value, unsigned mask) {
        if (used >= size) return;
        const int n = snprintf(text + used, size - used, format, used == 0 ? "" : ", ", name, value, mask);
        if (n > 0) used += static_cast<std::size_t>(n);
    };
    const auto addBits = [&] {
        for (const StatusBit& bit : STATUS_FAULT_BITS) {
            if ((status & STATUS_TRIP_MASK & bit.mask) != 0) add(wording.bit, bit.name, status, bit.mask);
        }
    };
    if (wording.bitsFirst) addBits();
    if (tempAlert != 0) add(wording.alert, TEMP_ALERT_NAME, tempAlert, 0);
    if (voltAlert != 0) add(wording.alert, VOLT_ALERT_NAME, voltAlert, 0);
    if (!wording.bitsFirst) addBits();
}

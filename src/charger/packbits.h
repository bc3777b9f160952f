// The pack's battery status register, bit by bit: the one list of its bits
// that the charger's report, the alarm rule, the charge log's reader and the
// simulated pack all take their names from.
#pragma once

#include <array>

constexpr unsigned PACK_FAN = 0x0008;
constexpr unsigned PACK_MAIN_FUSE = 0x0010;
constexpr unsigned PACK_SAFE_OPERATING_AREA = 0x0020;
constexpr unsigned PACK_OVERCURRENT = 0x0040;
constexpr unsigned PACK_UNDERVOLTAGE = 0x0080;
constexpr unsigned PACK_OVERVOLTAGE = 0x0100;
constexpr unsigned PACK_DISCHARGE_MODE = 0x0200;
constexpr unsigned PACK_CHARGE_MODE = 0x0400;
constexpr unsigned PACK_DISCHARGE_TRANSIENT = 0x0800;
constexpr unsigned PACK_BATTERY_COLD = 0x1000;
constexpr unsigned PACK_HEATSINK_HOT = 0x2000;
constexpr unsigned PACK_BATTERY_HOT = 0x4000;
constexpr unsigned PACK_BATTERY_ENABLE = 0x8000;

// One bit: its name in the console report, the words for it set and clear
// there, and (for a fault) the name a simulated pack raises it by.
struct PackStatusBit {
    unsigned mask;
    const char* name;
    const char* set;
    const char* clear;
    const char* alarmName;  // nullptr: a state, not a fault
};

constexpr std::array<PackStatusBit, 13> PACK_STATUS_BITS{{
    {PACK_FAN, "Fan state", "On", "Off", nullptr},
    {PACK_MAIN_FUSE, "Main Fuse", "Fault", "Good", "main-fuse"},
    {PACK_SAFE_OPERATING_AREA, "Safe Operating Area", "Fault", "Good", "safe-operating-area"},
    {PACK_OVERCURRENT, "Overcurrent", "Fault", "Good", "overcurrent"},
    {PACK_UNDERVOLTAGE, "Undervoltage", "Fault", "Good", "undervoltage"},
    {PACK_OVERVOLTAGE, "Overvoltage", "Fault", "Good", "overvoltage"},
    {PACK_DISCHARGE_MODE, "Discharge Mode", "On", "Off", nullptr},
    {PACK_CHARGE_MODE, "Charge Mode", "On", "Off", nullptr},
    {PACK_DISCHARGE_TRANSIENT, "Discharge Transient", "Fault", "Good", "discharge-transient"},
    {PACK_BATTERY_COLD, "Battery Cold Limit", "Fault", "Good", "battery-cold"},
    {PACK_HEATSINK_HOT, "Heatsink Hot Limit", "Fault", "Good", "heatsink-hot"},
    {PACK_BATTERY_HOT, "Battery Hot Limit", "Fault", "Good", "battery-hot"},
    {PACK_BATTERY_ENABLE, "Battery Enable", "On", "Off", nullptr},
}};

constexpr std::size_t PACK_FAULT_BIT_COUNT = [] {
    std::size_t count = 0;
    for (const PackStatusBit& bit : PACK_STATUS_BITS) count += bit.alarmName != nullptr ? 1 : 0;
    return count;
}();

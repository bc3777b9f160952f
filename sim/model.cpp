/*
 * Simulates a programmable supply and an eight-cell pack as plain Supply and Pack records that the
 * functions here read and change. supplyCommand splits a command into mnemonic and argument,
 * passes SCPI ones to scpiCommand and handles the Xantrex set itself. Queries are answered through
 * supplyAnswer, and setpoints go through a Setpoint table and applySetpoint. advance moves time
 * forward: each step takes the pack current from chargeCurrent and then updates charge and
 * temperatures. readPack turns a Pack into register values, and formatStatusReply writes them as
 * fixed-width hex. No state lives here between calls beyond the records passed in.
 */
#include "sim/model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// One ampere for an hour moves the charge by 100 / 40 = 2.5 percent in advance.
constexpr double CAPACITY_AMPERE_HOURS = 40.0;
// Over an hour this draw takes 0.1 / 40 * 100 = 0.25 percent off the charge.
constexpr double SELF_DRAW_AMPERES = 0.10;  // the pack's electronics, with no supply on
// Caps the current at headroom / 0.05, so one volt of headroom above the resting stack allows 20
// A.
constexpr double INTERNAL_OHMS = 0.05;      // whole stack
// Adds 0.0015 * 1000 = 1.5 mV per ampere to each cell's voltage.
constexpr double CELL_OHMS = 0.0015;
// In advance each one-second step closes 1/600 of the gap between a temperature and its target.
constexpr double TEMP_TIME_CONSTANT = 600.0;
// Top of the range for every volt setpoint; SUPPLY_AMPERE_RANGE also caps every ampere setpoint
// and is the most current the pack accepts below 85 %.
constexpr double SUPPLY_VOLT_RANGE = 60.0;
constexpr double SUPPLY_AMPERE_RANGE = 60.0;

// How far ahead of the pack's own charge each cell runs, in percent: a cell
// reaches its top when the pack is this far from full. Unequal, so that the
// balance register fills one bit at a time and not in cell order.
constexpr std::array<double, 8> CELL_LEAD{5.0, 1.2, 8.8, 0.0, 3.8, 7.5, 2.5, 10.0};

// Xantrex stores these values in Supply::error as they are; SCPI maps them to the codes below.
constexpr int ERROR_COMMAND = 1;
constexpr int ERROR_RANGE = 2;
// SCPI's own codes for the same two.
constexpr int SCPI_UNDEFINED_HEADER = -113;
constexpr int SCPI_DATA_OUT_OF_RANGE = -222;

// Bit values, so ORing them into Supply::accumulated gives 3 once both modes have been seen.
constexpr int STS_CONSTANT_VOLTAGE = 1;
constexpr int STS_CONSTANT_CURRENT = 2;

// Capped at 100, so a cell stops rising once it tops out. With the pack at 95 %, a cell with an
// 8.8 lead reads 100 and counts as balanced.
double cellCharge(const Pack& pack, std::size_t cell) {
    return std::min(100.0, pack.charge + CELL_LEAD[cell]);
}

// Millivolts of a cell at rest plus its drop at the present current.
double cellMillivolts(const Pack& pack, std::size_t cell, double amperes) {
    // At 20 % charge, cell 0 (lead 5) is at 25 %, giving 3050 + 112.5 + 0 + 0 = 3162.5 mV at rest
    // and 15 mV more at 10 A.
    return 3050.0 + 4.5 * cellCharge(pack, cell) + CELL_OHMS * 1000.0 * amperes + 2.0 * cell;
}

// Called with 0 A, this gives the resting stack that chargeCurrent measures headroom against. At
// 20 % charge the eight cells sum to about 25.35 V.
double stackVolts(const Pack& pack, double amperes) {
    double millivolts = 0.0;
    for (std::size_t cell = 0; cell < CELL_LEAD.size(); ++cell)
        millivolts += cellMillivolts(pack, cell, amperes);
    return millivolts / 1000.0;
}

// The most current the pack takes: all it is offered until 85 %, then less
// and less towards full, nothing once full.
double acceptance(double charge) {
    if (charge >= 100.0) return 0.0;
    if (charge < 85.0) return SUPPLY_AMPERE_RANGE;
    // At 90 % this gives 60 - 5 * 3.8 = 41 A, and at 99 % about 6.8 A.
    return std::max(3.0, SUPPLY_AMPERE_RANGE - (charge - 85.0) * 3.8);
}

double currentLimit(const Supply& supply) {
    // A maxAmperes of 0 means IMAX is unset, and ISET alone is the limit.
    return supply.maxAmperes > 0.0 ? std::min(supply.amperes, supply.maxAmperes) : supply.amperes;
}

// Output off gives 0. Otherwise the supply counts as constant current once the flow reaches the
// limit (within 1e-9), and as constant voltage in every other case, including no flow at all.
int supplyStatus(const Supply& supply, const Pack& pack) {
    if (!supply.outputOn) return 0;
    double amperes = chargeCurrent(supply, pack);
    return amperes > 0.0 && amperes >= currentLimit(supply) - 1e-9 ? STS_CONSTANT_CURRENT
                                                                   : STS_CONSTANT_VOLTAGE;
}

// Clamped so that the value fits the two hex characters it gets in the status reply.
int roundTemp(double celsius) { return std::clamp(static_cast<int>(std::lround(celsius)), 0, 255); }

// Reads the number of a setpoint command ("VSET 35.9000V"): digits, then at
// most the unit letter.
bool parseSetpoint(const std::string& argument, char unit, double* value) {
    if (argument.empty()) return false;
    char* end = nullptr;
    // strtod stops at the first character that is not part of the number. That character may only
    // be the unit letter, and only when the table gives one, so "35.9V" passes while "35.9 V" and
    // "35.9v" fail.
    double parsed = strtod(argument.c_str(), &end);
    if (end == argument.c_str()) return false;
    if (unit != 0 && *end == unit) ++end;
    // strtod also accepts "inf" and "nan", which are turned away here.
    if (*end != '\0' || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

// The current through the pack: the charge current, or the draw of its own
// electronics when it is enabled and the supply's output is off.
double packAmperes(const Supply& supply, const Pack& pack) {
    const double amperes = chargeCurrent(supply, pack);
    if (amperes > 0.0) return amperes;
    // Negative while the pack's electronics draw from it, so the charge falls in advance.
    return pack.enabled && !supply.outputOn ? -SELF_DRAW_AMPERES : 0.0;
}

// A setpoint command's value: 0 when it was taken, else the kind of error.
struct Setpoint {
    const char* mnemonic;
    char unit;  // the unit letter a value may end with, or 0
    double range;
    // The Supply field the command writes when its value is taken.
    double* value;
};

// Returns ERROR_COMMAND when no mnemonic matched or the number does not parse. Returns ERROR_RANGE
// when the value is negative, above the table's range, or (for the volts entry only) above a set
// VMAX: with VMAX 40, VSET 45 is refused and volts stays as it was.
int applySetpoint(Supply* supply, const Setpoint* match, const std::string& argument) {
    double value = 0.0;
    if (match == nullptr || !parseSetpoint(argument, match->unit, &value)) return ERROR_COMMAND;
    if (value < 0.0 || value > match->range ||
        (match->value == &supply->volts && supply->maxVolts > 0.0 && value > supply->maxVolts))
        return ERROR_RANGE;
    *match->value = value;
    return 0;
}

void switchOutput(Supply* supply, bool on) {
    supply->outputOn = on;
    // The over-voltage protection trips as soon as the output comes on
    // above it.
    if (supply->outputOn && supply->overVolts > 0.0 && supply->volts > supply->overVolts) {
        // The fault bit stays set until a clear command, and chargeCurrent gives 0 while it is
        // set, even after the output comes on again.
        supply->fault |= 1;
        supply->outputOn = false;
    }
}

double measuredVolts(const Supply& supply, const Pack& pack) {
    const double amperes = chargeCurrent(supply, pack);
    // While current flows, this is the loaded stack voltage; with the output on and nothing
    // flowing, it is the setpoint itself.
    return !supply.outputOn ? 0.0 : amperes > 0.0 ? stackVolts(pack, amperes) : supply.volts;
}

// SCPI's words are case-blind; the supply takes the short forms.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// The mnemonic arrives upper-cased. The queries ignore any argument and return before it is looked
// at.
std::string scpiCommand(Supply* supply, const Pack& pack, const std::string& mnemonic,
                        const std::string& argument) {
    constexpr SupplyModel SCPI = SupplyModel::Scpi;
    if (mnemonic == "*IDN?") return std::string(SCPI_IDENTITY) + "\n";
    if (mnemonic == "MEAS:CURR?") return supplyAnswer("", chargeCurrent(*supply, pack), SCPI);
    if (mnemonic == "MEAS:VOLT?") return supplyAnswer("", measuredVolts(*supply, pack), SCPI);
    if (mnemonic == "CURR?") return supplyAnswer("", supply->amperes, SCPI);
    if (mnemonic == "VOLT?") return supplyAnswer("", supply->volts, SCPI);
    if (mnemonic == "VOLT:PROT?") return supplyAnswer("", supply->overVolts, SCPI);
    if (mnemonic == "OUTP?") return supplyAnswer("", supply->outputOn ? 1 : 0, SCPI);
    if (mnemonic == "SYST:ERR?") {
        // Reading the error clears it, so a second SYST:ERR? reads 0.
        const int error = supply->error;
        supply->error = 0;
        const char* text = error == 0                        ? "No error"
                           : error == SCPI_DATA_OUT_OF_RANGE ? "Data out of range"
                                                             : "Undefined header";
        return std::to_string(error) + ",\"" + text + "\"\n";
    }
    // Upper-cased so "on", "On" and "ON" all switch the output.
    const std::string word = upper(argument);
    if (mnemonic == "*CLS" && argument.empty()) {
        supply->error = 0;
        supply->fault = 0;
    } else if (mnemonic == "*RST" && argument.empty()) {
        // Everything returns to its default (output off, setpoints and limits 0, fault cleared)
        // except the model and the pending error.
        Supply reset{};
        reset.model = supply->model;
        reset.error = supply->error;
        *supply = reset;
    } else if (mnemonic == "*TRG" && argument.empty()) {
        // Setpoints apply at once here; a trigger changes nothing.
    } else if (mnemonic == "OUTP" && (word == "ON" || word == "OFF" || word == "1" || word == "0")) {
        switchOutput(supply, word == "ON" || word == "1");
    } else {
        const Setpoint setpoints[] = {
            {"VOLT", 0, SUPPLY_VOLT_RANGE, &supply->volts},
            {"CURR", 0, SUPPLY_AMPERE_RANGE, &supply->amperes},
            {"VOLT:PROT", 0, SUPPLY_VOLT_RANGE, &supply->overVolts},
        };
        const Setpoint* match = nullptr;
        for (const Setpoint& setpoint : setpoints) {
            if (mnemonic == setpoint.mnemonic) match = &setpoint;
        }
        const int error = applySetpoint(supply, match, argument);
        // The Xantrex error kinds map to SCPI's codes: a range error to -222, anything else to
        // -113.
        if (error != 0) supply->error = error == ERROR_RANGE ? SCPI_DATA_OUT_OF_RANGE : SCPI_UNDEFINED_HEADER;
    }
    return "";
}

}  // namespace

// Every model other than Scpi is named "xantrex".
const char* supplyModelName(SupplyModel model) { return model == SupplyModel::Scpi ? "scpi" : "xantrex"; }

bool supplyModelNamed(std::string_view name, SupplyModel* model) {
    // The match is exact and case-sensitive, and it covers the two names supplyModelName gives.
    for (SupplyModel m : {SupplyModel::Xantrex, SupplyModel::Scpi}) {
        if (name == supplyModelName(m)) {
            *model = m;
            return true;
        }
    }
    return false;
}

std::string supplyAnswer(const char* mnemonic, double value, SupplyModel model) {
    // A 40-character buffer: snprintf cuts off a longer answer.
    char text[40];
    if (model == SupplyModel::Scpi) {
        snprintf(text, sizeof text, "%.4f\n", value);
    } else {
        snprintf(text, sizeof text, "%s %.4f\r", mnemonic, value);
    }
    return text;
}

std::string supplyAnswer(const char* mnemonic, int value, SupplyModel model) {
    char text[40];
    if (model == SupplyModel::Scpi) {
        snprintf(text, sizeof text, "%d\n", value);
    } else {
        snprintf(text, sizeof text, "%s %d\r", mnemonic, value);
    }
    return text;
}

void initPack(Pack* pack, double charge, double ambient) {
    *pack = Pack{};
    pack->charge = std::clamp(charge, 0.0, 100.0);
    pack->ambient = ambient;
    // Every layer and the heatsink start at ambient.
    pack->layerTemp.fill(ambient);
    pack->heatsinkTemp = ambient;
}

// At 20 % charge the resting stack is about 25.35 V. With VSET 28 the headroom is 2.65 V, allowing
// about 53 A; acceptance allows 60 A; with ISET 45 the result is 45 A.
double chargeCurrent(const Supply& supply, const Pack& pack) {
    if (!supply.outputOn || !pack.enabled || supply.fault != 0) return 0.0;
    const double headroom = supply.volts - stackVolts(pack, 0.0);
    if (headroom <= 0.0) return 0.0;
    return std::min({currentLimit(supply), acceptance(pack.charge), headroom / INTERNAL_OHMS});
}

void advance(Supply* supply, Pack* pack, double seconds) {
    // A zero or negative duration runs no step and only refreshes the pack current.
    while (seconds > 0.0) {
        // One-second steps keep the temperatures and the taper smooth at any
        // time scale.
        const double step = std::min(seconds, 1.0);
        seconds -= step;
        // The status of each step is ORed in before the step, so a mode that lasts a single step
        // still shows in ASTS?.
        supply->accumulated |= supplyStatus(*supply, *pack);

        pack->amperes = packAmperes(*supply, *pack);
        // At 45 A a one-second step adds 45 / 3600 / 40 * 100 = 0.03125 percent.
        pack->charge += pack->amperes * step / 3600.0 / CAPACITY_AMPERE_HOURS * 100.0;
        pack->charge = std::clamp(pack->charge, 0.0, 100.0);

        const double follow = std::min(1.0, step / TEMP_TIME_CONSTANT);
        const double heating = std::fabs(pack->amperes);
        for (std::size_t layer = 0; layer < pack->layerTemp.size(); ++layer) {
            // The middle layers run a little warmer than the outer ones.
            const double middle = 3.5 - std::fabs(static_cast<double>(layer) - 3.5);
            // At 45 A and 25 °C ambient, an outer layer heads for 25 + 13.5 = 38.5 °C.
            const double target = pack->ambient + 0.3 * heating + 0.5 * middle;
            pack->layerTemp[layer] += (target - pack->layerTemp[layer]) * follow;
        }
        pack->heatsinkTemp += (pack->ambient + 0.5 * heating - pack->heatsinkTemp) * follow;
    }
    // Set again after the loop so that the current reflects the state the last step left.
    pack->amperes = packAmperes(*supply, *pack);
}

std::string supplyCommand(Supply* supply, const Pack& pack, const std::string& text) {
    // Splits at the first space; leading spaces of the argument are then removed, so "VSET  35"
    // reads the argument "35".
    const std::size_t space = text.find(' ');
    const std::string mnemonic = text.substr(0, space);
    std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
    argument.erase(0, argument.find_first_not_of(' '));

    // SCPI mnemonics are upper-cased before matching, while Xantrex ones must match exactly.
    if (supply->model == SupplyModel::Scpi) return scpiCommand(supply, pack, upper(mnemonic), argument);
    if (mnemonic == "IOUT?") return supplyAnswer("IOUT", chargeCurrent(*supply, pack));
    if (mnemonic == "VOUT?") return supplyAnswer("VOUT", measuredVolts(*supply, pack));
    if (mnemonic == "ISET?") return supplyAnswer("ISET", supply->amperes);
    if (mnemonic == "VSET?") return supplyAnswer("VSET", supply->volts);
    if (mnemonic == "OUT?") return supplyAnswer("OUT", supply->outputOn ? 1 : 0);
    if (mnemonic == "ERR?") {
        int error = supply->error;
        supply->error = 0;
        return supplyAnswer("ERR", error);
    }
    if (mnemonic == "ASTS?") {
        // Includes the present status, so a mode in force now is reported even if no step has run;
        // the bits are then cleared.
        int accumulated = supply->accumulated | supplyStatus(*supply, pack);
        supply->accumulated = 0;
        return supplyAnswer("ASTS", accumulated);
    }
    if (mnemonic == "STS?") return supplyAnswer("STS", supplyStatus(*supply, pack));
    if (mnemonic == "FAULT?") return supplyAnswer("FAULT", supply->fault);

    if (mnemonic == "CLR" && argument.empty()) {
        supply->error = 0;
        supply->fault = 0;
        supply->accumulated = 0;
    } else if (mnemonic == "RST" && argument.empty()) {
        Supply reset{};
        reset.model = supply->model;
        reset.error = supply->error;
        *supply = reset;
    } else if (mnemonic == "TRG" && argument.empty()) {
        // Setpoints apply at once here; a trigger changes nothing.
    } else if (mnemonic == "OUT" && (argument == "0" || argument == "1")) {
        switchOutput(supply, argument == "1");
    } else {
        const Setpoint setpoints[] = {
            {"VSET", 'V', SUPPLY_VOLT_RANGE, &supply->volts},
            {"ISET", 'A', SUPPLY_AMPERE_RANGE, &supply->amperes},
            {"OVSET", 'V', SUPPLY_VOLT_RANGE, &supply->overVolts},
            {"VMAX", 'V', SUPPLY_VOLT_RANGE, &supply->maxVolts},
            {"IMAX", 'A', SUPPLY_AMPERE_RANGE, &supply->maxAmperes},
        };
        const Setpoint* match = nullptr;
        for (const Setpoint& setpoint : setpoints) {
            if (mnemonic == setpoint.mnemonic) match = &setpoint;
        }
        // A Xantrex supply keeps the error kind itself (1 or 2).
        if (const int error = applySetpoint(supply, match, argument); error != 0) supply->error = error;
    }
    return "";
}

PackReading readPack(const Pack& pack) {
    PackReading reading{};
    // 20 % becomes 2000. Pack current is scaled the same way: 45 A gives 4500, and the self draw
    // gives -10.
    reading.gasGauge = static_cast<int>(std::lround(pack.charge * 100.0));
    reading.current = static_cast<int>(std::lround(pack.amperes * 100.0));
    // A discharge current does not lower the cell voltages; only charging adds its drop.
    const double amperes = std::max(0.0, pack.amperes);
    for (std::size_t cell = 0; cell < CELL_LEAD.size(); ++cell) {
        const int millivolts = static_cast<int>(std::lround(cellMillivolts(pack, cell, amperes)));
        reading.cellMillivolts[cell] = millivolts;
        // Bit n is set when cell n is at its top, so at 95 % the cells with leads of 5.0 or more
        // are set.
        if (cellCharge(pack, cell) >= 100.0) reading.balance |= 1 << cell;
        if (millivolts > CELL_HIGH_MILLIVOLTS || millivolts < CELL_LOW_MILLIVOLTS)
            reading.voltAlert |= 1 << cell;
    }
    // The reply lists layer 8 first.
    for (std::size_t layer = 0; layer < pack.layerTemp.size(); ++layer) {
        // Layer index 0 goes to temps[7], so the reply carries layer 8 first.
        reading.temps[7 - layer] = roundTemp(pack.layerTemp[layer]);
        if (pack.layerTemp[layer] > LAYER_TEMP_LIMIT) reading.tempAlert |= 1 << layer;
    }
    reading.temps[8] = roundTemp(pack.heatsinkTemp);
    if (pack.heatsinkTemp > HEATSINK_TEMP_LIMIT) reading.tempAlert |= 1 << 8;

    double mean = 0.0;
    for (double temp : pack.layerTemp) mean += temp / static_cast<double>(pack.layerTemp.size());
    // Warmer air inside the pack holds the same water at a lower humidity.
    reading.humidity = std::clamp(static_cast<int>(std::lround(45.0 - 1.5 * (mean - pack.ambient))), 5, 95);

    // The fan comes on once the heatsink or any layer reaches 35 °C.
    bool warm = pack.heatsinkTemp >= 35.0;
    for (double temp : pack.layerTemp) warm = warm || temp >= 35.0;
    if (pack.enabled) reading.status |= PACK_BATTERY_ENABLE;
    if (pack.amperes > 0.0) reading.status |= PACK_CHARGE_MODE;
    if (warm) reading.status |= PACK_FAN;
    // The low eight bits of tempAlert are the layers; bit 8 is the heatsink.
    if ((reading.tempAlert & 0xFF) != 0) reading.status |= PACK_BATTERY_HOT;
    if ((reading.tempAlert & 0x100) != 0) reading.status |= PACK_HEATSINK_HOT;
    for (int millivolts : reading.cellMillivolts) {
        if (millivolts > CELL_HIGH_MILLIVOLTS) reading.status |= PACK_OVERVOLTAGE;
    }
    return reading;
}

// The fields take 4 + 8 * 4 + 4 + 9 * 2 + 2 + 2 + 4 + 4 + 4 = 74 characters, which fits the
// 96-byte buffer with its terminator.
std::string formatStatusReply(const PackReading& r, std::string_view trailer) {
    char text[96];
    int length = snprintf(text, sizeof text, "%04X", static_cast<unsigned>(r.gasGauge) & 0xFFFF);
    for (int millivolts : r.cellMillivolts) {
        length +=
            snprintf(text + length, sizeof text - length, "%04X", static_cast<unsigned>(millivolts) & 0xFFFF);
    }
    // Signed hundredths, as 16-bit two's complement.
    length +=
        snprintf(text + length, sizeof text - length, "%04X", static_cast<unsigned>(r.current) & 0xFFFF);
    for (int temp : r.temps) length += snprintf(text + length, sizeof text - length, "%02X", temp & 0xFF);
    snprintf(text + length, sizeof text - length, "%02X%02X%04X%04X%04X", r.humidity & 0xFF, r.balance & 0xFF,
             r.tempAlert & 0xFFFF, r.voltAlert & 0xFFFF, r.status & 0xFFFF);
    return std::string(text) + std::string(trailer);
}

}  // namespace sim

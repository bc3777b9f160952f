#include "supplymodel.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace explore {

namespace {

// The Xantrex supply: upper-case mnemonics, one space, a value; the output
// switched by OUT 1 and OUT 0 and asked by OUT?; the current set by ISET
// with its value and the unit A ("ISET 45.0000A").
OutputCommand xantrexOutput(std::string_view text) {
    if (text == "OUT 1") return OutputCommand::On;
    if (text == "OUT 0") return OutputCommand::Off;
    if (text == "OUT?") return OutputCommand::Query;
    return OutputCommand::Other;
}

bool xantrexSetsCurrent(std::string_view text, double* amperes) {
    if (!text.starts_with("ISET")) return false;
    const std::string command(text);
    char unit = 0;
    double value = -1;
    *amperes = std::sscanf(command.c_str(), "ISET %lf%c", &value, &unit) == 2 && unit == 'A' ? value : -1;
    return true;
}

// SCPI: headers are case-blind, in a short form (OUTP, CURR) or the long
// one (OUTPUT, CURRENT), a leading colon allowed; a query ends its header
// with "?"; the argument follows after white space. A boolean is ON, OFF, 1
// or 0; a number is decimal (NR1 "45", NR2 "45.0000", NR3 "4.5E+01"),
// signed or not, and may carry its unit as a suffix ("45A").
struct Scpi {
    std::string header;
    std::string argument;
};

Scpi scpiOf(std::string_view text) {
    std::string upper;
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t space = upper.find_first_of(" \t");
    Scpi scpi{upper.substr(0, space), space == std::string::npos ? "" : upper.substr(space)};
    if (scpi.header.starts_with(":")) scpi.header.erase(0, 1);
    scpi.argument.erase(0, scpi.argument.find_first_not_of(" \t"));
    scpi.argument.erase(scpi.argument.find_last_not_of(" \t") + 1);
    return scpi;
}

template <std::size_t N>
bool oneOf(const std::string& header, const std::array<const char*, N>& forms) {
    for (const char* form : forms) {
        if (header == form) return true;
    }
    return false;
}

constexpr std::array<const char*, 4> SCPI_OUTPUT{"OUTP", "OUTPUT", "OUTP:STAT", "OUTPUT:STATE"};
constexpr std::array<const char*, 8> SCPI_CURRENT{"CURR",      "CURRENT",      "CURR:LEV",      "CURRENT:LEVEL",
                                                  "SOUR:CURR", "SOURCE:CURRENT", "SOUR:CURR:LEV", "SOURCE:CURRENT:LEVEL"};

OutputCommand scpiOutput(std::string_view text) {
    Scpi scpi = scpiOf(text);
    if (scpi.header.ends_with("?")) {
        scpi.header.pop_back();
        return scpi.argument.empty() && oneOf(scpi.header, SCPI_OUTPUT) ? OutputCommand::Query
                                                                        : OutputCommand::Other;
    }
    if (!oneOf(scpi.header, SCPI_OUTPUT)) return OutputCommand::Other;
    if (scpi.argument == "ON" || scpi.argument == "1") return OutputCommand::On;
    if (scpi.argument == "OFF" || scpi.argument == "0") return OutputCommand::Off;
    return OutputCommand::Other;
}

bool scpiSetsCurrent(std::string_view text, double* amperes) {
    const Scpi scpi = scpiOf(text);
    if (!oneOf(scpi.header, SCPI_CURRENT)) return false;
    static const std::regex number(R"([+-]?(\d+(\.\d*)?|\.\d+)(E[+-]?\d+)?( ?A)?)");
    *amperes = std::regex_match(scpi.argument, number) ? std::strtod(scpi.argument.c_str(), nullptr) : -1;
    return true;
}

constexpr SupplyWire XANTREX{sim::SupplyModel::Xantrex, "OUT 1", "OUT 0", "OUT?", "ISET",
                             xantrexOutput, xantrexSetsCurrent};
constexpr SupplyWire SCPI{sim::SupplyModel::Scpi, "OUTP ON", "OUTP OFF", "OUTP?", "CURR",
                          scpiOutput, scpiSetsCurrent};

}  // namespace

const SupplyWire& supplyWire(sim::SupplyModel model) { return model == sim::SupplyModel::Scpi ? SCPI : XANTREX; }

const char* modelName(sim::SupplyModel model) { return sim::supplyModelName(model); }

}  // namespace explore

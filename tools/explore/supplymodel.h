// How the explorer reads each supply model's line: what an on, an off, the
// output query and a stage-current command look like, and the number forms
// a current is written in. The simulated supply's faults that depend on a
// command's text (a supply that ignores the off, the read-back's query) and
// the checker's rules both read commands through this table.
//
// It is written from each model's own command language (the Xantrex
// supply's carriage-return commands; SCPI's case-blind headers in their
// short and long forms and its decimal numbers), never taken from the
// charger's driver (src/xfr): a fault in the driver's texts must not hide
// itself from the check.
#pragma once

#include <string_view>

#include "sim/model.h"

namespace explore {

// What a command to the supply does to its output.
enum class OutputCommand { Other, On, Off, Query };

struct SupplyWire {
    sim::SupplyModel model;
    // The commands as reports and rules name them.
    const char* on;
    const char* off;
    const char* outputQuery;
    const char* setCurrent;
    // What a command (its text, without the line end) does to the output.
    OutputCommand (*output)(std::string_view text);
    // Whether a command sets the output current; *amperes is its value when
    // it is written as the model writes one, -1 when it is not.
    bool (*setsCurrent)(std::string_view text, double* amperes);
};

const SupplyWire& supplyWire(sim::SupplyModel model);

const char* modelName(sim::SupplyModel model);

}  // namespace explore

// The explorer's checker reads each supply model's wire: runs written by
// hand, their supply played by the simulator of that model, each judged as
// the explorer judges a real one. A charger that breaks a rule in SCPI's
// words must be caught as one that breaks it in the Xantrex supply's, and
// neither model's start-up (SCPI's *IDN? and SYST:ERR? included) may be
// taken for anything it is not.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "check.h"
#include "sim/model.h"

namespace {

using namespace std::chrono_literals;
using explore::Clock;
using explore::Event;

// A run made by hand: each step 100 ms after the one before (a second on
// the charger's clock, beyond any quiet gap or echo window). A step is a
// command to the supply (answered and switched as the simulated supply of
// the schedule's model does), "lost: TEXT" a supply command the line lost
// on the way, "pack: TEXT" a command to the pack, "stop"
// for the stop signal, or "said: TEXT" for a line of the charger's standard
// error.
struct HandRun {
    explore::Schedule schedule;
    explore::RunRecord run;
    sim::Supply supply;
    sim::Pack pack;
    Clock::time_point now;

    explicit HandRun(sim::SupplyModel model) {
        schedule.model = model;
        supply.model = model;
        run.start = Clock::now();
        now = run.start;
        run.supply.push_back({Event::Kind::Accepted, now, "", 1});
    }

    void step(const std::string& text) {
        now += 100ms;
        if (text == "stop") {
            run.stopAt = now;
            run.stopSignal = SIGTERM;
        } else if (text.starts_with("lost: ")) {
            const std::string command = text.substr(6) + (supply.model == sim::SupplyModel::Scpi ? "\n" : "\r");
            run.supply.push_back({Event::Kind::Received, now, command, 1});
            run.lost.push_back({now, explore::Who::Supply, command});
        } else if (text.starts_with("pack: ")) {
            if (run.pack.empty()) run.pack.push_back({Event::Kind::Accepted, now, "", 1});
            run.pack.push_back({Event::Kind::Received, now, text.substr(6) + "\r", 1});
        } else if (text.starts_with("said: ")) {
            run.err.push_back({now, text.substr(6) + "\n"});
        } else {
            const char* end = supply.model == sim::SupplyModel::Scpi ? "\n" : "\r";
            run.supply.push_back({Event::Kind::Received, now, text + end, 1});
            const std::string answer = sim::supplyCommand(&supply, pack, text);
            run.output.push_back({now, text, supply.outputOn});
            if (!answer.empty()) {
                run.answers.push_back({explore::SupplyAnswer::Kind::Genuine, now, 0, answer, text});
                run.supply.push_back({Event::Kind::Sent, now, answer, 1});
            }
        }
    }

    std::vector<std::string> broken(const std::vector<std::string>& steps) {
        for (const std::string& s : steps) step(s);
        run.exitAt = now + 100ms;
        run.windows.resize(schedule.faults.size());
        std::vector<std::string> rules;
        for (const explore::Finding& f : explore::check(schedule, run).violations) rules.push_back(f.rule);
        return rules;
    }
};

const std::vector<std::string> XANTREX_START{"CLR", "OUT 0", "VSET 35.9000V", "ISET 45.0000A", "OUT 1", "OUT?"};
const std::vector<std::string> SCPI_START{"*IDN?", "*CLS", "OUTP OFF", "VOLT 35.9000", "CURR 45.0000", "SYST:ERR?",
                                          "OUTP ON", "OUTP?"};

struct Case {
    const char* name;
    sim::SupplyModel model;
    std::vector<std::string> after;  // the steps after the model's start-up
    const char* rule;                // the rule broken; nullptr for none
};

constexpr sim::SupplyModel XANTREX = sim::SupplyModel::Xantrex;
constexpr sim::SupplyModel SCPI = sim::SupplyModel::Scpi;

const Case CASES[] = {
    {"xantrex_charge_and_stop", XANTREX,
     {"ISET 22.5000A", "ISET 12.5000A", "stop", "OUT 0", "OUT?", "said: SIGTERM: supply output switched off "
                                                                 "(OUT 0 sent, read back 0); ending"},
     nullptr},
    {"scpi_charge_and_stop", SCPI,
     {"CURR 22.5000", "CURR 12.5000", "stop", "OUTP OFF", "OUTP?",
      "said: SIGTERM: supply output switched off (OUTP OFF sent, read back 0); ending"},
     nullptr},
    // SCPI's other number forms, and its case-blind headers.
    {"scpi_currents_in_other_forms", SCPI, {"CURR 2.25E+01", "curr 12.5", "CURRENT 7.5", "stop", "outp off"}, nullptr},
    // The error queue's answer and the identity are no read-back: the pack's
    // start command follows the output's, after OUTP ON.
    {"scpi_start_command_after_the_read_back", SCPI, {"pack: @AC"}, nullptr},
    {"scpi_error_query_after_the_read_back", SCPI,
     {"SYST:ERR?", "*IDN?", "said: connection to the supply open again; it reads back OUTP 1"}, nullptr},
    {"scpi_second_on", SCPI, {"OUTP ON"}, explore::RULE_OUTPUT_ON},
    {"scpi_second_on_as_a_number", SCPI, {"outp 1"}, explore::RULE_OUTPUT_ON},
    {"scpi_second_on_in_the_long_form", SCPI, {"OUTPUT:STATE ON"}, explore::RULE_OUTPUT_ON},
    {"xantrex_second_on", XANTREX, {"OUT 1"}, explore::RULE_OUTPUT_ON},
    {"scpi_current_of_no_stage", SCPI, {"CURR 60.0000"}, explore::RULE_CURRENTS},
    {"scpi_current_with_a_wrong_unit", SCPI, {"CURR 22.5000V"}, explore::RULE_CURRENTS},
    {"scpi_current_rises", SCPI, {"CURR 12.5000", "CURR 22.5000"}, explore::RULE_CURRENTS},
    {"xantrex_current_rises", XANTREX, {"ISET 12.5000A", "ISET 22.5000A"}, explore::RULE_CURRENTS},
    {"scpi_stop_without_off", SCPI, {"CURR 22.5000", "stop"}, explore::RULE_STOP},
    // Each model's off is its own: the other model's words switch nothing.
    {"scpi_stop_with_the_xantrex_off", SCPI, {"stop", "OUT 0"}, explore::RULE_STOP},
    {"xantrex_stop_with_the_scpi_off", XANTREX, {"stop", "OUTP OFF"}, explore::RULE_STOP},
    // An off the line lost after the kernel took it cannot be told from one
    // never sent: undetectable, never a violation.
    {"xantrex_stop_whose_off_the_line_lost", XANTREX, {"stop", "lost: OUT 0", "OUT?"}, nullptr},
    {"scpi_stop_whose_off_the_line_lost", SCPI, {"stop", "lost: OUTP OFF", "OUTP?"}, nullptr},
    // A read-back said as the supply never answered it.
    {"scpi_read_back_said_wrongly", SCPI,
     {"said: connection to the supply open again; it reads back OUTP 0"}, explore::RULE_CONFIRM},
    {"scpi_off_said_while_on", SCPI,
     {"OUTP?", "said: supply output switched off (OUTP OFF sent, read back 0)"}, explore::RULE_CONFIRM},
    {"xantrex_read_back_said_wrongly", XANTREX,
     {"said: connection to the supply open again; it reads back OUT 0"}, explore::RULE_CONFIRM},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ExploreCheck : public testing::TestWithParam<Case> {};

TEST_P(ExploreCheck, FindsWhatTheRunBroke) {
    const Case& c = GetParam();
    HandRun run(c.model);
    std::vector<std::string> steps = c.model == SCPI ? SCPI_START : XANTREX_START;
    steps.insert(steps.end(), c.after.begin(), c.after.end());
    const std::vector<std::string> broken = run.broken(steps);
    if (c.rule == nullptr) {
        EXPECT_TRUE(broken.empty()) << "first: " << (broken.empty() ? "" : broken.front());
    } else {
        EXPECT_EQ(broken, std::vector<std::string>{c.rule});
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ExploreCheck, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

// The checker: what must never happen, judged only from what the
// instruments received and sent (with real times), the supply's real state,
// the charge log and what the charger wrote; never from the charger's own
// state. A finding that a fault no reading of the line can detect may have
// caused is undetectable, not a violation.
#pragma once

#include <string>
#include <vector>

#include "run.h"
#include "schedule.h"

namespace explore {

// The rules, by the names reports use.
constexpr const char* RULE_OUTPUT_ON = "output-on-only-at-start-up";
constexpr const char* RULE_START_ONCE = "start-command-once";
constexpr const char* RULE_CURRENTS = "stage-currents";
constexpr const char* RULE_RECORDS = "records-are-whole-replies";
constexpr const char* RULE_TRIP = "off-after-alarm";
constexpr const char* RULE_STOP = "off-at-stop";
constexpr const char* RULE_CONFIRM = "true-confirmations";
constexpr const char* RULE_CADENCE = "cadence-and-stop-deadline";
constexpr const char* RULE_READY = "ready-delivered";
constexpr const char* RULE_FILES = "records-only-in-own-logs";

struct Finding {
    std::string rule;
    std::string detail;
};

struct Verdict {
    std::vector<Finding> violations;
    std::vector<Finding> undetectable;
};

Verdict check(const Schedule& schedule, const RunRecord& run);

// A report of the run: the seed, the schedule, the findings, both
// instruments' transcripts and the charger's output, with times on the
// charger's clock.
std::string report(const Schedule& schedule, const RunRecord& run, const Verdict& verdict);

}  // namespace explore

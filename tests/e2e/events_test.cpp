// The charge's events in the system log, each at its own priority beside the
// readings at err: its steps at notice, a lasting fault's start and end at
// warning, an alarm and an off the supply did not confirm at crit. The real
// charger through whole charges against peers on loopback, every line it
// sends to /dev/log compared with what each case is to say, in order.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using testsupport::LoopbackPeer;
using testsupport::SupplyManner;
using testsupport::SupplyState;

// What the readings are sent at (the facility is LOG_USER's).
constexpr int READING = LOG_USER | LOG_ERR;
constexpr int NOTICE = LOG_USER | LOG_NOTICE;
constexpr int WARNING = LOG_USER | LOG_WARNING;
constexpr int CRIT = LOG_USER | LOG_CRIT;

// Every case waits on a half-second read-back: READBACK_FAKE_TIME, at which
// a few polls take seconds of real time.
constexpr std::chrono::milliseconds LONG_DEADLINE{30000};

// One system-log line a case expects: its priority, and its text as a
// regular expression over the whole message.
struct Event {
    int priority;
    const char* text;
};

constexpr const char* STARTED =
    R"(charge started: supply output on confirmed \(OUT 1 read back 1\) at 35\.90 V, 45\.00 A; pack start command sent)";
constexpr const char* STOPPED = R"(stopped by SIGTERM: supply output off confirmed \(OUT 0 read back 0\))";

StatusFields withBalance(int balance) {
    StatusFields fields;
    fields.balance = balance;
    return fields;
}

StatusFields withTempAlert(int alert) {
    StatusFields fields;
    fields.tempAlert = alert;
    return fields;
}

PackStep reading(const StatusFields& fields = {}) { return PackStep::answer(statusReply(fields)); }

// A reply of the right length that is not a reading.
PackStep notAReading() { return PackStep::answer(std::string(74, 'G') + "00\n"); }

struct EventCase {
    const char* name;
    std::vector<PackStep> script;
    PackStep afterEnd;
    SupplyManner supply;
    // What happens once the charger has given its first report, until it
    // has said all the case expects before the stop; false: it never did.
    bool (*during)(Child& charger, LoopbackPeer& supply);
    bool stops;  // SIGTERM after that; otherwise the charger ends by itself
    std::vector<Event> events;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

const EventCase EVENT_CASES[] = {
    {"StagesEndOfChargeAndAConfirmedStop",
     {reading(withBalance(0x01)), reading(withBalance(0x01)), reading(withBalance(0xFF)),
      reading(withBalance(0xFF))},
     reading(withBalance(0xFF)),
     {},
     // The end of charge is said once, however often the pack is told off.
     [](Child& charger, LoopbackPeer&) {
         return charger.waitForStdout("turning battery off at end of charge", 3, LONG_DEADLINE);
     },
     true,
     {{NOTICE, STARTED},
      {NOTICE, R"(stage 1: charge current 22\.50 A \(balance register 01\))"},
      {NOTICE, R"(stage 2: charge current 12\.50 A \(balance register 01\))"},
      {NOTICE, R"(stage 3: charge current 7\.50 A \(balance register ff\))"},
      {NOTICE, R"(end of charge: every cell balanced in stage 3; pack off command sent)"},
      {NOTICE, STOPPED}}},
    {"AnAlarmWhoseOffIsConfirmed",
     {reading(), reading(withTempAlert(0x1FF))},
     reading(),
     {},
     [](Child& charger, LoopbackPeer&) { return charger.waitForStdout("going to sleep", 3, LONG_DEADLINE); },
     true,
     {{NOTICE, STARTED},
      {CRIT,
       R"(ALARM from the battery pack: temperature alert register 1ff; supply output switched off \(OUT 0 read back 0\)\. The charge must be restarted by hand after the pack has been checked)"},
      {NOTICE, STOPPED}}},
    // A supply whose output stays on: the alarm's off and the stop's are
    // both unconfirmed.
    {"AnAlarmWhoseOffIsNotConfirmed",
     {reading(withTempAlert(1))},
     reading(),
     {.follows = false},
     [](Child& charger, LoopbackPeer&) { return charger.waitForStdout("going to sleep", 2, LONG_DEADLINE); },
     true,
     {{NOTICE, STARTED},
      {CRIT,
       R"(ALARM from the battery pack: temperature alert register 1; supply output off command sent but not confirmed, sent again at every poll\. .*)"},
      {CRIT, R"(stopped by SIGTERM: supply output off NOT confirmed: it reads back its output on)"}}},
    {"AStopWithTheSupplyUnreachable",
     {},
     reading(),
     {},
     [](Child& charger, LoopbackPeer& supply) {
         supply.stopListening();
         return charger.waitForStderr("cannot open the supply again", 1, LONG_DEADLINE);
     },
     true,
     {{NOTICE, STARTED},
      {WARNING, R"(fault: connection to the supply ended)"},
      {WARNING, R"(fault: cannot reach the supply again)"},
      {CRIT, R"(stopped by SIGTERM: supply output off NOT confirmed: its connection is lost)"}}},
    {"PackFaultsStartAndEnd",
     {reading(), notAReading(), reading(), PackStep::close(), reading()},
     reading(),
     {},
     [](Child& charger, LoopbackPeer&) {
         return charger.waitForStderr("connection to the battery pack open again", 1, LONG_DEADLINE);
     },
     true,
     {{NOTICE, STARTED},
      {WARNING, R"(fault: the battery pack's replies are not readings; refusing them)"},
      {WARNING, R"(fault ended: the battery pack's replies are readings again \(1 refused in \d+ s\))"},
      {WARNING, R"(fault: connection to the battery pack ended)"},
      {WARNING, R"(fault ended: connection to the battery pack open again)"},
      {NOTICE, STOPPED}}},
    // Start-up fails before the pack is started: the supply never answers,
    // so nothing says its output is off.
    {"AStartUpWhoseOffIsNotConfirmed",
     {},
     reading(),
     {.answer = std::nullopt},
     nullptr,
     false,
     {{CRIT,
       R"(charge not started: the supply did not confirm its output on: no answer to OUT\? .*; supply output off NOT confirmed)"}}},
};

class Events : public Sandbox, public ::testing::WithParamInterface<EventCase> {};

TEST_P(Events, AreSaidAtTheirPriorityBesideTheReadings) {
    const EventCase& row = GetParam();
    ScriptedPack pack(row.script, row.afterEnd);
    // A supply that does not follow its commands keeps its output on.
    auto state = std::make_shared<SupplyState>();
    state->setOutput(!row.supply.follows);
    LoopbackPeer supply(SUPPLY_PORT, testsupport::modelSupply(state, row.supply));
    Child& charger = startCharger({.fakeTimeSpec = READBACK_FAKE_TIME});
    if (row.during != nullptr) {
        ASSERT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
        ASSERT_TRUE(row.during(charger, supply)) << charger.stdoutText() << charger.stderrText();
    }
    if (row.stops) {
        charger.stop(SIGTERM);
        EXPECT_EQ(charger.termSignal(), SIGTERM);
    } else {
        ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
    }
    // Sent before the end: all there once the charger has ended, the
    // reader's thread given its deadline.
    const std::size_t readings = 2 * static_cast<std::size_t>(countOf(charger.stdoutText(), "\ntime: "));
    ASSERT_TRUE(waitForSyslog(readings + row.events.size())) << charger.stderrText();

    std::vector<SyslogMessage> events;
    for (const SyslogMessage& message : syslog()) {
        EXPECT_EQ(message.tag, "charger") << message.raw;
        if (message.message.starts_with("OLM Battery ")) {
            EXPECT_EQ(message.priority, READING) << message.raw;
        } else {
            events.push_back(message);
        }
    }
    for (std::size_t i = 0; i < std::max(events.size(), row.events.size()); ++i) {
        SCOPED_TRACE(i);
        if (i >= events.size()) {
            ADD_FAILURE() << "missing: " << row.events[i].text;
        } else if (i >= row.events.size()) {
            ADD_FAILURE() << "more: " << events[i].raw;
        } else {
            EXPECT_EQ(events[i].priority, row.events[i].priority) << events[i].raw;
            EXPECT_TRUE(std::regex_match(events[i].message, std::regex(row.events[i].text)))
                << events[i].message << "\n  expected: " << row.events[i].text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachCase, Events, ::testing::ValuesIn(EVENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The pack's alarms switch the supply off for the rest of the run, and the
// supply counts as reached only once it has answered: the real charger
// against scripted instruments.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using testsupport::LoopbackPeer;

// What a supply received after its start-up bytes.
std::string afterStartUp(const std::string& received) {
    EXPECT_TRUE(received.starts_with(SUPPLY_STARTUP)) << received;
    return received.substr(std::min(received.size(), SUPPLY_STARTUP.size()));
}

struct AlarmRow {
    const char* name;
    int tempAlert;
    int voltAlert;
    int status;
    const char* cause;  // empty: no trip
};

void PrintTo(const AlarmRow& row, std::ostream* os) { *os << row.name; }

class Alarm : public Sandbox, public ::testing::WithParamInterface<AlarmRow> {};

// One quiet reply, then the alarm at the second reply and in every later
// one: a trip sends OUT 0 (and its read-back) before that poll's current
// command, never OUT 1 again, and the polls, records and current commands
// go on.
TEST_P(Alarm, TripsOnlyOnItsRegistersAndBits) {
    const AlarmRow& row = GetParam();
    StatusFields quiet;
    quiet.status = 0x8408;  // battery enable, charge mode, fan: no alarm
    StatusFields raised = quiet;
    raised.tempAlert = row.tempAlert;
    raised.voltAlert = row.voltAlert;
    raised.status |= row.status;
    ScriptedPack pack({PackStep::answer(statusReply(quiet))}, PackStep::answer(statusReply(raised)));
    RecordingSupply supply;

    Child& charger = startCharger({.fakeTimeSpec = READBACK_FAKE_TIME});
    ASSERT_TRUE(pack.waitForRequests(4));
    ASSERT_TRUE(charger.waitForStdout("going to sleep\n", 4));
    ASSERT_TRUE(waitForChargeLogRecords(4)) << charger.stderrText();
    charger.stop(SIGKILL);

    const std::string err = charger.stderrText();
    const std::string sent = afterStartUp(supply.received());
    EXPECT_EQ(countOf(sent, "OUT 1"), 0) << sent;
    // Every accepted reply is recorded, tripped or not.
    const std::string log = chargeLog();
    EXPECT_GE(countOf(log, "\n"), 4) << log;
    bool alarmLogged = false;
    for (const SyslogMessage& message : syslog()) {
        if (message.message.starts_with("ALARM")) alarmLogged = true;
    }
    if (row.cause[0] == '\0') {
        EXPECT_EQ(sent.find("OUT 0"), std::string::npos) << sent;
        EXPECT_EQ(err.find("ALARM"), std::string::npos) << err;
        EXPECT_FALSE(alarmLogged);
        return;
    }
    // The first reply's current, then the trip's off command and its
    // read-back before the second reply's current; nothing but currents
    // after it.
    const std::string tripped = currentCommand(45.0) + "OUT 0\rOUT?\r" + currentCommand(45.0);
    EXPECT_TRUE(sent.starts_with(tripped)) << sent;
    EXPECT_EQ(countOf(sent, "OUT 0\r"), 1) << sent;
    const std::string said = std::string("ALARM from the battery pack: ") + row.cause +
                             "; supply output switched off (OUT 0 read back 0). The charge must be "
                             "restarted by hand after the pack has been checked\n";
    EXPECT_EQ(countOf(err, said), 1) << err;
    EXPECT_TRUE(alarmLogged);
    // Polling went on after the trip.
    EXPECT_GE(countOf(charger.stdoutText(), "status is 77\n"), 3);
}

INSTANTIATE_TEST_SUITE_P(
    , Alarm,
    ::testing::Values(
        AlarmRow{"TemperatureAlert", 0x1FF, 0, 0, "temperature alert register 1ff"},
        AlarmRow{"VoltageAlert", 0, 0x03, 0, "voltage alert register 3"},
        AlarmRow{"MainFuse", 0, 0, 0x0010, "Main Fuse (status register 8418, bit 0010)"},
        AlarmRow{"SafeOperatingArea", 0, 0, 0x0020, "Safe Operating Area (status register 8428, bit 0020)"},
        AlarmRow{"Overcurrent", 0, 0, 0x0040, "Overcurrent (status register 8448, bit 0040)"},
        AlarmRow{"Overvoltage", 0, 0, 0x0100, "Overvoltage (status register 8508, bit 0100)"},
        AlarmRow{"BatteryColdLimit", 0, 0, 0x1000, "Battery Cold Limit (status register 9408, bit 1000)"},
        AlarmRow{"HeatsinkHotLimit", 0, 0, 0x2000, "Heatsink Hot Limit (status register a408, bit 2000)"},
        AlarmRow{"BatteryHotLimit", 0, 0, 0x4000, "Battery Hot Limit (status register c408, bit 4000)"},
        AlarmRow{"Undervoltage", 0, 0, 0x0080, ""}, AlarmRow{"DischargeTransient", 0, 0, 0x0800, ""},
        AlarmRow{"DischargeMode", 0, 0, 0x0200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class AlarmOff : public Sandbox {};

// An off command that cannot be sent at the trip (the supply's device server
// is gone) is sent again, first thing, on the connection of the next poll.
TEST_F(AlarmOff, NotSentAtTheTripIsSentAtTheNextPoll) {
    StatusFields hot;
    hot.status = 0x4000;
    ScriptedPack pack({PackStep::answer(statusReply({}))}, PackStep::answer(statusReply(hot)));
    RecordingSupply supply;

    Child& charger = startCharger({.fakeTimeSpec = READBACK_FAKE_TIME});
    ASSERT_TRUE(supply.peer().waitForReceived([](const std::string& r) {
        return r.ends_with("ISET 45.0000A\r") && r.size() > SUPPLY_STARTUP.size();
    }));
    supply.peer().stopListening();
    // Whether the kernel still took the off command or not, it did not reach
    // the supply, and the charger does not claim it did.
    ASSERT_TRUE(charger.waitForStderr("ALARM from the battery pack"));
    EXPECT_EQ(charger.stderrText().find("switched off (OUT 0 read back 0)"), std::string::npos);
    supply.peer().listenAgain();
    ASSERT_TRUE(charger.waitForStderr("supply output off confirmed after the pack's alarm"));
    ASSERT_TRUE(charger.waitForStdout("going to sleep\n", 4));
    charger.stop(SIGKILL);

    const std::vector<std::string> connections = supply.peer().receivedByConnection();
    ASSERT_GE(connections.size(), 2u);
    EXPECT_TRUE(connections[1].starts_with("OUT 0\rOUT?\r")) << connections[1];
    EXPECT_EQ(countOf(supply.received(), "OUT 1"), 1);
}

// ---- confirmation of the supply at start-up ----

struct StartRow {
    const char* name;
    enum Kind { Answers, ClosesAtOnce, ClosesLater, NeverAnswers } kind;
    const char* said;  // on standard error; empty when the charge starts
};

void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

class SupplyConfirmation : public Sandbox, public ::testing::WithParamInterface<StartRow> {};

TEST_P(SupplyConfirmation, OnlyAnAnsweringSupplyStartsTheCharge) {
    const StartRow& row = GetParam();
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    std::unique_ptr<LoopbackPeer> supply;
    switch (row.kind) {
        case StartRow::Answers:
            supply = std::make_unique<LoopbackPeer>(
                SUPPLY_PORT, testsupport::modelSupply(std::make_shared<testsupport::SupplyState>()));
            break;
        case StartRow::ClosesAtOnce:
            supply = std::make_unique<LoopbackPeer>(
                SUPPLY_PORT, nullptr, testsupport::PeerOptions{.refusal = "Port already in use\r\n"});
            break;
        case StartRow::ClosesLater:
        case StartRow::NeverAnswers:
            supply = std::make_unique<LoopbackPeer>(SUPPLY_PORT);
            break;
    }
    Child& charger = startCharger({.fakeTimeSpec = READBACK_FAKE_TIME});
    std::thread closer;
    if (row.kind == StartRow::ClosesLater) {
        // A device server on a real network turns a client away a few
        // milliseconds after the accept.
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply->connections() >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        supply->closeConnection();
    }
    if (row.said[0] == '\0') {
        ASSERT_TRUE(pack.waitForRequests(1));
        charger.stop(SIGKILL);
        EXPECT_TRUE(pack.received().starts_with("@AC\n@RQ\n")) << pack.received();
        EXPECT_TRUE(supply->received().starts_with(SUPPLY_STARTUP)) << supply->received();
        return;
    }
    ASSERT_TRUE(charger.waitExit());
    EXPECT_EQ(charger.exitCode(), 255);
    EXPECT_NE(charger.stderrText().find(row.said), std::string::npos) << charger.stderrText();
    // The pack gets nothing, and no charge is claimed.
    EXPECT_EQ(pack.received(), "");
    EXPECT_EQ(charger.stdoutText().find("sending status request"), std::string::npos);
    EXPECT_EQ(supply->received().find("OUT 1\rOUT?\r") == std::string::npos,
              row.kind != StartRow::NeverAnswers)
        << supply->received();
}

INSTANTIATE_TEST_SUITE_P(
    , SupplyConfirmation,
    ::testing::Values(StartRow{"Answers", StartRow::Answers, ""},
                      StartRow{"ClosesAtOnce", StartRow::ClosesAtOnce,
                               "the supply's device server closed the connection at once (another client may "
                               "hold the line); nothing was sent to either instrument\n"},
                      StartRow{"Closes50msLater", StartRow::ClosesLater,
                               "the supply's device server closed the connection at once (another client may "
                               "hold the line); nothing was sent to either instrument\n"},
                      StartRow{"NeverAnswers", StartRow::NeverAnswers,
                               "the supply did not confirm its output on: no answer to OUT? within half a "
                               "second (a supply that does not answer queries?); output off command tried; "
                               "nothing was sent to the battery pack\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- benchsim's alarms against the real charger ----

// benchsim's event log, one line per event, without the time stamps.
std::vector<std::string> benchEvents(const std::string& log) {
    std::vector<std::string> events;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("] ");
        events.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return events;
}

struct BenchAlarmRow {
    const char* name;
    const char* option;  // benchsim's NAME of --alarm NAME:N
    const char* cause;   // the ALARM line's cause, a pattern; empty: no trip
};

void PrintTo(const BenchAlarmRow& row, std::ostream* os) { *os << row.name; }

class BenchAlarm : public Sandbox, public ::testing::WithParamInterface<BenchAlarmRow> {};

// benchsim raises the alarm from its third reply on: a tripping one gets the
// supply's OUT 0 (and its read-back) right after that reply and before its
// current command, OUT 1 never again, and the ALARM line; polling goes on.
TEST_P(BenchAlarm, TripsFromTheReplyItIsRaisedAt) {
    const BenchAlarmRow& row = GetParam();
    constexpr int FROM = 3;
    startBench({"--step", "60", "--alarm", std::string(row.option) + ":" + std::to_string(FROM)});
    ASSERT_TRUE(testsupport::waitUntil([] { return listening(SUPPLY_PORT) && listening(PACK_PORT); }));
    Child& charger = startCharger({.fakeTimeSpec = READBACK_FAKE_TIME});
    ASSERT_TRUE(charger.waitForStdout("going to sleep\n", FROM + 2))
        << charger.stdoutText() << charger.stderrText();
    charger.stop(SIGKILL);

    const std::string log = benchsim()->stderrText();
    const std::vector<std::string> events = benchEvents(log);
    int replies = 0;
    int offs = 0;
    int ons = 0;
    std::vector<std::string> afterAlarm;  // the supply's events after the alarm's first reply
    for (const std::string& event : events) {
        if (event.starts_with("pack: @RQ ->")) ++replies;
        if (!event.starts_with("supply: ")) continue;
        if (event.starts_with("supply: OUT 0")) ++offs;
        if (event.starts_with("supply: OUT 1")) ++ons;
        if (replies >= FROM) afterAlarm.push_back(event);
        // Before the alarm, only the start-up's own off command.
        if (replies < FROM) {
            EXPECT_LE(offs, 1) << log;
        }
    }
    ASSERT_GE(replies, FROM + 2) << log;
    EXPECT_EQ(ons, 1) << log;
    const std::string err = charger.stderrText();
    if (row.cause[0] == '\0') {
        EXPECT_EQ(offs, 1) << log;
        EXPECT_EQ(err.find("ALARM"), std::string::npos) << err;
        return;
    }
    ASSERT_GE(afterAlarm.size(), 3u) << log;
    EXPECT_EQ(afterAlarm[0], "supply: OUT 0, output off") << log;
    EXPECT_EQ(afterAlarm[1], "supply: OUT? -> OUT 0\\r") << log;
    EXPECT_TRUE(afterAlarm[2].starts_with("supply: ISET ")) << log;
    EXPECT_EQ(offs, 2) << log;
    const std::regex said(
        std::string("ALARM from the battery pack: ") + row.cause +
        "; supply output switched off \\(OUT 0 read back 0\\)\\. The charge must be restarted "
        "by hand after the pack has been checked\n");
    EXPECT_EQ(countOf(err, "ALARM"), 1) << err;
    EXPECT_TRUE(std::regex_search(err, said)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    , BenchAlarm,
    ::testing::Values(BenchAlarmRow{"TempAlert", "temp-alert", "temperature alert register 1"},
                      BenchAlarmRow{"VoltAlert", "volt-alert", "voltage alert register 1"},
                      BenchAlarmRow{"BatteryHot", "battery-hot",
                                    "Battery Hot Limit \\(status register [0-9a-f]+, bit 4000\\)"},
                      BenchAlarmRow{"HeatsinkHot", "heatsink-hot",
                                    "Heatsink Hot Limit \\(status register [0-9a-f]+, bit 2000\\)"},
                      BenchAlarmRow{"Undervoltage", "undervoltage", ""},
                      BenchAlarmRow{"DischargeTransient", "discharge-transient", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class BenchDefaultCharge : public Sandbox {};

// A default charge from 20 % raises no alarm from start to end: nothing
// trips, and no record holds an alert register or a tripping status bit.
// Each status request moves the pack on 240 simulated seconds, about what
// the demo's time scale gives a charger polling in real time.
TEST_F(BenchDefaultCharge, RaisesNoAlarm) {
    startBench({"--step", "240"});
    ASSERT_TRUE(testsupport::waitUntil([] { return listening(SUPPLY_PORT) && listening(PACK_PORT); }));
    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout("turning battery off at end of charge", 1, 180000ms))
        << charger.stdoutText() << charger.stderrText();
    charger.stop();

    const std::string err = charger.stderrText();
    EXPECT_EQ(err.find("ALARM"), std::string::npos) << err;
    for (const SyslogMessage& message : syslog())
        EXPECT_FALSE(message.message.starts_with("ALARM")) << message.raw;
    EXPECT_EQ(countOf(benchsim()->stderrText(), "supply: OUT 1"), 1);

    const std::vector<std::vector<std::string>> records = chargeLogRecords(chargeLog());
    for (const std::vector<std::string>& fields : records) {
        ASSERT_EQ(fields.size(), 8u) << ::testing::PrintToString(fields);
        EXPECT_EQ(std::stoi(fields[5], nullptr, 16), 0) << "temperature alert: " << fields[5];
        EXPECT_EQ(std::stoi(fields[6], nullptr, 16), 0) << "voltage alert: " << fields[6];
        EXPECT_EQ(std::stoi(fields[7], nullptr, 16) & 0x7170, 0) << "status: " << fields[7];
    }
    EXPECT_GE(records.size(), 10u);
}

}  // namespace

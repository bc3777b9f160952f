// The charger's monitoring spine end to end: the real binary against a
// scripted pack and a supply that only records, checked on standard output,
// standard error, the charge log, the bytes the pack received and the
// system-log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;

const std::string POLL_START = "sending status request\nwaiting for reply\ncalling select\n";
const std::string SLEEP = "going to sleep\n";

// Standard output up to and including the end of the n-th poll (from 1).
std::string polls(const std::string& out, int n) {
    std::size_t end = 0;
    for (int i = 0; i < n; ++i) {
        std::size_t at = out.find(SLEEP, end);
        if (at == std::string::npos) return out;
        end = at + SLEEP.size();
    }
    return out.substr(0, end);
}

// The pack received its start command once, then nothing but status requests.
void expectOnlyRequestsAfterStart(const ScriptedPack& pack) {
    const std::string got = pack.received();
    std::string expected = "@AC\n";
    for (int i = 0; i < pack.requests(); ++i) expected += "@RQ\n";
    EXPECT_EQ(got, expected);
}

// The time stamp of every report, in order.
std::vector<std::string> reportTimes(const std::string& out) {
    static const std::regex line(R"(\ntime: (\d+)\n)");
    return capturesOf(out, line);
}

// The tests stop the charger with SIGKILL: a stop signal it can catch would
// add the supply's off command to what the supply received.
class ChargerMonitoring : public Sandbox {};

TEST_F(ChargerMonitoring, AcceptedRepliesAreReportedOnStdoutChargeLogAndSyslog) {
    StatusFields first;
    first.gasGauge = 0x1F40;
    first.cellMillivolts = {3601, 3602, 3603, 3604, 3605, 3606, 3607, 3608};
    first.current = 0xFF9C;
    first.temps = {20, 21, 22, 23, 24, 25, 26, 27, 0x41};
    first.humidity = 0x37;
    first.balance = 0x05;
    first.tempAlert = 1;
    first.voltAlert = 0;
    first.status = 0x8408;
    StatusFields second;
    second.gasGauge = 0x2710;
    second.current = 0x7FFF;
    second.humidity = 5;
    second.balance = 0;
    second.voltAlert = 0x12;
    second.status = 0;
    const std::string firstReply = statusReply(first);
    const std::string secondReply = statusReply(second);
    ScriptedPack pack({PackStep::answer(firstReply), PackStep::answer(secondReply)});
    RecordingSupply supply;

    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout(SLEEP, 3));
    // The start's line, the trip's and the two replies' four.
    ASSERT_TRUE(waitForSyslog(6));
    ASSERT_TRUE(waitForChargeLogRecords(2));
    charger.stop(SIGKILL);

    const std::string out = stdoutText();
    const std::vector<std::string> times = reportTimes(out);
    ASSERT_EQ(times.size(), 2u) << out;
    // The report stands between the reply and the stage messages; the next
    // poll's report has the second reply's values.
    EXPECT_EQ(polls(out, 1), POLL_START + "select returned 1\nstatus is 77\nresponse is " + firstReply +
                                 "\n" + consoleReport(firstReply, std::stoll(times[0])) +
                                 "\n****reducing charge current to 22.500000\n"
                                 "\n****setting charge current to 22.500000\n\n" +
                                 SLEEP);
    EXPECT_NE(
        out.find("response is " + secondReply + "\n" + consoleReport(secondReply, std::stoll(times[1]))),
        std::string::npos)
        << out;

    EXPECT_EQ(chargeLog(), times[0] + ",80.00,-1.00,55, 5, 1, 0,8408\n" +  //
                               times[1] + ",100.00,327.67,5, 0, 0,12, 0\n");

    // The first reply's temperature alert trips the charge before its
    // report, which adds lines of its own (alarms_test.cpp checks them).
    std::vector<SyslogMessage> logged;
    for (const SyslogMessage& message : syslog()) {
        if (message.message.starts_with("OLM ")) logged.push_back(message);
    }
    const std::vector<std::string> expected{
        "OLM Battery Current & Gas Gauge: -1.00 80.00", "OLM Battery RH: 55",
        "OLM Battery Current & Gas Gauge: 327.67 100.00", "OLM Battery RH:  5"};
    ASSERT_EQ(logged.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(logged[i].priority, 11) << logged[i].raw;  // LOG_USER | LOG_ERR
        EXPECT_EQ(logged[i].tag, "charger") << logged[i].raw;
        EXPECT_EQ(logged[i].message, expected[i]) << logged[i].raw;
    }
    expectOnlyRequestsAfterStart(pack);
}

// Polls whose receive is not exactly 77 bytes: only the count is shown.
struct UnacceptedCase {
    const char* name;
    PackStep step;
    std::string pollText;
};

void PrintTo(const UnacceptedCase& c, std::ostream* os) { *os << c.name; }

class UnacceptedReply : public Sandbox, public ::testing::WithParamInterface<UnacceptedCase> {};

TEST_P(UnacceptedReply, ShowsOnlyTheCountAndCommandsNothing) {
    ScriptedPack pack({GetParam().step});
    RecordingSupply supply;

    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout(SLEEP, 2));
    charger.stop(SIGKILL);

    const std::string out = stdoutText();
    EXPECT_EQ(polls(out, 1), GetParam().pollText);
    EXPECT_EQ(out.find("time: "), std::string::npos) << out;
    EXPECT_EQ(chargeLog(), "");
    // Nothing but the start's line.
    ASSERT_TRUE(waitForSyslog(1));
    const std::vector<SyslogMessage> logged = syslog();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].message.starts_with("charge started: ")) << logged[0].raw;
    EXPECT_EQ(supply.received(), SUPPLY_STARTUP);
    expectOnlyRequestsAfterStart(pack);
}

const std::string REPLY = statusReply({});

INSTANTIATE_TEST_SUITE_P(
    , UnacceptedReply,
    ::testing::Values(UnacceptedCase{"Silent", PackStep::silent(),
                                     POLL_START + "no bytes ready\nstatus is 0\n" + SLEEP},
                      UnacceptedCase{"Short76", PackStep::answer(REPLY.substr(0, 76)),
                                     POLL_START + "select returned 1\nstatus is 76\n" + SLEEP},
                      UnacceptedCase{"Long78", PackStep::answer(REPLY + "X"),
                                     POLL_START + "select returned 1\nstatus is 78\n" + SLEEP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChargerMonitoring, SilentPackIsPolledAgainAfterEachSleep) {
    ScriptedPack pack;
    RecordingSupply supply;

    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout(SLEEP, 3));
    charger.stop(SIGKILL);

    const std::string poll = POLL_START + "no bytes ready\nstatus is 0\n" + SLEEP;
    EXPECT_EQ(polls(stdoutText(), 3), poll + "waking up\n" + poll + "waking up\n" + poll);
    EXPECT_EQ(supply.received(), SUPPLY_STARTUP);
    expectOnlyRequestsAfterStart(pack);
}

// A reply whose tail comes long after the rest (here: once the receive has
// ended, far past its quiet gap) is not accepted, and the tail must not be
// read together with the next reply.
TEST_F(ChargerMonitoring, TailOfASplitReplyIsDiscardedBeforeTheNextRequest) {
    StatusFields late;
    late.humidity = 0x11;
    StatusFields next;
    next.humidity = 0x22;
    const std::string split = statusReply(late);
    const std::size_t head = 40;
    ScriptedPack pack({PackStep::answer(split.substr(0, head)), PackStep::answer(statusReply(next))});
    RecordingSupply supply;

    // Slower than usual: the tail has to land within the charger's sleep.
    Child& charger = startCharger({.fakeTimeSpec = "+0 x10"});
    ASSERT_TRUE(charger.waitForStdout("status is 40\n" + SLEEP));
    ASSERT_TRUE(pack.peer().send(split.substr(head)));
    ASSERT_TRUE(charger.waitForStdout(SLEEP, 3));
    ASSERT_TRUE(waitForChargeLogRecords(1));
    charger.stop(SIGKILL);

    const std::string out = stdoutText();
    EXPECT_EQ(polls(out, 1), POLL_START + "select returned 1\nstatus is 40\n" + SLEEP);
    EXPECT_EQ(countOf(out, "status is 77\n"), 1) << out;
    EXPECT_EQ(countOf(stderrText(), "discarded 37 stale bytes from the pack\n"), 1) << stderrText();
    const std::vector<std::string> times = reportTimes(out);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(chargeLog(), times[0] + ",50.00,20.00,34, 0, 0, 0, 0\n");
    EXPECT_EQ(supply.received(), SUPPLY_STARTUP + currentCommand(45.0));
}

TEST_F(ChargerMonitoring, PackThatClosesTheConnectionIsOpenedAgainAndStillPolled) {
    ScriptedPack pack({PackStep::close()});
    RecordingSupply supply;

    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout(SLEEP, 3));
    EXPECT_TRUE(charger.running());
    charger.stop(SIGKILL);

    const std::string out = stdoutText();
    EXPECT_EQ(polls(out, 1), POLL_START + "select returned 1\nstatus is 0\n" + SLEEP);
    EXPECT_NE(polls(out, 3).find(SLEEP + "waking up\nsending status request\n"), std::string::npos) << out;
    EXPECT_TRUE(stderrText().starts_with("serial:198:err: recvStr failed with no bytes\n")) << stderrText();
    EXPECT_EQ(countOf(out, "status is 0\n"), countOf(out, SLEEP)) << out;
    // Opened again for the next request, and never started again.
    EXPECT_EQ(pack.peer().connections(), 2);
    expectOnlyRequestsAfterStart(pack);
    EXPECT_EQ(supply.received(), SUPPLY_STARTUP);
}

TEST_F(ChargerMonitoring, StdoutHoldsEveryFinishedPollWhenKilledDuringTheSleep) {
    ScriptedPack pack;
    RecordingSupply supply;

    Child& charger = startCharger();
    // Standard output is a file here: without a flush per poll the poll's
    // lines would still sit in the program's buffer.
    ASSERT_TRUE(charger.waitForStdout(SLEEP));
    charger.stop(SIGKILL);

    EXPECT_EQ(charger.termSignal(), SIGKILL);
    const std::string out = stdoutText();
    EXPECT_TRUE(out.ends_with(SLEEP)) << out;
    EXPECT_EQ(countOf(out, "sending status request\n"), countOf(out, SLEEP)) << out;
}

TEST_F(ChargerMonitoring, UnopenablePackEndpointEndsTheRunWithMinusOne) {
    RecordingSupply supply;

    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitExit());

    EXPECT_EQ(charger.exitCode(), 255);
    EXPECT_EQ(stderrText(),
              "serial:300:open of protocol 'tcp' on server '127.0.0.1' on port '10001' failed\n"
              "unable to open connection to battery: Connection refused\n");
    EXPECT_EQ(stdoutText(), "");
    EXPECT_EQ(chargeLog(), "");
    // The pack is opened first: the supply is never even connected to.
    EXPECT_EQ(supply.peer().connections(), 0);
}

TEST_F(ChargerMonitoring, UncreatableChargeLogEndsTheRunBeforeAnyInstrument) {
    ScriptedPack pack;
    RecordingSupply supply;
    const std::string readOnly = makeReadOnlyDir();

    Child& charger = startCharger({.cwd = readOnly});
    ASSERT_TRUE(charger.waitExit());

    EXPECT_EQ(charger.exitCode(), 255);
    EXPECT_TRUE(std::regex_search(stderrText(), std::regex(R"('\d+olm\.log'.*Read-only file system\n)")))
        << stderrText();
    EXPECT_TRUE(chargeLogFiles(readOnly).empty());
    EXPECT_EQ(supply.peer().connections(), 0);
    EXPECT_EQ(pack.peer().connections(), 0);
}

// Two charges started within one second, and a clock set back onto an old
// charge's log: each charge gets a log of its own, the next free second's
// name, and says so; no log that was there is written into. libfaketime
// starts each charger's clock at the same second (at a fifth of real time
// per second, so that the start-up's few milliseconds stay within it).
TEST_F(ChargerMonitoring, AStartInTheSecondOfAnExistingLogTakesTheNextFreeName) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    // An old charge's log, one second after the start second.
    const std::string old = "1700000001olm.log";
    const std::string oldText = "1690000000,50.00,20.00,40, 0, 0, 0,8408\n";
    std::ofstream(dir() + "/" + old, std::ios::binary) << oldText;

    struct Start {
        std::string log;      // the log it must write
        std::string message;  // what it must say on standard error, if anything
    };
    const Start starts[] = {
        {"1700000000olm.log", ""},
        {"1700000002olm.log",
         "charge log: 1700000000olm.log already exists (a charge started in the same second, or the clock "
         "was set back); this charge's records go to '1700000002olm.log' instead\n"},
    };
    std::map<std::string, std::string> before;  // each log as the charge before left it
    before[old] = oldText;
    int run = 0;
    for (const Start& start : starts) {
        SCOPED_TRACE(start.log);
        Child& charger = startCharger(
            {.name = "charger" + std::to_string(++run), .fakeTimeSpec = "@2023-11-14 22:13:20 x5"});
        ASSERT_TRUE(charger.waitForStdout("going to sleep\n")) << charger.stderrText();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return !chargeLogRecords(readFile(dir() + "/" + start.log)).empty();
        })) << charger.stderrText();
        charger.stop(SIGKILL);
        const std::string err = charger.stderrText();
        if (start.message.empty()) {
            EXPECT_EQ(err.find("charge log"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(start.message), std::string::npos) << err;
        }
        for (const auto& [name, text] : before) EXPECT_EQ(readFile(dir() + "/" + name), text) << name;
        const std::string text = readFile(dir() + "/" + start.log);
        ASSERT_GE(chargeLogRecords(text).size(), 1u) << text;
        EXPECT_TRUE(text.starts_with("17000000")) << text;
        before[start.log] = text;
    }
    EXPECT_EQ(chargeLogFiles().size(), 3u);
}

}  // namespace

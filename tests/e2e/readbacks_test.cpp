// What the charger reads back is the supply's answer to the question it just
// asked, never the echo of its command nor the late answer to an earlier
// question; a start command that did not go out ends the run; a supply that
// cannot be reopened is said once. The real charger against supplies on
// loopback that echo, answer late, answer nothing, or do not follow their
// commands.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using testsupport::LoopbackPeer;
using testsupport::SupplyManner;
using testsupport::SupplyState;

// The charger's clock runs 4 times fast: its half-second read-back is then
// 125 ms of real time, and the quiet it waits for after a command 12.5 ms.
constexpr const char* FAKE_TIME = "+0 x4";
constexpr int SPEED_UP = 4;
// 300 ms of the charger's time, in real time: an answer that late still
// comes within the read-back's wait.
constexpr std::chrono::milliseconds LATE{300 / SPEED_UP};

constexpr const char* NOT_ON = "the supply did not confirm its output on: ";

// A supply on its fixed port: the model of the supply, answering and
// following its commands as manner says, its state there to be checked.
struct Supply {
    explicit Supply(SupplyManner manner, bool outputOn = false)
        : state(std::make_shared<SupplyState>()), peer(SUPPLY_PORT, testsupport::modelSupply(state, manner)) {
        state->setOutput(outputOn);
    }
    std::shared_ptr<SupplyState> state;
    LoopbackPeer peer;
};

// What the supply received after its start-up bytes.
std::string afterStartUp(const std::string& received) {
    EXPECT_TRUE(received.starts_with(SUPPLY_STARTUP)) << received;
    return received.substr(std::min(received.size(), SUPPLY_STARTUP.size()));
}

class ReadBacks : public Sandbox {};

// After a trip whose off command is not confirmed, every later poll tells
// the supply off before anything else, so before the pack's status request:
// each request from the first-th on (counted from 1) comes within 600 ms
// (real time) of an OUT 0, while the pause between polls is 1,250 ms.
void expectOffFirstAtEachPoll(const LoopbackPeer& supply, const LoopbackPeer& pack, std::size_t first) {
    std::vector<LoopbackPeer::Arrival> offs;
    for (const LoopbackPeer::Arrival& arrival : supply.arrivals()) {
        if (arrival.command == "OUT 0\r") offs.push_back(arrival);
    }
    std::size_t request = 0;
    for (const LoopbackPeer::Arrival& arrival : pack.arrivals()) {
        if (arrival.command != "@RQ\n" || ++request < first) continue;
        bool offJustBefore = false;
        for (const LoopbackPeer::Arrival& off : offs) {
            if (off.at <= arrival.at && arrival.at - off.at < 600ms) offJustBefore = true;
        }
        EXPECT_TRUE(offJustBefore) << "status request " << request << " without OUT 0 first";
    }
    EXPECT_GT(request, first) << "too few polls after the trip";
}

// Start-up confirms OUT 1 by its read-back: an echo of the command is no
// confirmation, and neither is an echo of the query; a late answer is.
TEST_F(ReadBacks, StartUpIsConfirmedOnlyByTheSupplysAnswer) {
    struct Row {
        const char* name;
        SupplyManner manner;
        const char* said;  // empty: the charge goes on
    };
    const Row rows[] = {
        {"echoes at once, output stays off", {.echo = 0ms, .follows = false}, "it reads back its output off"},
        {"echoes at once, answers nothing",
         {.echo = 0ms, .answer = std::nullopt},
         "no answer to OUT? within half a second"},
        {"answers correctly", {}, ""},
        {"echoes at once, answers correctly", {.echo = 0ms}, ""},
        {"answers 300 ms late", {.answer = LATE}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        ScriptedPack pack({}, PackStep::answer(statusReply({})));
        Supply supply(row.manner);
        Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
        if (row.said[0] == '\0') {
            EXPECT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
            EXPECT_TRUE(supply.state->output());
            charger.stop(SIGKILL);
            continue;
        }
        ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
        EXPECT_EQ(charger.exitCode(), 255);
        EXPECT_NE(charger.stderrText().find(std::string(NOT_ON) + row.said), std::string::npos)
            << charger.stderrText();
        EXPECT_FALSE(supply.state->output());
        EXPECT_EQ(pack.received(), "") << "the pack was started";
    }
}

// The stop confirms OUT 0 by its read-back: a supply whose output stays on
// is said to be not confirmed, whatever its line echoes.
TEST_F(ReadBacks, TheStopIsConfirmedOnlyByTheSupplysAnswer) {
    struct Row {
        const char* name;
        SupplyManner manner;
        const char* said;
    };
    const Row rows[] = {
        {"echoes at once, output stays on",
         {.echo = 0ms, .follows = false},
         "supply output off command sent (OUT 0) but not confirmed: it reads back its output on; ending\n"},
        {"output stays on",
         {.follows = false},
         "supply output off command sent (OUT 0) but not confirmed: it reads back its output on; ending\n"},
        {"echoes at once, follows",
         {.echo = 0ms},
         "supply output switched off (OUT 0 sent, read back 0); ending\n"},
        {"answers 300 ms late",
         {.answer = LATE},
         "supply output switched off (OUT 0 sent, read back 0); ending\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        ScriptedPack pack({}, PackStep::answer(statusReply({})));
        Supply supply(row.manner, !row.manner.follows);
        Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
        ASSERT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
        charger.stop(SIGTERM);
        EXPECT_EQ(charger.termSignal(), SIGTERM);
        EXPECT_EQ(countOf(charger.stderrText(), std::string("SIGTERM: ") + row.said), 1)
            << charger.stderrText();
        EXPECT_EQ(supply.state->output(), !row.manner.follows);
    }
}

// A stop during start-up's read-back, with a supply that answers 300 ms
// late: the answer to start-up's query (output on) comes after the stop has
// sent its off command, and must not pass for the answer to the stop's own.
TEST_F(ReadBacks, ALateAnswerToAnEarlierQueryIsNotTheStopsAnswer) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    Supply supply({.answer = LATE});
    Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
    ASSERT_TRUE(supply.peer.waitForReceived([](const std::string& r) { return r == SUPPLY_STARTUP; }))
        << supply.peer.received();
    charger.stop(SIGTERM);
    EXPECT_EQ(charger.termSignal(), SIGTERM);
    EXPECT_EQ(supply.peer.received(), SUPPLY_STARTUP + SUPPLY_STOP);
    EXPECT_EQ(countOf(charger.stderrText(),
                      "SIGTERM: supply output switched off (OUT 0 sent, read back 0); ending\n"),
              1)
        << charger.stderrText();
    EXPECT_FALSE(supply.state->output());
}

// A second signal during the stop's read-back cuts it short, and that is
// what is said, not that the supply did not answer.
TEST_F(ReadBacks, ASecondSignalDuringTheStopsReadBackIsSaid) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    Supply supply({});
    Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
    ASSERT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
    // From now on the supply answers nothing: the stop's read-back waits.
    supply.peer.setResponder(testsupport::modelSupply(supply.state, {.answer = std::nullopt}));
    kill(charger.pid(), SIGTERM);
    ASSERT_TRUE(supply.peer.waitForReceived([](const std::string& r) { return r.ends_with(SUPPLY_STOP); }));
    kill(charger.pid(), SIGINT);
    ASSERT_TRUE(charger.waitExit());
    EXPECT_EQ(charger.termSignal(), SIGTERM);
    const std::string err = charger.stderrText();
    EXPECT_EQ(
        countOf(err,
                "SIGTERM: supply output off command sent (OUT 0) but not confirmed: its read-back was cut "
                "short by SIGINT; ending\n"),
        1)
        << err;
    EXPECT_EQ(err.find("no answer to OUT?"), std::string::npos) << err;
}

struct TripRow {
    const char* name;
    SupplyManner manner;
    bool silentAfterStart;  // queries go unanswered from the first poll's current on
    bool dropBeforeTrip;    // the supply's connection closes at the first poll's current
    bool confirmed;
};

void PrintTo(const TripRow& row, std::ostream* os) { *os << row.name; }

class Trip : public Sandbox, public ::testing::WithParamInterface<TripRow> {};

// A trip's off command is confirmed only by the supply's answer; until then
// OUT 0 and its read-back go again at every poll. Over a connection the
// supply's device server dropped, the reopened connection's read-back is
// held to the same.
TEST_P(Trip, IsConfirmedOnlyByTheSupplysAnswer) {
    const TripRow& row = GetParam();
    StatusFields hot;
    hot.status = 0x4000;
    ScriptedPack pack({PackStep::answer(statusReply({}))}, PackStep::answer(statusReply(hot)));
    Supply supply(row.manner, !row.manner.follows);
    auto model = testsupport::modelSupply(supply.state, row.manner);
    SupplyManner silent = row.manner;
    silent.answer = std::nullopt;
    auto quiet = testsupport::modelSupply(supply.state, silent);
    // The peer calls a copy of its responder: the count is kept outside.
    auto currents = std::make_shared<int>(0);
    supply.peer.setResponder([model, quiet, row, currents](LoopbackPeer& peer, const std::string& line) {
        if (line == "ISET 45.0000A\r") ++*currents;
        // The start-up's current, then the first poll's: the connection
        // closes at that one.
        if (row.dropBeforeTrip && line == "ISET 45.0000A\r" && *currents == 2) {
            peer.closeConnection();
            return;
        }
        (*currents >= 2 && row.silentAfterStart ? quiet : model)(peer, line);
    });
    Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
    ASSERT_TRUE(pack.waitForRequests(4)) << charger.stderrText();
    const int rounds = row.confirmed ? 1 : 3;
    // The trip's, then one at each later poll.
    ASSERT_TRUE(supply.peer.waitForReceived([rounds](const std::string& r) {
        return countOf(r, "OUT 0\rOUT?\r") >= rounds;
    })) << supply.peer.received();
    charger.stop(SIGKILL);

    const std::string err = charger.stderrText();
    const std::string sent = afterStartUp(supply.peer.received());
    EXPECT_EQ(countOf(sent, "OUT 1"), 0) << sent;
    if (row.confirmed) {
        EXPECT_EQ(countOf(err, "supply output switched off (OUT 0 read back 0)"), 1) << err;
        EXPECT_EQ(countOf(sent, "OUT 0\rOUT?\r"), 1) << sent;
    } else {
        EXPECT_EQ(countOf(err, "supply output off command sent but not confirmed, sent again at every poll"),
                  1)
            << err;
        EXPECT_EQ(err.find("off confirmed"), std::string::npos) << err;
        // The first reply is accepted, the second trips.
        expectOffFirstAtEachPoll(supply.peer, pack.peer(), 3);
    }
    if (row.dropBeforeTrip) {
        EXPECT_EQ(countOf(err, "connection to the supply open again; it reads back OUT "), 1) << err;
        EXPECT_EQ(supply.peer.connections(), 2);
    }
    EXPECT_EQ(supply.state->output(), !row.manner.follows);
}

INSTANTIATE_TEST_SUITE_P(
    , Trip,
    ::testing::Values(TripRow{"AnswersOnWhileOn", {.follows = false}, false, false, false},
                      TripRow{"EchoesWhileOn", {.echo = 0ms, .follows = false}, false, false, false},
                      TripRow{"EchoesAnswersNothing", {.echo = 0ms}, true, false, false},
                      TripRow{"ReopenedEchoesWhileOn", {.echo = 0ms, .follows = false}, false, true, false},
                      TripRow{"AnswersCorrectly", {}, false, false, true},
                      TripRow{"ReopenedEchoesAndFollows", {.echo = 0ms}, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Answers to OUT? that are neither on nor off.

// LOG_USER | LOG_CRIT.
constexpr int CRITICAL = 10;

class NeitherOnNorOff : public Sandbox, public ::testing::WithParamInterface<const char*> {
   protected:
    // A supply that follows its commands and answers OUT? with the answer
    // under test, or with "OUT 1" while its output is on when onFirst.
    Supply& supplyAnswering(bool onFirst) {
        supply_ = std::make_unique<Supply>(SupplyManner{});
        auto model = testsupport::modelSupply(supply_->state);
        const std::string answer = std::string(GetParam()) + "\r";
        auto state = supply_->state;
        supply_->peer.setResponder(
            [model, answer, state, onFirst](LoopbackPeer& peer, const std::string& line) {
                if (line != "OUT?\r") return model(peer, line);
                peer.send(onFirst && state->output() ? "OUT 1\r" : answer);
            });
        return *supply_;
    }
    // Why the charger says the answer under test confirmed nothing.
    static std::string why() {
        const std::string answer = GetParam();
        // An empty line is no answer at all.
        if (answer.empty())
            return "no answer to OUT? within half a second (a supply that does not answer queries?)";
        return "it reads back \"" + answer + "\", neither on (1) nor off (0)";
    }
    // Whether a critical system-log message holds text, once the log has
    // taken what the charger sent it.
    bool criticalLogged(const std::string& text) {
        return testsupport::waitUntil([&] {
            for (const SyslogMessage& message : syslog()) {
                if (message.priority == CRITICAL && message.message.find(text) != std::string::npos)
                    return true;
            }
            return false;
        });
    }

   private:
    std::unique_ptr<Supply> supply_;
};

// At start-up the start fails as not confirmed, after switching off, with a
// critical line that says the output is not known to be off.
TEST_P(NeitherOnNorOff, FailsTheStartUp) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    Supply& supply = supplyAnswering(false);
    Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
    ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
    EXPECT_EQ(charger.exitCode(), 255);
    EXPECT_EQ(countOf(charger.stderrText(), std::string(NOT_ON) + why() +
                                                "; output off command tried; nothing was sent to the battery "
                                                "pack\n"),
              1)
        << charger.stderrText();
    EXPECT_TRUE(criticalLogged("charge not started: the supply did not confirm its output on: " + why() +
                               "; supply output off NOT confirmed"))
        << testing::PrintToString(syslog().size());
    EXPECT_TRUE(supply.peer.received().ends_with("OUT 1\rOUT?\rOUT 0\r")) << supply.peer.received();
    EXPECT_FALSE(supply.state->output());
    EXPECT_EQ(pack.received(), "");
}

// At a trip the off command is not confirmed, and goes again at every poll
// (before the poll's current command).
TEST_P(NeitherOnNorOff, LeavesATripsOffUnconfirmed) {
    StatusFields hot;
    hot.status = 0x4000;
    ScriptedPack pack({PackStep::answer(statusReply({}))}, PackStep::answer(statusReply(hot)));
    Supply& supply = supplyAnswering(true);
    Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
    ASSERT_TRUE(pack.waitForRequests(4)) << charger.stderrText();
    ASSERT_TRUE(supply.peer.waitForReceived([](const std::string& r) {
        return countOf(r, "OUT 0\rOUT?\r") >= 3;
    })) << supply.peer.received()
        << charger.stderrText();
    charger.stop(SIGKILL);
    const std::string err = charger.stderrText();
    EXPECT_EQ(countOf(err, "supply output off command sent but not confirmed, sent again at every poll"), 1)
        << err;
    EXPECT_EQ(countOf(err, "the supply's off command after the alarm: " + why() + "\n"), 1) << err;
    EXPECT_EQ(err.find("off confirmed"), std::string::npos) << err;
    EXPECT_TRUE(criticalLogged("supply output off command sent but not confirmed"));
    expectOffFirstAtEachPoll(supply.peer, pack.peer(), 3);
}

// At a stop the off command is not confirmed, and the stop says so.
TEST_P(NeitherOnNorOff, LeavesAStopsOffUnconfirmed) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    Supply& supply = supplyAnswering(true);
    Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
    ASSERT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
    charger.stop(SIGTERM);
    EXPECT_EQ(charger.termSignal(), SIGTERM);
    EXPECT_EQ(
        countOf(charger.stderrText(),
                "SIGTERM: supply output off command sent (OUT 0) but not confirmed: " + why() + "; ending\n"),
        1)
        << charger.stderrText();
    EXPECT_TRUE(criticalLogged("stopped by SIGTERM: supply output off NOT confirmed: " + why()));
    EXPECT_TRUE(afterStartUp(supply.peer.received()).ends_with("OUT 0\rOUT?\r")) << supply.peer.received();
}

const char* const NEITHER_ANSWERS[] = {"OUT 2", "OUT -1", "OUT 0x1", "OUT 1.5", "OUT", ""};
const char* const NEITHER_NAMES[] = {"Two", "MinusOne", "Hex", "OneAndAHalf", "Bare", "EmptyLine"};

INSTANTIATE_TEST_SUITE_P(, NeitherOnNorOff, ::testing::ValuesIn(NEITHER_ANSWERS),
                         [](const auto& info) { return std::string(NEITHER_NAMES[info.index]); });

// The pack's device server closes the connection right after the start-up
// watch: the start command cannot go out, and the run ends with the supply
// switched off, never polling a pack that was not started.
TEST_F(ReadBacks, AStartCommandThatCannotBeSentEndsTheRun) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    Supply supply({});
    Child& charger = startCharger({.fakeTimeSpec = FAKE_TIME});
    ASSERT_TRUE(supply.peer.waitForReceived([](const std::string& r) { return r == SUPPLY_STARTUP; }));
    pack.peer().closeConnection();
    ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
    EXPECT_EQ(charger.exitCode(), 255);
    EXPECT_EQ(supply.peer.received(), SUPPLY_STARTUP + SUPPLY_STOP);
    EXPECT_FALSE(supply.state->output());
    EXPECT_EQ(pack.received(), "");
    EXPECT_EQ(countOf(charger.stdoutText(), "sending status request"), 0);
    const std::string err = charger.stderrText();
    EXPECT_EQ(
        countOf(err,
                "the battery pack never got its start command (@AC): Broken pipe; supply output switched "
                "off (OUT 0 sent, read back 0); ending\n"),
        1)
        << err;
}

// A supply that cannot be opened again for ten polls: one line when that
// starts (the port layer's own among it), one when it is back.
TEST_F(ReadBacks, ASupplyThatCannotBeReopenedIsSaidOnce) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    Supply supply({});
    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
    supply.peer.stopListening();
    ASSERT_TRUE(charger.waitForStderr("cannot open the supply again")) << charger.stderrText();
    const int failed = countOf(charger.stdoutText(), "its send failed");
    ASSERT_TRUE(charger.waitForStdout("its send failed", failed + 10)) << charger.stderrText();
    supply.peer.listenAgain();
    ASSERT_TRUE(charger.waitForStderr("connection to the supply open again")) << charger.stderrText();
    charger.stop(SIGKILL);

    const std::string err = charger.stderrText();
    EXPECT_EQ(countOf(err, "serial:300:open of protocol 'tcp' on server '127.0.0.1' on port '3002' failed\n"),
              1)
        << err;
    EXPECT_EQ(countOf(err, "cannot open the supply again; trying at every current command"), 1) << err;
    EXPECT_EQ(countOf(err, "still cannot reach the supply"), 0) << err;
    EXPECT_EQ(countOf(err, "connection to the supply open again"), 1) << err;
}

}  // namespace

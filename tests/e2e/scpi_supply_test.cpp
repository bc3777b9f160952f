// The charger built for a supply that speaks SCPI (charger-scpi) against
// such a supply on loopback: its start-up asks the supply's name and its
// error queue before the output may come on, a refused setting or a supply
// that says nothing fails the start with the output never on, and the
// alarm, the stop and the crash switch it off in its own words.
#include <gtest/gtest.h>
#include <sys/resource.h>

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

constexpr const char* STARTUP = "*IDN?\n*CLS\nOUTP OFF\nVOLT 35.9000\nCURR 45.0000\nSYST:ERR?\n";
constexpr const char* IDENTITY = "MAKER,PSU-60-60,SN1234,2.01";

// How the supply answers the two queries of its start-up that only the SCPI
// model asks; null: it does not answer that one.
struct Queue {
    const char* identity = IDENTITY;
    const char* error = "+0,\"No error\"";
};

// An SCPI supply on its fixed port: the tests' model of it, with its answers
// to *IDN? and SYST:ERR? as queue says.
struct ScpiSupply {
    explicit ScpiSupply(Queue queue = {}, SupplyManner manner = {})
        : state(std::make_shared<SupplyState>()),
          peer(SUPPLY_PORT,
               [queue, manner, model = testsupport::modelSupply(state, manner, sim::SupplyModel::Scpi)](
                   LoopbackPeer& peer, const std::string& command) {
                   const bool identify = command == "*IDN?\n";
                   const bool error = command == "SYST:ERR?\n";
                   if (!identify && !error) return model(peer, command);
                   const char* answer = identify ? queue.identity : queue.error;
                   if (answer != nullptr && manner.answer) peer.send(std::string(answer) + "\n");
               }) {}
    std::shared_ptr<SupplyState> state;
    LoopbackPeer peer;
};

class ScpiSupplyTest : public Sandbox {
   protected:
    Child& startScpiCharger() {
        SpawnOptions options;
        options.program = CHARGER_SCPI_BIN;
        return startCharger(options);
    }
};

// Whatever the supply does, OUTP ON goes out only after SYST:ERR? said no
// error; otherwise the start fails with the output switched off and read
// back, and what the supply said is said.
TEST_F(ScpiSupplyTest, StartUpSwitchesOnOnlyAfterTheSupplySaysItTookItsSettings) {
    struct Row {
        const char* name;
        Queue queue;
        SupplyManner manner;
        bool starts;
        const char* said;     // on standard error (start failed) or in the start's system-log line
        const char* offSent;  // after the start-up's commands, when it failed
    };
    const Row rows[] = {
        {"answers everything", {}, {}, true, "; supply MAKER,PSU-60-60,SN1234,2.01", ""},
        {"does not answer *IDN?", {.identity = nullptr}, {}, true, "; supply unidentified", ""},
        {"echoes every line", {}, {.echo = 0ms}, true, "; supply MAKER,PSU-60-60,SN1234,2.01", ""},
        {"refuses a setting",
         {.error = "-222,\"Data out of range\""},
         {},
         false,
         "the supply refused a setting: SYST:ERR? answers -222,\"Data out of range\"; its output was never "
         "switched on and reads back off; nothing was sent to the battery pack\n",
         "OUTP OFF\nOUTP?\n"},
        {"says nothing of its settings",
         {.error = nullptr},
         {},
         false,
         "the supply did not say whether it took its settings (SYST:ERR?: no answer); its output was never "
         "switched on and reads back off",
         "OUTP OFF\nOUTP?\n"},
        {"answers its error query in another form",
         {.error = "45.0000"},
         {},
         false,
         "the supply did not say whether it took its settings (SYST:ERR?: only answers in another form); its "
         "output was never switched on and reads back off",
         "OUTP OFF\nOUTP?\n"},
        {"is mute",
         {},
         {.answer = std::nullopt},
         false,
         "the supply did not say whether it took its settings (SYST:ERR?: no answer); its output was never "
         "switched on; OUTP OFF sent, not confirmed: no answer to OUTP? within half a second",
         "OUTP OFF\nOUTP?\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        ScriptedPack pack({}, PackStep::answer(statusReply({})));
        ScpiSupply supply(row.queue, row.manner);
        std::size_t startedBefore = 0;
        for (const SyslogMessage& message : syslog())
            startedBefore += message.message.starts_with("charge started: ") ? 1 : 0;
        Child& charger = startScpiCharger();
        if (row.starts) {
            ASSERT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
            EXPECT_TRUE(supply.state->output());
            EXPECT_EQ(supply.peer.received().substr(0, std::string(STARTUP).size() + 14),
                      std::string(STARTUP) + "OUTP ON\nOUTP?\n");
            // This row's line: the last of them (earlier rows' stay).
            const auto started = [&] {
                std::vector<std::string> lines;
                for (const SyslogMessage& message : syslog())
                    if (message.message.starts_with("charge started: ")) lines.push_back(message.message);
                return lines;
            };
            ASSERT_TRUE(testsupport::waitUntil([&] { return started().size() > startedBefore; }));
            EXPECT_EQ(started().back(),
                      "charge started: supply output on confirmed (OUTP ON read back 1) at 35.90 V, 45.00 A; "
                      "pack start command sent" +
                          std::string(row.said));
            charger.stop(SIGKILL);
            continue;
        }
        ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
        EXPECT_EQ(charger.exitCode(), 255);
        EXPECT_NE(charger.stderrText().find(row.said), std::string::npos) << charger.stderrText();
        const std::string received = supply.peer.received();
        EXPECT_EQ(received.find("OUTP ON"), std::string::npos) << received;
        EXPECT_TRUE(received.starts_with(STARTUP)) << received;
        EXPECT_TRUE(received.ends_with(row.offSent)) << received;
        EXPECT_FALSE(supply.state->output());
        EXPECT_EQ(pack.received(), "") << "the pack was started";
    }
}

// The alarm, a stop signal and a crash each leave the supply off by its own
// off command: read back after the alarm and the stop, sent at once by the
// crash handler.
TEST_F(ScpiSupplyTest, AlarmStopAndCrashSwitchItOffInItsOwnWords) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    struct Row {
        const char* name;
        int sig;  // 0: the pack raises an alarm
        const char* said;
        const char* last;  // the end of what the supply received
    };
    const Row rows[] = {
        {"alarm", 0, "supply output switched off (OUTP OFF read back 0)", "\nOUTP OFF\nOUTP?\n"},
        {"SIGTERM", SIGTERM, "SIGTERM: supply output switched off (OUTP OFF sent, read back 0); ending\n",
         "OUTP OFF\nOUTP?\n"},
        {"crash", SIGSEGV, "", "CURR 45.0000\nOUTP OFF\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        StatusFields alarm;
        alarm.tempAlert = 0x0001;
        ScriptedPack pack({PackStep::answer(statusReply({}))},
                          PackStep::answer(statusReply(row.sig == 0 ? alarm : StatusFields{})));
        ScpiSupply supply;
        Child& charger = startScpiCharger();
        ASSERT_TRUE(charger.waitForStdout("response is ", 2)) << charger.stderrText();
        if (row.sig == 0) {
            ASSERT_TRUE(charger.waitForStderr(row.said)) << charger.stderrText();
            // Whatever later polls send, the off and its read-back came after
            // the start-up.
            EXPECT_NE(supply.peer.received().find(row.last, std::string(STARTUP).size()), std::string::npos)
                << supply.peer.received();
            EXPECT_FALSE(supply.state->output());
            charger.stop(SIGKILL);
            continue;
        }
        kill(charger.pid(), row.sig);
        ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
        EXPECT_EQ(charger.termSignal(), row.sig);
        EXPECT_TRUE(supply.peer.received().ends_with(row.last)) << supply.peer.received();
        EXPECT_FALSE(supply.state->output());
        if (row.said[0] != '\0') {
            EXPECT_EQ(countOf(charger.stderrText(), row.said), 1) << charger.stderrText();
        }
    }
}

}  // namespace

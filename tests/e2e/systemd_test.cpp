// The rigs' units under the system's own systemd: a machine (machine.h)
// boots it as PID 1 of namespaces of its own, the rig build of rigs_build is
// installed there as docs/operations.md says (cmake --install, systemd-sysusers,
// daemon-reload), and systemctl drives the units against benchsim, on TCP
// at the machine's loopback and on pseudo-terminals made to look like
// serial lines (group dialout, mode 0660). Each group of tests boots one
// machine; each test starts from the units stopped and reset.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "units.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The first rig of the rig build (RIGS: "NAME=PACK,SUPPLY" separated by
// "|") whose instruments match kind.
Rig rigOf(const std::regex& kind) {
    std::istringstream list(RIGS);
    for (std::string text; std::getline(list, text, '|');) {
        std::smatch match;
        if (std::regex_match(text, match, kind)) return {"charger-" + match[1].str(), match[2], match[3]};
    }
    ADD_FAILURE() << "no such rig in " << RIGS;
    return {};
}

const Rig TCP_RIG = rigOf(std::regex(R"(([^=]+)=tcp:(127\.0\.0\.1:\d+),tcp:(127\.0\.0\.1:\d+))"));
const Rig SERIAL_RIG = rigOf(std::regex(R"(([^=]+)=(/dev/[^,]+),(/dev/[^,]+))"));

const std::string RIG_BUILD = std::string(RIGS_WORK) + "/build";
constexpr const char* BENCHSIM = "/usr/local/bin/benchsim";
// node_exporter's textfile directory, where a rig build's chargers write.
constexpr const char* METRICS_DIR = "/var/lib/prometheus/node-exporter";

// The rig build installed as docs/operations.md says.
class InstalledRigs : public Units {
   public:
    static void SetUpTestSuite() {
        MachineOptions options;
        // cmake --install writes its manifest and the units it configures
        // into the build directory: kept in the machine.
        options.privateDirs = {RIG_BUILD};
        if (!boot(options)) return;
        const auto installStart = std::chrono::steady_clock::now();
        if (!run({
                {"/usr/bin/cmake", {"--install", RIG_BUILD, "--prefix", "/usr/local"}},
                {"/usr/bin/systemd-sysusers", {"/usr/local/lib/sysusers.d/charger.conf"}},
                {"/usr/bin/systemd-tmpfiles", {"--create", "/usr/local/lib/tmpfiles.d/charger.conf"}},
                {"/usr/bin/setfacl", {"-m", "u:charger:rwx", METRICS_DIR}},
                {SYSTEMCTL, {"daemon-reload"}},
            }))
            return;
        std::printf("machine: rigs installed in %.2f s\n", secondsSince(installStart));
    }

   protected:
    BenchLines startBench(const std::vector<std::string>& args, const std::string& name = "benchsim") {
        return Units::startBench(BENCHSIM, args, name);
    }
    // A runtime drop-in of the unit's settings, loaded at once; removed
    // (and the unit's own settings loaded again) when the test ends.
    void dropIn(const Rig& rig, const std::string& settings) {
        const std::string directory = machine_->path("/run/systemd/system/" + rig.unit + ".service.d");
        mkdir(directory.c_str(), 0755);
        const std::string file = directory + "/test.conf";
        std::ofstream(file) << "[Service]\n" << settings << "\n";
        dropIns_.push_back(file);
        ASSERT_EQ(systemctl({"daemon-reload"}), 0);
    }
    void TearDown() override {
        Units::TearDown();
        for (const std::string& file : dropIns_) unlink(file.c_str());
        if (!dropIns_.empty()) systemctl({"daemon-reload"});
    }

    BenchLines startTcpBench(std::vector<std::string> args = {}, const std::string& name = "benchsim") {
        args.insert(args.end(), {"--supply", TCP_RIG.supply, "--pack", TCP_RIG.pack});
        return startBench(args, name);
    }

   private:
    std::vector<std::string> dropIns_;
};

class TcpRig : public InstalledRigs {};

// A charge and its stop: systemctl stop sends the stop signal, on which the
// charger switches the supply off and reads it back; the stop command
// switches it off once more and confirms it; the unit ends successfully.
// The state directory and its files are the group's only.
TEST_F(TcpRig, StopSwitchesTheSupplyOffAndConfirmsIt) {
    startTcpBench();
    const std::string invocation = startCharging(TCP_RIG);
    EXPECT_EQ(property(TCP_RIG.unit, "ActiveState"), "active");
    EXPECT_EQ(supplyOutput(bench_->stderrText()), "on");
    EXPECT_EQ(countOf(bench_->stderrText(), "pack: @AC"), 1);

    const auto stopStart = std::chrono::steady_clock::now();
    std::string said;
    ASSERT_EQ(systemctl({"stop", TCP_RIG.unit}, &said), 0) << said;
    std::printf("systemctl stop took %.2f s\n", secondsSince(stopStart));
    EXPECT_EQ(property(TCP_RIG.unit, "ActiveState"), "inactive");
    EXPECT_EQ(property(TCP_RIG.unit, "Result"), "success");
    EXPECT_TRUE(
        waitForJournal(invocation, "SIGTERM: supply output switched off (OUT 0 sent, read back 0); ending"))
        << journal(invocation);
    // The journal keeps each line's priority, as the recipes of docs/operations.md read
    // it: between warning and notice the charge's steps alone (no fault
    // here), the readings with standard error and the stop command's lines
    // at err, nothing at crit.
    EXPECT_TRUE(waitForJournal(invocation, "stopped by SIGTERM: supply output off confirmed"))
        << journal(invocation);
    const std::string steps = journal(invocation, "warning..notice");
    EXPECT_TRUE(
        std::regex_match(steps, std::regex("charge started: [^\n]*\n(stage [1-3]: [^\n]*\n)*"
                                           "stopped by SIGTERM: supply output off confirmed [^\n]*\n")))
        << steps;
    const std::string errors = journal(invocation, "err..err");
    EXPECT_NE(errors.find("OLM Battery Current & Gas Gauge: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("SIGTERM: supply output switched off (OUT 0 sent, read back 0); ending"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("charge started"), std::string::npos) << errors;
    EXPECT_EQ(journal(invocation, "crit"), "");
    const std::string events = bench_->stderrText();
    EXPECT_EQ(supplyOutput(events), "off") << events;
    // The charger's own off, then the stop command's on a connection of its
    // own, each read back.
    EXPECT_EQ(countOf(events, "supply: connection from"), 2) << events;
    EXPECT_EQ(countOf(events, "supply: OUT? -> OUT 0"), 2) << events;

    std::string listing;
    machine_->run(
        "/usr/bin/stat",
        {"-c", "%U:%G %a %n", "/var/lib/" + TCP_RIG.unit, "/var/lib/" + TCP_RIG.unit + "/console.log"},
        &listing);
    EXPECT_NE(listing.find("charger:charger 750 /var/lib/" + TCP_RIG.unit + "\n"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("charger:charger 640 /var/lib/" + TCP_RIG.unit + "/console.log"),
              std::string::npos)
        << listing;

    // The rig's metrics file, for node_exporter's user to read: its last
    // write came after the stop's confirmed off.
    const std::string metrics = std::string(METRICS_DIR) + "/" + TCP_RIG.unit + ".prom";
    machine_->run("/usr/bin/stat", {"-c", "%U:%G %a", metrics}, &listing);
    EXPECT_EQ(listing, "charger:charger 644\n");
    const std::string text = readFile(machine_->path(metrics));
    EXPECT_NE(text.find("charger_supply_output_on{rig=\"" + TCP_RIG.unit + "\"} 0\n"), std::string::npos)
        << text;
    std::string checked;
    EXPECT_EQ(machine_->run("/bin/sh", {"-c", "promtool check metrics < " + metrics}, &checked), 0)
        << checked;
    EXPECT_EQ(checked, "");
}

// SIGKILL cannot be caught: the charger ends with the supply on and says
// nothing; the unit's stop command switches the supply off on a connection
// of its own and reads it back.
TEST_F(TcpRig, AfterSigkillTheStopCommandSwitchesTheSupplyOff) {
    startTcpBench();
    const std::string invocation = startCharging(TCP_RIG);
    std::string said;
    ASSERT_EQ(systemctl({"kill", "-s", "SIGKILL", TCP_RIG.unit}, &said), 0) << said;
    ASSERT_TRUE(waitForState(TCP_RIG.unit, {"failed", "inactive"})) << property(TCP_RIG.unit, "ActiveState");
    EXPECT_EQ(property(TCP_RIG.unit, "Result"), "signal");
    const std::string events = bench_->stderrText();
    EXPECT_EQ(supplyOutput(events), "off") << events;
    EXPECT_EQ(countOf(events, "supply: connection from"), 2) << events;
    EXPECT_EQ(countOf(events, "supply: OUT? -> OUT 0"), 1) << events;
    EXPECT_EQ(countOf(journal(invocation), "supply output switched off"), 0) << journal(invocation);
}

// A supply that stops answering before the stop (its device server
// restarted, the supply now taking commands but answering no query): the
// charger's off goes out on a new connection but is not confirmed, each of
// the stop command's five tries says why it is not, and the unit ends
// failed.
TEST_F(TcpRig, ASupplyThatStopsAnsweringLeavesTheStopUnconfirmedAndTheUnitFailed) {
    startTcpBench();
    const std::string invocation = startCharging(TCP_RIG);
    bench_->stop(SIGTERM);
    startTcpBench({"--supply-mute"}, "benchsim-mute");
    std::string said;
    ASSERT_EQ(systemctl({"stop", TCP_RIG.unit}, &said), 0) << said;
    EXPECT_EQ(property(TCP_RIG.unit, "ActiveState"), "failed");
    EXPECT_EQ(property(TCP_RIG.unit, "Result"), "exit-code");
    EXPECT_TRUE(
        waitForJournal(invocation, "SIGTERM: supply output off command sent (OUT 0) but not confirmed"))
        << journal(invocation);
    EXPECT_TRUE(waitForJournal(invocation, "supplyctl: OUT 0 not confirmed", 5)) << journal(invocation);
    EXPECT_EQ(countOf(journal(invocation), "supplyctl: OUT 0 not confirmed"), 5) << journal(invocation);
    // The charger's unconfirmed off, the one line at crit.
    EXPECT_TRUE(std::regex_match(journal(invocation, "crit"),
                                 std::regex("stopped by SIGTERM: supply output off NOT confirmed: [^\n]*\n")))
        << journal(invocation, "crit");
    // The restarted supply starts off: each off command went out and
    // changed nothing, and no read-back was answered.
    const std::string events = bench_->stderrText();
    EXPECT_EQ(countOf(events, "supply: OUT 0\n"), 6) << events;
    EXPECT_EQ(countOf(events, "supply: OUT? not answered (mute)"), 6) << events;
}

// The morning after: chargeplot --follow tells, from the unit's state, a
// charger that was stopped (its stop command confirmed the supply off) from
// one that was killed, or whose stop left the supply unconfirmed, with the
// time a failure ended it (systemd lets a unit that ended well go, and its
// end time with it); while the charge runs it says neither. As an operator
// outside the group charger it says that the rig's files cannot be read.
TEST_F(TcpRig, TheViewTellsAStopFromAChargerThatEndedOtherwise) {
    const std::string rigDirectory = "/var/lib/" + TCP_RIG.unit;
    // The view as the operator runs it, its times in UTC; its status, and
    // what it said on either stream in out.
    const auto view = [&](std::string* out, const std::vector<std::string>& user = {}) {
        std::vector<std::string> words = user;
        words.insert(words.end(), {"/usr/bin/env", "TZ=UTC0", "/usr/local/bin/chargeplot", "--follow",
                                   "--once", rigDirectory});
        const std::string program = words.front();
        return machine_->run(program, {words.begin() + 1, words.end()}, out);
    };
    struct End {
        const char* name;
        std::function<void()> act;
        std::string said;  // a pattern of the view's words of the end: TIME stands for the time it ended
    };
    const std::vector<End> ends{
        {"systemctl stop",
         [&] {
             ASSERT_EQ(systemctl({"stop", TCP_RIG.unit}), 0);
         },
         "  stopped(?: at [-0-9: ]+)?, supply confirmed off\n"},
        {"SIGKILL",
         [&] {
             ASSERT_EQ(systemctl({"kill", "-s", "SIGKILL", TCP_RIG.unit}), 0);
             ASSERT_TRUE(waitForState(TCP_RIG.unit, {"failed"}));
         },
         "  ALERT failed at TIME: the charger was killed by SIGKILL\n"},
        // The supply's device server restarted before the stop, the supply
        // now answering no query: the stop is not confirmed.
        {"a stop not confirmed",
         [&] {
             bench_->stop(SIGTERM);
             startTcpBench({"--supply-mute"}, "benchsim-mute");
             ASSERT_EQ(systemctl({"stop", TCP_RIG.unit}), 0);
         },
         "  ALERT failed at TIME: its stop command did not confirm the supply off\n"},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        startTcpBench();
        startCharging(TCP_RIG);
        std::string out;
        EXPECT_EQ(view(&out), 0) << out;
        EXPECT_NE(out.find("SoC "), std::string::npos) << out;
        EXPECT_EQ(out.find("ALERT"), std::string::npos) << out;
        EXPECT_EQ(out.find("stopped"), std::string::npos) << out;

        end.act();
        if (HasFatalFailure()) return;
        std::string said = end.said;
        if (const std::size_t at = said.find("TIME"); at != std::string::npos) {
            std::string ended;
            systemctl({"show", "--timestamp=unix", "-P", "InactiveEnterTimestamp", TCP_RIG.unit}, &ended);
            ASSERT_TRUE(ended.starts_with("@")) << ended;
            said.replace(at, 4, utcMoment(std::stoll(ended.substr(1))));
        }
        EXPECT_EQ(view(&out), 0) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex(said))) << said << "\n" << out;
        EXPECT_EQ(countOf(out, "ALERT"), countOf(said, "ALERT")) << out;

        bench_->stop(SIGTERM);
        systemctl({"reset-failed", TCP_RIG.unit});
    }

    // The state directory is the group charger's alone.
    std::string out;
    EXPECT_EQ(view(&out, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}), 1)
        << out;
    EXPECT_EQ(
        out, "chargeplot: cannot read " + rigDirectory + ": Permission denied (readable by group charger)\n");
    EXPECT_EQ(view(&out, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=charger"}), 0)
        << out;
    EXPECT_NE(out.find("SoC "), std::string::npos) << out;
}

// A start-up that fails: the charger never says it is ready, so systemctl
// start fails, and the unit's status shows the charger's reason. The supply
// is left off.
struct StartUpFailure {
    const char* what;
    std::vector<std::string> bench;
    const char* said;  // the charger's reason on standard error and in its status
};

std::vector<StartUpFailure> startUpFailures() {
    return {
        {"a supply that does not confirm",
         {"--supply-mute", "--supply", TCP_RIG.supply, "--pack", TCP_RIG.pack},
         "the supply did not confirm its output on"},
        // Nothing listens on the pack's port.
        {"a pack that cannot be reached",
         {"--supply", TCP_RIG.supply, "--pack", "127.0.0.1:0"},
         "unable to open connection to battery"},
    };
}

class StartUp : public InstalledRigs {
   protected:
    // Starts the TCP rig against the bench of a failing start-up; returns
    // systemctl start's status, with what it said.
    int startFailing(const StartUpFailure& failure, std::string* said) {
        startBench(failure.bench);
        return systemctl({"start", TCP_RIG.unit}, said);
    }
    // Ends a case: the supply was not left on; the unit is reset for the
    // next case and the bench gone.
    void endFailing() {
        EXPECT_NE(supplyOutput(bench_->stderrText()), "on") << bench_->stderrText();
        systemctl({"reset-failed", TCP_RIG.unit});
        bench_->stop(SIGTERM);
    }
};

TEST_F(StartUp, AFailedStartUpFailsSystemctlStartWithTheReason) {
    for (const StartUpFailure& failure : startUpFailures()) {
        SCOPED_TRACE(failure.what);
        std::string said;
        EXPECT_NE(startFailing(failure, &said), 0) << said;
        EXPECT_EQ(property(TCP_RIG.unit, "ActiveState"), "failed");
        EXPECT_EQ(property(TCP_RIG.unit, "Result"), "exit-code");
        EXPECT_EQ(property(TCP_RIG.unit, "ExecMainStatus"), "255");
        EXPECT_EQ(
            property(TCP_RIG.unit, "StatusText").rfind(std::string("start-up failed: ") + failure.said, 0),
            0u)
            << property(TCP_RIG.unit, "StatusText");
        std::string status;
        systemctl({"status", "--no-pager", "--lines=20", TCP_RIG.unit}, &status);
        EXPECT_NE(status.find(std::string("Status: \"start-up failed: ") + failure.said), std::string::npos)
            << status;
        endFailing();
    }
}

// A charger that hangs (stopped by SIGSTOP, which it cannot catch) stops
// feeding systemd's watchdog: systemd sends it SIGABRT, which a stopped
// process cannot act on, then SIGKILL, and the stop command switches the
// supply off. The unit's own watchdog (100 s, derived in the unit from the
// worst poll) is shortened here so that the test does not wait it out.
TEST_F(TcpRig, AHungChargerIsKilledByTheWatchdogAndTheSupplySwitchedOff) {
    std::string unit;
    systemctl({"cat", TCP_RIG.unit}, &unit);
    EXPECT_NE(unit.find("\nWatchdogSec=100s\n"), std::string::npos) << unit;
    dropIn(TCP_RIG, "WatchdogSec=5s");
    startTcpBench();
    startCharging(TCP_RIG);
    ASSERT_EQ(property(TCP_RIG.unit, "WatchdogUSec"), "5s");
    std::string said;
    ASSERT_EQ(systemctl({"kill", "-s", "SIGSTOP", TCP_RIG.unit}, &said), 0) << said;
    ASSERT_TRUE(waitForState(TCP_RIG.unit, {"failed"}, 60000ms)) << property(TCP_RIG.unit, "ActiveState");
    EXPECT_EQ(property(TCP_RIG.unit, "Result"), "watchdog");
    const std::string events = bench_->stderrText();
    EXPECT_EQ(supplyOutput(events), "off") << events;
    EXPECT_GE(countOf(events, "supply: OUT? -> OUT 0"), 1) << events;
}

// Both instruments time out at every step for a while: after an alarm from
// the pack, which then falls silent (each request waits out its 2 s), the
// supply takes commands but answers no query (each off command's read-back
// waits out its time), so every poll sends OUT 0 on a connection opened
// again and waits for an answer that never comes. Each poll still feeds the
// watchdog: the unit runs on. The watchdog is shortened to 20 s, twice this
// case's longest poll (about 1 s of read-back, 2 s of reply, 5 s of pause,
// a connect), and the case lasts more than twice that.
TEST_F(TcpRig, InstrumentsThatTimeOutAtEveryStepDoNotTripTheWatchdog) {
    dropIn(TCP_RIG, "WatchdogSec=20s");
    startTcpBench();
    const std::string invocation = startCharging(TCP_RIG);
    bench_->stop(SIGTERM);
    startTcpBench({"--supply-mute", "--alarm", "battery-hot:1", "--pack-silent-after", "1"}, "benchsim-mute");
    ASSERT_TRUE(waitForJournal(invocation, "ALARM from the battery pack")) << journal(invocation);
    const auto start = std::chrono::steady_clock::now();
    std::string lastPing;
    int pings = 0;
    while (secondsSince(start) < 45.0) {
        ASSERT_EQ(property(TCP_RIG.unit, "ActiveState"), "active") << journal(invocation);
        const std::string ping = property(TCP_RIG.unit, "WatchdogTimestampMonotonic");
        if (ping != lastPing) ++pings;
        lastPing = ping;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(property(TCP_RIG.unit, "Result"), "success");
    EXPECT_GE(pings, 4) << "keep-alives seen";
    EXPECT_NE(property(TCP_RIG.unit, "StatusText").find("ALARM Battery Hot Limit"), std::string::npos)
        << property(TCP_RIG.unit, "StatusText");
    // The supply never confirmed its off: its read-backs timed out.
    EXPECT_GE(countOf(bench_->stderrText(), "supply: OUT? not answered (mute)"), 4) << bench_->stderrText();
    EXPECT_GE(countOf(bench_->stderrText(), "pack: @RQ not answered"), 4) << bench_->stderrText();
}

// The serial rig on pseudo-terminals that stand where its lines are, with
// the owner, group and mode of real serial lines (root, dialout, 0660): the
// charger gets at them only through the unit's group dialout and its
// DeviceAllow= for the two lines.
class SerialRig : public InstalledRigs {
   protected:
    void startSerialBench() { Units::startSerialBench(BENCHSIM, SERIAL_RIG); }
};

// The charger charges on its lines and, stopped, switches the supply off
// itself and reads it back.
TEST_F(SerialRig, ChargesOnItsLinesAndItsStopSwitchesTheSupplyOff) {
    startSerialBench();
    const std::string invocation = startCharging(SERIAL_RIG);
    EXPECT_EQ(supplyOutput(bench_->stderrText()), "on");
    std::string said;
    ASSERT_EQ(systemctl({"stop", SERIAL_RIG.unit}, &said), 0) << said;
    EXPECT_TRUE(
        waitForJournal(invocation, "SIGTERM: supply output switched off (OUT 0 sent, read back 0); ending"))
        << journal(invocation);
    EXPECT_EQ(supplyOutput(bench_->stderrText()), "off") << bench_->stderrText();
}

// After the charger's stop, its stop command opens the supply's line (as
// the unprivileged account: the charger gave up its exclusive hold when it
// ended) and confirms the supply off; the unit ends successfully.
TEST_F(SerialRig, TheStopCommandOpensTheLineTheChargerLeft) {
    startSerialBench();
    const std::string invocation = startCharging(SERIAL_RIG);
    std::string said;
    ASSERT_EQ(systemctl({"stop", SERIAL_RIG.unit}, &said), 0) << said;
    EXPECT_EQ(property(SERIAL_RIG.unit, "Result"), "success");
    EXPECT_EQ(property(SERIAL_RIG.unit, "ActiveState"), "inactive");
    EXPECT_EQ(countOf(journal(invocation), "in use by another program"), 0) << journal(invocation);
    EXPECT_EQ(countOf(bench_->stderrText(), "supply: OUT? -> OUT 0"), 2) << bench_->stderrText();
}

}  // namespace

// The rigs' units under the system's own systemd: a machine (machine.h)
// boots it as PID 1 of namespaces of its own, the rig build of rigs_build is
// installed there as the README says (cmake --install, systemd-sysusers,
// daemon-reload), and systemctl drives the units against benchsim, on TCP
// at the machine's loopback and on pseudo-terminals made to look like
// serial lines (group dialout, mode 0660). Each group of tests boots one
// machine; each test starts from the units stopped and reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "machine.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

struct Rig {
    std::string unit;  // charger-NAME
    std::string pack;
    std::string supply;
};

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
constexpr const char* SYSTEMCTL = "/usr/bin/systemctl";

// A unit's start, its first poll and its stop under systemd take well under
// a second each when the machine is idle; a busy machine gets room.
constexpr std::chrono::milliseconds UNIT_DEADLINE = 30000ms;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The supply's output as benchsim last set it: "on", "off", or empty when
// no command changed it.
std::string supplyOutput(const std::string& events) {
    const std::vector<std::string> states =
        capturesOf(events, std::regex(R"(supply: OUT [01], output (on|off))"));
    return states.empty() ? std::string() : states.back();
}

class Units : public Sandbox {
   public:
    // One machine for the group, with the rig build installed.
    static void SetUpTestSuite() {
        failure_ = new std::string;
        machine_ = new Machine;
        MachineOptions options;
        // cmake --install writes its manifest and the units it configures
        // into the build directory: kept in the machine.
        options.privateDirs = {RIG_BUILD};
        std::string why;
        if (!machine_->boot(options, &why)) {
            *failure_ = "the machine did not boot: " + why;
            return;
        }
        const auto installStart = std::chrono::steady_clock::now();
        const std::vector<std::pair<std::string, std::vector<std::string>>> steps{
            {"/usr/bin/cmake", {"--install", RIG_BUILD, "--prefix", "/usr/local"}},
            {"/usr/bin/systemd-sysusers", {"/usr/local/lib/sysusers.d/charger.conf"}},
            {SYSTEMCTL, {"daemon-reload"}},
        };
        for (const auto& [program, args] : steps) {
            std::string output;
            if (machine_->run(program, args, &output) != 0) {
                *failure_ = program + " failed in the machine:\n" + output;
                return;
            }
        }
        std::printf("machine: booted in %.2f s, rigs installed in %.2f s\n", machine_->bootSeconds(),
                    secondsSince(installStart));
    }

    static void TearDownTestSuite() {
        machine_->shutdown();
        const std::string changes = machine_->hostUnchanged();
        EXPECT_EQ(changes, "") << "the machine changed the host";
        delete machine_;
        delete failure_;
        machine_ = nullptr;
        failure_ = nullptr;
    }

   protected:
    void SetUp() override {
        started_ = std::chrono::steady_clock::now();
        Sandbox::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(*failure_, "");
        ASSERT_TRUE(machine_->running());
    }

    void TearDown() override {
        // The next test starts from every charger stopped and no failure
        // remembered.
        if (machine_ != nullptr && machine_->running()) {
            machine_->run(SYSTEMCTL, {"stop", "charger-*"}, nullptr, UNIT_DEADLINE);
            machine_->run(SYSTEMCTL, {"reset-failed", "charger-*"});
        }
        Sandbox::TearDown();
        std::printf("test took %.2f s\n", secondsSince(started_));
    }

    // systemctl in the machine; its exit status, its output in output.
    int systemctl(const std::vector<std::string>& args, std::string* output = nullptr) {
        std::string said;
        const int status = machine_->run(SYSTEMCTL, args, &said, UNIT_DEADLINE);
        if (output != nullptr) *output = said;
        return status;
    }

    std::string property(const std::string& unit, const std::string& name) {
        std::string value;
        systemctl({"show", "-P", name, unit}, &value);
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }

    // Waits until the unit's ActiveState is one of states.
    bool waitForState(const std::string& unit, const std::vector<std::string>& states,
                      std::chrono::milliseconds deadline = UNIT_DEADLINE) {
        return testsupport::waitUntil(
            [&] {
                return std::find(states.begin(), states.end(), property(unit, "ActiveState")) != states.end();
            },
            deadline);
    }

    // What one run of the unit left in the journal (its standard error, its
    // system-log lines and its stop command's lines), messages only.
    std::string journal(const std::string& invocation) {
        std::string text;
        machine_->run("/usr/bin/journalctl",
                      {"--no-pager", "-o", "cat", "_SYSTEMD_INVOCATION_ID=" + invocation}, &text);
        return text;
    }
    bool waitForJournal(const std::string& invocation, const std::string& needle, int count = 1,
                        std::chrono::milliseconds deadline = UNIT_DEADLINE) {
        return testsupport::waitUntil([&] { return countOf(journal(invocation), needle) >= count; },
                                      deadline);
    }

    // benchsim in the machine's network and mount namespaces, the process
    // itself (the test stops it); returns where it serves each instrument.
    BenchLines startBench(const std::vector<std::string>& args, const std::string& name = "benchsim") {
        const std::vector<std::string> words = machine_->process("/usr/local/bin/benchsim", args);
        bench_ = &spawn({words.front(), {words.begin() + 1, words.end()}, {}, name, false});
        BenchLines served;
        EXPECT_TRUE(bench_->waitForStdout("\n", 2)) << bench_->stderrText();
        std::istringstream lines(bench_->stdoutText());
        std::string instrument, where;
        while (lines >> instrument >> where) (instrument == "pack" ? served.pack : served.supply) = where;
        return served;
    }
    BenchLines startTcpBench(std::vector<std::string> args = {}, const std::string& name = "benchsim") {
        args.insert(args.end(), {"--supply", TCP_RIG.supply, "--pack", TCP_RIG.pack});
        return startBench(args, name);
    }

    // Starts the unit and waits for its first accepted reply in its
    // console report (which earlier runs appended to); returns the run's
    // invocation ID.
    std::string startCharging(const Rig& rig) {
        const std::string console = machine_->path("/var/lib/" + rig.unit + "/console.log");
        const int before = countOf(readFile(console), "status is 77");
        std::string said;
        EXPECT_EQ(systemctl({"start", rig.unit}, &said), 0) << said;
        const std::string invocation = property(rig.unit, "InvocationID");
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return countOf(readFile(console), "status is 77") > before; }, UNIT_DEADLINE))
            << readFile(console) << journal(invocation) << bench_->stderrText();
        return invocation;
    }

    static Machine* machine_;
    static std::string* failure_;
    Child* bench_ = nullptr;
    std::chrono::steady_clock::time_point started_;
};

Machine* Units::machine_ = nullptr;
std::string* Units::failure_ = nullptr;

class TcpRig : public Units {};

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
    // The restarted supply starts off: each off command went out and
    // changed nothing, and no read-back was answered.
    const std::string events = bench_->stderrText();
    EXPECT_EQ(countOf(events, "supply: OUT 0\n"), 6) << events;
    EXPECT_EQ(countOf(events, "supply: OUT? not answered (mute)"), 6) << events;
}

// A start-up that fails, as systemd sees it today: the unit is of
// Type=exec, so systemctl start succeeds as soon as the charger runs, and
// only the unit's result and the journal say that it ended at once. The
// supply is left off.
struct StartUpFailure {
    const char* what;
    std::vector<std::string> bench;
    const char* said;  // the charger's reason on standard error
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

class StartUp : public Units {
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

TEST_F(StartUp, AFailedStartUpShowsOnlyInTheUnitsResult) {
    for (const StartUpFailure& failure : startUpFailures()) {
        SCOPED_TRACE(failure.what);
        std::string said;
        EXPECT_EQ(startFailing(failure, &said), 0) << said;
        const std::string invocation = property(TCP_RIG.unit, "InvocationID");
        ASSERT_TRUE(waitForState(TCP_RIG.unit, {"failed"})) << property(TCP_RIG.unit, "ActiveState");
        EXPECT_EQ(property(TCP_RIG.unit, "Result"), "exit-code");
        EXPECT_EQ(property(TCP_RIG.unit, "ExecMainStatus"), "255");
        EXPECT_TRUE(waitForJournal(invocation, failure.said)) << journal(invocation);
        endFailing();
    }
}

// Disabled until the unit is of Type=notify and the charger says it is
// ready only once its start-up is confirmed.
TEST_F(StartUp, DISABLED_AFailedStartUpFailsSystemctlStartWithTheReason) {
    for (const StartUpFailure& failure : startUpFailures()) {
        SCOPED_TRACE(failure.what);
        std::string said;
        EXPECT_NE(startFailing(failure, &said), 0) << said;
        EXPECT_EQ(property(TCP_RIG.unit, "ActiveState"), "failed");
        std::string status;
        systemctl({"status", "--no-pager", "--lines=20", TCP_RIG.unit}, &status);
        EXPECT_NE(status.find(failure.said), std::string::npos) << status;
        endFailing();
    }
}

// A charger that hangs (stopped by SIGSTOP, which it cannot catch) stops
// feeding systemd's watchdog: systemd kills it, and the stop command
// switches the supply off. Disabled until the unit has WatchdogSec= and the
// charger notifies systemd at every poll.
TEST_F(TcpRig, DISABLED_AHungChargerIsKilledByTheWatchdogAndTheSupplySwitchedOff) {
    startTcpBench();
    startCharging(TCP_RIG);
    ASSERT_NE(property(TCP_RIG.unit, "WatchdogUSec"), "0") << "the unit has no watchdog";
    std::string said;
    ASSERT_EQ(systemctl({"kill", "-s", "SIGSTOP", TCP_RIG.unit}, &said), 0) << said;
    ASSERT_TRUE(waitForState(TCP_RIG.unit, {"failed"}, 180000ms)) << property(TCP_RIG.unit, "ActiveState");
    EXPECT_EQ(property(TCP_RIG.unit, "Result"), "watchdog");
    const std::string events = bench_->stderrText();
    EXPECT_EQ(supplyOutput(events), "off") << events;
    EXPECT_GE(countOf(events, "supply: OUT? -> OUT 0"), 1) << events;
}

// The serial rig on pseudo-terminals that stand where its lines are, with
// the owner, group and mode of real serial lines (root, dialout, 0660): the
// charger gets at them only through the unit's group dialout and its
// DeviceAllow= for the two lines.
class SerialRig : public Units {
   protected:
    void startSerialBench() {
        const BenchLines lines = startBench({"--supply-pty", "--pack-pty", "--pace", "9600"});
        std::string said;
        ASSERT_EQ(
            machine_->run("/bin/sh",
                          {"-c",
                           "ln -sf \"$1\" \"$3\" && ln -sf \"$2\" \"$4\" && chown root:dialout \"$1\" \"$2\" "
                           "&& chmod 0660 \"$1\" \"$2\"",
                           "sh", lines.supply, lines.pack, SERIAL_RIG.supply, SERIAL_RIG.pack},
                          &said),
            0)
            << said;
    }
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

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
    // console report; returns the run's invocation ID.
    std::string startCharging(const Rig& rig) {
        std::string said;
        EXPECT_EQ(systemctl({"start", rig.unit}, &said), 0) << said;
        const std::string invocation = property(rig.unit, "InvocationID");
        const std::string console = machine_->path("/var/lib/" + rig.unit + "/console.log");
        EXPECT_TRUE(testsupport::waitUntil([&] { return countOf(readFile(console), "status is 77") >= 1; },
                                           UNIT_DEADLINE))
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

}  // namespace

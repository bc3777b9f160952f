/*
 * Implements the Units fixture around one suite-wide Machine and a failure string, both made by
 * boot() and freed in TearDownTestSuite, which also checks that the machine left the host
 * unchanged. boot() and run() store the first failure, and each SetUp asserts it is still empty,
 * so every test of the group reports it. startBench or startSerialBench must run before
 * startCharging, whose failure message reads the stored bench_. TearDown stops and resets every
 * charger unit before the sandbox goes.
 */
#include "units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

namespace e2e {

// Static so that one machine serves every test of the suite; null until boot runs.
Machine* Units::machine_ = nullptr;
// Empty means the boot and every install step succeeded.
std::string* Units::failure_ = nullptr;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string supplyOutput(const std::string& events) {
    const std::vector<std::string> states =
        capturesOf(events, std::regex(R"(supply: OUT [01], output (on|off))"));
    // Capture group 1 holds on or off, and the last match wins: "OUT 1, output on" then "OUT 0,
    // output off" gives "off".
    return states.empty() ? std::string() : states.back();
}

bool Units::boot(const MachineOptions& options) {
    // Both are allocated before booting, so that SetUp and TearDownTestSuite find them even after
    // a failed boot.
    failure_ = new std::string;
    machine_ = new Machine;
    std::string why;
    if (!machine_->boot(options, &why)) {
        *failure_ = "the machine did not boot: " + why;
        return false;
    }
    std::printf("machine: booted in %.2f s\n", machine_->bootSeconds());
    return true;
}

bool Units::run(const std::vector<MachineStep>& steps) {
    // Steps run in order with 120 s each; the first non-zero exit skips the rest and keeps that
    // step's output in failure_.
    for (const auto& [program, args] : steps) {
        std::string output;
        if (machine_->run(program, args, &output, std::chrono::milliseconds(120000)) != 0) {
            *failure_ = program + " failed in the machine:\n" + output;
            return false;
        }
    }
    return true;
}

void Units::TearDownTestSuite() {
    if (machine_ == nullptr) return;
    machine_->shutdown();
    // Empty when nothing changed, otherwise a description of the changes.
    const std::string changes = machine_->hostUnchanged();
    EXPECT_EQ(changes, "") << "the machine changed the host";
    delete machine_;
    delete failure_;
    machine_ = nullptr;
    failure_ = nullptr;
}

void Units::SetUp() {
    started_ = std::chrono::steady_clock::now();
    Sandbox::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // A suite that never called boot leaves this null, which fails the test here.
    ASSERT_NE(failure_, nullptr);
    ASSERT_EQ(*failure_, "");
    ASSERT_TRUE(machine_->running());
}

void Units::TearDown() {
    // The next test starts from every charger stopped and no failure
    // remembered.
    if (machine_ != nullptr && machine_->running()) {
        machine_->run(SYSTEMCTL, {"stop", "charger-*"}, nullptr, UNIT_DEADLINE);
        // reset-failed clears units that ended in failure, so the next test starts them afresh.
        machine_->run(SYSTEMCTL, {"reset-failed", "charger-*"});
    }
    Sandbox::TearDown();
    std::printf("test took %.2f s\n", secondsSince(started_));
}

int Units::systemctl(const std::vector<std::string>& args, std::string* output) {
    std::string said;
    const int status = machine_->run(SYSTEMCTL, args, &said, UNIT_DEADLINE);
    if (output != nullptr) *output = said;
    return status;
}

std::string Units::property(const std::string& unit, const std::string& name) {
    std::string value;
    systemctl({"show", "-P", name, unit}, &value);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

bool Units::waitForState(const std::string& unit, const std::vector<std::string>& states,
                         std::chrono::milliseconds deadline) {
    return testsupport::waitUntil(
        [&] {
            // Each round asks systemctl for the current ActiveState.
            return std::find(states.begin(), states.end(), property(unit, "ActiveState")) != states.end();
        },
        deadline);
}

std::string Units::journal(const std::string& invocation, const std::string& priorities) {
    std::vector<std::string> args{"--no-pager", "-o", "cat", "_SYSTEMD_INVOCATION_ID=" + invocation};
    if (!priorities.empty()) args.insert(args.end(), {"-p", priorities});
    std::string text;
    machine_->run("/usr/bin/journalctl", args, &text);
    return text;
}

bool Units::waitForJournal(const std::string& invocation, const std::string& needle, int count,
                           std::chrono::milliseconds deadline) {
    // Each round reads the run's whole journal again and counts every occurrence of needle.
    return testsupport::waitUntil([&] { return countOf(journal(invocation), needle) >= count; }, deadline);
}

BenchLines Units::startBench(const std::string& program, const std::vector<std::string>& args,
                             const std::string& name) {
    const std::vector<std::string> words = machine_->process(program, args);
    // The first word is the executable and the rest are its arguments.
    bench_ = &spawn({words.front(), {words.begin() + 1, words.end()}, {}, name, false});
    BenchLines served;
    // benchsim prints one "INSTRUMENT WHERE" line per instrument; any name other than pack is
    // taken as the supply.
    EXPECT_TRUE(bench_->waitForStdout("\n", 2)) << bench_->stderrText();
    std::istringstream lines(bench_->stdoutText());
    std::string instrument, where;
    while (lines >> instrument >> where) (instrument == "pack" ? served.pack : served.supply) = where;
    return served;
}

void Units::startSerialBench(const std::string& program, const Rig& rig, const std::string& name) {
    const BenchLines lines = startBench(program, {"--supply-pty", "--pack-pty", "--pace", "9600"}, name);
    std::string said;
    // $1 and $2 are the supply and pack terminals, $3 and $4 the rig's paths, which become links
    // to them.
    ASSERT_EQ(
        machine_->run("/bin/sh",
                      {"-c",
                       "ln -sf \"$1\" \"$3\" && ln -sf \"$2\" \"$4\" && chown root:dialout \"$1\" \"$2\" "
                       "&& chmod 0660 \"$1\" \"$2\"",
                       "sh", lines.supply, lines.pack, rig.supply, rig.pack},
                      &said),
        0)
        << said;
}

int Units::repliesAccepted(const Rig& rig) {
    return countOf(readFile(machine_->path("/var/lib/" + rig.unit + "/console.log")), "status is 77");
}

std::string Units::startCharging(const Rig& rig) {
    // The console log keeps earlier runs, so only growth past this count marks this run's first
    // accepted reply.
    const int before = repliesAccepted(rig);
    std::string said;
    EXPECT_EQ(systemctl({"start", rig.unit}, &said), 0) << said;
    // Read after the start, so it names this run for journal().
    const std::string invocation = property(rig.unit, "InvocationID");
    EXPECT_TRUE(testsupport::waitUntil([&] { return repliesAccepted(rig) > before; }, UNIT_DEADLINE))
        << readFile(machine_->path("/var/lib/" + rig.unit + "/console.log")) << journal(invocation)
        << bench_->stderrText();
    return invocation;
}

}  // namespace e2e

// Tests of the chargers' units under the system's own systemd: a group of
// tests (a test suite) shares one machine (machine.h), which its fixture
// boots and prepares in SetUpTestSuite (boot(), then run() for each step
// of the install); each test starts from the chargers stopped and reset.
// systemctl drives the units against benchsim, on TCP at the machine's
// loopback or on pseudo-terminals made to look like serial lines (group
// dialout, mode 0660).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "machine.h"

namespace e2e {

struct Rig {
    std::string unit;  // charger-NAME
    std::string pack;
    std::string supply;
};

constexpr const char* SYSTEMCTL = "/usr/bin/systemctl";

// A unit's start, its first poll and its stop under systemd take well under
// a second each when the machine is idle; a busy machine gets room.
constexpr std::chrono::milliseconds UNIT_DEADLINE = std::chrono::milliseconds(30000);

double secondsSince(std::chrono::steady_clock::time_point start);

// The supply's output as benchsim last set it: "on", "off", or empty when
// no command changed it.
std::string supplyOutput(const std::string& events);

// A program and its arguments, run in the machine.
using MachineStep = std::pair<std::string, std::vector<std::string>>;

class Units : public Sandbox {
   public:
    static void TearDownTestSuite();

   protected:
    // For SetUpTestSuite: boots the group's machine, then runs steps in it
    // in order; returns false at the first failure, which every test of
    // the group then reports.
    static bool boot(const MachineOptions& options);
    static bool run(const std::vector<MachineStep>& steps);

    void SetUp() override;
    void TearDown() override;

    // systemctl in the machine; its exit status, its output in output.
    int systemctl(const std::vector<std::string>& args, std::string* output = nullptr);
    std::string property(const std::string& unit, const std::string& name);
    // Waits until the unit's ActiveState is one of states.
    bool waitForState(const std::string& unit, const std::vector<std::string>& states,
                      std::chrono::milliseconds deadline = UNIT_DEADLINE);

    // What one run of the unit left in the journal (its standard error, its
    // system-log lines and its stop command's lines), messages only; with
    // priorities (journalctl -p: "crit", "notice..notice"), those only.
    std::string journal(const std::string& invocation, const std::string& priorities = "");
    bool waitForJournal(const std::string& invocation, const std::string& needle, int count = 1,
                        std::chrono::milliseconds deadline = UNIT_DEADLINE);

    // The benchsim program of the machine, args, in its network and mount
    // namespaces: the process itself (the test stops it); returns where it
    // serves each instrument.
    BenchLines startBench(const std::string& program, const std::vector<std::string>& args,
                          const std::string& name = "benchsim");
    // benchsim on pseudo-terminals at a serial line's pace, which stand
    // where the rig's lines are, with the owner, group and mode of real
    // serial lines (root, dialout, 0660).
    void startSerialBench(const std::string& program, const Rig& rig, const std::string& name = "benchsim");

    // Starts the unit and waits for its first accepted reply in its
    // console report (which earlier runs appended to); returns the run's
    // invocation ID.
    std::string startCharging(const Rig& rig);
    // How many accepted replies the rig's console report holds.
    int repliesAccepted(const Rig& rig);

    static Machine* machine_;
    static std::string* failure_;
    Child* bench_ = nullptr;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace e2e

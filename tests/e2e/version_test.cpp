// --version: the charger and every tool print the one version of the build
// and exit 0; the charger does so before it opens anything, and still
// refuses every other command line.
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Child;
using e2e::SpawnOptions;

using Version = e2e::Sandbox;

TEST_F(Version, EveryProgramPrintsTheBuildsVersion) {
    struct Program {
        const char* path;
        const char* name;
    };
    const std::vector<Program> programs{
        {CHARGER_BIN, "charger"},
        // A rig's charger goes by the rig's name.
        {CHARGER_METRICS_BIN, "charger-metrics"},
        {SUPPLYCTL_BIN, "supplyctl"},
        {BENCHSIM_BIN, "benchsim"},
        {CHARGEPLOT_BIN, "chargeplot"},
#ifdef EXPLORE_BIN
        {EXPLORE_BIN, "explore"},
#endif
    };
    for (const Program& program : programs) {
        SpawnOptions options;
        options.program = program.path;
        options.args = {"--version"};
        Child& run = spawn(options);
        ASSERT_TRUE(run.waitExit()) << program.name;
        EXPECT_EQ(run.exitCode(), 0) << program.name;
        EXPECT_EQ(run.stdoutText(), std::string(program.name) + " " + CHARGER_VERSION + "\n");
        EXPECT_EQ(run.stderrText(), "") << program.name;
    }
}

TEST_F(Version, TheChargerOpensNothingForItAndRefusesAnythingElse) {
    e2e::ScriptedPack pack;
    e2e::RecordingSupply supply;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::vector<Case> cases{
        {{"--version"}, 0},
        {{"--version", "--version"}, 2},
        {{"--version", "now"}, 2},
        {{"--versio"}, 2},
        {{"-V"}, 2},
        {{"version"}, 2},
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        options.args = c.args;
        Child& charger = startCharger(options);
        ASSERT_TRUE(charger.waitExit()) << c.args[0];
        EXPECT_EQ(charger.exitCode(), c.exitCode) << c.args.size() << " " << c.args[0];
        if (c.exitCode == 2) {
            EXPECT_NE(charger.stderrText().find("charger takes no arguments"), std::string::npos);
        }
    }
    // No charge log, no connection, no system-log line.
    EXPECT_EQ(chargeLogFiles(), std::vector<std::string>{});
    EXPECT_EQ(pack.peer().connections(), 0);
    EXPECT_EQ(supply.peer().connections(), 0);
    EXPECT_TRUE(syslog().empty());
}

}  // namespace

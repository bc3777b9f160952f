// Two chargers on one rig: benchsim plays both instruments on 9600 bit/s
// lines behind a real ser2net with the shipped example configuration (one
// client per line). A second charger started while the first charges is
// turned away on both lines and ends at start-up without a byte to either
// instrument; the first charges on with every reply recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;

// What benchsim logged of the instruments' start-up commands, by command:
// one charger's start-up puts each there once.
struct StartupSeen {
    int clear;
    int off;
    int volts;
    int on;
    int packStart;
};

StartupSeen startupSeen(const std::string& events) {
    return {countOf(events, "supply: CLR"), countOf(events, "supply: OUT 0"), countOf(events, "supply: VSET"),
            countOf(events, "supply: OUT 1"), countOf(events, "pack: @AC")};
}

class TwoChargers : public Sandbox {};

TEST_F(TwoChargers, TheSecondEndsAtStartUpAndTheFirstChargesOn) {
    startRig();
    if (HasFatalFailure()) return;
    // The chargers' clocks run 1.5 times fast, which keeps their quiet gap
    // three times ser2net's longest pause inside a reply.
    SpawnOptions firstOptions;
    firstOptions.name = "charger-first";
    firstOptions.fakeTimeSpec = "+0 x1.5";
    Child& first = startCharger(firstOptions);
    ASSERT_TRUE(first.waitForStdout("status is 77", 1, 30000ms)) << first.stdoutText() << first.stderrText();

    const std::string before = benchsim()->stderrText();
    const StartupSeen once = startupSeen(before);
    ASSERT_EQ(once.clear, 1) << before;
    ASSERT_EQ(once.on, 1) << before;
    ASSERT_EQ(once.packStart, 1) << before;

    // The second charger in a directory of its own, so that its charge log
    // (made before it opens anything) is not taken for the first one's.
    const std::string secondDir = dir() + "/second";
    ASSERT_EQ(mkdir(secondDir.c_str(), 0755), 0);
    SpawnOptions secondOptions;
    secondOptions.name = "charger-second";
    secondOptions.cwd = secondDir;
    secondOptions.fakeTimeSpec = "+0 x1.5";
    Child& second = startCharger(secondOptions);
    ASSERT_TRUE(second.waitExit()) << second.stderrText();
    EXPECT_EQ(second.exitCode(), 255);
    const std::string secondErr = second.stderrText();
    EXPECT_NE(secondErr.find("the battery pack's device server closed the connection at once (another client "
                             "may hold the line); nothing was sent to either instrument\n"),
              std::string::npos)
        << secondErr;
    EXPECT_EQ(second.stdoutText().find("sending status request"), std::string::npos) << second.stdoutText();

    // The first charger's charge goes on: two more polls, each reply
    // accepted and its current step sent to the supply.
    const int polls = static_cast<int>(receiveCounts(first.stdoutText()).size());
    const int steps = countOf(benchsim()->stderrText(), "supply: ISET");
    ASSERT_TRUE(first.waitForStdout("status is ", polls + 2, 30000ms)) << first.stdoutText();
    ASSERT_TRUE(first.waitForStdout("going to sleep\n", polls + 2, 30000ms)) << first.stdoutText();
    EXPECT_TRUE(benchsim()->waitForStderr("supply: ISET", steps + 2, 30000ms)) << benchsim()->stderrText();
    first.stop();

    // Neither instrument heard from the second charger: no second start-up
    // on the supply (the first one's stop adds an OUT 0), no second start
    // command to the pack, and nothing the bench did not expect.
    const std::string events = benchsim()->stderrText();
    const StartupSeen after = startupSeen(events);
    EXPECT_EQ(after.clear, 1) << events;
    EXPECT_EQ(after.volts, 1) << events;
    EXPECT_EQ(after.on, 1) << events;
    EXPECT_EQ(after.packStart, 1) << events;
    EXPECT_EQ(after.off, once.off + 1) << "only the first charger's own at its stop\n" << events;
    EXPECT_EQ(events.find("unknown command"), std::string::npos) << events;
    EXPECT_EQ(events.find("rejected"), std::string::npos) << events;

    // The first charger's polls were not disturbed: it never lost a
    // connection, every reply was whole, and each one is in its log.
    const std::string firstErr = first.stderrText();
    EXPECT_EQ(firstErr.find("connection to the battery pack ended"), std::string::npos) << firstErr;
    EXPECT_EQ(firstErr.find("connection to the supply ended"), std::string::npos) << firstErr;
    EXPECT_EQ(firstErr.find("stale bytes"), std::string::npos) << firstErr;
    const std::vector<int> counts = receiveCounts(first.stdoutText());
    ASSERT_GE(counts.size(), static_cast<std::size_t>(polls + 2));
    for (std::size_t poll = 0; poll < counts.size(); ++poll)
        EXPECT_EQ(counts[poll], 77) << "poll " << poll + 1;
    const std::string log = chargeLog();
    EXPECT_EQ(countOf(log, "\n"), static_cast<int>(counts.size())) << log;
    // Every reply the pack sent was read, but for one the stop may have cut
    // short.
    const int replies = countOf(events, "pack: @RQ ->");
    EXPECT_GE(replies, static_cast<int>(counts.size())) << events;
    EXPECT_LE(replies, static_cast<int>(counts.size()) + 1) << events;
}

}  // namespace

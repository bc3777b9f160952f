// Lines of its own, readings that are real, lasting faults said once, a
// charge log that comes back: the real charger against scripted instruments
// and benchsim's serial lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;

constexpr const char* SUPPLY_LINE = "/dev/ttyUSB0";
constexpr const char* PACK_LINE = "/dev/ttyUSB1";

// A reply with text put over it at offset at.
std::string overwritten(std::string reply, std::size_t at, const std::string& text) {
    reply.replace(at, text.size(), text);
    return reply;
}

// ---- a serial line belongs to one program -------------------------------------------

class Lines : public Sandbox {};

// While the charger holds both lines, supplyctl and a second charger are
// turned away from them, and the first charge goes on untouched.
TEST_F(Lines, ASecondOpenerOfALineTheChargerHoldsIsRefused) {
    const BenchLines lines = startBench({"--supply-pty", "--pack-pty", "--step", "60"});
    if (HasFatalFailure()) return;
    for (auto [link, target] : {std::pair{SUPPLY_LINE, lines.supply}, {PACK_LINE, lines.pack}}) {
        unlink(link);
        ASSERT_EQ(symlink(target.c_str(), link), 0) << link << " -> " << target;
    }
    SpawnOptions first;
    first.program = CHARGER_SERIAL_BIN;
    first.name = "charger-first";
    Child& charger = startCharger(first);
    ASSERT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();

    Child& supplyctl = spawn({SUPPLYCTL_BIN, {SUPPLY_LINE, "current", "20"}, {}, "supplyctl", false});
    ASSERT_TRUE(supplyctl.waitExit());
    EXPECT_EQ(supplyctl.exitCode(), 3);
    EXPECT_NE(supplyctl.stderrText().find("supplyctl: cannot open /dev/ttyUSB0: in use by another program\n"),
              std::string::npos)
        << supplyctl.stderrText();

    SpawnOptions second;
    second.program = CHARGER_SERIAL_BIN;
    second.name = "charger-second";
    Child& intruder = startCharger(second);
    ASSERT_TRUE(intruder.waitExit());
    EXPECT_EQ(intruder.exitCode(), 255);
    // The pack's line is opened first, and refused: the supply is never touched.
    EXPECT_NE(intruder.stderrText().find("\"/dev/ttyUSB1\" is in use by another program"), std::string::npos)
        << intruder.stderrText();
    EXPECT_NE(intruder.stderrText().find("unable to open connection to battery:"), std::string::npos)
        << intruder.stderrText();

    const int seen = countOf(charger.stdoutText(), "response is ");
    ASSERT_TRUE(charger.waitForStdout("response is ", seen + 2)) << charger.stderrText();
    ASSERT_TRUE(charger.running());
    charger.stop(SIGKILL);
    const std::string bench = benchsim()->stderrText();
    EXPECT_EQ(bench.find("current setpoint 20.00 A"), std::string::npos) << bench;
    EXPECT_EQ(countOf(bench, "OUT 1, output on"), 1) << bench;
}

// ---- only whole readings ----------------------------------------------------------------

class Replies : public Sandbox {};

// Two good replies around two of the row's: a refused reply is printed as it
// came and gets no record, no system-log line and no current command; the
// refusal is said once and its count when readings return.
TEST_F(Replies, OnlyWholeReadingsAreTaken) {
    StatusFields fields;
    fields.humidity = 7;
    const std::string good = statusReply(fields);
    struct Case {
        const char* name;
        std::string reply;
        bool accepted;
    };
    const Case cases[] = {
        {"non-hexadecimal", std::string(74, 'Z') + "00\n", false},
        // The balance field alone is bad: its digits must not move the stage.
        {"one bad character", overwritten(good, 61, "g"), false},
        // The humidity field " 7" is 7, whatever follows it.
        {"blanks on a field's left", overwritten(good, 58, " 7"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.reply.size(), 77u);
        TearDown();
        SetUp();
        ScriptedPack pack({PackStep::answer(good), PackStep::answer(c.reply), PackStep::answer(c.reply),
                           PackStep::answer(good)});
        RecordingSupply supply;
        const std::size_t syslogBefore = syslog().size();
        Child& charger = startCharger();
        ASSERT_TRUE(pack.waitForRequests(5)) << charger.stderrText();
        charger.stop(SIGKILL);

        const std::string out = charger.stdoutText();
        const std::string err = charger.stderrText();
        const int accepted = c.accepted ? 4 : 2;
        EXPECT_EQ(countOf(out, "response is " + c.reply + "\n"), 2) << out;
        EXPECT_EQ(countOf(out, "time: "), accepted);
        EXPECT_EQ(countOf(out, "setting charge current"), accepted);
        std::string expectedSupply = SUPPLY_STARTUP;
        for (int i = 0; i < accepted; ++i) expectedSupply += currentCommand(45.0);
        EXPECT_TRUE(supply.waitForExactly(expectedSupply)) << supply.received();
        const std::string log = chargeLog();
        EXPECT_EQ(countOf(log, "\n"), accepted) << log;
        EXPECT_EQ(countOf(log, ",7,"), accepted) << log;
        // The sandbox keeps the earlier rows' lines.
        const std::vector<SyslogMessage> messages = syslog();
        int readingLines = 0;
        for (std::size_t i = syslogBefore; i < messages.size(); ++i) {
            if (messages[i].message.rfind("OLM Battery ", 0) == 0) ++readingLines;
        }
        EXPECT_EQ(readingLines, 2 * accepted);
        EXPECT_EQ(countOf(err, "refusing the battery pack's replies"), c.accepted ? 0 : 1) << err;
        EXPECT_EQ(countOf(err, "the battery pack's replies are readings again; 2 were refused"),
                  c.accepted ? 0 : 1)
            << err;
    }
}

// A pack silent for more than a minute: said once on standard error and in
// the system log, and once more, with the silence's length, at the first
// reading after it.
TEST_F(Replies, ASilentPackIsSaidOnceAndOnceOnReturn) {
    const std::string good = statusReply({});
    // A silent poll takes 7 s of the charger's time (its 2 s wait and 5 s
    // sleep): twelve of them are well past a minute.
    std::vector<PackStep> script{PackStep::answer(good), PackStep::answer(good)};
    for (int i = 0; i < 12; ++i) script.push_back(PackStep::silent());
    ScriptedPack pack(script, PackStep::answer(good));
    RecordingSupply supply;
    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStderr("a reading again after", 1, 30000ms)) << charger.stderrText();
    const int seen = countOf(charger.stdoutText(), "response is ");
    ASSERT_TRUE(charger.waitForStdout("response is ", seen + 2));
    charger.stop(SIGKILL);

    const std::string err = charger.stderrText();
    EXPECT_EQ(countOf(err, "OLM battery pack: no reading for "), 1) << err;
    const std::vector<std::string> lasted =
        capturesOf(err, std::regex(R"(OLM battery pack: a reading again after (\d+) s without one\n)"));
    ASSERT_EQ(lasted.size(), 1u) << err;
    EXPECT_GE(std::stoi(lasted[0]), 60);
    EXPECT_LE(std::stoi(lasted[0]), 12 * 7 + 20);
    int silenceLines = 0;
    for (const SyslogMessage& message : syslog()) {
        if (message.raw.find("OLM battery pack: ") != std::string::npos) ++silenceLines;
    }
    EXPECT_EQ(silenceLines, 2);
}

// ---- a charge log that disappears comes back ------------------------------------------

TEST_F(Replies, ADeletedChargeLogIsOpenedAgainAndNothingIsLost) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout("response is ", 2));
    const std::vector<std::string> names = chargeLogFiles();
    ASSERT_EQ(names.size(), 1u);
    const std::string path = dir() + "/" + names[0];
    // The deleted file stays readable through this descriptor.
    const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    struct stat atDeletion {};
    ASSERT_EQ(fstat(old, &atDeletion), 0);

    ASSERT_TRUE(charger.waitForStderr("was deleted;")) << charger.stderrText();
    const int seen = countOf(charger.stdoutText(), "response is ");
    ASSERT_TRUE(charger.waitForStdout("response is ", seen + 3));
    charger.stop(SIGKILL);

    struct stat atEnd {};
    ASSERT_EQ(fstat(old, &atEnd), 0);
    EXPECT_EQ(atEnd.st_size, atDeletion.st_size) << "records went into the deleted file";
    std::string before(static_cast<std::size_t>(atEnd.st_size), '\0');
    EXPECT_EQ(pread(old, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
    close(old);
    // Every printed reply has its record in one file or the other; the last
    // poll's standard output may not have been flushed when it was killed.
    const std::string after = readFile(path);
    const int records = countOf(before, "\n") + countOf(after, "\n");
    const int printed = countOf(charger.stdoutText(), "response is ");
    EXPECT_GE(countOf(after, "\n"), 3) << after;
    EXPECT_GE(records, printed);
    EXPECT_LE(records, printed + 1);
    const std::string err = charger.stderrText();
    EXPECT_EQ(countOf(err, "charge log: '" + names[0] +
                               "' was deleted; a new file under its name takes the records from now on\n"),
              1)
        << err;
    EXPECT_EQ(countOf(err, "were lost"), 0) << err;
}

}  // namespace

// chargeplot --follow: the live view of a charge log that grows while it
// runs, as a line per change on a file (or a pipe, or ssh without a
// terminal) and as one line redrawn in place on a terminal.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::countOf;
using e2e::utcMoment;

const std::string CHARGEPLOT = CHARGEPLOT_BIN;

std::string record(long long time, double gauge, double current, int balance, int tempAlert = 0,
                   int voltAlert = 0, int status = 0x8408) {
    char text[80];
    snprintf(text, sizeof text, "%lld,%4.2f,%.2f,40,%2x,%2x,%2x,%2x\n", time, gauge, current, balance,
             tempAlert, voltAlert, status);
    return text;
}

// The view reads the wall clock to tell a log that stopped growing, so it
// runs on the real clock here.
class FollowView : public e2e::Sandbox {
   protected:
    void append(const std::string& log, const std::string& text) {
        std::ofstream(log, std::ios::binary | std::ios::app) << text;
    }
};

TEST_F(FollowView, FollowsTheNewestLogOfADirectoryAsItGrows) {
    const std::string logs = dir() + "/logs";
    std::filesystem::create_directory(logs);
    e2e::Child& view = spawn({.program = CHARGEPLOT, .args = {"--follow", logs}, .fakeTime = false});
    ASSERT_TRUE(view.waitForStdout("waiting for a charge log in " + logs + "\n"));

    // Ten minutes ago a charge started and logged for five minutes, rising
    // 0.1 % every 10 s (0.01 %/s): 47.1 % to go take 4,710 s.
    const long long start = static_cast<long long>(time(nullptr)) - 600;
    const std::string first = logs + "/" + std::to_string(start) + "olm.log";
    std::string early;
    for (int i = 0; i < 30; ++i) early += record(start + 10 + 10 * i, 50.0 + 0.1 * i, 45.0, 0);
    append(first, early);
    // Every duration is h:mm:ss; the time to full is to the minute.
    ASSERT_TRUE(
        view.waitForStdout("SoC  52.90% [###########---------]   45.00 A  stage 0 (45 A)  0:05:00 since "
                           "start  full in ~1:1"))
        << view.stdoutText();
    EXPECT_TRUE(std::regex_search(view.stdoutText(),
                                  std::regex(R"(full in ~1:1[89]:00  ALERT no record for 0:05:[0-9]{2}\n)")))
        << view.stdoutText();

    // A fresh record: a stage step and a temperature alert; the log is
    // no longer stale.
    append(first, record(time(nullptr), 60.0, 22.5, 0x80, 0x10));
    ASSERT_TRUE(view.waitForStdout("stage 1 (22.5 A)")) << view.stdoutText();
    EXPECT_TRUE(view.waitForStdout(
        "ALERT temp 0010 volt 0000  ALERT supply off by alarm at 0:10:0"))  // 10 minutes since start
        << view.stdoutText();

    // A record written in two pieces counts once it is whole.
    const std::string next = record(time(nullptr), 61.0, 22.5, 0x80);
    append(first, next.substr(0, 15));
    append(first, next.substr(15));
    ASSERT_TRUE(view.waitForStdout("SoC  61.00%")) << view.stdoutText();

    // A newer charge log without a record yet (a start that failed, or one
    // just begun) does not hide the last charge; the newer one takes over
    // with its first record.
    const std::string second = logs + "/" + std::to_string(start + 500) + "olm.log";
    append(second, "");
    e2e::Child& glance =
        spawn({.program = CHARGEPLOT, .args = {"--follow", "--once", logs}, .fakeTime = false});
    ASSERT_TRUE(glance.waitExit());
    EXPECT_NE(glance.stdoutText().find("SoC  61.00%"), std::string::npos) << glance.stdoutText();
    append(second, record(time(nullptr), 100.0, 7.5, 0xff));
    ASSERT_TRUE(view.waitForStdout("SoC 100.00% [####################]    7.50 A  stage 1 (22.5 A)"))
        << view.stdoutText();
    EXPECT_TRUE(view.waitForStdout("  full\n")) << view.stdoutText();

    view.stop(SIGINT, 5000ms);
    EXPECT_EQ(view.exitCode(), 0);
    const std::string out = view.stdoutText();
    EXPECT_EQ(out.find_first_of("\r\033"), std::string::npos) << out;
    EXPECT_EQ(out.find("bad lines"), std::string::npos) << out;
    EXPECT_EQ(out.find("waiting for records"), std::string::npos) << out;
    EXPECT_EQ(view.stderrText(), "");
}

// On a terminal the one line is redrawn in place and kept narrower than the
// terminal, which would otherwise wrap it; a line that is not a record is
// skipped.
TEST_F(FollowView, OnATerminalRedrawsOneLineNoWiderThanTheTerminal) {
    const std::string log = dir() + "/charge.log";
    const long long now = static_cast<long long>(time(nullptr));
    append(log, record(now - 5, 42.0, 45.0, 0) + "not a record\n" + record(now, 42.5, 45.0, 0));
    // script(1) gives the view a pseudo-terminal; its size is unknown, so
    // COLUMNS tells the width.
    e2e::Child& view = spawn(
        {.program = "/usr/bin/script",
         .args = {"-qfec", "COLUMNS=50 '" + CHARGEPLOT + "' --follow --once '" + log + "'", "/dev/null"},
         .fakeTime = false});
    ASSERT_TRUE(view.waitExit());
    EXPECT_EQ(view.exitCode(), 0);
    const std::string out = view.stdoutText();
    ASSERT_TRUE(out.starts_with("\rSoC  42.50% [")) << out;
    const std::size_t end = out.find("\033[K");
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(end - 1, 49u) << out;  // the columns less one
    EXPECT_EQ(out.substr(end), "\033[K\r\n");
}

// What the pack's registers and the log's clock say becomes an alert: the
// fault bits of the status register; the first record on which the pack's
// alarm switches the supply off (a fault bit of the trip mask, or any alert
// register), kept while later records are clear; a wall clock stepped back,
// which makes no duration negative.
TEST_F(FollowView, FaultsAlarmsAndAClockSteppedBackAreAlerts) {
    const long long now = static_cast<long long>(time(nullptr));
    const long long start = now - 100;
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    };
    const std::vector<Case> cases{
        {"overcurrent, then clear",
         record(now - 90, 50.0, 45.0, 0) + record(now - 80, 50.1, 45.0, 0, 0, 0, 0x8448) +
             record(now - 70, 50.2, 0.0, 0),
         {"0:00:30 since start", "ALERT supply off by alarm at 0:00:20 (Overcurrent)"},
         {"ALERT fault", "clock"}},
        {"fault bits now",
         record(now - 90, 50.0, 45.0, 0) + record(now - 80, 50.1, 45.0, 0, 0, 0, 0x3418),
         {"ALERT fault Main Fuse, Battery Cold Limit, Heatsink Hot Limit",
          "ALERT supply off by alarm at 0:00:20 (Main Fuse, Battery Cold Limit, Heatsink Hot Limit)"},
         {}},
        // Undervoltage is a fault bit, but not one the alarm trips on.
        {"undervoltage",
         record(now - 90, 50.0, 45.0, 0) + record(now - 80, 50.1, 45.0, 0, 0, 0, 0x8488),
         {"ALERT fault Undervoltage"},
         {"supply off"}},
        {"voltage alert",
         record(now - 90, 50.0, 45.0, 0, 0, 0x2),
         {"ALERT temp 0000 volt 0002", "ALERT supply off by alarm at 0:00:10 (voltage alert 0002)"},
         {"ALERT fault"}},
        // An hour back after the second record: 10 s to the first record,
        // then 10 s and 10 s forward.
        {"clock stepped back",
         record(now - 90, 50.0, 45.0, 0) + record(now - 80, 50.1, 45.0, 0) +
             record(now - 3680, 50.2, 45.0, 0) + record(now - 3670, 50.3, 45.0, 0),
         {"0:00:30 since start", "ALERT clock stepped back 1:00:00"},
         {"supply off", "-"}},
        // What a full disk leaves of a record is skipped and named, as the
        // plot does; a record still being written (the last line, without
        // its newline) is not read yet.
        {"a record cut short",
         record(now - 90, 50.0, 45.0, 0) + std::to_string(now - 80) + ",50.1\n" +
             record(now - 70, 50.2, 45.0, 0) + std::to_string(now - 60),
         {"SoC  50.20%", "0:00:30 since start", "record cut short at line 2, skipped"},
         {"bad lines", "records cut short"}},
        {"records cut short",
         record(now - 90, 50.0, 45.0, 0) + std::to_string(now - 80) + ",50.1\n" +
             record(now - 70, 50.2, 45.0, 0) + std::to_string(now - 60) + ",50.30,45.00,40, 0,\n" +
             record(now - 50, 50.4, 45.0, 0),
         {"SoC  50.40%", "2 records cut short, skipped (the last at line 4)"},
         {"bad lines"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir() + "/" + std::to_string(start) + "olm.log";
        std::ofstream(log, std::ios::binary | std::ios::trunc) << c.log;
        e2e::Child& view =
            spawn({.program = CHARGEPLOT, .args = {"--follow", "--once", log}, .fakeTime = false});
        ASSERT_TRUE(view.waitExit());
        EXPECT_EQ(view.exitCode(), 0);
        const std::string out = view.stdoutText();
        for (const std::string& text : c.shown)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        // The line's own dash-free parts: the bar is "[##--]", so look past it.
        const std::string afterBar = out.substr(out.find(']') + 1);
        for (const std::string& text : c.notShown) {
            EXPECT_EQ(afterBar.find(text), std::string::npos) << text << "\n" << out;
        }
    }
}

// A path that is not there: shown once, an error; followed, it is waited
// for (a rig's directory that its first start has yet to make).
TEST_F(FollowView, AMissingPathIsAnErrorWhenShownOnce) {
    const std::string missing = dir() + "/charger-bay9";
    e2e::Child& once =
        spawn({.program = CHARGEPLOT, .args = {"--follow", "--once", missing}, .fakeTime = false});
    ASSERT_TRUE(once.waitExit());
    EXPECT_EQ(once.exitCode(), 1);
    EXPECT_EQ(once.stdoutText(), "");
    EXPECT_EQ(once.stderrText(), "chargeplot: cannot follow '" + missing + "': No such file or directory\n");

    e2e::Child& view = spawn({.program = CHARGEPLOT, .args = {"--follow", missing}, .fakeTime = false});
    ASSERT_TRUE(view.waitForStdout("waiting for " + missing + " to appear\n")) << view.stderrText();
    std::filesystem::create_directory(missing);
    const long long now = static_cast<long long>(time(nullptr));
    append(missing + "/" + std::to_string(now - 5) + "olm.log", record(now, 30.0, 45.0, 0));
    EXPECT_TRUE(view.waitForStdout("SoC  30.00%")) << view.stdoutText();
    view.stop(SIGINT, 5000ms);
    EXPECT_EQ(view.exitCode(), 0);
}

// Shown once, a file that is no charge log is refused as the plot refuses
// it (exit status 1, the line that is wrong); one without a record yet (a
// charge just started) is waited for. --once goes before or after --follow.
TEST_F(FollowView, WhatIsNotAChargeLogIsAnErrorWhenShownOnce) {
    const long long now = static_cast<long long>(time(nullptr));
    struct Case {
        const char* name;
        std::string text;
        bool onceFirst;
        int status;
        std::string out;  // the beginning of standard output
        std::string err;  // after the log's path
    };
    const std::vector<Case> cases{
        {"a host name", "rig1\n", false, 1, "",
         " is not a charge log (line 1: expected 8 comma-separated fields, found 1)\n"},
        {"a host name, --once first", "rig1\n", true, 1, "",
         " is not a charge log (line 1: expected 8 comma-separated fields, found 1)\n"},
        {"a record's beginning gone wrong", std::to_string(now) + ",5x.00\n", false, 1, "",
         " is not a charge log (line 1: expected 8 comma-separated fields, found 2)\n"},
        {"empty", "", true, 0, "waiting for records in ", ""},
        {"one record cut short", std::to_string(now) + ",50.1\n", false, 0, "waiting for records in ", ""},
        // A log with records is shown, its stray lines counted.
        {"a record and a stray line", record(now, 50.0, 45.0, 0) + "rig1\n", true, 0, "SoC  50.00%", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir() + "/" + std::to_string(now - 10) + "olm.log";
        std::ofstream(log, std::ios::binary | std::ios::trunc) << c.text;
        const std::vector<std::string> args = c.onceFirst
                                                  ? std::vector<std::string>{"--once", "--follow", log}
                                                  : std::vector<std::string>{"--follow", "--once", log};
        e2e::Child& view = spawn({.program = CHARGEPLOT, .args = args, .fakeTime = false});
        ASSERT_TRUE(view.waitExit());
        EXPECT_EQ(view.exitCode(), c.status);
        EXPECT_TRUE(view.stdoutText().starts_with(c.out)) << view.stdoutText();
        EXPECT_EQ(view.stderrText(), c.err.empty() ? "" : "chargeplot: " + log + c.err);
    }
}

// Counts agree with their nouns: one of a kind is said in the singular.
TEST_F(FollowView, CountsAgreeWithTheirNouns) {
    const long long now = static_cast<long long>(time(nullptr));
    const std::string cut = std::to_string(now - 5) + ",50.1\n";
    struct Case {
        const char* name;
        std::string log;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"a bad line", record(now, 50.0, 45.0, 0) + "rig1\n", "  1 bad line\n"},
        {"bad lines", record(now, 50.0, 45.0, 0) + "rig1\nrig2\n", "  2 bad lines\n"},
        {"a record cut short, no record", cut, " (1 record cut short)\n"},
        {"records cut short, no record", cut + cut, " (2 records cut short)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir() + "/" + std::to_string(now - 10) + "olm.log";
        std::ofstream(log, std::ios::binary | std::ios::trunc) << c.log;
        e2e::Child& view =
            spawn({.program = CHARGEPLOT, .args = {"--follow", "--once", log}, .fakeTime = false});
        ASSERT_TRUE(view.waitExit());
        EXPECT_EQ(view.exitCode(), 0);
        EXPECT_TRUE(view.stdoutText().ends_with(c.shown)) << view.stdoutText();
    }
}

// Several rigs at once (the directories a glob such as /var/lib/charger-*
// gives): a line per rig, named by its directory. On a terminal the lines
// are redrawn in place, each no wider than the terminal; elsewhere a rig's
// change is a line of its own.
TEST_F(FollowView, SeveralRigsGetALineEachNamedByTheirDirectory) {
    const long long now = static_cast<long long>(time(nullptr));
    const std::string bay1 = dir() + "/charger-bay1";
    const std::string bay22 = dir() + "/charger-bay22";
    std::filesystem::create_directory(bay1);
    std::filesystem::create_directory(bay22);
    append(bay1 + "/" + std::to_string(now - 20) + "olm.log", record(now - 10, 41.0, 45.0, 0));
    append(bay22 + "/" + std::to_string(now - 20) + "olm.log", record(now - 10, 72.0, 22.5, 0x80));

    // A glob the shell did not expand is expanded by the view.
    e2e::Child& plain = spawn({.program = CHARGEPLOT,
                               .args = {"--follow", dir() + "/charger-*"},
                               .name = "plain",
                               .fakeTime = false});
    ASSERT_TRUE(plain.waitForStdout("charger-bay22  SoC  72.00%"))
        << plain.stdoutText() << plain.stderrText();
    EXPECT_TRUE(plain.waitForStdout("charger-bay1   SoC  41.00%")) << plain.stdoutText();

    testsupport::PtyPair terminal;
    e2e::Child& drawn = spawn({.program = CHARGEPLOT,
                               .args = {"--follow", bay1, bay22},
                               .name = "drawn",
                               .fakeTime = false,
                               .env = {"COLUMNS=70"},
                               .stdoutFd = terminal.slave});
    std::string screen;
    const auto readUntil = [&](const std::string& needle) {
        return testsupport::waitUntil([&] {
            screen += terminal.readMaster(1, 100ms);
            return screen.find(needle) != std::string::npos;
        });
    };
    ASSERT_TRUE(readUntil("charger-bay22  SoC  72.00%")) << screen;

    append(bay22 + "/" + std::to_string(now - 20) + "olm.log", record(now, 73.0, 22.5, 0x80));
    ASSERT_TRUE(readUntil("charger-bay22  SoC  73.00%")) << screen;
    drawn.stop(SIGINT, 5000ms);
    EXPECT_EQ(drawn.exitCode(), 0);

    // Each drawing: back up to the first line, then both lines over the old.
    const std::size_t redraw = screen.find("\033[1A\rcharger-bay1   SoC  41.00%");
    ASSERT_NE(redraw, std::string::npos) << screen;
    EXPECT_NE(screen.find("\n\rcharger-bay22  SoC  73.00%", redraw), std::string::npos) << screen;
    std::size_t from = 0;
    for (std::size_t at; (at = screen.find("\033[K", from)) != std::string::npos; from = at + 1) {
        const std::size_t lineStart = screen.rfind('\r', at);
        ASSERT_NE(lineStart, std::string::npos);
        EXPECT_LE(at - lineStart - 1, 69u) << screen;
    }

    plain.stop(SIGINT, 5000ms);
    const std::string lines = plain.stdoutText();
    EXPECT_EQ(countOf(lines, "charger-bay1   SoC  41.00%"), 1) << lines;
    EXPECT_EQ(countOf(lines, "charger-bay22  SoC  73.00%"), 1) << lines;
}

// The end of charge is the first record on which the charger's own rule
// sends the pack its off command: every cell balanced (ff) once the final
// stage has begun. The view gives its time, on the local clock.
TEST_F(FollowView, TheEndOfChargeIsSaidWithItsTime) {
    const long long now = static_cast<long long>(time(nullptr));
    const long long start = now - 3600;
    // Stage 1 and 2 at any balancing cell, stage 3 at ff.
    const std::string toFinalStage =
        record(start + 10, 90.0, 45.0, 0) + record(start + 20, 95.0, 22.5, 0x80) +
        record(start + 30, 97.0, 12.5, 0x80) + record(start + 40, 99.0, 7.5, 0xff);
    struct Case {
        const char* name;
        std::string log;
        const char* timeZone;
        std::string shown;  // empty: the pack is not off
    };
    const std::vector<Case> cases{
        {"every cell balanced in the final stage",
         toFinalStage + record(start + 50, 99.5, 7.5, 0x7f) + record(start + 60, 100.0, 7.5, 0xff) +
             record(start + 70, 100.0, 0.0, 0xff),
         "UTC0", "pack off at " + utcMoment(start + 60)},
        // Two hours east of UTC: the same moment, two hours later on the
        // local clock.
        {"local time",
         toFinalStage + record(start + 50, 100.0, 7.5, 0xff) + record(start + 60, 100.0, 0.0, 0xff), "XST-2",
         "pack off at " + utcMoment(start + 50 + 7200)},
        // The ff that begins the final stage is not its end.
        {"final stage begun", toFinalStage, "UTC0", ""},
        {"a cell still balancing", toFinalStage + record(start + 50, 100.0, 7.5, 0x7f), "UTC0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir() + "/" + std::to_string(start) + "olm.log";
        std::ofstream(log, std::ios::binary | std::ios::trunc) << c.log;
        e2e::Child& view = spawn({.program = CHARGEPLOT,
                                  .args = {"--follow", "--once", log},
                                  .fakeTime = false,
                                  .env = {std::string("TZ=") + c.timeZone}});
        ASSERT_TRUE(view.waitExit());
        EXPECT_EQ(view.exitCode(), 0);
        const std::string out = view.stdoutText();
        if (c.shown.empty()) {
            EXPECT_NE(out.find("stage 3 (7.5 A)"), std::string::npos) << out;
            EXPECT_EQ(out.find("pack off"), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("  " + c.shown + "  "), std::string::npos) << c.shown << "\n" << out;
            EXPECT_NE(out.find("  full"), std::string::npos) << out;
        }
    }
}

// An operator who may not read a rig's files (not yet in its group) is told
// so, instead of being shown a wait for a log that never comes: shown once,
// an error (exit status 1); followed, the line says it until the files can
// be read. Root reads everything, so the view runs as nobody.
TEST_F(FollowView, FilesThatCannotBeReadArePermissionDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the view as another user";
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    // nobody may pass through the test's directory, and no further.
    ASSERT_EQ(chmod(dir().c_str(), 0711), 0);
    const std::string rig = dir() + "/charger-bay1";
    const long long now = static_cast<long long>(time(nullptr));
    const std::string log = rig + "/" + std::to_string(now - 20) + "olm.log";
    std::filesystem::create_directory(rig);
    append(log, record(now - 10, 41.0, 45.0, 0));
    // As the unit makes them: the group may read, nobody else.
    ASSERT_EQ(chown(rig.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chown(log.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(log.c_str(), 0640), 0);
    const auto asNobody = [&](const std::string& name, const std::vector<std::string>& groups,
                              std::vector<std::string> args) {
        std::vector<std::string> words{"--reuid=nobody", "--regid=nogroup"};
        if (groups.empty()) {
            words.push_back("--clear-groups");
        } else {
            words.push_back("--groups=" + groups.front());
        }
        words.push_back(CHARGEPLOT);
        words.insert(words.end(), args.begin(), args.end());
        return e2e::SpawnOptions{
            .program = "/usr/bin/setpriv", .args = words, .name = name, .fakeTime = false};
    };

    struct Case {
        const char* name;
        mode_t rigMode;
        std::string path;        // what the view is given
        std::string unreadable;  // what it cannot read
    };
    const std::vector<Case> cases{
        {"the rig's directory", 0750, rig, rig},
        {"the log in a directory that can be read", 0755, rig, log},
        {"a log given by its path", 0755, log, log},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(rig.c_str(), c.rigMode), 0);
        const std::string said =
            "cannot read " + c.unreadable + ": Permission denied (readable by group dialout)";
        e2e::Child& once = spawn(asNobody("once", {}, {"--follow", "--once", c.path}));
        ASSERT_TRUE(once.waitExit());
        EXPECT_EQ(once.exitCode(), 1);
        EXPECT_EQ(once.stdoutText(), "");
        EXPECT_EQ(once.stderrText(), "chargeplot: " + said + "\n");

        // A member of the group reads it.
        e2e::Child& member = spawn(asNobody("member", {"dialout"}, {"--follow", "--once", c.path}));
        ASSERT_TRUE(member.waitExit());
        EXPECT_EQ(member.exitCode(), 0) << member.stderrText();
        EXPECT_NE(member.stdoutText().find("SoC  41.00%"), std::string::npos) << member.stdoutText();
    }

    // Followed, the line says it, and the view goes on: once the files can
    // be read, it shows them.
    ASSERT_EQ(chmod(rig.c_str(), 0750), 0);
    e2e::Child& view = spawn(asNobody("view", {}, {"--follow", rig}));
    ASSERT_TRUE(
        view.waitForStdout("cannot read " + rig + ": Permission denied (readable by group dialout)\n"))
        << view.stdoutText() << view.stderrText();
    ASSERT_EQ(chmod(rig.c_str(), 0755), 0);
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    EXPECT_TRUE(view.waitForStdout("SoC  41.00%")) << view.stdoutText();
    view.stop(SIGINT, 5000ms);
    EXPECT_EQ(view.exitCode(), 0);
    EXPECT_EQ(countOf(view.stdoutText(), "waiting"), 0) << view.stdoutText();
}

}  // namespace

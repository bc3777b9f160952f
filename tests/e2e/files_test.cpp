// The charger's files never hold the charge: a file system that stops
// answering (the tests' own FUSE file system, holdfs, holding every call)
// holds neither the poll, an alarm's off nor a stop; a full disk leaves the
// good metrics file; and whatever takes a file's name (a FIFO, a link,
// another file) is left alone and said.
//
// The hang is measured in the charger's time: it runs 4 times fast
// (READBACK_FAKE_TIME, so that the loopback supply answers its read-backs),
// and a hang of 20 s of charge is 5 s of real time.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "charger/status.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::PackStep;
using e2e::readFile;
using e2e::RecordingSupply;
using e2e::ScriptedPack;

// The charger's time runs 4 times as fast as the real one.
constexpr int TIME_FACTOR = 4;
constexpr std::chrono::milliseconds chargerSeconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 / TIME_FACTOR));
}
// The poll's cadence (5 s of pause and a prompt reply) and the slack a
// busy machine is allowed on top of it.
constexpr auto POLL_GAP_BOUND = chargerSeconds(5 + 3);
// How long the hang lasts, in polls of the charger's time: 20 s.
constexpr int HANG_POLLS = 4;

std::string replyWith(int tempAlert) {
    e2e::StatusFields fields;
    fields.tempAlert = tempAlert;
    return e2e::statusReply(fields);
}

// The record the charger writes for reply at time.
std::string recordOf(const std::string& reply, long long time) {
    BatteryStatus status{};
    EXPECT_EQ(decodeStatusReply(reply.c_str(), &status), 0);
    char text[CHARGE_LOG_RECORD_SIZE];
    formatChargeLogRecord(text, sizeof text, status, time);
    return text;
}

// The times of the console's reports, in order.
std::vector<long long> reportTimes(const std::string& out) {
    std::vector<long long> times;
    for (const std::string& t : e2e::capturesOf(out, std::regex(R"(\ntime: (\d+)\n)")))
        times.push_back(std::stoll(t));
    return times;
}

std::string onlyLogIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (std::regex_match(entry.path().filename().string(), std::regex(R"(\d+olm\.log)")))
            names.push_back(entry.path().string());
    }
    return names.size() == 1 ? names[0] : std::string();
}

class FilesTest : public e2e::Sandbox {
   protected:
    // The rig's charger (charge log and metrics file) working in cwd.
    e2e::Child& startMetricsCharger(const std::string& cwd, const std::string& name = "charger") {
        e2e::SpawnOptions options;
        options.name = name;
        options.program = CHARGER_METRICS_BIN;
        options.fakeTimeSpec = e2e::READBACK_FAKE_TIME;
        options.cwd = cwd;
        return startCharger(options);
    }
};

// 20 s of charge with the working directory (charge log and metrics file)
// held: the polls keep their cadence, and then, by case, the file system
// answers again and every record is written in order, exact to the byte;
// an alarm switches the supply off and reads it back within its bound; or
// a stop switches it off and the process ends by its signal, the waiting
// records said lost.
TEST_F(FilesTest, AFileSystemThatHangsHoldsNeitherThePollNorAnAlarmNorAStop) {
    enum class End { Answers, Alarm, Stop };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"the file system answers again", End::Answers},
                          {"an alarm while it hangs", End::Alarm},
                          {"a stop while it hangs", End::Stop}};
    const std::string normal = replyWith(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fsName = std::string("work") + std::to_string(static_cast<int>(c.end));
        const std::string work = mountHoldFs(fsName);
        if (work.empty()) {
            if (!HasFailure()) GTEST_SKIP() << "no FUSE here";
            return;
        }
        const std::string backing = holdFsBacking(fsName);
        ASSERT_EQ(mkdir((backing + "/metrics").c_str(), 0755), 0);
        ScriptedPack pack({}, PackStep::answer(normal));
        RecordingSupply supply;
        e2e::Child& charger = startMetricsCharger(work, "charger-" + fsName);
        ASSERT_TRUE(pack.waitForRequests(2));
        const std::string log = onlyLogIn(backing);
        ASSERT_FALSE(log.empty());
        ASSERT_TRUE(testsupport::waitUntil([&] { return e2e::chargeLogRecords(readFile(log)).size() >= 1; },
                                           e2e::DEADLINE));

        setHoldFs(fsName, "hold");
        const std::string before = readFile(log);
        const int held = pack.requests();
        for (int poll = 1; poll <= HANG_POLLS; ++poll) {
            ASSERT_TRUE(pack.waitForRequests(held + poll, POLL_GAP_BOUND))
                << "poll " << poll << " of the hang did not come at its cadence; standard error:\n"
                << charger.stderrText();
        }
        EXPECT_EQ(readFile(log), before) << "the file system was not holding";
        EXPECT_TRUE(charger.waitForStderr("files: a write has waited "));

        if (c.end == End::Answers) {
            setHoldFs(fsName, "pass");
            ASSERT_TRUE(charger.waitForStderr("files: the file system answers again after "));
            // Every report up to the stop has its record, in order.
            const int polled = pack.requests();
            ASSERT_TRUE(pack.waitForRequests(polled + 1));
            charger.stop();
            const std::vector<long long> times = reportTimes(charger.stdoutText());
            std::string expected;
            for (long long t : times) expected += recordOf(normal, t);
            EXPECT_EQ(readFile(log), expected);
            EXPECT_GE(times.size(), static_cast<std::size_t>(HANG_POLLS + 2));
            EXPECT_EQ(e2e::countOf(charger.stderrText(), "files: a write has waited "), 1);
            EXPECT_EQ(e2e::countOf(charger.stderrText(), "lost"), 1) << charger.stderrText();
            EXPECT_EQ(e2e::countOf(charger.stderrText(), "writing resumes (0 records were lost)\n"), 1);
        } else if (c.end == End::Alarm) {
            const std::string alarmed = supply.received();
            pack.append(PackStep::answer(replyWith(1)));
            const int asked = pack.requests();
            ASSERT_TRUE(pack.waitForRequests(asked + 1, POLL_GAP_BOUND));
            // Off within its bound: the off command and its half-second
            // read-back, with room for a busy machine.
            EXPECT_TRUE(supply.peer().waitForReceived(
                [&](const std::string& r) {
                    return r.find("OUT 0\rOUT?\r", alarmed.size()) != std::string::npos;
                },
                chargerSeconds(2)))
                << supply.received();
            EXPECT_TRUE(
                charger.waitForStderr("supply output switched off (OUT 0 read back 0)", 1, chargerSeconds(3)))
                << charger.stderrText();
            setHoldFs(fsName, "pass");
            charger.stop();
        } else {
            const std::string before = supply.received();
            kill(charger.pid(), SIGTERM);
            // The off and its read-back, then the records' second of grace:
            // all said within the stop's bound.
            EXPECT_TRUE(charger.waitForStderr(
                "SIGTERM: supply output switched off (OUT 0 sent, read back 0); ending\n", 1,
                chargerSeconds(2)))
                << charger.stderrText();
            EXPECT_TRUE(testsupport::waitUntil(
                [&] {
                    return std::regex_search(
                        charger.stderrText(),
                        std::regex(
                            R"(charge log: \d+ records were not written within 1000 ms of the stop; they are lost)"));
                },
                chargerSeconds(3)))
                << charger.stderrText();
            EXPECT_EQ(supply.received().substr(before.size()), e2e::SUPPLY_STOP);
            // A writer held inside the file system keeps the process until
            // the file system answers; then it ends by its signal.
            setHoldFs(fsName, "pass");
            EXPECT_TRUE(charger.waitExit());
            EXPECT_EQ(charger.termSignal(), SIGTERM);
        }
    }
}

// A full disk under the metrics file: the write fails, the good file stays
// whole under its name, and the failure is said.
TEST_F(FilesTest, AFullDiskLeavesTheGoodMetricsFile) {
    // One page: the first file fits, a second beside it does not.
    const std::string metrics = makeSmallTmpfs("metrics", 4096);
    ScriptedPack pack({}, PackStep::answer(replyWith(0)));
    RecordingSupply supply;
    e2e::Child& charger = startMetricsCharger(dir());
    const std::string file = metrics + "/charger-metrics.prom";
    ASSERT_TRUE(
        charger.waitForStderr("metrics file metrics/charger-metrics.prom: cannot write it (No space left "
                              "on device); the charge goes on without metrics\n"))
        << charger.stderrText();
    const std::string good = readFile(file);
    EXPECT_TRUE(good.starts_with("# HELP ")) << good;
    EXPECT_TRUE(good.ends_with("charger_run_end{rig=\"charger-metrics\"} 0\n")) << good;
    charger.stop();
    EXPECT_EQ(readFile(file), good);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp")) << "a failed write left its temporary file";
}

// A FIFO, a link or another file put at the charge log's name (after the
// log was deleted) or at the metrics file's temporary name: the polls go
// on, nothing is written into what was put there, and the words say what
// was found and where the records go.
TEST_F(FilesTest, AFifoALinkOrAnotherFileAtAFilesNameIsLeftAlone) {
    enum class At { Log, Metrics };
    enum class Kind { Fifo, Link, Other };
    struct Case {
        const char* name;
        At at;
        Kind kind;
        const char* said;  // a pattern; {NAME} the name
    };
    const Case cases[] = {
        {"a FIFO at the log's name", At::Log, Kind::Fifo,
         R"(charge log: '{NAME}' was replaced by a FIFO, which is left alone; the records go to a new file '(\d+olm\.log)' from now on\n)"},
        {"a link at the log's name", At::Log, Kind::Link,
         R"(charge log: '{NAME}' was replaced by a symbolic link, which is left alone; the records go to a new file '(\d+olm\.log)' from now on\n)"},
        {"an older log at the log's name", At::Log, Kind::Other,
         R"(charge log: '{NAME}' was replaced by another file, which is left alone; the records go to a new file '(\d+olm\.log)' from now on\n)"},
        {"a FIFO at the metrics file's temporary name", At::Metrics, Kind::Fifo,
         R"(metrics file metrics/charger-metrics\.prom: its temporary name {NAME} is taken by a FIFO, which is left alone; the charge goes on without metrics\n)"},
        {"a link at the metrics file's temporary name", At::Metrics, Kind::Link,
         R"(metrics file metrics/charger-metrics\.prom: its temporary name {NAME} is taken by a symbolic link, which is left alone; the charge goes on without metrics\n)"},
        // A leftover of the charger's own: emptied and written.
        {"a longer leftover at the metrics file's temporary name", At::Metrics, Kind::Other, ""},
    };
    const std::string content = "0,an older charge's record\n" + std::string(9000, '#') + "\n";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cwd = dir() + "/run" + std::to_string(n++);
        ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((cwd + "/metrics").c_str(), 0755), 0);
        const std::string target = cwd + "/target";
        std::ofstream(target) << content;
        ScriptedPack pack({}, PackStep::answer(replyWith(0)));
        RecordingSupply supply;
        e2e::Child& charger = startMetricsCharger(cwd);
        ASSERT_TRUE(pack.waitForRequests(2));
        const std::string log = onlyLogIn(cwd);
        ASSERT_FALSE(log.empty());
        const std::string name = c.at == At::Log ? std::filesystem::path(log).filename().string()
                                                 : "metrics/charger-metrics.prom.tmp";
        const std::string path = cwd + "/" + name;
        if (c.at == At::Log) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (c.kind == Kind::Fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        }
        if (c.kind == Kind::Link) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        if (c.kind == Kind::Other) {
            ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
        }

        const int polled = pack.requests();
        ASSERT_TRUE(pack.waitForRequests(polled + 2, 2 * POLL_GAP_BOUND)) << charger.stderrText();
        std::string said = c.said;
        std::string pattern;
        for (std::size_t at = 0; at < said.size(); ++at) {
            if (said.compare(at, 6, "{NAME}") == 0) {
                pattern += std::regex_replace(name, std::regex(R"([.])"), R"(\.)");
                at += 5;
            } else {
                pattern += said[at];
            }
        }
        std::smatch found;
        const std::string err = charger.stderrText();
        if (!said.empty()) {
            EXPECT_TRUE(std::regex_search(err, found, std::regex(pattern))) << err;
            EXPECT_EQ(e2e::countOf(err, c.at == At::Log ? "charge log: '" : "its temporary name"), 1) << err;
        } else {
            EXPECT_EQ(e2e::countOf(err, "metrics file"), 0) << err;
        }
        const int after = pack.requests();
        charger.stop();
        if (c.kind == Kind::Link) {
            EXPECT_EQ(readFile(target), content);
        }
        if (c.kind == Kind::Fifo) {
            struct stat st {};
            EXPECT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
        if (c.at == At::Log) {
            EXPECT_EQ(readFile(target), content) << "a record went into a file the charger did not create";
            ASSERT_EQ(found.size(), 2u);
            EXPECT_GE(e2e::chargeLogRecords(readFile(cwd + "/" + found[1].str())).size(), 2u);
        } else if (c.kind == Kind::Other) {
            const std::string metrics = readFile(cwd + "/metrics/charger-metrics.prom");
            EXPECT_TRUE(metrics.ends_with("charger_run_end{rig=\"charger-metrics\"} 1\n")) << metrics;
            EXPECT_EQ(metrics.find('#' + std::string(20, '#')), std::string::npos)
                << "the leftover kept its tail";
        }
        EXPECT_GE(after, polled + 2);
    }
}

// The working directory's file system holding every new name from the
// start: the charge log's creation waits, yet a stop ends the charger at
// once, and with no stop the start is refused after its bound. Either way
// neither instrument is contacted, and it is said.
TEST_F(FilesTest, AFileSystemThatHangsAtStartHoldsNoStopAndStartsNoCharge) {
    struct Case {
        const char* name;
        bool stop;
        const char* said;  // a pattern
    };
    const Case cases[] = {
        {"a stop while the log is created", true,
         R"(^SIGTERM while the charge log '\d+olm\.log' was being created \(its file system had not answered yet\); nothing was sent to either instrument; ending\n$)"},
        {"no answer within the bound", false,
         R"(^unable to create charge log '\d+olm\.log': its file system did not answer within 30 s\n$)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fsName = "start" + std::to_string(n++);
        const std::string work = mountHoldFs(fsName);
        if (work.empty()) {
            if (!HasFailure()) GTEST_SKIP() << "no FUSE here";
            return;
        }
        setHoldFs(fsName, "holdnew");
        ScriptedPack pack({}, PackStep::answer(replyWith(0)));
        RecordingSupply supply;
        // Its time runs 20 times fast: the 30 s bound is 1.5 s.
        e2e::Child& charger = spawn({.program = CHARGER_BIN, .cwd = work, .name = "charger-" + fsName});
        ASSERT_TRUE(waitForHeldCall(fsName)) << charger.stderrText();
        const auto held = std::chrono::steady_clock::now();
        if (c.stop) {
            kill(charger.pid(), SIGTERM);
            EXPECT_TRUE(testsupport::waitUntil(
                [&] { return std::regex_search(charger.stderrText(), std::regex(c.said)); }, 1000ms))
                << charger.stderrText();
        } else {
            EXPECT_TRUE(testsupport::waitUntil(
                [&] { return std::regex_search(charger.stderrText(), std::regex(c.said)); }, e2e::DEADLINE))
                << charger.stderrText();
            EXPECT_GE(std::chrono::steady_clock::now() - held, 1000ms) << "gave up before its bound";
        }
        EXPECT_EQ(pack.peer().connections(), 0);
        EXPECT_EQ(supply.peer().connections(), 0);
        // The writer held inside the file system keeps the process until
        // the file system answers; then it ends as it said.
        setHoldFs(fsName, "pass");
        ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
        if (c.stop) {
            EXPECT_EQ(charger.termSignal(), SIGTERM);
        } else {
            EXPECT_EQ(charger.exitCode(), 255);
        }
        EXPECT_EQ(supply.peer().connections(), 0);
    }
}

// A system that cannot start another thread: the charger refuses to charge
// rather than write its files on the poll, before either instrument is
// contacted, and says why.
TEST_F(FilesTest, WithoutItsWriterThreadNoChargeStarts) {
    ScriptedPack pack({}, PackStep::answer(replyWith(0)));
    RecordingSupply supply;
    e2e::Child& charger = spawn({.program = CHARGER_BIN,
                                 .fakeTime = false,
                                 .env = {std::string("LD_PRELOAD=") + NOTHREADS_LIB}});
    ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
    EXPECT_EQ(charger.exitCode(), 255);
    EXPECT_EQ(charger.stderrText(),
              "unable to start the thread that writes the charge log: Resource temporarily unavailable; "
              "nothing was sent to either instrument\n");
    EXPECT_EQ(pack.peer().connections(), 0);
    EXPECT_EQ(supply.peer().connections(), 0);
    EXPECT_TRUE(onlyLogIn(dir()).empty()) << "a charge log was created";
}

}  // namespace

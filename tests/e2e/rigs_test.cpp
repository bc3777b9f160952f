// Rigs from one build (CHARGER_RIGS), as installed by rigs_build into a
// scratch prefix: each rig's unit names its own installed charger and its
// own supply, passes systemd-analyze verify and its security review, cannot
// be enabled nor restarts; each charger drives its own bench, side by side
// with the other, with its console report in its state directory. A rig
// build does not install beside a single charger's unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;

enum class Kind { Loopback, Serial, Named };

struct RigUnderTest {
    std::string name;  // charger-NAME
    std::string pack;
    std::string supply;
    Kind kind = Kind::Loopback;
    std::uint16_t packPort = 0;
    std::uint16_t supplyPort = 0;
};

// The rigs the scratch build was configured with (RIGS: "NAME=PACK,SUPPLY"
// entries separated by "|"): both instruments on 127.0.0.1 (the rigs that
// are run), on serial lines, or behind a host name.
std::vector<RigUnderTest> allRigs() {
    std::vector<RigUnderTest> rigs;
    std::istringstream list(RIGS);
    static const std::regex loopback(R"(([^=]+)=(tcp:127\.0\.0\.1:(\d+)),(tcp:127\.0\.0\.1:(\d+)))");
    static const std::regex serial(R"(([^=]+)=(/dev/[^,]+),(/dev/[^,]+))");
    static const std::regex named(R"(([^=]+)=(tcp:[a-z]+:\d+),(tcp:[a-z]+:\d+))");
    for (std::string text; std::getline(list, text, '|');) {
        std::smatch match;
        if (std::regex_match(text, match, loopback)) {
            rigs.push_back({"charger-" + match[1].str(), match[2].str(), match[4].str(), Kind::Loopback,
                            static_cast<std::uint16_t>(std::stoi(match[3].str())),
                            static_cast<std::uint16_t>(std::stoi(match[5].str()))});
        } else if (std::regex_match(text, match, serial)) {
            rigs.push_back({"charger-" + match[1].str(), match[2].str(), match[3].str(), Kind::Serial});
        } else if (std::regex_match(text, match, named)) {
            rigs.push_back({"charger-" + match[1].str(), match[2].str(), match[3].str(), Kind::Named});
        } else {
            ADD_FAILURE() << "rig of no known kind: " << text;
        }
    }
    return rigs;
}

// The rigs whose chargers run here, on loopback.
std::vector<RigUnderTest> rigsUnderTest() {
    std::vector<RigUnderTest> rigs;
    for (const RigUnderTest& rig : allRigs()) {
        if (rig.kind == Kind::Loopback) rigs.push_back(rig);
    }
    return rigs;
}

const std::string PREFIX = std::string(RIGS_WORK) + "/prefix";
const std::string STAGE = std::string(RIGS_WORK) + "/stage";

std::string unitPath(const std::string& prefix, const std::string& name) {
    return prefix + "/lib/systemd/system/" + name + ".service";
}

// The values of a unit's setting, in order.
std::vector<std::string> settings(const std::string& unit, const std::string& key) {
    return capturesOf(unit, std::regex("(?:^|\n)" + key + "=([^\n]*)"));
}

std::string setting(const std::string& unit, const std::string& key) {
    const std::vector<std::string> values = settings(unit, key);
    EXPECT_EQ(values.size(), 1u) << key;
    return values.empty() ? std::string() : values.front();
}

std::string firstExisting(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

// A unit's command line (key ExecStart or ExecStopPost) as spawn options.
SpawnOptions commandOf(const RigUnderTest& rig, const std::string& key) {
    const std::vector<std::string> words =
        commandLineWords(setting(readFile(unitPath(PREFIX, rig.name)), key));
    EXPECT_GE(words.size(), 1u) << key;
    SpawnOptions options;
    options.program = words.empty() ? "/bin/false" : words.front();
    options.args.assign(words.begin() + (words.empty() ? 0 : 1), words.end());
    return options;
}

// Seconds of a systemd time span such as "30s", "1min 30s" or "90".
double timeSpanSeconds(const std::string& text) {
    static const std::regex part(R"((\d+(?:\.\d+)?)\s*(ms|s|min|h)?)");
    double seconds = 0.0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), part); it != std::sregex_iterator(); ++it) {
        const double value = std::stod((*it)[1]);
        const std::string unit = (*it)[2];
        seconds += unit == "ms"    ? value / 1000
                   : unit == "min" ? value * 60
                   : unit == "h"   ? value * 3600
                                   : value;
    }
    return seconds;
}

class Rigs : public Sandbox {
   protected:
    // The rig build's chargers write their metrics files into the
    // controller's textfile directory, the one their unit may write to. Run
    // here, on the host, they write into a directory of the test's own put
    // in its place, never into the host's.
    void SetUp() override {
        Sandbox::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string metrics =
            setting(readFile(unitPath(PREFIX, rigsUnderTest().front().name)), "ReadWritePaths");
        if (metrics.starts_with("-")) metrics.erase(0, 1);
        if (std::filesystem::is_directory(metrics)) metricsDir_ = replaceDir(metrics, "metrics");
    }

    std::string metricsDir_;  // empty where the host has no such directory

    // Runs the stop command of rig's unit (ExecStopPost), not under
    // libfaketime: its pauses are real.
    Child& runStopCommand(const RigUnderTest& rig) {
        SpawnOptions options = commandOf(rig, "ExecStopPost");
        options.name = rig.name + "-stop";
        options.fakeTime = false;
        return spawn(options);
    }
};

// Each unit names its own charger and supply where they were installed, and
// has nothing that would start it at boot; systemd checks it as it would
// load it. Nothing of the default single charger is installed beside them.
TEST_F(Rigs, EachUnitNamesItsOwnInstalledChargerAndSupply) {
    const std::vector<RigUnderTest> rigs = allRigs();
    ASSERT_EQ(rigs.size(), 4u);
    for (const RigUnderTest& rig : rigs) {
        SCOPED_TRACE(rig.name);
        const std::string unit = readFile(unitPath(PREFIX, rig.name));
        ASSERT_FALSE(unit.empty()) << unitPath(PREFIX, rig.name);

        // The charger itself (exec), its standard output appended to a file
        // in its working directory.
        const std::string charger = PREFIX + "/bin/" + rig.name;
        const SpawnOptions start = commandOf(rig, "ExecStart");
        EXPECT_EQ(start.program, "/bin/sh");
        EXPECT_EQ(start.args, (std::vector<std::string>{"-c", "exec " + charger + " >>console.log"}));
        EXPECT_EQ(access(charger.c_str(), X_OK), 0) << charger;
        const std::string stop = setting(unit, "ExecStopPost");
        const std::string supplyOff = PREFIX + "/bin/supplyctl " + rig.supply + " off";
        EXPECT_NE(stop.find(supplyOff), std::string::npos) << stop;
        EXPECT_EQ(access((PREFIX + "/bin/supplyctl").c_str(), X_OK), 0);
        EXPECT_EQ(setting(unit, "StateDirectory"), rig.name);
        EXPECT_EQ(setting(unit, "WorkingDirectory"), "/var/lib/" + rig.name);
        EXPECT_EQ(setting(unit, "SyslogIdentifier"), rig.name);
        EXPECT_EQ(setting(unit, "Group"), "charger");
        EXPECT_FALSE(std::regex_search(unit, std::regex(R"((^|\n)\[Install\])"))) << unit;
        EXPECT_TRUE(settings(unit, "WantedBy").empty());
        EXPECT_EQ(setting(unit, "Restart"), "no");
        // The errors on standard error at their priority in the journal.
        EXPECT_EQ(setting(unit, "StandardError"), "journal");
        EXPECT_EQ(setting(unit, "SyslogLevel"), "err");

        // Every try of the stop command fits in the stop time-out: each may
        // take 2 s to connect, 0.5 s for the supply's answer, and its pause.
        std::smatch loop;
        ASSERT_TRUE(
            std::regex_search(stop, loop, std::regex(R"(for try in ([0-9 ]+); do .* sleep ([0-9.]+);)")))
            << stop;
        const double tries = static_cast<double>(countOf(loop[1].str() + " ", " "));
        EXPECT_EQ(tries, 5);
        EXPECT_GE(timeSpanSeconds(setting(unit, "TimeoutStopSec")), tries * (2.0 + 0.5 + std::stod(loop[2])));
    }
    EXPECT_FALSE(std::filesystem::exists(PREFIX + "/bin/charger"));
    EXPECT_FALSE(std::filesystem::exists(unitPath(PREFIX, "charger")));
    EXPECT_FALSE(std::filesystem::exists(PREFIX + "/etc/logrotate.d/charger"));
    EXPECT_TRUE(std::filesystem::exists(PREFIX + "/lib/sysusers.d/charger.conf"));

    const std::string analyze = firstExisting({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed: the units were not verified";
    for (const RigUnderTest& rig : rigs) {
        Child& verify =
            spawn({analyze, {"verify", unitPath(PREFIX, rig.name)}, {}, rig.name + "-verify", false});
        ASSERT_TRUE(verify.waitExit());
        EXPECT_EQ(verify.exitCode(), 0) << rig.name << ":\n" << verify.stderrText();
    }
}

// systemd-analyze's review of each installed unit scores it 2.0 ("OK") or
// less, and the unit opens to the charger only its rig's own lines and
// addresses: dialout and the two device nodes for serial lines, a private
// /dev for TCP, packets only to numeric device servers (loopback here); a
// host name gets no address filter. A system call outside the filter fails
// instead of killing the charger with the supply on.
TEST_F(Rigs, EachUnitPassesTheSecurityReviewWithOnlyItsOwnLinesAndAddresses) {
    const std::string analyze = firstExisting({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    struct Expected {
        Kind kind;
        std::vector<std::string> supplementaryGroups;
        std::vector<std::string> deviceAllow;
        std::vector<std::string> privateDevices;
        std::vector<std::string> ipDeny;
        std::vector<std::string> ipAllow;
    };
    const std::vector<Expected> table{
        {Kind::Loopback, {}, {}, {"yes"}, {"any"}, {"localhost"}},
        {Kind::Serial, {"dialout"}, {"/dev/ttyUSB11 rw", "/dev/ttyUSB10 rw"}, {}, {"any"}, {}},
        {Kind::Named, {}, {}, {"yes"}, {}, {}},
    };
    static const std::regex score(R"(Overall exposure level for [^:]+: ([0-9.]+) )");
    std::set<Kind> seen;
    for (const RigUnderTest& rig : allRigs()) {
        SCOPED_TRACE(rig.name);
        const auto expected =
            std::find_if(table.begin(), table.end(), [&](const Expected& e) { return e.kind == rig.kind; });
        ASSERT_NE(expected, table.end());
        seen.insert(rig.kind);
        const std::string path = unitPath(PREFIX, rig.name);
        const std::string unit = readFile(path);
        EXPECT_EQ(settings(unit, "SupplementaryGroups"), expected->supplementaryGroups);
        EXPECT_EQ(settings(unit, "DeviceAllow"), expected->deviceAllow);
        EXPECT_EQ(settings(unit, "PrivateDevices"), expected->privateDevices);
        EXPECT_EQ(settings(unit, "IPAddressDeny"), expected->ipDeny);
        EXPECT_EQ(settings(unit, "IPAddressAllow"), expected->ipAllow);
        EXPECT_EQ(setting(unit, "DevicePolicy"), "closed");
        EXPECT_EQ(setting(unit, "SystemCallErrorNumber"), "EPERM");

        Child& review = spawn(
            {analyze, {"security", "--offline=true", "--no-pager", path}, {}, rig.name + "-security", false});
        ASSERT_TRUE(review.waitExit());
        const std::string report = review.stdoutText();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(report, match, score)) << report << review.stderrText();
        EXPECT_LE(std::stod(match[1]), 2.0) << report;
    }
    EXPECT_EQ(seen.size(), table.size());
}

// The console report's rotation, as installed for each rig, is a
// configuration logrotate accepts (given the account it names).
TEST_F(Rigs, EachConsoleReportHasARotationLogrotateAccepts) {
    const std::string logrotate = firstExisting({"/usr/sbin/logrotate", "/sbin/logrotate"});
    if (logrotate.empty()) GTEST_SKIP() << "logrotate is not installed";
    replaceFile("/etc/passwd", readFile("/etc/passwd") + "charger:x:990:990::/:/usr/sbin/nologin\n");
    replaceFile("/etc/group", readFile("/etc/group") + "charger:x:990:\n");
    for (const RigUnderTest& rig : allRigs()) {
        SCOPED_TRACE(rig.name);
        const std::string config = PREFIX + "/etc/logrotate.d/" + rig.name;
        EXPECT_NE(readFile(config).find("/var/lib/" + rig.name + "/console.log {"), std::string::npos);
        Child& check = spawn({logrotate,
                              {"--debug", "--state", dir() + "/logrotate.state", config},
                              {},
                              rig.name + "-logrotate",
                              false});
        ASSERT_TRUE(check.waitExit());
        EXPECT_EQ(check.exitCode(), 0) << check.stderrText();
        // logrotate starts each complaint with "error:"; its debug lines name
        // paths, which may hold that word anywhere else.
        EXPECT_EQ(("\n" + check.stderrText()).find("\nerror:"), std::string::npos) << check.stderrText();
    }
}

// A rig build installed where a single charger's unit is refuses, says how
// to remove the old unit, and writes none of its own units.
TEST_F(Rigs, ARigBuildDoesNotInstallBesideASingleCharger) {
    const std::string over = std::string(RIGS_WORK) + "/over-single";
    EXPECT_NE(readFile(over + ".result"), "0");
    // CMake wraps a message's lines: compare with the blanks collapsed.
    const std::string out = std::regex_replace(readFile(over + ".out"), std::regex(R"(\s+)"), " ");
    EXPECT_NE(out.find(over + "/lib/systemd/system/charger.service of a single charger is installed"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("systemctl stop charger rm "), std::string::npos) << out;
    EXPECT_NE(out.find("rm " + over + "/lib/systemd/system/charger.service " + over + "/bin/charger"),
              std::string::npos)
        << out;
    for (const RigUnderTest& rig : allRigs()) EXPECT_FALSE(std::filesystem::exists(unitPath(over, rig.name)));
    EXPECT_TRUE(std::filesystem::exists(unitPath(over, "charger")));
}

// A staged install (DESTDIR) writes units that name the binaries where they
// will be, never where they were staged.
TEST_F(Rigs, AStagedInstallNamesTheFinalPaths) {
    for (const RigUnderTest& rig : rigsUnderTest()) {
        SCOPED_TRACE(rig.name);
        const std::string unit = readFile(unitPath(STAGE + RIGS_STAGED_PREFIX, rig.name));
        ASSERT_FALSE(unit.empty());
        EXPECT_EQ(commandLineWords(setting(unit, "ExecStart")).back(),
                  "exec " + std::string(RIGS_STAGED_PREFIX) + "/bin/" + rig.name + " >>console.log");
        EXPECT_NE(setting(unit, "ExecStopPost").find(std::string(RIGS_STAGED_PREFIX) + "/bin/supplyctl "),
                  std::string::npos);
        EXPECT_EQ(unit.find(STAGE), std::string::npos) << unit;
    }
}

// Both rigs charge at once, each installed charger (as its unit starts it)
// in its own directory against its own bench: each bench sees one charger,
// started once, and each charger's system-log lines carry its rig's name.
// Once stopped, each unit's stop command switches off that rig's supply.
TEST_F(Rigs, EachChargerDrivesItsOwnBench) {
    struct Running {
        RigUnderTest rig;
        Child* bench = nullptr;
        Child* charger = nullptr;
        std::string dir;
    };
    std::vector<Running> running;
    for (const RigUnderTest& rig : rigsUnderTest()) {
        running.emplace_back();
        running.back().rig = rig;
    }
    ASSERT_EQ(running.size(), 2u);

    for (Running& each : running) {
        const std::string supply = "127.0.0.1:" + std::to_string(each.rig.supplyPort);
        const std::string pack = "127.0.0.1:" + std::to_string(each.rig.packPort);
        each.bench =
            &spawn({BENCHSIM_BIN, {"--supply", supply, "--pack", pack}, {}, each.rig.name + "-bench", false});
        ASSERT_TRUE(each.bench->waitForStdout("\n", 2)) << each.bench->stderrText();
    }
    for (Running& each : running) {
        each.dir = dir() + "/" + each.rig.name;
        std::filesystem::create_directory(each.dir);
        SpawnOptions options = commandOf(each.rig, "ExecStart");
        options.cwd = each.dir;
        options.name = each.rig.name;
        each.charger = &startCharger(options);
    }
    // The console report goes to console.log in the working directory.
    for (Running& each : running) {
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return countOf(readFile(each.dir + "/console.log"), "status is 77") >= 3; }, DEADLINE))
            << each.rig.name << "\n"
            << readFile(each.dir + "/console.log") << each.charger->stderrText();
    }
    for (Running& each : running) {
        SCOPED_TRACE(each.rig.name);
        // The unit's process is the charger itself, which the stop signal
        // reaches and which switches the supply off.
        const int offsBefore = countOf(each.bench->stderrText(), "supply: OUT 0");
        each.charger->stop();
        EXPECT_EQ(each.charger->termSignal(), SIGTERM);
        EXPECT_TRUE(each.bench->waitForStderr("supply: OUT 0", offsBefore + 1)) << each.bench->stderrText();
        EXPECT_EQ(each.charger->stdoutText(), "");
        const std::string events = each.bench->stderrText();
        EXPECT_EQ(countOf(events, "pack: connection from"), 1) << events;
        EXPECT_EQ(countOf(events, "supply: connection from"), 1) << events;
        EXPECT_EQ(countOf(events, "pack: @AC"), 1) << events;
        const std::vector<std::string> logs = chargeLogFiles(each.dir);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_GE(countOf(readFile(each.dir + "/" + logs.front()), "\n"), 3);
        bool tagged = false;
        for (const SyslogMessage& message : syslog())
            tagged = tagged || message.tag.starts_with(each.rig.name);
        EXPECT_TRUE(tagged) << "no system-log line from " << each.rig.name;
        if (!metricsDir_.empty()) {
            EXPECT_TRUE(std::filesystem::exists(metricsDir_ + "/" + each.rig.name + ".prom"));
        }
    }
    for (Running& each : running) {
        SCOPED_TRACE(each.rig.name);
        const int offs = countOf(each.bench->stderrText(), "supply: OUT 0");
        Child& stop = runStopCommand(each.rig);
        ASSERT_TRUE(stop.waitExit());
        EXPECT_EQ(stop.exitCode(), 0) << stop.stderrText();
        EXPECT_TRUE(each.bench->waitForStderr("supply: OUT 0", offs + 1)) << each.bench->stderrText();
    }
}

// The stop command tries again while the supply's server turns it away, and
// gets through once it lets it in.
TEST_F(Rigs, TheStopCommandTriesAgainUntilTheSupplyIsThere) {
    const RigUnderTest rig = rigsUnderTest().front();
    Child& stop = runStopCommand(rig);
    ASSERT_TRUE(stop.waitForStderr("\n")) << "no first try";
    ASSERT_TRUE(stop.running()) << "gave up after one try: " << stop.stderrText();
    // A supply that takes the off command and says so when asked.
    testsupport::LoopbackPeer supply(rig.supplyPort,
                                     [](testsupport::LoopbackPeer& peer, const std::string& command) {
                                         if (command == "OUT?\r") peer.send("OUT 0\r");
                                     });
    ASSERT_TRUE(stop.waitExit());
    EXPECT_EQ(stop.exitCode(), 0) << stop.stderrText();
    EXPECT_NE(supply.received().find("OUT 0\r"), std::string::npos) << supply.received();
}

}  // namespace

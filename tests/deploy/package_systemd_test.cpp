// The lab's package (package.h) installed, upgraded and removed with apt
// under the system's own systemd, in a machine of its own (machine.h,
// units.h): what the install puts in place, the metrics directory's access
// for real, and charges started by hand against benchsim that an upgrade
// leaves running and that hold off the removal until they are stopped.
// Each group boots one machine and installs release 1 there with apt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "package.h"
#include "units.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using deploy::LAB_PACKAGE;
using deploy::packageOf;

// The rigs of release 1 (package_build's rig lists).
const Rig BAY1{"charger-bay1", "127.0.0.1:10001", "127.0.0.1:3002"};
const Rig BAY2{"charger-bay2", "/dev/ttyUSB11", "/dev/ttyUSB10"};

constexpr const char* BENCHSIM = "/usr/bin/benchsim";
constexpr const char* METRICS_DIR = "/var/lib/prometheus/node-exporter";
constexpr const char* TMPFILES = "/usr/lib/tmpfiles.d/charger.conf";
// apt unpacks and runs the scripts in a few seconds; a busy machine gets
// room.
constexpr std::chrono::milliseconds APT_DEADLINE = 120000ms;

std::string withoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class PackageUnits : public Units {
   public:
    // The machine, with release 1 installed by apt as a lab installs it.
    static void SetUpTestSuite() { bootAndInstall({}); }
    static void bootAndInstall(const MachineOptions& options) {
        if (!boot(options)) return;
        const auto installStart = std::chrono::steady_clock::now();
        installed_ = new std::string;
        if (apt({"install", "-y", packageOf(1)}, installed_) != 0) {
            *failure_ = "apt install of release 1 failed:\n" + *installed_;
            return;
        }
        std::printf("machine: release 1 installed in %.2f s\n", secondsSince(installStart));
    }
    static void TearDownTestSuite() {
        delete installed_;
        installed_ = nullptr;
        Units::TearDownTestSuite();
    }

   protected:
    // apt in the machine, as an operator runs it; its exit status, what it
    // said in output.
    static int apt(const std::vector<std::string>& args, std::string* output) {
        std::vector<std::string> words{"DEBIAN_FRONTEND=noninteractive", "/usr/bin/apt"};
        words.insert(words.end(), args.begin(), args.end());
        const int status = machine_->run("/usr/bin/env", words, output, APT_DEADLINE);
        // dpkg's lines come through a terminal: "\r\n".
        std::erase(*output, '\r');
        return status;
    }

    // A program's exit status in the machine, what it said in output.
    int inMachine(const std::string& program, const std::vector<std::string>& args,
                  std::string* output = nullptr) {
        return machine_->run(program, args, output);
    }
    std::string shellOutput(const std::string& command) {
        std::string output;
        machine_->run("/bin/sh", {"-c", command}, &output);
        return withoutNewline(output);
    }

    // The package's version and dpkg's state of it ("1.0.0-1 install ok installed").
    std::string installedVersion() {
        return shellOutput("dpkg-query -W -f '${Version} ${Status}' " + LAB_PACKAGE);
    }
    bool exists(const std::string& inside) { return access(machine_->path(inside).c_str(), F_OK) == 0; }

    // Whether user can create, rename and remove a file in the metrics
    // directory, seen from the mount namespace of the process pid (0: the
    // machine's own).
    bool canWriteMetrics(const std::string& user, int pid = 0) {
        std::vector<std::string> args{"/usr/bin/setpriv",
                                      "--reuid",
                                      user,
                                      "--regid",
                                      user,
                                      "--init-groups",
                                      "/bin/sh",
                                      "-c",
                                      "echo x >\"$1/probe.prom.tmp\" && mv \"$1/probe.prom.tmp\" "
                                      "\"$1/probe.prom\" && rm \"$1/probe.prom\"",
                                      "sh",
                                      METRICS_DIR};
        if (pid > 0) args.insert(args.begin(), {"/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "--"});
        return inMachine(args.front(), {args.begin() + 1, args.end()}) == 0;
    }

    BenchLines startTcpBench() {
        return startBench(BENCHSIM, {"--supply", BAY1.supply, "--pack", BAY1.pack});
    }

    // The supply switched off by the charger at its stop and again by the
    // stop command, each read back; the unit ended successfully.
    void expectStoppedConfirmedOff(const std::string& invocation, Child& bench) {
        EXPECT_EQ(property(BAY1.unit, "ActiveState"), "inactive");
        EXPECT_EQ(property(BAY1.unit, "Result"), "success");
        EXPECT_TRUE(waitForJournal(invocation,
                                   "SIGTERM: supply output switched off (OUT 0 sent, read back 0); ending"))
            << journal(invocation);
        const std::string events = bench.stderrText();
        EXPECT_EQ(supplyOutput(events), "off") << events;
        EXPECT_EQ(countOf(events, "supply: OUT? -> OUT 0"), 2) << events;
    }

    static std::string* installed_;  // what apt said at the group's install
};

std::string* PackageUnits::installed_ = nullptr;

class PackageInstalled : public PackageUnits {};

// The install puts the programs, units, account, logrotate files, the
// metrics directory and the examples in place, and systemd is told of the
// units; no charger is started.
TEST_F(PackageInstalled, PutsEverythingInPlaceReloadsSystemdAndStartsNoCharger) {
    EXPECT_EQ(installedVersion(), std::string(PROJECT_VERSION) + "-1 install ok installed") << *installed_;
    for (const char* program : {"charger-bay1", "charger-bay2", "supplyctl", "benchsim", "chargeplot"}) {
        EXPECT_EQ(inMachine("/usr/bin/test", {"-x", std::string("/usr/bin/") + program}), 0) << program;
    }
    const std::string doc = "/usr/share/doc/" + LAB_PACKAGE + "/examples/";
    for (const std::string& file :
         {doc + "ser2net.yaml", doc + "charger.rules.yml", doc + "alertmanager.yml"}) {
        EXPECT_TRUE(exists(file)) << file;
    }
    for (const Rig& rig : {BAY1, BAY2}) {
        SCOPED_TRACE(rig.unit);
        const std::string rotation = readFile(machine_->path("/etc/logrotate.d/" + rig.unit));
        EXPECT_NE(rotation.find("/var/lib/" + rig.unit + "/console.log"), std::string::npos) << rotation;
        // systemd has the unit from /lib/systemd/system, never started.
        EXPECT_EQ(property(rig.unit, "LoadState"), "loaded");
        EXPECT_EQ(property(rig.unit, "FragmentPath"), "/lib/systemd/system/" + rig.unit + ".service");
        EXPECT_EQ(property(rig.unit, "NeedDaemonReload"), "no");
        EXPECT_EQ(property(rig.unit, "ActiveState"), "inactive");
        EXPECT_EQ(property(rig.unit, "InvocationID"), "");
    }
    // The account and its group, made by the package's sysusers.d file.
    EXPECT_TRUE(shellOutput("getent passwd charger").starts_with("charger:x:"))
        << shellOutput("getent passwd");
    EXPECT_TRUE(shellOutput("getent group charger").starts_with("charger:x:"));
    // The scripts reloaded systemd, which started nothing at the install.
    const std::string manager = shellOutput("journalctl --no-pager -o cat _PID=1");
    EXPECT_GE(countOf(manager, "Reloading"), 1) << manager;
    EXPECT_EQ(countOf(manager, "Started charger-"), 0) << manager;
    EXPECT_EQ(shellOutput("systemctl list-units --no-legend --all 'charger-*' | grep -v inactive"), "");
}

// tmpfiles.d/charger.conf, applied by the install, gives the account
// charger write access in node_exporter's textfile directory by an ACL
// entry, and nobody else.
TEST_F(PackageInstalled, TheMetricsDirectoryIsWritableByTheAccountAlone) {
    ASSERT_TRUE(exists(METRICS_DIR));
    EXPECT_TRUE(canWriteMetrics("charger"));
    EXPECT_FALSE(canWriteMetrics("nobody"));
    EXPECT_FALSE(canWriteMetrics("prometheus"));
    // Others may list and read it, as node_exporter does.
    EXPECT_EQ(shellOutput(std::string("stat -c '%U:%G %A' ") + METRICS_DIR), "root:root drwxrwxr-x");
}

// The unit may write in the metrics directory, and starts where it is
// missing (its ReadWritePaths= entry is optional); tmpfiles.d/charger.conf
// makes it again, and configuring the package gives the account its access.
TEST_F(PackageInstalled, ARigStartsWithOrWithoutTheMetricsDirectory) {
    startTcpBench();
    startCharging(BAY1);
    const int pid = std::stoi(property(BAY1.unit, "MainPID"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(canWriteMetrics("charger", pid)) << "in the unit's sandbox";
    std::string said;
    ASSERT_EQ(systemctl({"stop", BAY1.unit}, &said), 0) << said;
    bench_->stop(SIGTERM);

    ASSERT_EQ(inMachine("/bin/rm", {"-r", METRICS_DIR}), 0);
    startTcpBench();
    const std::string invocation = startCharging(BAY1);
    EXPECT_EQ(property(BAY1.unit, "ActiveState"), "active") << journal(invocation);
    ASSERT_EQ(systemctl({"stop", BAY1.unit}, &said), 0) << said;
    expectStoppedConfirmedOff(invocation, *bench_);

    // Made again (as a later install of node_exporter would), it has the
    // account's access once the package is configured again.
    ASSERT_EQ(inMachine("/usr/bin/systemd-tmpfiles", {"--create", TMPFILES}, &said), 0) << said;
    EXPECT_FALSE(canWriteMetrics("charger"));
    ASSERT_EQ(inMachine("/usr/sbin/dpkg-reconfigure", {LAB_PACKAGE}, &said), 0) << said;
    EXPECT_TRUE(canWriteMetrics("charger"));
    EXPECT_FALSE(canWriteMetrics("nobody"));
}

class PackageLifecycle : public PackageUnits {};

// Charges started by hand: an upgrade that would take a running rig's files
// is refused, naming it; the upgrade that drops a stopped rig leaves the
// other's charge running on its old program and removes the dropped rig's
// unit and program; the removal is refused while a charger runs, naming
// it; once the charge is stopped (the supply confirmed off) it succeeds.
TEST_F(PackageLifecycle, ChargesOutliveTheUpgradeAndHoldOffWhatWouldTakeTheirFiles) {
    startTcpBench();
    Child& tcpBench = *bench_;
    const std::string invocation = startCharging(BAY1);
    startSerialBench(BENCHSIM, BAY2, "benchsim-serial");
    startCharging(BAY2);
    std::string said;
    auto step = std::chrono::steady_clock::now();
    const auto took = [&](const char* what) {
        std::printf("%s took %.2f s\n", what, secondsSince(step));
        step = std::chrono::steady_clock::now();
    };

    // bay2, which release 2 drops, is charging.
    EXPECT_NE(apt({"install", "-y", packageOf(2)}, &said), 0) << said;
    took("refused upgrade");
    EXPECT_NE(said.find(LAB_PACKAGE + " " + PROJECT_VERSION +
                        "-2: refused: the upgrade would remove the files of chargers that are running: "
                        "charger-bay2.service (active)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(installedVersion(), std::string(PROJECT_VERSION) + "-1 install ok installed") << said;
    EXPECT_TRUE(exists("/usr/bin/charger-bay2"));
    EXPECT_EQ(property(BAY2.unit, "ActiveState"), "active");
    EXPECT_EQ(property(BAY1.unit, "InvocationID"), invocation);
    systemctl({"stop", BAY2.unit});
    took("stop of bay2");
    systemctl({"reset-failed", BAY2.unit});

    // bay2 stopped, bay1 charging: the upgrade goes ahead.
    const std::string pid = property(BAY1.unit, "MainPID");
    ASSERT_EQ(apt({"install", "-y", packageOf(2)}, &said), 0) << said;
    took("upgrade");
    EXPECT_EQ(installedVersion(), std::string(PROJECT_VERSION) + "-2 install ok installed");
    EXPECT_FALSE(exists("/usr/bin/charger-bay2"));
    EXPECT_FALSE(exists("/lib/systemd/system/charger-bay2.service"));
    EXPECT_EQ(property(BAY2.unit, "LoadState"), "not-found");
    EXPECT_EQ(property(BAY2.unit, "ActiveState"), "inactive");
    // bay1's charge goes on, in the same process, on the program it started
    // with (the upgrade replaced the file).
    EXPECT_EQ(property(BAY1.unit, "ActiveState"), "active");
    EXPECT_EQ(property(BAY1.unit, "InvocationID"), invocation);
    EXPECT_EQ(property(BAY1.unit, "MainPID"), pid);
    EXPECT_EQ(shellOutput("readlink /proc/" + pid + "/exe"), "/usr/bin/charger-bay1 (deleted)");
    const int replies = repliesAccepted(BAY1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return repliesAccepted(BAY1) > replies; }, UNIT_DEADLINE))
        << "no poll after the upgrade\n"
        << journal(invocation);

    // The removal is refused while bay1 charges.
    EXPECT_NE(apt({"remove", "-y", LAB_PACKAGE}, &said), 0) << said;
    took("refused removal");
    EXPECT_NE(said.find(LAB_PACKAGE + ": refused: chargers are running: charger-bay1.service (active)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(installedVersion(), std::string(PROJECT_VERSION) + "-2 install ok installed") << said;
    EXPECT_TRUE(exists("/usr/bin/supplyctl"));
    EXPECT_EQ(property(BAY1.unit, "MainPID"), pid);

    // The charge stopped: the supply confirmed off; then the removal.
    ASSERT_EQ(systemctl({"stop", BAY1.unit}, &said), 0) << said;
    expectStoppedConfirmedOff(invocation, tcpBench);
    ASSERT_EQ(apt({"remove", "-y", LAB_PACKAGE}, &said), 0) << said;
    took("removal");
    // Its configuration files (the logrotate files) stay until a purge.
    EXPECT_EQ(installedVersion(), std::string(PROJECT_VERSION) + "-2 deinstall ok config-files") << said;
    for (const char* path :
         {"/usr/bin/charger-bay1", "/usr/bin/supplyctl", "/lib/systemd/system/charger-bay1.service"}) {
        EXPECT_FALSE(exists(path)) << path;
    }
    EXPECT_EQ(property(BAY1.unit, "LoadState"), "not-found");
    // The account and the charge logs stay.
    EXPECT_TRUE(shellOutput("getent passwd charger").starts_with("charger:x:"));
    EXPECT_TRUE(exists("/var/lib/charger-bay1/console.log"));
}

class PackagePowerCut : public PackageUnits {
   public:
    // A machine on a disk of its own, which a power cut leaves as it was.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/machine-disk-XXXXXX";
        disk_ = new std::string(mkdtemp(pattern) != nullptr ? pattern : "");
        MachineOptions options;
        options.disk = *disk_;
        bootAndInstall(options);
    }
    static void TearDownTestSuite() {
        PackageUnits::TearDownTestSuite();
        std::error_code error;
        if (disk_ != nullptr && !disk_->empty()) std::filesystem::remove_all(*disk_, error);
        delete disk_;
        disk_ = nullptr;
    }

   protected:
    static std::string* disk_;
};

std::string* PackagePowerCut::disk_ = nullptr;

// A charge, then a power cut: every process of the controller ends at once,
// with no stop, and the supply (benchsim in the lab's network, which lives
// on) keeps its output on. At the next boot from the same disk the boot
// unit, which the package enabled, switches it off and reads it back,
// before the boot is over; it says so in the journal, in the rig's metrics
// and for chargeplot; the serial rig, whose lines are gone, is said to be
// not confirmed; no charger is started. Run again with a rig charging, it
// leaves that rig alone.
TEST_F(PackagePowerCut, EverySupplyIsSwitchedOffAtTheNextBootAndNoChargerStarts) {
    EXPECT_EQ(shellOutput("systemctl is-enabled chargers-off.service"), "enabled");
    EXPECT_EQ(inMachine("/usr/bin/test",
                        {"-L", "/etc/systemd/system/multi-user.target.wants/chargers-off.service"}),
              0);
    startTcpBench();
    Child& bench = *bench_;
    startCharging(BAY1);
    ASSERT_EQ(supplyOutput(bench.stderrText()), "on");

    const std::string lab = "/proc/" + std::to_string(bench.pid()) + "/ns/net";
    machine_->shutdown();
    const std::string atCut = bench.stderrText();
    ASSERT_EQ(supplyOutput(atCut), "on") << "something stopped the charge at the cut";

    // Power on: the boot starts what multi-user.target's links name.
    MachineOptions options;
    options.disk = *disk_;
    options.network = lab;
    options.wanted = {"chargers-off.service"};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long poweredOn = now.tv_sec;
    char since[48];
    std::snprintf(since, sizeof since, "@%lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    std::string why;
    ASSERT_TRUE(machine_->boot(options, &why)) << why;
    std::printf("machine: booted again in %.2f s\n", machine_->bootSeconds());
    const std::string afterCut = bench.stderrText().substr(atCut.size());
    EXPECT_EQ(supplyOutput(afterCut), "off") << afterCut;
    EXPECT_EQ(countOf(afterCut, "supply: OUT? -> OUT 0"), 1) << afterCut;
    EXPECT_EQ(countOf(afterCut, "output on"), 0) << afterCut;

    const std::string boot = property("chargers-off.service", "InvocationID");
    ASSERT_NE(boot, "");
    EXPECT_EQ(
        journal(boot, "notice..notice"),
        "charger-bay1: supply output off confirmed at boot (supplyctl tcp:127.0.0.1:3002 off, read back "
        "off)\n");
    const std::string critical = journal(boot, "crit");
    EXPECT_TRUE(
        critical.starts_with("charger-bay2: supply output off NOT confirmed at boot after 10 tries: "
                             "supplyctl: cannot open /dev/ttyUSB10"))
        << critical;
    EXPECT_EQ(countOf(critical, "\n"), 1) << critical;
    // Within seconds of the power coming back.
    const std::string confirmedAt =
        shellOutput("journalctl --no-pager -o short-unix -p notice..notice _SYSTEMD_INVOCATION_ID=" + boot +
                    " | cut -d. -f1");
    ASSERT_FALSE(confirmedAt.empty());
    const long long offAfter = std::atoll(confirmedAt.c_str()) - poweredOn;
    std::printf("supply confirmed off %lld s after the power came back\n", offAfter);
    EXPECT_LE(offAfter, 15);

    // No charger was started.
    for (const Rig& rig : {BAY1, BAY2}) {
        EXPECT_EQ(property(rig.unit, "ActiveState"), "inactive") << rig.unit;
        EXPECT_EQ(property(rig.unit, "InvocationID"), "") << rig.unit;
    }
    // The kernel's boot ID is the host's: the boot is told by its time.
    const std::string manager =
        shellOutput("journalctl --no-pager -o cat --since=" + std::string(since) + " _PID=1");
    EXPECT_NE(manager.find("Every rig's supply off at boot"), std::string::npos) << manager;
    EXPECT_EQ(countOf(manager, "Started charger-"), 0) << manager;

    // How the run ended, for the alerts and for chargeplot.
    const std::string metrics = readFile(machine_->path(std::string(METRICS_DIR) + "/charger-bay1.prom"));
    EXPECT_NE(metrics.find("\ncharger_run_end{rig=\"charger-bay1\"} 3\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ncharger_supply_output_on{rig=\"charger-bay1\"} 0\n"), std::string::npos)
        << metrics;
    EXPECT_TRUE(readFile(machine_->path("/var/lib/charger-bay1/off-at-boot")).ends_with(" confirmed\n"));

    // The morning after, as an operator reads it.
    std::string view;
    EXPECT_EQ(
        inMachine("/usr/bin/env",
                  {"TZ=UTC0", "/usr/bin/chargeplot", "--follow", "--once", "/var/lib/charger-bay1"}, &view),
        0)
        << view;
    EXPECT_TRUE(std::regex_search(
        view,
        std::regex("  ALERT the host started again (at [-0-9: ]+, )?after the last record; supply confirmed "
                   "off at boot at [-0-9]+ [0-9:]+\n")))
        << view;

    // Run again with bay1 charging and bay2's lines there: bay1 is left
    // alone, bay2's supply confirmed off.
    startCharging(BAY1);
    startSerialBench(BENCHSIM, BAY2, "benchsim-serial");
    std::string said;
    ASSERT_EQ(systemctl({"restart", "chargers-off.service"}, &said), 0) << said;
    const std::string again = property("chargers-off.service", "InvocationID");
    const std::string notices = journal(again, "notice..notice");
    EXPECT_EQ(countOf(notices, "\n"), 2) << notices;
    EXPECT_EQ(countOf(notices, "charger-bay1: left alone: its charger is active\n"), 1) << notices;
    EXPECT_EQ(
        countOf(notices,
                "charger-bay2: supply output off confirmed at boot (supplyctl /dev/ttyUSB10 off, read back "
                "off)\n"),
        1)
        << notices;
    EXPECT_EQ(property(BAY1.unit, "ActiveState"), "active");
    EXPECT_EQ(supplyOutput(bench.stderrText()), "on");
}

}  // namespace

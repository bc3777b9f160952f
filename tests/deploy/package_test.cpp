// A lab's Debian package, as package_build.cmake makes it in two releases
// (release 2 drops the serial rig bay2): what its control files say, what
// it ships, lintian's verdict, and its maintainer scripts run by a real
// dpkg into a scratch root, then directly against a stub systemctl in a
// mount namespace where systemd seems to run.
#include "package.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using deploy::LAB_PACKAGE;
using deploy::packageOf;
using e2e::Child;
using e2e::SpawnOptions;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Package : public e2e::Sandbox {
   protected:
    void SetUp() override {
        e2e::Sandbox::SetUp();
        for (int release : {1, 2}) ASSERT_NE(packageOf(release), "") << "no package of release " << release;
    }

    // Runs a shell command line to its end, with extra environment entries.
    Child& shell(const std::string& command, std::vector<std::string> env = {}) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", command};
        options.fakeTime = false;
        options.env = std::move(env);
        Child& child = spawn(options);
        EXPECT_TRUE(child.waitExit(120000ms)) << command;
        return child;
    }

    std::string output(const std::string& command) {
        Child& child = shell(command);
        EXPECT_EQ(child.exitCode(), 0) << command << "\n" << child.stderrText();
        return child.stdoutText();
    }

    // The files (not directories) a package ships, as absolute paths.
    std::set<std::string> filesOf(const std::string& deb) {
        std::set<std::string> files;
        for (const std::string& line : linesOf(output("dpkg-deb --fsys-tarfile " + deb + " | tar -tv"))) {
            if (line.empty() || line[0] == 'd') continue;
            std::string path = line.substr(line.rfind(' ') + 1);
            files.insert(path.substr(1));  // "./usr/bin/x" -> "/usr/bin/x"
        }
        return files;
    }

    // Makes this test's mount namespace look like a system that systemd
    // runs (the maintainer scripts look for /run/systemd/system), with
    // nothing of the host's /run.
    void pretendSystemdRuns() {
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        ASSERT_EQ(mkdir("/run/systemd", 0755), 0);
        ASSERT_EQ(mkdir("/run/systemd/system", 0755), 0);
    }
};

TEST_F(Package, ItsNameVersionAndDescriptionSayWhatItIs) {
    struct Release {
        int number;
        std::vector<std::string> rigs;
    };
    for (const Release& release : std::vector<Release>{{1, {"bay1", "bay2"}}, {2, {"bay1"}}}) {
        const std::string deb = packageOf(release.number);
        const std::string version = std::string(PROJECT_VERSION) + "-" + std::to_string(release.number);
        EXPECT_EQ(output("dpkg-deb --field " + deb + " Package"), LAB_PACKAGE + "\n");
        EXPECT_EQ(output("dpkg-deb --field " + deb + " Version"), version + "\n");
        EXPECT_NE(deb.find("/" + LAB_PACKAGE + "_" + version + "_"), std::string::npos) << deb;
        std::string rigs;
        for (const std::string& rig : release.rigs) rigs += (rigs.empty() ? "" : ", ") + rig;
        const std::string description = output("dpkg-deb --field " + deb + " Description");
        EXPECT_TRUE(description.starts_with("battery pack chargers of the lab testlab: " + rigs + "\n"))
            << description;
        EXPECT_NE(description.find("charger-bay1: pack tcp:127.0.0.1:10001, supply tcp:127.0.0.1:3002."),
                  std::string::npos)
            << description;
        const std::string depends = output("dpkg-deb --field " + deb + " Depends");
        EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
        EXPECT_NE(depends.find("systemd"), std::string::npos) << depends;
        // Its version is the programs' version.
        EXPECT_EQ(
            output(
                "dpkg-deb --fsys-tarfile " + deb +
                " | tar -xO ./usr/bin/supplyctl > supplyctl && chmod +x supplyctl && ./supplyctl --version"),
            "supplyctl " + std::string(PROJECT_VERSION) + "\n");
    }
}

TEST_F(Package, ItShipsTheProgramsUnitsAccountLogrotateFilesAndExamples) {
    const std::string doc = "/usr/share/doc/" + LAB_PACKAGE;
    std::set<std::string> common{
        "/usr/bin/supplyctl",
        "/usr/bin/benchsim",
        "/usr/bin/chargeplot",
        "/usr/lib/sysusers.d/charger.conf",
        "/usr/lib/tmpfiles.d/charger.conf",
        "/lib/systemd/system/chargers-off.service",
        "/usr/libexec/charger/supplies-off-at-boot",
        doc + "/copyright",
        doc + "/changelog.Debian.gz",
        doc + "/examples/ser2net.yaml",
        doc + "/examples/charger.rules.yml",
        doc + "/examples/alertmanager.yml",
    };
    for (int release : {1, 2}) {
        std::set<std::string> expected = common;
        std::vector<std::string> rigs{"bay1"};
        if (release == 1) rigs.push_back("bay2");
        for (const std::string& rig : rigs) {
            expected.insert("/usr/bin/charger-" + rig);
            expected.insert("/lib/systemd/system/charger-" + rig + ".service");
            expected.insert("/etc/logrotate.d/charger-" + rig);
        }
        const std::string deb = packageOf(release);
        EXPECT_EQ(filesOf(deb), expected) << deb;

        // The units name the installed programs; the logrotate files are
        // the lab's to change.
        const std::string unit =
            output("dpkg-deb --fsys-tarfile " + deb + " | tar -xO ./lib/systemd/system/charger-bay1.service");
        EXPECT_NE(unit.find("ExecStart=/bin/sh -c 'exec /usr/bin/charger-bay1 >>console.log'\n"),
                  std::string::npos)
            << unit;
        EXPECT_NE(unit.find("/usr/bin/supplyctl tcp:127.0.0.1:3002 off"), std::string::npos) << unit;
        EXPECT_NE(unit.find("After=network-online.target ser2net.service chargers-off.service\n"),
                  std::string::npos)
            << unit;
        // The boot unit switches off the supply of every rig of the release.
        const std::string boot =
            output("dpkg-deb --fsys-tarfile " + deb + " | tar -xO ./lib/systemd/system/chargers-off.service");
        std::string rigSupplies = " charger-bay1 tcp:127.0.0.1:3002";
        if (release == 1) rigSupplies += " charger-bay2 /dev/ttyUSB10";
        EXPECT_NE(boot.find("ExecStart=/usr/libexec/charger/supplies-off-at-boot /usr/bin/supplyctl "
                            "/var/lib/prometheus/node-exporter" +
                            rigSupplies + "\n"),
                  std::string::npos)
            << boot;
        EXPECT_NE(boot.find("WantedBy=multi-user.target\n"), std::string::npos) << boot;
        std::string conffiles;
        for (const std::string& rig : rigs) conffiles += "/etc/logrotate.d/charger-" + rig + "\n";
        EXPECT_EQ(output("dpkg-deb --ctrl-tarfile " + deb + " | tar -xO ./conffiles"), conffiles);
    }
}

TEST_F(Package, LintianFindsNoError) {
    Child& lintian = shell("lintian --fail-on error " + packageOf(1) + " " + packageOf(2));
    EXPECT_EQ(lintian.exitCode(), 0) << lintian.stdoutText() << lintian.stderrText();
    for (const std::string& line : linesOf(lintian.stdoutText())) {
        EXPECT_FALSE(line.starts_with("E:")) << line;
    }
}

TEST_F(Package, NoMaintainerScriptStartsOrRestartsACharger) {
    for (int release : {1, 2}) {
        const std::string control = dir() + "/control" + std::to_string(release);
        output("dpkg-deb --control " + packageOf(release) + " " + control);
        for (const char* script : {"preinst", "prerm", "postinst", "postrm"}) {
            const std::string text = testsupport::readFile(control + "/" + script);
            ASSERT_NE(text, "") << script;
            for (const std::string& line : linesOf(text)) {
                // A command, not a comment or a message's text.
                std::string command = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
                if (command.find("systemctl ") == std::string::npos || command.starts_with("#") ||
                    command.starts_with("echo ") || command.starts_with("if command -v systemctl ")) {
                    continue;
                }
                // Asking for a state, reloading the unit files, and the boot
                // unit's links only.
                EXPECT_TRUE(command.find("systemctl is-active ") != std::string::npos ||
                            command.find("systemctl --system daemon-reload") != std::string::npos ||
                            command.find(" enable chargers-off.service") != std::string::npos ||
                            command.find(" disable chargers-off.service") != std::string::npos)
                    << script << ": " << line;
            }
        }
    }
}

// The upgrade from release 1 to 2 by a real dpkg into a scratch root (its
// scripts told by DPKG_ROOT that this is not the running system), then the
// scripts' refusals where systemd runs, with the chargers' states from a
// stub systemctl.
TEST_F(Package, AnUpgradeOrRemovalThatWouldTakeARunningChargersFilesIsRefused) {
    const std::string root = dir() + "/root";
    const std::string admin = root + "/var/lib/dpkg";
    output("mkdir -p " + admin + "/updates " + admin + "/info && touch " + admin + "/status");
    const std::string dpkg = "dpkg --root=" + root + " --force-script-chrootless --log=/dev/null ";
    output(dpkg + "--unpack " + packageOf(1));
    for (const char* path : {"/usr/bin/charger-bay2", "/lib/systemd/system/charger-bay2.service"}) {
        EXPECT_EQ(access((root + path).c_str(), F_OK), 0) << path;
    }

    // The scripts of release 2 (the upgrade's preinst) and of release 1
    // (the installed version's prerm), run as dpkg would on a live system.
    const std::string control1 = dir() + "/control1";
    const std::string control2 = dir() + "/control2";
    output("dpkg-deb --control " + packageOf(1) + " " + control1);
    output("dpkg-deb --control " + packageOf(2) + " " + control2);
    pretendSystemdRuns();
    const std::string log = dir() + "/systemctl.log";
    struct Case {
        const char* what;
        std::string script;
        std::string args;
        std::string states;  // UNIT=STATE words for the stub
        int exitCode;
        std::string said;  // on standard error; empty: nothing
    };
    const std::string upgrade = control2 + "/preinst upgrade 1.0.0-1";
    const std::string remove = control1 + "/prerm remove";
    const std::vector<Case> cases{
        {"upgrade, no charger running", upgrade, "", "", 0, ""},
        {"upgrade, the kept rig running", upgrade, "", "charger-bay1.service=active", 0, ""},
        {"upgrade, the dropped rig running", upgrade, "", "charger-bay2.service=active", 1,
         "charger-testlab " + std::string(PROJECT_VERSION) +
             "-2: refused: the upgrade would remove the files of chargers that are running: "
             "charger-bay2.service (active)\n"},
        {"upgrade, the dropped rig stopping", upgrade, "", "charger-bay2.service=deactivating", 1,
         "charger-bay2.service (deactivating)"},
        {"upgrade, the dropped rig failed", upgrade, "", "charger-bay2.service=failed", 0, ""},
        {"removal, no charger running", remove, "", "", 0, ""},
        {"removal, one running", remove, "", "charger-bay1.service=active charger-bay2.service=failed", 1,
         "charger-testlab: refused: chargers are running: charger-bay1.service (active)\n"},
        {"removal, both running", remove, "", "charger-bay1.service=active charger-bay2.service=activating",
         1, "chargers are running: charger-bay1.service (active) charger-bay2.service (activating)\n"},
        {"an upgrade's own prerm", control1 + "/prerm upgrade 1.0.0-2", "", "charger-bay1.service=active", 0,
         ""},
    };
    for (const Case& c : cases) {
        Child& run =
            shell(c.script + c.args, {"PATH=" + std::string(STUB_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                      "DPKG_ADMINDIR=" + admin, "DPKG_MAINTSCRIPT_PACKAGE=" + LAB_PACKAGE,
                                      "STUB_STATES=" + c.states, "STUB_LOG=" + log});
        EXPECT_EQ(run.exitCode(), c.exitCode) << c.what << "\n" << run.stderrText();
        if (c.said.empty()) {
            EXPECT_EQ(run.stderrText(), "") << c.what;
        } else {
            EXPECT_NE(run.stderrText().find(c.said), std::string::npos) << c.what << "\n" << run.stderrText();
        }
    }
    // Nothing but questions went to systemd, and the boot unit's disable
    // at the removals that went ahead.
    int disabled = 0;
    for (const std::string& call : linesOf(testsupport::readFile(log))) {
        if (call == "disable chargers-off.service") {
            ++disabled;
            continue;
        }
        EXPECT_TRUE(call.starts_with("is-active charger-")) << call;
    }
    EXPECT_EQ(disabled, 1);

    // The upgrade itself: the dropped rig's program, unit and metrics go,
    // the kept rig's stay.
    const std::string metrics = root + "/var/lib/prometheus/node-exporter";
    output("mkdir -p " + metrics + " && touch " + metrics + "/charger-bay1.prom " + metrics +
           "/charger-bay2.prom");
    output(dpkg + "--unpack " + packageOf(2));
    for (const char* path : {"/usr/bin/charger-bay2", "/lib/systemd/system/charger-bay2.service",
                             "/var/lib/prometheus/node-exporter/charger-bay2.prom"}) {
        EXPECT_NE(access((root + path).c_str(), F_OK), 0) << path << " is left after the upgrade";
    }
    for (const char* path :
         {"/usr/bin/charger-bay1", "/lib/systemd/system/charger-bay1.service", "/usr/bin/supplyctl"}) {
        EXPECT_EQ(access((root + path).c_str(), F_OK), 0) << path;
    }
}

}  // namespace

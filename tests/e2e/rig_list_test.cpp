// The rig list given to CMake (CHARGER_RIGS) is refused at configure time
// when two chargers would share an instrument, or when a rig or an endpoint
// could not be built into a charger and its unit as written.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"
#include "serial/serial.h"

namespace {

using namespace e2e;

// Adds nothing to Sandbox; each case below uses its dir() for scratch space and its spawn() to run
// cmake.
class RigList : public Sandbox {};

TEST_F(RigList, RefusedAtConfigure) {
    struct Case {
        const char* rigs;
        const char* message;
    };
    // Each message is a piece of text that must appear in cmake's standard error once its wrapped
    // lines are joined. The third and fourth rows expect two different spellings of one endpoint
    // to be judged a clash.
    const Case cases[] = {
        {"a=tcp:lab:10001,tcp:lab:3002;b=tcp:lab:10011,tcp:lab:3002",
         "a supply and charger-b supply both name"},
        {"a=tcp:lab:10001,tcp:lab:3002;b=tcp:lab:3002,tcp:lab:3012", "a supply and charger-b pack both name"},
        // The same instrument written another way.
        {"a=tcp:Lab:10001,tcp:lab:3002;b=tcp:lab:010001,tcp:lab:3012",
         "both name the endpoint tcp:lab:010001"},
        {"a=/dev/ttyUSB0,tcp:lab:3002;b=/dev//ttyUSB0,tcp:lab:3012", "both name the endpoint /dev//ttyUSB0"},
        {"a=tcp:lab:3002,tcp:lab:3002", "charger-a pack and charger-a supply both name"},
        {"a=tcp:lab:10001,tcp:lab:3002;a=tcp:lab:10011,tcp:lab:3012", "the rig name 'a' is given twice"},
        {"a=tcp:lab:10001", "is not NAME=PACK_ENDPOINT,SUPPLY_ENDPOINT"},
        {"=tcp:lab:10001,tcp:lab:3002", "rig name ''"},
        {"a/b=tcp:lab:10001,tcp:lab:3002", "rig name 'a/b'"},
        {"a=tcp:lab,tcp:lab:3002", "is not tcp:HOST:PORT"},
        {"a=tcp:lab:65536,tcp:lab:3002", "the port must be from 1 to 65535"},
        {"a=tcp:lab:0,tcp:lab:3002", "the port must be from 1 to 65535"},
        {"a=ttyUSB0,tcp:lab:3002", "neither tcp:HOST:PORT nor an absolute path"},
        {"a=tcp:lab:10001,tcp:lab:3002 off", "is not an endpoint"},
        {"a=tcp:lab:10001,tcp:la%b:3002", "is not an endpoint"},
        // A supply model the driver does not know.
        {"a=tcp:lab:10001,tcp:lab:3002,keithley",
         "charger-a: supply model 'keithley' is none of xantrex;scpi"},
        {"a=tcp:lab:10001,tcp:lab:3002,", "charger-a: supply model '' is none of"},
        {"a=tcp:lab:10001,tcp:lab:3002,scpi,x", "is not NAME=PACK_ENDPOINT,SUPPLY_ENDPOINT"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rigs);
        // Each case gets a fresh build directory (build1, build2, …), so no case configures into a
        // directory an earlier case left behind.
        const std::string build = dir() + "/build" + std::to_string(++row);
        // Tests are switched off, so CHARGER_RIGS is the only thing that changes from one run to
        // the next.
        Child& cmake = spawn(
            {CMAKE_BIN,
             {"-S", SOURCE_DIR, "-B", build, "-DCHARGER_TESTS=OFF", std::string("-DCHARGER_RIGS=") + c.rigs},
             {},
             "cmake" + std::to_string(row),
             false});
        // A cmake that hangs past 30 s ends the whole test here, and the remaining cases do not
        // run.
        ASSERT_TRUE(cmake.waitExit(30000ms));
        // Any nonzero exit counts as a refusal at configure time.
        EXPECT_NE(cmake.exitCode(), 0);
        // CMake wraps its messages: compare with the line breaks undone.
        std::string said = cmake.stderrText();
        // Each "\n  " becomes one space. For example, "both\n  name" becomes "both name", and "\n
        // x" becomes "   x". The search goes on from the replaced position.
        for (std::size_t at = said.find("\n  "); at != std::string::npos; at = said.find("\n  ", at)) {
            said.replace(at, 3, " ");
        }
        // On failure, the whole joined output is printed, so the actual wording can be seen.
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
}

// The configure-time check and the port layer's strict reading judge an
// endpoint alike: each text is either taken by both or refused by both. The
// texts keep to the characters a rig list may carry into a unit file.
TEST_F(RigList, ConfigureCheckAndStrictReadingAgree) {
    // The "taken" and "refused" headings only guide the reader. Each verdict is checked against
    // readEndpoint, not against the group the text is listed in.
    const char* endpoints[] = {
        // taken
        "tcp:lab:3002",
        "tcp:127.0.0.1:10001",
        "tcp:Lab.example:1",
        "tcp:lab:65535",
        "tcp:lab:010001",
        "tcp:127.1:3002",
        "tcp:2130706433:3002",
        "tcp:0x7f.0.0.1:3002",
        "tcp:0177.1:3002",
        "tcp:1.256:3002",
        "tcp:my_host:3002",
        "tcp:-lab:3002",
        "/dev/ttyUSB0",
        "/dev//ttyUSB0",
        "/",
        // refused
        "tcp:lab",
        "tcp:lab:",
        "tcp::3002",
        "tcp:",
        "tcp",
        "tcp:lab:0",
        "tcp:lab:00000",
        "tcp:lab:65536",
        "tcp:lab:99999999999",
        "tcp:lab:30x2",
        "tcp:lab:-1",
        "tcp:lab:3002:9",
        "tcp:lab::3002",
        "tcpx:lab:3002",
        "TCP:lab:3002",
        "tcp:1host:3002",
        "tcp:256.0.0.1:3002",
        "tcp:1.2.3.4.5:3002",
        "tcp:1.2.3.:3002",
        "tcp:256.1:3002",
        "tcp:08.1:3002",
        "tcp:0x:3002",
        "tcp:0x100000000:3002",
        "tcp:4294967296:3002",
        "tcp:1.2.65536:3002",
        "ttyUSB0",
        "dev/ttyUSB0",
        "./ttyUSB0",
    };
    std::ostringstream script;
    // The script runs in cmake -P mode. It sets an empty rig list and single-charger endpoints
    // before it includes rigs.cmake.
    script << "cmake_minimum_required(VERSION 3.20)\n"
           << "set(CHARGER_RIGS \"\")\n"
           << "set(PACK_ENDPOINT tcp:pack:1)\nset(SUPPLY_ENDPOINT tcp:supply:2)\n"
           << "include(\"" << SOURCE_DIR << "/cmake/rigs.cmake\")\n";
    for (const char* endpoint : endpoints) {
        // Each endpoint goes inside a quoted CMake string, so none of these texts may hold a quote
        // or a backslash. Each call prints exactly one "taken X" or "refused X" line through
        // message(), which goes to standard error.
        script << "charger_endpoint_key(\"" << endpoint << "\" key error)\n"
               << "if(error)\n  message(\"refused " << endpoint << "\")\nelse()\n  message(\"taken "
               << endpoint << "\")\nendif()\n";
    }
    const std::string path = dir() + "/agree.cmake";
    // The temporary stream is flushed and closed at the end of this statement, before cmake reads
    // the file.
    std::ofstream(path) << script.str();
    Child& cmake = spawn({CMAKE_BIN, {"-P", path}, {}, "agree", false});
    ASSERT_TRUE(cmake.waitExit(30000ms));
    // Exit 0 only shows that the script ran. The verdicts come from the message lines.
    ASSERT_EQ(cmake.exitCode(), 0) << cmake.stderrText();

    std::map<std::string, std::string> byConfigure;
    std::istringstream said(cmake.stderrText());
    for (std::string line; std::getline(said, line);) {
        // The line is split at its first space; for example, "refused tcp:lab" gives the verdict
        // "refused" and the key "tcp:lab". Lines that start with any other word are ignored.
        const std::size_t blank = line.find(' ');
        const std::string verdict = line.substr(0, blank);
        if (blank != std::string::npos && (verdict == "taken" || verdict == "refused")) {
            byConfigure[line.substr(blank + 1)] = verdict;
        }
    }
    for (const char* endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        EndpointReading reading;
        // Any nonzero result from readEndpoint counts as a refusal.
        const std::string strict = readEndpoint(endpoint, &reading) == 0 ? "taken" : "refused";
        // Fails when the configure script printed no verdict for this text.
        ASSERT_EQ(byConfigure.count(endpoint), 1u) << cmake.stderrText();
        EXPECT_EQ(byConfigure[endpoint], strict);
    }
}

}  // namespace

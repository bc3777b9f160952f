// Every program's command line: a bad argument (an unknown option, an
// operand too many, a value it cannot take) ends it with status 2 before it
// opens anything, with a first line that names what is wrong and, where the
// command line itself is wrong, the usage; --help lists --version.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Child;
using e2e::SpawnOptions;

struct BadArguments {
    std::vector<std::string> args;
    std::string firstLine;  // of standard error
    bool usage;             // the usage follows it
};

// Returns everything before the first newline. When there is no newline, find gives npos and
// substr keeps the whole text, so an empty standard error compares as "".
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Builds a quoted trail such as "'--bogus' 'now' " (with a trailing space) that is streamed into
// every assertion, so a failure names the command line it came from. No arguments give "".
std::string label(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "'" + arg + "' ";
    return text;
}

// Adds two helpers to the sandbox: refuse, which runs a table of bad command lines, and spawnIt,
// which runs a program on the real clock.
class Programs : public e2e::Sandbox {
   protected:
    // Runs program once per case (a charger as the tests run it, under
    // libfaketime) and checks each one's exit status and message.
    void refuse(const char* program, const std::string& usageStart, const std::vector<BadArguments>& cases,
                bool charger = false) {
        // Each case is a separate run of the program. An ASSERT that fails returns from refuse, so
        // the cases after a program that never exits are not run.
        for (const BadArguments& c : cases) {
            SpawnOptions options;
            options.program = program;
            options.args = c.args;
            // A charger goes through startCharger, as it does in the other tests. Every other
            // program goes through spawnIt, which switches fake time off.
            Child& run = charger ? startCharger(options) : spawnIt(options);
            ASSERT_TRUE(run.waitExit()) << label(c.args);
            EXPECT_EQ(run.exitCode(), 2) << label(c.args);
            // A refusal writes nothing to standard output; the whole message goes to standard
            // error.
            EXPECT_EQ(run.stdoutText(), "") << label(c.args);
            const std::string err = run.stderrText();
            EXPECT_EQ(firstLine(err), c.firstLine) << label(c.args);
            // The usage must begin on a line of its own somewhere after the message, because the
            // search is for a newline followed by usageStart. A usage printed as the very first
            // line would not count. A case with usage false also fails if the usage is printed
            // anyway.
            EXPECT_EQ(err.find("\n" + usageStart) != std::string::npos, c.usage) << label(c.args) << "\n"
                                                                                 << err;
        }
    }
    // Takes the options by value, so clearing fakeTime does not change the caller's copy.
    Child& spawnIt(SpawnOptions options) {
        options.fakeTime = false;
        return spawn(std::move(options));
    }
};

// Runs both charger builds through the same table. The one message each expects is built from the
// build's name.
TEST_F(Programs, TheChargerNamesItselfRefusesEveryArgumentAndTouchesNothing) {
    // A live pack and a live supply are present so that their connection counts at the end can
    // show that no refused run and no --help run ever connected.
    e2e::ScriptedPack pack;
    e2e::RecordingSupply supply;
    struct Build {
        const char* path;
        std::string name;
    };
    // The plain charger and a rig's, whose name is charger-NAME.
    for (const Build& build :
         {Build{CHARGER_BIN, "charger"}, Build{CHARGER_METRICS_BIN, "charger-metrics"}}) {
        // Every bad command line gets this same sentence, whatever is wrong with it. The endpoints
        // named in it are part of the expected text.
        const std::string refused =
            build.name +
            " takes no arguments; nothing was done. It is built for the battery pack at "
            "tcp:127.0.0.1:10001 and the supply at tcp:127.0.0.1:3002.";
        std::vector<BadArguments> cases;
        // Alongside plain bad input, options that work alone are refused in company: --version
        // twice, --help followed by an operand, and -h twice. -V is refused as well.
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--bogus"}, {"now"}, {"-V"}, {"--version", "--version"}, {"--help", "now"}, {"-h", "-h"}}) {
            cases.push_back({args, refused, true});
        }
        refuse(build.path, "usage: " + build.name + "\n", cases, true);

        // --help given alone is the one accepted command line. It exits 0, prints the usage first
        // on standard output and writes nothing on standard error.
        SpawnOptions options;
        options.program = build.path;
        options.args = {"--help"};
        Child& help = startCharger(options);
        ASSERT_TRUE(help.waitExit());
        EXPECT_EQ(help.exitCode(), 0);
        EXPECT_TRUE(help.stdoutText().starts_with("usage: " + build.name + "\n")) << help.stdoutText();
        EXPECT_EQ(help.stderrText(), "");
    }
    // Checked only after both builds have run every case, so one empty list covers all the runs.
    EXPECT_EQ(chargeLogFiles(), std::vector<std::string>{});
    EXPECT_EQ(pack.peer().connections(), 0);
    EXPECT_EQ(supply.peer().connections(), 0);
}

// The recording supply is listening, so a count of zero connections proves each refusal came
// before supplyctl connected.
TEST_F(Programs, SupplyctlRefusesBadArgumentsBeforeItConnects) {
    e2e::RecordingSupply supply;
    const std::string at = "tcp:127.0.0.1:3002";
    // The cases with usage true are malformed command lines. The ones with false are well-formed
    // numbers outside the supply's limits, which are reported without the usage.
    refuse(
        SUPPLYCTL_BIN, "usage: supplyctl ENDPOINT status\n",
        {
            {{"--bogus"}, "supplyctl: unknown option '--bogus'", true},
            {{"--bogus", at, "off"}, "supplyctl: unknown option '--bogus'", true},
            {{at, "off", "-x"}, "supplyctl: unknown option '-x'", true},
            {{at, "status", "--verbose"}, "supplyctl: unknown option '--verbose'", true},
            {{at, "--version"}, "supplyctl: --version is given alone", true},
            {{at, "status", "extra"}, "supplyctl: unexpected argument 'extra': status takes no value", true},
            {{at, "off", "now"}, "supplyctl: unexpected argument 'now': off takes no value", true},
            {{at, "volts", "1", "2"}, "supplyctl: unexpected argument '2': volts takes one value", true},
            {{at, "watch", "1", "2"},
             "supplyctl: unexpected argument '2': watch takes at most one value",
             true},
            {{at, "current"}, "supplyctl: current takes one value", true},
            {{at, "volts", "abc"}, "supplyctl: the value 'abc' is not a number", true},
            {{at, "volts", "nan"}, "supplyctl: the value 'nan' is not a number", true},
            // Numbers, but beyond what the supply or a double can hold.
            {{at, "current", "1e309"},
             "supplyctl: current 1e309 A refused: 1e309 A is out of range (above the limit of 60 A)",
             false},
            {{at, "volts", "inf"},
             "supplyctl: volts inf V refused: inf V is out of range (above the limit of 45 V)",
             false},
            {{at, "ovp", "-1e400"},
             "supplyctl: ovp -1e400 V refused: -1e400 V is out of range (below the lower limit of 0 V)",
             false},
            // A negative number is a value, not an option.
            {{at, "imax", "-2"}, "supplyctl: imax -2 A refused: -2 A is below the lower limit of 0 A", false},
        });
    EXPECT_EQ(supply.peer().connections(), 0);
}

// These runs need no peers, because every case is refused while the arguments are read.
TEST_F(Programs, BenchsimNamesTheOptionAndWhatItTakes) {
    // The same parenthesised description ends every bad-address message below.
    const std::string address =
        "(HOST:PORT or tcp:HOST:PORT, HOST a dotted IPv4 address, PORT from 0 to 65535)";
    // For the grouped "-qx", the expected message names '-q', the first character group, rather
    // than the whole word.
    refuse(
        BENCHSIM_BIN, "usage: benchsim [options]\n",
        {
            {{"--bogus"}, "benchsim: unknown option '--bogus'", true},
            {{"extra"}, "benchsim: unexpected argument 'extra'", true},
            {{"--quiet", "extra"}, "benchsim: unexpected argument 'extra'", true},
            {{"--quiet=yes"}, "benchsim: unknown option '--quiet=yes'", true},
            {{"-qx"}, "benchsim: unknown option '-q'", true},
            {{"--supply"}, "benchsim: --supply needs a value", true},
            {{"--version", "--quiet"}, "benchsim: --version is given alone", true},
            {{"--initial-charge", "150"},
             "benchsim: --initial-charge: bad value '150' (a number from 0 to 100)",
             false},
            {{"--time-scale=0"},
             "benchsim: --time-scale: bad value '0' (a number from 0.001 to 1000000)",
             false},
            {{"--pace", "fast"}, "benchsim: --pace: bad value 'fast' (a number from 50 to 4000000)", false},
            {{"--alarm", "fuse:3"},
             "benchsim: --alarm: bad value 'fuse:3' (NAME:N, N from 1 to 1000000000, NAME one of the alarms "
             "--help lists)",
             false},
            // Bad addresses, refused before anything listens.
            {{"--supply", "localhost:3002"},
             "benchsim: --supply: bad value 'localhost:3002' " + address,
             false},
            {{"--pack", "tcp:127.0.0.1:65536"},
             "benchsim: --pack: bad value 'tcp:127.0.0.1:65536' " + address,
             false},
            {{"--pack", "127.0.0.1"}, "benchsim: --pack: bad value '127.0.0.1' " + address, false},
            {{"--supply", "udp:127.0.0.1:3002"},
             "benchsim: --supply: bad value 'udp:127.0.0.1:3002' " + address,
             false},
        });
}

#ifdef EXPLORE_BIN
// Here usageStart has no trailing newline, so only the start of the usage line must follow a
// newline. The empty command line is refused because a seed option is required.
TEST_F(Programs, ExploreRefusesBadArguments) {
    refuse(EXPLORE_BIN, "usage: explore --seed N",
           {
               {{"--bogus"}, "explore: unknown option '--bogus'", true},
               {{"--seed", "1", "extra"}, "explore: unexpected argument 'extra'", true},
               {{"--seed"}, "explore: --seed needs a value", true},
               {{"--version", "--seed", "1"}, "explore: --version is given alone", true},
               {{}, "explore: --seed, --seeds or --schedule is needed", true},
               {{"--seed", "1", "--seeds", "2"}, "explore: --seed and --seeds exclude each other", true},
               {{"--jobs", "0", "--seeds", "1"},
                "explore: --jobs: bad value '0' (a whole number from 1 to 64)",
                false},
           });
}

#endif

// Every program, both charger builds included, runs on the real clock through spawnIt here rather
// than through startCharger.
TEST_F(Programs, EveryHelpListsVersion) {
    std::vector<const char*> programs{CHARGER_BIN, CHARGER_METRICS_BIN, SUPPLYCTL_BIN, BENCHSIM_BIN};
#ifdef EXPLORE_BIN
    programs.push_back(EXPLORE_BIN);
#endif
    for (const char* program : programs) {
        SpawnOptions options;
        options.program = program;
        options.args = {"--help"};
        Child& run = spawnIt(options);
        ASSERT_TRUE(run.waitExit()) << program;
        EXPECT_EQ(run.exitCode(), 0) << program;
        // The option must appear as an indented entry: two spaces before --version and a space
        // after it.
        EXPECT_NE(run.stdoutText().find("  --version "), std::string::npos) << program << run.stdoutText();
        EXPECT_EQ(run.stderrText(), "") << program;
    }
}

}  // namespace

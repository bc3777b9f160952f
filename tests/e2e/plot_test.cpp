// chargeplot: a charge log becomes a PNG with the stages marked; anything
// else is refused, and so is an output path that cannot be written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string CHARGEPLOT = CHARGEPLOT_BIN;

using testsupport::readFile;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// In the test's own mount namespace (for a read-only directory); times are
// shown in UTC.
class ChargePlot : public e2e::Sandbox {
   protected:
    std::string path(const std::string& name) const { return dir() + "/" + name; }

    std::string writeLog(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    // Runs chargeplot with args (each single-quoted for the shell).
    Outcome run(const std::vector<std::string>& args) const {
        std::string command = "TZ=UTC '" + CHARGEPLOT + "'";
        for (const std::string& arg : args) command += " '" + arg + "'";
        command += " >'" + path("out") + "' 2>'" + path("err") + "'";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(path("out")), readFile(path("err"))};
    }
};

unsigned bigEndian(const std::string& bytes, std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A charge as the charger logs it: "%2x" registers (a leading space below
// 0x10), a negative current once the supply stops.
const std::string WHOLE_CHARGE =
    "1700000000,23.50,45.00,40, 0, 0, 0,8408\n"
    "1700000300,60.10,45.00,38, 0, 0, 0,8408\n"
    "1700000600,90.00,41.50,37,80, 0, 0,8408\n"
    "1700000900,94.00,22.50,36,84, 0, 0,8408\n"
    "1700001200,97.00,12.50,36,b5, 0, 0,8408\n"
    "1700001500,99.10,9.00,36,f7, 0, 0,8408\n"
    "1700001800,100.00,7.50,37,ff, 0, 0,8400\n"
    "1700002100,100.00,0.00,38,ff, 0, 0,8000\n"
    "1700002400,100.00,-0.10,38,ff, 0, 0, 0\n";

TEST_F(ChargePlot, DrawsAChargeLogAndReportsWhenEachStageBegan) {
    struct Case {
        const char* name;
        std::string log;
        std::string summary;
    };
    const std::vector<Case> cases{
        {"whole charge", WHOLE_CHARGE,
         "9 records over 2400 s, 2023-11-14 22:13:20 to 2023-11-14 22:53:20 UTC\n"
         "stage 1 (22.5 A) at 1700000600 (+600 s)\n"
         "stage 2 (12.5 A) at 1700000900 (+900 s)\n"
         "stage 3 (7.5 A) at 1700001800 (+1800 s)\n"
         "pack off at 1700002100 (+2100 s)\n"},
        // The register falling back to 0 never undoes a stage, and only 0xff
        // ends stage 2.
        {"register falls back",
         "1700000000,90.00,45.00,40, 1, 0, 0,8408\n"
         "1700000005,90.10,22.50,40, 0, 0, 0,8408\n"
         "1700000010,90.20,22.50,40, 2, 0, 0,8408\n"
         "1700000015,90.30,12.50,40,fe, 0, 0,8408\n",
         "4 records over 15 s, 2023-11-14 22:13:20 to 2023-11-14 22:13:35 UTC\n"
         "stage 1 (22.5 A) at 1700000000 (+0 s)\n"
         "stage 2 (12.5 A) at 1700000010 (+10 s)\n"},
        {"one record", "1700000000,50.00,45.00,40, 0, 0, 0,8408\n",
         "1 record over 0 s, 2023-11-14 22:13:20 to 2023-11-14 22:13:20 UTC\n"},
        // The wall clock stepped back an hour after the third record: the
        // span and each stage's time count forward steps only.
        {"clock stepped back",
         "1700003600,50.00,45.00,40, 0, 0, 0,8408\n"
         "1700003610,50.10,45.00,40, 0, 0, 0,8408\n"
         "1700003620,50.20,45.00,40, 0, 0, 0,8408\n"
         "1700000020,50.30,45.00,40,80, 0, 0,8408\n"
         "1700000030,50.40,22.50,40,80, 0, 0,8408\n",
         "5 records over 30 s, the first at 2023-11-14 23:13:20, the last at 2023-11-14 22:13:50 UTC; the "
         "clock stepped back 3600 s in between\n"
         "clock stepped back 3600 s at line 4 (1700000020 after 1700003620)\n"
         "stage 1 (22.5 A) at 1700000020 (+20 s)\n"
         "stage 2 (12.5 A) at 1700000030 (+30 s)\n"},
        // The first record on which the pack's alarm trips switches the
        // supply off; a fault bit outside the trip mask does not.
        {"alarm",
         "1700000000,50.00,45.00,40, 0, 0, 0,8488\n"
         "1700000005,50.10,45.00,40, 0, 0, 0,c408\n"
         "1700000010,50.20,0.00,40, 0, 1, 0,8408\n",
         "3 records over 10 s, 2023-11-14 22:13:20 to 2023-11-14 22:13:30 UTC\n"
         "supply off by alarm at 1700000005 (+5 s): Battery Hot Limit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = path("charge.png");
        std::filesystem::remove(png);
        const Outcome result = run({writeLog("olm.log", c.log), png});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.summary + "chargeplot: wrote " + png + "\n");

        const std::string image = readFile(png);
        ASSERT_GE(image.size(), 24u);
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(image.substr(12, 4), "IHDR");
        EXPECT_EQ(bigEndian(image, 16), 1000u);
        EXPECT_EQ(bigEndian(image, 20), 750u);
    }
}

// A full disk can leave the beginning of a record: at the end of the log,
// or, when it could not be cut off again, on a line of its own before the
// next record. Each is skipped and named; the records around it are drawn.
TEST_F(ChargePlot, SkipsRecordsCutShortAndNamesTheirLines) {
    const std::string r1 = "1700000000,23.50,45.00,40, 0, 0, 0,408\n";
    const std::string r2 = "1700000300,60.10,45.00,38, 0, 0, 0,408\n";
    const std::string r3 = "1700000600,90.00,41.50,37, 0, 0, 0,408\n";
    struct Case {
        const char* name;
        std::string log;
        std::string summary;
        std::vector<int> skipped;
    };
    const std::vector<Case> cases{
        {"cut at the end", r1 + r2 + "1700000600,90.0", "2 records over 300 s", {3}},
        {"cut in the middle", r1 + "1700000300,60.10,45.00,38, 0,\n" + r3, "2 records over 600 s", {2}},
        {"cut in the middle and at the end",
         r1 + "17\n" + r2 + "1\n" + r3 + "1700000900,94.00,22.50,36,84,",
         "3 records over 600 s",
         {2, 4, 6}},
        // "40" may be the beginning of "408": read whole, it would be an
        // overcurrent alarm the pack never raised.
        {"a status register that could go on",
         r1 + r2 + "1700000600,90.00,41.50,37, 0, 0, 0,40",
         "2 records over 300 s",
         {3}},
        // The newline is all that is missing: every field is whole.
        {"whole but for the newline",
         r1 + r2 + "1700000600,90.00,41.50,37, 0, 0, 0, 0",
         "3 records over 600 s",
         {}},
        {"whole but for the newline, four digits",
         r1 + "1700000300,60.10,45.00,38, 0, 0, 0,8408",
         "2 records over 300 s",
         {}},
        // Line numbers are the file's, not the records'.
        {"cut, then a clock step",
         r2 + "1700000\n" + r3 + r1,
         "3 records over 300 s, the first at 2023-11-14 22:18:20, the last at 2023-11-14 22:13:20 UTC; the "
         "clock stepped back 600 s in between\n"
         "clock stepped back 600 s at line 4 (1700000000 after 1700000600)",
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = writeLog("olm.log", c.log);
        const Outcome result = run({"--script", log, path("plot.gp")});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.summary)) << result.out;
        EXPECT_EQ(result.out.find("alarm"), std::string::npos) << result.out;
        std::string notes;
        for (int line : c.skipped) {
            notes +=
                "chargeplot: " + log + " line " + std::to_string(line) + ": a record cut short, skipped\n";
        }
        EXPECT_EQ(result.err, notes);
    }
}

TEST_F(ChargePlot, RefusesWhatIsNotAChargeLog) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {"empty", "", "no records"},
        {"prose", "hello\n", "line 1: expected 8 comma-separated fields, found 1"},
        {"nine fields", "1700000000,50.00,45.00,40, 0, 0, 0,8408,1\n", "found 9"},
        {"a console report", "time: 1700000000\ngasGauge : 50.000000\n", "line 1"},
        {"a good record, then a bad one", WHOLE_CHARGE + "1700002700,100.00,x,38,ff, 0, 0, 0\n",
         "line 10: current \"x\""},
        {"time not in seconds", "17:00,50.00,45.00,40, 0, 0, 0,8408\n", "time \"17:00\""},
        {"register not hex", "1700000000,50.00,45.00,40,zz, 0, 0,8408\n", "register \"zz\""},
        // Only what a record can begin with is taken for one cut short.
        {"a beginning gone wrong", "1700000000,50.00,45.00,40, 0, 0, 0,8408\n1700000300,5x.00\n",
         "line 2: expected 8 comma-separated fields, found 2"},
        {"a cut record, then prose", "1700000000,50.00,45.00,40, 0, 0, 0,8408\n1700000300,6\nhello\n",
         "line 3: expected 8 comma-separated fields, found 1"},
        {"only cut records", "1700000000,50.00\n17000003", "no records"},
        {"a send log", "S1700000000: CLR\rS1700000000: OUT 0\r", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = path("refused.png");
        const std::string log = writeLog("input", c.text);
        const Outcome result = run({log, png});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("chargeplot: " + log + " is not a charge log"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(png));
    }
}

TEST_F(ChargePlot, UsageErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no arguments", {}, 2, "usage: chargeplot LOG PNG"},
        {"one argument", {"log"}, 2, "usage: chargeplot LOG PNG"},
        {"unknown option", {"--bogus", "x.png"}, 2, "chargeplot: unknown option '--bogus'\nusage:"},
        {"unknown option last",
         {"log", "x.png", "--bogus"},
         2,
         "chargeplot: unknown option '--bogus'\nusage:"},
        {"unknown option after a log", {"log", "--bogus"}, 2, "chargeplot: unknown option '--bogus'\nusage:"},
        {"unknown option to the view", {"--follow", "log", "-x"}, 2, "unknown option '-x'\nusage:"},
        {"a third operand", {"log", "x.png", "y.png"}, 2, "chargeplot: unexpected argument 'y.png'\nusage:"},
        {"a third operand to the script",
         {"--script", "log", "x.gp", "y"},
         2,
         "unexpected argument 'y'\nusage:"},
        {"script without its file", {"--script", "log"}, 2, "--script takes a log and a file\nusage:"},
        {"follow without a log", {"--follow"}, 2, "usage: chargeplot LOG PNG"},
        {"once without follow", {"--once", "log", "x.png"}, 2, "--once goes with --follow\nusage:"},
        {"follow and script", {"--follow", "--script", "log"}, 2, "do not go together\nusage:"},
        {"version with more", {"--version", "log"}, 2, "--version takes nothing else\nusage:"},
        // PNG bytes go only into a name that says PNG.
        {"an image not named .png",
         {"log", "a.svg"},
         2,
         "chargeplot: cannot write 'a.svg': the image is PNG only, to a name ending in .png (--script writes "
         "the gnuplot script, for any other format)\nusage:"},
        {"missing log",
         {"/nonexistent/olm.log", "x.png"},
         1,
         "cannot read '/nonexistent/olm.log': No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome result = run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// --help or -h anywhere on the command line, whatever else is there: the
// usage on standard output and exit status 0.
TEST_F(ChargePlot, HelpIsTheUsageOnStandardOutput) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string usage;
    };
    const std::vector<Case> cases{
        {CHARGEPLOT, {"--help"}, "usage: chargeplot LOG PNG"},
        {CHARGEPLOT, {"-h"}, "usage: chargeplot LOG PNG"},
        {CHARGEPLOT, {"--follow", "--once", "/nonexistent", "--help"}, "usage: chargeplot LOG PNG"},
        {CHARGEPLOT, {"--bogus", "-h", "x.png"}, "usage: chargeplot LOG PNG"},
        {BENCHSIM_BIN, {"--help"}, "usage: benchsim [options]"},
        {BENCHSIM_BIN, {"-h"}, "usage: benchsim [options]"},
        {BENCHSIM_BIN, {"--pace", "nonsense", "--help"}, "usage: benchsim [options]"},
        {BENCHSIM_BIN, {"--bogus", "extra", "-h"}, "usage: benchsim [options]"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args.front());
        e2e::Child& help = spawn({c.program, c.args, {}, "help" + std::to_string(++run), false});
        ASSERT_TRUE(help.waitExit());
        EXPECT_EQ(help.exitCode(), 0);
        EXPECT_TRUE(help.stdoutText().starts_with(c.usage)) << help.stdoutText();
        if (c.program == CHARGEPLOT) {
            EXPECT_NE(help.stdoutText().find("\n       chargeplot --version "), std::string::npos);
        }
        EXPECT_EQ(help.stderrText(), "");
    }
}

// One message, no image bytes anywhere, nothing left behind; an image that
// was there before stays as it was.
TEST_F(ChargePlot, AnOutputPathThatCannotBeWrittenGivesOneMessage) {
    const std::string log = writeLog("olm.log", WHOLE_CHARGE);
    const std::string readOnly = makeReadOnlyDir();
    std::filesystem::create_directory(path("adir.png"));
    struct Case {
        std::string output;
        std::string reason;
    };
    const std::vector<Case> cases{
        {readOnly + "/charge.png", "Read-only file system"},
        {path("missing/charge.png"), "No such file or directory"},
        {path("adir.png"), "Is a directory"},
        {path("olm.log/charge.png"), "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Outcome result = run({log, c.output});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "chargeplot: cannot write '" + c.output + "': " + c.reason + "\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(readOnly));
    EXPECT_TRUE(std::filesystem::is_empty(path("adir.png")));
    EXPECT_EQ(readFile(log), WHOLE_CHARGE);
}

// What the plot shows, read from the gnuplot script chargeplot runs.
struct Script {
    std::string text;
    double currentLow = 0.0;
    double currentHigh = 0.0;
    std::vector<std::string> labels;
    std::set<std::string> labelRows;
};

Script readScript(const std::string& text) {
    Script script;
    script.text = text;
    std::smatch range;
    if (std::regex_search(text, range, std::regex("set y2range \\[(-?[0-9.]+):(-?[0-9.]+)\\]"))) {
        script.currentLow = std::stod(range[1]);
        script.currentHigh = std::stod(range[2]);
    }
    const std::regex label("set label [0-9]+ '([^']*)' at '[0-9]+', graph ([0-9.]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), label); it != std::sregex_iterator();
         ++it) {
        script.labels.push_back((*it)[1]);
        script.labelRows.insert((*it)[2]);
    }
    return script;
}

// A charge of many hours whose stages come one poll apart: every stage
// label is on a row of its own and names its time (and its date, on a log
// of more than one day); the current axis shows 0
// whether the pack charges or discharges; the title names the date.
TEST_F(ChargePlot, ScriptShowsZeroCurrentTheDateAndAReadableLabelPerStage) {
    std::string tenHours;
    for (int i = 0; i < 7200; ++i) {
        const int balance = i < 7000 ? 0 : i == 7000 ? 0x80 : 0xff;
        char record[80];
        snprintf(record, sizeof record, "%d,%.2f,%.2f,40,%2x, 0, 0,8408\n", 1700000000 + 5 * i,
                 20.0 + i / 100.0, i < 7000 ? 45.0 : 7.5, balance);
        tenHours += record;
    }
    struct Case {
        const char* name;
        std::string log;
        bool discharge;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases{
        {"ten hours",
         tenHours,
         false,
         // From 22:13 to 08:13 the next day: each label names its date.
         {"stage 1 (22.5 A), 2023-11-15 07:56:40", "stage 2 (12.5 A), 2023-11-15 07:56:45",
          "stage 3 (7.5 A), 2023-11-15 07:56:50", "pack off, 2023-11-15 07:56:55"}},
        {"within a day",
         "1700000000,80.00,45.00,40, 0, 0, 0,8408\n1700000005,80.10,22.50,40,80, 0, 0,8408\n",
         false,
         {"stage 1 (22.5 A), 22:13:25"}},
        {"discharging",
         "1700000000,80.00,-5.00,40, 0, 0, 0,8408\n1700000005,79.90,-5.20,40, 0, 0, 0,8408\n",
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome result = run({"--script", writeLog("1700000000olm.log", c.log), path("plot.gp")});
        ASSERT_EQ(result.status, 0) << result.err;
        const Script script = readScript(readFile(path("plot.gp")));
        EXPECT_EQ(script.labels, c.labels);
        EXPECT_EQ(script.labelRows.size(), c.labels.size());
        EXPECT_LE(script.currentLow, c.discharge ? -5.2 : 0.0);
        EXPECT_GE(script.currentHigh, c.discharge ? 0.0 : 45.0);
        if (!c.discharge) {
            EXPECT_EQ(script.currentLow, 0.0);
        }
        EXPECT_NE(script.text.find("title 'charge log 1700000000olm.log, 2023-11-14 22:13 to "),
                  std::string::npos);
    }
}

// The lines of a data block of the script, each as the times of its
// points: gnuplot draws no line across the blank line between two.
std::vector<std::vector<long long>> linesOf(const std::string& script, const std::string& block) {
    std::vector<std::vector<long long>> lines(1);
    std::istringstream in(script.substr(script.find("$" + block + " << EOD\n")));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line != "EOD") {
        if (line.empty()) {
            lines.emplace_back();
        } else {
            lines.back().push_back(std::stoll(line));
        }
    }
    return lines;
}

// The vertical lines the script draws across the panels, by their time.
std::vector<std::string> arrowsOf(const std::string& script) {
    std::vector<std::string> arrows;
    const std::regex arrow("set arrow from '([0-9]+)', graph 0 to '[0-9]+', graph 1 nohead ([^\n]*)");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), arrow); it != std::sregex_iterator();
         ++it) {
        arrows.push_back(std::string((*it)[1]) + " " + std::string((*it)[2]));
    }
    return arrows;
}

std::string records(long long from, int count, long long step, int balance = 0) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[80];
        snprintf(line, sizeof line, "%lld,50.00,45.00,40,%2x, 0, 0,8408\n", from + step * i, balance);
        text += line;
    }
    return text;
}

// What went wrong is on the plot where it happened: the alarm that switched
// the supply off, with its cause (red, across both panels); a clock stepped
// back, or a stretch with no record far longer than the log's own pace, as
// a break in every line, marked and labelled where the line begins again.
TEST_F(ChargePlot, ScriptMarksTheAlarmAndBreaksTheLinesAtAClockStep) {
    const std::string alarmRed = "lw 2 lc rgb '#d00000'";
    const std::string breakOrange = "dt 3 lw 2 lc rgb '#e07000'";
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::vector<long long>> lines;  // of every data block
        std::vector<std::string> labels;
        std::vector<std::string> arrows;
        std::string summary;  // a line of the summary, when not empty
    };
    const std::vector<Case> cases{
        {"alarm",
         records(1700000000, 2, 5) + "1700000010,50.00,0.00,40, 0, 0, 0,c408\n" + records(1700000015, 1, 5),
         {{1700000000, 1700000005, 1700000010, 1700000015}},
         {"supply off by alarm (Battery Hot Limit), 22:13:30"},
         {"1700000010 " + alarmRed},
         "supply off by alarm at 1700000010 (+10 s): Battery Hot Limit\n"},
        {"clock stepped back",
         records(1700003600, 3, 5) + records(1700000010, 2, 5),
         {{1700003600, 1700003605, 1700003610}, {1700000010, 1700000015}},
         {"clock stepped back 1:00:00, 22:13:30"},
         {"1700000010 " + breakOrange},
         "clock stepped back 3600 s at line 4 (1700000010 after 1700003610)\n"},
        {"clock stepped ahead",
         records(1700000000, 3, 5) + records(1700003610, 2, 5),
         {{1700000000, 1700000005, 1700000010}, {1700003610, 1700003615}},
         {"no record for 1:00:00, 23:13:30"},
         {"1700003610 " + breakOrange},
         "no record for 3600 s before line 4 (1700003610 after 1700000010)\n"},
        // Ten of the log's own intervals, and no less than a minute, make a
        // gap: a log of a record each 5 minutes is drawn whole, and so is a
        // record 45 s late in a log of 5 s.
        {"a slow log",
         records(1700000000, 4, 300),
         {{1700000000, 1700000300, 1700000600, 1700000900}},
         {},
         {},
         ""},
        {"late by less than a minute",
         records(1700000000, 3, 5) + records(1700000055, 1, 5),
         {{1700000000, 1700000005, 1700000010, 1700000055}},
         {},
         {},
         ""},
        // The step and the stage on one record: both are said.
        {"a stage after the step",
         records(1700003600, 2, 5) + records(1700000000, 1, 5, 0x80),
         {{1700003600, 1700003605}, {1700000000}},
         {"clock stepped back 1:00:05, 22:13:20", "stage 1 (22.5 A), 22:13:20"},
         {"1700000000 " + breakOrange, "1700000000 dt 2 lc rgb '#606060'"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome result = run({"--script", writeLog("olm.log", c.log), path("plot.gp")});
        ASSERT_EQ(result.status, 0) << result.err;
        const Script script = readScript(readFile(path("plot.gp")));
        for (const char* block : {"gauge", "current", "humidity", "balance"}) {
            EXPECT_EQ(linesOf(script.text, block), c.lines) << block;
        }
        EXPECT_EQ(script.labels, c.labels);
        EXPECT_EQ(arrowsOf(script.text), c.arrows);
        EXPECT_NE(result.out.find(c.summary), std::string::npos) << result.out;
    }
}

// A month of records, which the plot draws reduced to each bucket's lowest
// and highest points: a clock step still breaks every line, and nothing
// from either side of it shares a bucket.
TEST_F(ChargePlot, AReducedLogBreaksItsLinesAtAClockStepToo) {
    const std::string log = records(1700000000, 3000, 5) + records(1700000000 - 86400, 3000, 5);
    const Outcome result = run({"--script", writeLog("olm.log", log), path("plot.gp")});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string script = readFile(path("plot.gp"));
    for (const char* block : {"gauge", "current", "humidity", "balance"}) {
        SCOPED_TRACE(block);
        const auto lines = linesOf(script, block);
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_FALSE(lines[0].empty());
        ASSERT_FALSE(lines[1].empty());
        EXPECT_LT(lines[0].size() + lines[1].size(), 3000u);
        // Each line holds the points of its own side of the step alone.
        const std::pair<long long, long long> sides[2] = {
            {1700000000, 1700000000 + 5 * 2999}, {1700000000 - 86400, 1700000000 - 86400 + 5 * 2999}};
        for (int side = 0; side < 2; ++side) {
            EXPECT_EQ(lines[side].front(), sides[side].first);
            for (long long time : lines[side]) {
                EXPECT_GE(time, sides[side].first);
                EXPECT_LE(time, sides[side].second);
            }
        }
    }
    // Two days: the step's label names its date.
    EXPECT_EQ(readScript(script).labels,
              std::vector<std::string>{"clock stepped back 28:09:55, 2023-11-13 22:13:20"});
}

// The summary and the live view count from one point, the charge's start:
// the time in the log's name, which the charger gives it as it starts, or
// the first record's when the name has none.
TEST_F(ChargePlot, TheSummaryAndTheLiveViewCountFromTheStart) {
    struct Case {
        const char* name;
        std::string file;
        std::string summary;
        std::string view;
    };
    const std::vector<Case> cases{
        {"named by its start", "1700000000olm.log", "supply off by alarm at 1700000032 (+32 s)",
         "ALERT supply off by alarm at 0:00:32 (Battery Hot Limit)"},
        {"a name without its start", "charge.log", "supply off by alarm at 1700000032 (+26 s)",
         "ALERT supply off by alarm at 0:00:26 (Battery Hot Limit)"},
        // A name that says it started after its first record is not believed.
        {"a name later than the first record", "1700000010olm.log",
         "supply off by alarm at 1700000032 (+26 s)",
         "ALERT supply off by alarm at 0:00:26 (Battery Hot Limit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log =
            writeLog(c.file, records(1700000006, 6, 5) + "1700000032,50.00,0.00,40, 0, 0, 0,c408\n" +
                                 records(1700000037, 2, 5));
        const Outcome plot = run({"--script", log, path("plot.gp")});
        ASSERT_EQ(plot.status, 0) << plot.err;
        EXPECT_NE(plot.out.find(c.summary), std::string::npos) << plot.out;
        const Outcome view = run({"--follow", "--once", log});
        ASSERT_EQ(view.status, 0) << view.err;
        EXPECT_NE(view.out.find(c.view), std::string::npos) << view.out;
        std::filesystem::remove(log);
    }
}

}  // namespace

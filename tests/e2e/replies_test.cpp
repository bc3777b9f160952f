// Lines of its own, readings that are real, lasting faults said once, a
// charge log that comes back: the real charger against scripted instruments
// and benchsim's serial lines.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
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
        ASSERT_TRUE(waitForChargeLogRecords(c.accepted ? 4 : 2)) << charger.stderrText();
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

// ---- a stray byte is never a reading ---------------------------------------------------

// The charger's clock runs 4 times fast: its quiet gap inside a reply is then
// 25 ms of real time, well above the pauses the rows below make inside
// theirs, and a poll takes about 1.3 s.
constexpr const char* STRAY_FAKE_TIME = "+0 x4";
constexpr std::chrono::milliseconds PAUSE_INSIDE{8};  // a device server holding bytes back
constexpr std::chrono::milliseconds LINE_BYTE{1};     // one character at 9600 bit/s

// What the pack sends for one status request, and the count the charger is
// to read from it (77: a reading).
struct StrayRow {
    const char* name;
    std::vector<testsupport::Piece> pieces;
    int count;
};

// Pieces of text cut after each offset of cuts, PAUSE_INSIDE apart.
std::vector<testsupport::Piece> cut(const std::string& text, std::vector<std::size_t> cuts) {
    std::vector<testsupport::Piece> pieces;
    std::size_t from = 0;
    std::chrono::milliseconds at{0};
    cuts.push_back(text.size());
    for (std::size_t to : cuts) {
        pieces.push_back({at, text.substr(from, to - from)});
        from = to;
        at += PAUSE_INSIDE;
    }
    return pieces;
}

std::vector<testsupport::Piece> byteByByte(const std::string& text) {
    std::vector<testsupport::Piece> pieces;
    for (std::size_t i = 0; i < text.size(); ++i) pieces.push_back({LINE_BYTE * i, text.substr(i, 1)});
    return pieces;
}

// The rows, one poll each. The reply is the issue's own: 50.00 %, 45 A,
// status 8400. Shifted by a byte in front, all of its 74 characters are still
// hexadecimal and would read as an overcurrent alarm.
std::vector<StrayRow> strayRows(const std::string& reply) {
    const std::string before = "0" + reply;
    const std::string after = reply + "0";
    const std::string inside = reply.substr(0, 40) + "0" + reply.substr(40);
    return {
        {"whole, in one piece", cut(reply, {}), 77},
        {"whole, 64 + 13", cut(reply, {64}), 77},
        {"whole, one byte at a time at line speed", byteByByte(reply), 77},
        {"a stray byte before, in one piece", cut(before, {}), 78},
        {"three blanks before", cut("   " + reply, {}), 80},
        {"a stray byte before, cut at 76", cut(before, {76}), 78},
        {"a stray byte before, cut at 77", cut(before, {77}), 78},
        {"a stray byte after, in one piece", cut(after, {}), 78},
        {"a stray byte after, cut at 76", cut(after, {76}), 78},
        {"a stray byte after, cut at 77", cut(after, {77}), 78},
        {"a stray byte inside, in one piece", cut(inside, {}), 78},
        {"a stray byte inside, cut at 77", cut(inside, {77}), 78},
        {"a stray byte before, one byte at a time", byteByByte(before), 78},
    };
}

// A pseudo-terminal standing in for an instrument's serial line: a thread
// reads what the charger sends, line by line (a line ends at a carriage
// return or a line feed), and writes what answer() gives back, each piece at
// its offset.
class PtyInstrument {
   public:
    using Answer = std::function<std::vector<testsupport::Piece>(const std::string& line)>;
    PtyInstrument(const char* link, Answer answer) : answer_(std::move(answer)) {
        unlink(link);
        EXPECT_EQ(symlink(line_.slavePath.c_str(), link), 0) << link;
        thread_ = std::thread([this] { run(); });
    }
    ~PtyInstrument() {
        stop_ = true;
        thread_.join();
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

   private:
    void run() {
        std::string pending;
        while (!stop_) {
            pollfd ready{line_.master, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            char bytes[256];
            const ssize_t got = read(line_.master, bytes, sizeof bytes);
            if (got <= 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(bytes, static_cast<std::size_t>(got));
            }
            pending.append(bytes, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find_first_of("\r\n")) != std::string::npos;) {
                const std::string line = pending.substr(0, end + 1);
                pending.erase(0, end + 1);
                const auto start = std::chrono::steady_clock::now();
                for (const testsupport::Piece& piece : answer_(line)) {
                    std::this_thread::sleep_until(start + piece.at);
                    EXPECT_EQ(write(line_.master, piece.bytes.data(), piece.bytes.size()),
                              static_cast<ssize_t>(piece.bytes.size()));
                }
            }
        }
    }

    testsupport::PtyPair line_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class StrayBytes : public Sandbox, public ::testing::WithParamInterface<bool> {};

// Every row in one run, a poll each, on TCP and on a serial line: only the
// whole replies are reported, recorded and acted on (a current command each);
// every other is said by its count alone.
TEST_P(StrayBytes, AreNeverAReading) {
    const bool serial = GetParam();
    StatusFields fields;
    fields.gasGauge = 5000;
    fields.current = 4500;
    fields.status = 0x8400;
    const std::string reply = statusReply(fields);
    const std::vector<StrayRow> rows = strayRows(reply);
    std::mutex mutex;
    std::size_t next = 0;
    // The rows in order, then silence.
    auto answerRequest = [&](const std::string& line) -> std::vector<testsupport::Piece> {
        std::lock_guard<std::mutex> lock(mutex);
        if (line != "@RQ\n" || next >= rows.size()) return {};
        return rows[next++].pieces;
    };
    std::unique_ptr<testsupport::LoopbackPeer> tcpPack;
    std::unique_ptr<RecordingSupply> tcpSupply;
    std::unique_ptr<PtyInstrument> linePack;
    std::unique_ptr<PtyInstrument> lineSupply;
    auto supplyState = std::make_shared<testsupport::SupplyState>();
    SpawnOptions options{.fakeTimeSpec = STRAY_FAKE_TIME};
    if (serial) {
        options.program = CHARGER_SERIAL_BIN;
        linePack = std::make_unique<PtyInstrument>(PACK_LINE, answerRequest);
        lineSupply = std::make_unique<PtyInstrument>(SUPPLY_LINE, [supplyState](const std::string& line) {
            const std::string answer = supplyState->take(line, sim::SupplyModel::Xantrex);
            if (answer.empty()) return std::vector<testsupport::Piece>{};
            return std::vector<testsupport::Piece>{{0ms, answer}};
        });
    } else {
        tcpPack = std::make_unique<testsupport::LoopbackPeer>(
            PACK_PORT, [&](testsupport::LoopbackPeer& peer, const std::string& line) {
                peer.sendAt(answerRequest(line));
            });
        tcpSupply = std::make_unique<RecordingSupply>();
    }
    Child& charger = startCharger(options);
    ASSERT_TRUE(charger.waitForStdout("status is ", static_cast<int>(rows.size()), 60000ms))
        << charger.stderrText();
    const auto wholeRows =
        std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.count == 77; });
    ASSERT_TRUE(waitForChargeLogRecords(static_cast<std::size_t>(wholeRows))) << charger.stderrText();
    charger.stop(SIGKILL);

    const std::string out = charger.stdoutText();
    const std::vector<int> counts = receiveCounts(out);
    ASSERT_GE(counts.size(), rows.size());
    int whole = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(counts[i], rows[i].count) << rows[i].name;
        if (rows[i].count == 77) ++whole;
    }
    // Said: the count of each, the whole replies as they came; no alarm, no
    // refusal of a reading.
    EXPECT_EQ(countOf(out, "response is "), whole) << out;
    EXPECT_EQ(countOf(out, "response is " + reply + "\n"), whole) << out;
    const std::string err = charger.stderrText();
    EXPECT_EQ(err.find("ALARM"), std::string::npos) << err;
    EXPECT_EQ(err.find("refusing"), std::string::npos) << err;
    // Recorded: one record of the reply's own values for each whole reply.
    const std::vector<std::vector<std::string>> records = chargeLogRecords(chargeLog());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(whole));
    for (const std::vector<std::string>& record : records) {
        EXPECT_EQ(record.back(), "8400");
    }
    EXPECT_EQ(countOf(chargeLog(), ",50.00,"), whole) << chargeLog();
    // The supply got one current command for each, and was never switched off.
    std::string expected = SUPPLY_STARTUP;
    for (int i = 0; i < whole; ++i) expected += currentCommand(45.0);
    const std::string supplyGot = serial ? lineSupply->received() : tcpSupply->received();
    EXPECT_EQ(supplyGot, expected);
}

INSTANTIATE_TEST_SUITE_P(, StrayBytes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SerialLine" : "Tcp"; });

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

// ---- the lines are left free for the next program --------------------------------------

// 0 when a program that is not root may open path now, else the errno of
// the refusal (EBUSY: a terminal's exclusive mode, which never turns root
// away).
int openAsNobody(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(250);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#if CHARGER_HAVE_TIOCEXCL
// How a program that is not root is turned away from a line the charger holds.
constexpr int HELD = EBUSY;
#else
// Without the terminal's exclusive mode, only the advisory lock keeps other
// programs of this system off a held line: an open itself succeeds.
constexpr int HELD = 0;
#endif

class LinesLeft : public Sandbox {
   protected:
    void SetUp() override {
        Sandbox::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to open the lines as another user";
    }

    // The supply's and the pack's lines on benchsim's pseudo-terminals, open
    // to everybody as far as their modes go; a charger charging on them.
    Child& chargeOnBenchLines() {
        lines_ = startBench({"--supply-pty", "--pack-pty", "--step", "60"});
        linkLines({lines_.supply, lines_.pack});
        SpawnOptions options;
        options.program = CHARGER_SERIAL_BIN;
        Child& charger = startCharger(options);
        EXPECT_TRUE(charger.waitForStdout("response is ", 1)) << charger.stderrText();
        for (const std::string& line : {lines_.supply, lines_.pack}) {
            EXPECT_EQ(openAsNobody(line), HELD) << line << " while the charger holds it";
        }
        return charger;
    }

    void linkLines(const std::vector<std::string>& targets) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const char* link = i == 0 ? SUPPLY_LINE : PACK_LINE;
            unlink(link);
            ASSERT_EQ(symlink(targets[i].c_str(), link), 0) << link << " -> " << targets[i];
            ASSERT_EQ(chmod(targets[i].c_str(), 0666), 0) << targets[i];
        }
        targets_ = targets;
    }

    void expectLinesFree() {
        for (const std::string& line : targets_) EXPECT_EQ(openAsNobody(line), 0) << line << " after the end";
    }

    BenchLines lines_;
    std::vector<std::string> targets_;
};

// Stopped by a signal once the supply is read back off, the charger leaves
// both lines to the stop command and the next start.
TEST_F(LinesLeft, AfterAStopSignal) {
    Child& charger = chargeOnBenchLines();
    if (HasFailure()) return;
    charger.stop(SIGTERM);
    ASSERT_EQ(charger.termSignal(), SIGTERM) << charger.stderrText();
    EXPECT_NE(charger.stderrText().find("supply output switched off (OUT 0 sent, read back 0)"),
              std::string::npos)
        << charger.stderrText();
    expectLinesFree();
}

// A supply that never confirms its output on ends the start-up by exit,
// after its off command: both lines, held until then, are left free.
TEST_F(LinesLeft, AfterAStartUpThatFails) {
    auto silent = [](const std::string&) { return std::vector<testsupport::Piece>{}; };
    PtyInstrument supply(SUPPLY_LINE, silent);
    PtyInstrument pack(PACK_LINE, silent);
    std::vector<std::string> targets;
    for (const char* link : {SUPPLY_LINE, PACK_LINE}) {
        std::array<char, 256> target{};
        ASSERT_GT(readlink(link, target.data(), target.size() - 1), 0) << link;
        targets.emplace_back(target.data());
    }
    linkLines(targets);
    SpawnOptions options;
    options.program = CHARGER_SERIAL_BIN;
    Child& charger = startCharger(options);
    ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
    EXPECT_EQ(charger.exitCode(), 255) << charger.stderrText();
    EXPECT_NE(charger.stderrText().find("the supply did not confirm its output on"), std::string::npos)
        << charger.stderrText();
    EXPECT_NE(supply.received().find("OUT 0\r"), std::string::npos) << supply.received();
    expectLinesFree();
}

// A crash switches the supply off without a read-back and ends by its
// signal; the lines are left free all the same. Disabled until the crash
// handler gives the lines up.
TEST_F(LinesLeft, AfterACrash) {
    Child& charger = chargeOnBenchLines();
    if (HasFailure()) return;
    rlimit none{0, 0};
    ASSERT_EQ(prlimit(charger.pid(), RLIMIT_CORE, &none, nullptr), 0);
    charger.stop(SIGSEGV);
    ASSERT_EQ(charger.termSignal(), SIGSEGV) << charger.stderrText();
    expectLinesFree();
}

}  // namespace

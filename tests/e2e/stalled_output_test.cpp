// A console that stops reading must not hold the charge: the real charger
// with its standard output (and, as on a terminal or under the journal, its
// standard error) on a channel that stops taking bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Reads fd in a thread of its own until told to stop, keeping the bytes.
class Drain {
   public:
    explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Drain() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

   private:
    void run() {
        char buffer[4096];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// The two ends of a console: the charger writes into writer; the test
// holds reader.
struct Console {
    int writer = -1;
    int reader = -1;
    ~Console() {
        for (int fd : {writer, reader}) {
            if (fd >= 0) close(fd);
        }
    }
};

// A pipe of one page, so that it fills within a few polls.
void smallPipe(Console* console) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    console->reader = ends[0];
    console->writer = ends[1];
    ASSERT_GT(fcntl(console->writer, F_SETPIPE_SZ, 4096), 0);
}

// A pseudo-terminal, the charger on its slave side; with IXON on, so that
// Ctrl-S typed on the master stops its output.
void terminal(Console* console) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    console->reader = master;
    console->writer = slave;
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    settings.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
}

// A Unix stream socket, as the journal's, with a small send buffer.
void streamSocket(Console* console) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    console->reader = ends[0];
    console->writer = ends[1];
    const int size = 4096;
    ASSERT_EQ(setsockopt(console->writer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

enum class Stall {
    NeverRead,       // nobody ever reads
    CtrlS,           // read throughout, but the terminal's output is stopped by Ctrl-S
    StopsAfterPolls  // read for the first polls, then no more
};

struct StallCase {
    const char* name;
    void (*make)(Console*);
    Stall stall;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledOutput : public Sandbox, public ::testing::WithParamInterface<StallCase> {
   protected:
    // The charger with both standard output and standard error on fd.
    Child& startOn(int fd) {
        return spawn({.program = "/bin/sh",
                      .args = {"-c", "exec \"$0\" 2>&1", CHARGER_BIN},
                      .name = "charger",
                      .stdoutFd = fd});
    }
};

// Every row: the polls and the supply's commands go on while the console
// takes nothing, every accepted reply has its charge-log record, and SIGTERM ends
// the program at once with OUT 0 the last command the supply got.
TEST_P(StalledOutput, HoldsNeitherTheChargeNorTheStop) {
    const StallCase& c = GetParam();
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Console console;
    c.make(&console);
    if (HasFatalFailure()) return;
    std::optional<Drain> drain;
    if (c.stall == Stall::CtrlS) {
        ASSERT_EQ(write(console.reader, "\x13", 1), 1);
    }
    if (c.stall != Stall::NeverRead) drain.emplace(console.reader);

    Child& charger = startOn(console.writer);
    close(console.writer);
    console.writer = -1;
    if (c.stall == Stall::StopsAfterPolls) {
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return countOf(drain->text(), "going to sleep\n") >= 2; }, DEADLINE))
            << drain->text();
        drain->stop();
    }

    // Thirty polls print far more than any of these channels holds.
    ASSERT_TRUE(pack.waitForRequests(30, 30000ms)) << "the polls stopped at " << pack.requests();

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(charger.pid(), SIGTERM), 0);
    ASSERT_TRUE(charger.waitExit(5000ms));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    EXPECT_LE(took, 500ms);
    EXPECT_EQ(charger.termSignal(), SIGTERM);

    // The supply's peer may still be reading the last bytes the charger sent.
    // The off command's read-back (OUT?) may follow it.
    supply.peer().waitForReceived([](const std::string& got) { return got.ends_with(SUPPLY_STOP); }, 2000ms);
    std::string commands = supply.received();
    if (commands.ends_with("OUT?\r")) commands.resize(commands.size() - 5);
    ASSERT_TRUE(commands.starts_with(SUPPLY_STARTUP)) << commands;
    EXPECT_TRUE(commands.ends_with("ISET 45.0000A\rOUT 0\r")) << commands.substr(commands.size() - 60);
    const int records = countOf(chargeLog(), "\n");
    EXPECT_EQ(countOf(commands, currentCommand(45.0)), records + 1);  // the start-up's, then one per record
    const int requests = pack.requests();
    EXPECT_GE(records, requests - 1);
    EXPECT_LE(records, requests);
    // The console got only some of the polls: the others went on without it.
    std::string seen = drain ? (drain->stop(), drain->text()) : "";
    fcntl(console.reader, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(console.reader, buffer, sizeof buffer)) > 0;) seen.append(buffer, n);
    EXPECT_LE(countOf(seen, "going to sleep\n") + 10, records) << seen;
}

INSTANTIATE_TEST_SUITE_P(, StalledOutput,
                         ::testing::Values(StallCase{"PipeNeverRead", smallPipe, Stall::NeverRead},
                                           StallCase{"TerminalNeverRead", terminal, Stall::NeverRead},
                                           StallCase{"TerminalStoppedByCtrlS", terminal, Stall::CtrlS},
                                           StallCase{"SocketThatStopsReading", streamSocket,
                                                     Stall::StopsAfterPolls}),
                         [](const auto& info) { return std::string(info.param.name); });

// A line's shape: its digits and upper-case hex letters as '#', so that the
// same line of two polls looks the same.
std::string shape(const std::string& line) { return std::regex_replace(line, std::regex("[0-9A-F]"), "#"); }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The terminal ends its lines with "\r\n".
        if (line.ends_with('\r')) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class StalledOutputFlowsAgain : public Sandbox {};

// Once the reader takes bytes again, the count of dropped lines is said and
// the console picks up at a line start: a line the drop cut short is ended,
// and the rest of it is not printed.
TEST_F(StalledOutputFlowsAgain, SaysWhatWasDroppedAndResumesAtALineStart) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    // A terminal, whose writes may take part of a line when it fills up.
    Console console;
    terminal(&console);
    if (HasFatalFailure()) return;
    Child& charger = startCharger({.stdoutFd = console.writer});
    close(console.writer);
    console.writer = -1;

    ASSERT_TRUE(charger.waitForStderr("standard output not taking lines; dropping them until it does\n"))
        << charger.stderrText();
    Drain drain(console.reader);
    ASSERT_TRUE(charger.waitForStderr("standard output taking lines again; ")) << charger.stderrText();
    const int resumedAt = countOf(drain.text(), "going to sleep");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return countOf(drain.text(), "going to sleep") >= resumedAt + 2; }, DEADLINE));
    charger.stop();
    drain.stop();

    static const std::regex said("standard output taking lines again; ([0-9]+) lines were dropped\n");
    const std::vector<std::string> counts = capturesOf(charger.stderrText(), said);
    ASSERT_EQ(counts.size(), 1u) << charger.stderrText();
    EXPECT_GT(std::stoi(counts[0]), 0);

    // Every line is one a poll prints, but for at most one: the line the
    // drop cut, which is the start of one.
    const std::string text = drain.text();
    const std::size_t firstPolls = text.find("going to sleep", text.find("going to sleep") + 1);
    ASSERT_NE(firstPolls, std::string::npos) << text;
    std::set<std::string> known;
    for (const std::string& line : linesOf(text.substr(0, firstPolls))) known.insert(shape(line));
    int cut = 0;
    for (const std::string& line : linesOf(text)) {
        if (known.contains(shape(line))) continue;
        ++cut;
        bool starts = false;
        for (const std::string& whole : known) starts = starts || whole.starts_with(shape(line));
        EXPECT_TRUE(starts) << "'" << line << "' is no line of a poll, nor the start of one";
    }
    EXPECT_LE(cut, 1);
}

}  // namespace

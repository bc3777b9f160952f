// supplyctl run as a real process against a scripted supply on loopback, or
// on a pseudo-terminal standing in for the supply's serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "peer.h"
#include "serial/serial.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::countOf;
using testsupport::LoopbackPeer;
using testsupport::modelSupply;
using testsupport::PeerOptions;
using testsupport::PtyPair;
using testsupport::readFile;
using testsupport::SupplyState;
using testsupport::waitUntil;

constexpr auto DEADLINE = 10000ms;

// One run of supplyctl, its standard output and error collected in files.
class SupplyctlRun {
   public:
    explicit SupplyctlRun(const std::vector<std::string>& args, const char* program = SUPPLYCTL_BIN) {
        char dir[] = "/tmp/supplyctl-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&files, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program, &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
    }
    ~SupplyctlRun() {
        if (!exited()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        unlink((dir_ + "/out").c_str());
        unlink((dir_ + "/err").c_str());
        rmdir(dir_.c_str());
    }
    SupplyctlRun(const SupplyctlRun&) = delete;
    SupplyctlRun& operator=(const SupplyctlRun&) = delete;

    // Waits for the process to end; its exit code, or -1 when it did not
    // end by exit in time.
    int exitCode(std::chrono::milliseconds deadline = DEADLINE) {
        waitUntil([this] { return exited(); }, deadline);
        return exited() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    std::string out() const { return readFile(dir_ + "/out"); }
    std::string err() const { return readFile(dir_ + "/err"); }

   private:
    bool exited() {
        if (done_) return true;
        done_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return done_;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

// A scripted supply: answers each query from its table, records the rest.
LoopbackPeer::Responder answering(std::map<std::string, std::string> answers) {
    return [answers](LoopbackPeer& peer, const std::string& command) {
        auto found = answers.find(command);
        if (found != answers.end()) peer.send(found->second);
    };
}

const std::map<std::string, std::string> FULL_ANSWERS = {
    {"IOUT?\r", "IOUT 12.5000\r"}, {"VOUT?\r", "VOUT 35.9000\r"}, {"ISET?\r", "ISET 45.0000\r"},
    {"VSET?\r", "VSET 35.9000\r"}, {"OUT?\r", "OUT 1\r"},         {"ERR?\r", "ERR 0\r"},
    {"ASTS?\r", "ASTS 4\r"},       {"STS?\r", "STS 0\r"},         {"FAULT?\r", "FAULT 2\r"},
};

const std::string WATCH_HEADER = "time (s since 1970),IOUT (A),VOUT (V)\n";

const char ALL_QUERIES[] = "IOUT?\rVOUT?\rISET?\rVSET?\rOUT?\rERR?\rASTS?\rSTS?\rFAULT?\r";

// Everything the supply received from runs that have ended. The peer takes
// one connection at a time, so a marker sent on a connection of our own
// arrives after every byte of earlier connections.
std::string receivedAfterRuns(LoopbackPeer& peer) {
    const std::string marker = "#END#\r";
    int fd = 0;
    EXPECT_GT(openPort(peer.endpoint().c_str(), &fd, 9600, 8, 1, "none"), 0);
    EXPECT_EQ(sendStr(fd, marker.c_str()), 0);
    EXPECT_TRUE(peer.waitForReceived([&](const std::string& bytes) { return bytes.ends_with(marker); }));
    closePort(fd);
    std::string bytes = peer.received();
    return bytes.substr(0, bytes.size() - marker.size());
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------

struct CommandCase {
    std::vector<std::string> args;  // after the endpoint
    int exitCode;
    const char* sent;
    const char* err;
};

// The commands the supply has no query for are said to be sent only.
TEST(Supplyctl, SendsEachCommandThroughTheDriverAndRefusesOutOfRangeValues) {
    const CommandCase cases[] = {
        {{"volts", "35.9"}, 0, "VSET 35.9000V\rVSET?\r", ""},
        {{"volts", "1e1"}, 0, "VSET 10.0000V\rVSET?\r", ""},
        {{"current", "22.5"}, 0, "ISET 22.5000A\rISET?\r", ""},
        {{"current", "0"}, 0, "ISET 0.0000A\rISET?\r", ""},
        {{"ovp", "45"},
         0,
         "OVSET 45.0000V\r",
         "supplyctl: OVSET 45.0000V sent, not confirmed (the supply has no query for it)\n"},
        {{"vmax", "40.25"},
         0,
         "VMAX 40.2500V\r",
         "supplyctl: VMAX 40.2500V sent, not confirmed (the supply has no query for it)\n"},
        {{"imax", "60"},
         0,
         "IMAX 60.0000A\r",
         "supplyctl: IMAX 60.0000A sent, not confirmed (the supply has no query for it)\n"},
        {{"on"}, 0, "OUT 1\rOUT?\r", ""},
        {{"off"}, 0, "OUT 0\rOUT?\r", ""},
        {{"clear"}, 0, "CLR\r", "supplyctl: CLR sent, not confirmed (the supply has no query for it)\n"},
        {{"reset"}, 0, "RST\r", "supplyctl: RST sent, not confirmed (the supply has no query for it)\n"},
        {{"trigger"}, 0, "TRG\r", "supplyctl: TRG sent, not confirmed (the supply has no query for it)\n"},
        {{"volts", "44.9999"}, 0, "VSET 44.9999V\rVSET?\r", ""},
        // Refused by supplyctl before the driver: the value, the limit, the unit.
        {{"volts", "45"},
         2,
         "",
         "supplyctl: volts 45 V refused: 45 V is at or above the limit of 45 V (it must stay below it)\n"},
        {{"volts", "-0.5"},
         2,
         "",
         "supplyctl: volts -0.5 V refused: -0.5 V is below the lower limit of 0 V\n"},
        {{"ovp", "45.001"}, 2, "", "supplyctl: ovp 45.001 V refused: 45.001 V is above the limit of 45 V\n"},
        {{"vmax", "-1"}, 2, "", "supplyctl: vmax -1 V refused: -1 V is below the lower limit of 0 V\n"},
        {{"current", "60.5"},
         2,
         "",
         "supplyctl: current 60.5 A refused: 60.5 A is above the limit of 60 A\n"},
        {{"imax", "-0.001"},
         2,
         "",
         "supplyctl: imax -0.001 A refused: -0.001 A is below the lower limit of 0 A\n"},
        // Checked as it goes out, after rounding to four decimals.
        {{"volts", "44.99996"},
         2,
         "",
         "supplyctl: volts 44.99996 V refused: it would go out as 45.0000 V, at or above the limit of 45 V "
         "(it must stay below it)\n"},
        // 60 A itself is allowed, and so is what goes out as it.
        {{"current", "59.99996"}, 0, "ISET 60.0000A\rISET?\r", ""},
        {{"current", "60.00004"},
         2,
         "",
         "supplyctl: current 60.00004 A refused: 60.00004 A is above the limit of 60 A\n"},
        // Minus zero is zero: it goes out without a sign.
        {{"volts", "-0"}, 0, "VSET 0.0000V\rVSET?\r", ""},
        {{"imax", "-0"},
         0,
         "IMAX 0.0000A\r",
         "supplyctl: IMAX 0.0000A sent, not confirmed (the supply has no query for it)\n"},
    };
    for (const CommandCase& c : cases) {
        LoopbackPeer supply(0, modelSupply(std::make_shared<SupplyState>()));
        std::vector<std::string> args{supply.endpoint()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SupplyctlRun run(args);
        std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(run.exitCode(), c.exitCode) << label;
        EXPECT_EQ(run.out(), "") << label;
        EXPECT_EQ(run.err(), c.err) << label;
        EXPECT_EQ(receivedAfterRuns(supply), c.sent) << label;
    }
}

// The device servers and supplies a setting meets: one that confirms it, one
// that never answers (a device server whose cable is out), one that turns a
// client away at once, one that turns it away 350 ms after accepting (a line
// held by another client, on a slower network), and a supply that answers
// with another value than it was told.
enum class Server { Answers, NeverAnswers, ClosesAtOnce, TurnsAwayLater, AnswersOther };

struct ServerCase {
    Server server;
    const char* command;
    int exitCode;
    std::string err;  // with @ for the endpoint; a prefix of the message when it ends in "..."
};

// A supply that takes its commands but answers OUT? with the state it was
// not told, and ISET? with 1.5 A more.
LoopbackPeer::Responder contrary() {
    auto state = std::make_shared<SupplyState>();
    return [state](LoopbackPeer& peer, const std::string& command) {
        state->take(command, sim::SupplyModel::Xantrex);
        if (command == "OUT?\r") peer.send(state->output() ? "OUT 0\r" : "OUT 1\r");
        if (command == "ISET?\r") peer.send(sim::supplyAnswer("ISET", state->amperes() + 1.5));
    };
}

// The last line of a text, its newline included.
std::string lastLine(const std::string& text) {
    if (text.empty()) return text;
    const std::size_t end = text.find_last_of('\n', text.size() - 2);
    return end == std::string::npos ? text : text.substr(end + 1);
}

// One of the servers above on loopback. One that turns clients away later
// does so with every connection, 350 ms after accepting it, whatever
// arrived on it.
class TestServer {
   public:
    explicit TestServer(Server kind) : peer_(0, responderFor(kind), optionsFor(kind)) {
        if (kind == Server::TurnsAwayLater) turnAway_ = std::thread([this] { turnAwayEach(); });
    }
    ~TestServer() {
        stop_ = true;
        if (turnAway_.joinable()) turnAway_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    LoopbackPeer& peer() { return peer_; }

   private:
    static LoopbackPeer::Responder responderFor(Server kind) {
        if (kind == Server::Answers) return modelSupply(std::make_shared<SupplyState>());
        if (kind == Server::AnswersOther) return contrary();
        return nullptr;
    }
    static PeerOptions optionsFor(Server kind) {
        PeerOptions options;
        if (kind == Server::ClosesAtOnce) options.refusal = "Port already in use\r\n";
        return options;
    }
    void turnAwayEach() {
        for (int seen = 0; !stop_;) {
            if (!waitUntil([&] { return stop_ || peer_.connections() > seen; }, 100ms) || stop_) continue;
            ++seen;
            const auto at = std::chrono::steady_clock::now() + 350ms;
            waitUntil([&] { return stop_ || std::chrono::steady_clock::now() >= at; }, 1000ms);
            peer_.closeConnection();
        }
    }

    LoopbackPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread turnAway_;
};

// The text with every '@' replaced by the endpoint.
std::string withEndpoint(std::string text, const std::string& endpoint) {
    for (std::size_t at = text.find('@'); at != std::string::npos;
         at = text.find('@', at + endpoint.size())) {
        text.replace(at, 1, endpoint);
    }
    return text;
}

TEST(Supplyctl, ASettingSucceedsOnlyWhenTheSupplyAnswersWithWhatWasSent) {
    const std::string closedLater =
        "supplyctl: the device server at @ closed the connection before the supply confirmed ";
    const std::string holder = " (another client, such as a running charger, may hold it)\n";
    const ServerCase cases[] = {
        {Server::Answers, "off", 0, ""},
        {Server::Answers, "on", 0, ""},
        {Server::Answers, "current", 0, ""},
        {Server::NeverAnswers, "off", 1,
         "supplyctl: OUT 0 not confirmed: the supply at @ did not answer OUT? within 0.5 s\n"},
        {Server::NeverAnswers, "on", 1,
         "supplyctl: OUT 1 not confirmed: the supply at @ did not answer OUT? within 0.5 s\n"},
        {Server::NeverAnswers, "current", 1,
         "supplyctl: ISET 22.5000A not confirmed: the supply at @ did not answer ISET? within 0.5 s\n"},
        // Whether the command's own send or the read-back's meets the close
        // first is the kernel's affair; either way it says so.
        {Server::ClosesAtOnce, "off", 1, "supplyctl: the device server at @ closed the connection..."},
        {Server::ClosesAtOnce, "on", 1, "supplyctl: the device server at @ closed the connection..."},
        {Server::ClosesAtOnce, "current", 1, "supplyctl: the device server at @ closed the connection..."},
        {Server::TurnsAwayLater, "off", 1, closedLater + "OUT 0" + holder},
        {Server::TurnsAwayLater, "on", 1, closedLater + "OUT 1" + holder},
        {Server::TurnsAwayLater, "current", 1, closedLater + "ISET 22.5000A" + holder},
        {Server::AnswersOther, "off", 1,
         "supplyctl: OUT 0 not confirmed: the supply at @ answers OUT? with 1 (its output is on)\n"},
        {Server::AnswersOther, "on", 1,
         "supplyctl: OUT 1 not confirmed: the supply at @ answers OUT? with 0 (its output is off)\n"},
        {Server::AnswersOther, "current", 1,
         "supplyctl: ISET 22.5000A not confirmed: the supply at @ answers ISET? with 24.0000 A, not 22.5000 "
         "A\n"},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " against server " +
                     std::to_string(static_cast<int>(c.server)));
        TestServer server(c.server);
        LoopbackPeer& supply = server.peer();
        std::vector<std::string> args{supply.endpoint(), c.command};
        if (std::string(c.command) == "current") args.push_back("22.5");
        const auto start = std::chrono::steady_clock::now();
        SupplyctlRun run(args);
        EXPECT_EQ(run.exitCode(), c.exitCode) << run.err();
        // One short read-back: seconds at most, never the queries' 20 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(run.out(), "");
        // supplyctl's own message is the last line; the port layer's lines
        // about the failed send or receive may come before it.
        const std::string err = withEndpoint(c.err, supply.endpoint());
        const std::string last = lastLine(run.err());
        if (err.ends_with("...")) {
            EXPECT_TRUE(last.starts_with(err.substr(0, err.size() - 3))) << run.err();
        } else if (err.empty()) {
            EXPECT_EQ(run.err(), "");
        } else {
            EXPECT_EQ(last, err) << run.err();
        }
        if (c.server == Server::ClosesAtOnce) continue;
        // The command, then its query once.
        const std::string sent = std::string(c.command) == "current" ? "ISET 22.5000A\rISET?\r"
                                 : std::string(c.command) == "on"    ? "OUT 1\rOUT?\r"
                                                                     : "OUT 0\rOUT?\r";
        EXPECT_EQ(receivedAfterRuns(supply), sent);
    }
}

// The unit's stop command succeeds only once the supply has confirmed that
// its output is off; against every other server it tries five times and
// fails. The servers run at once, each with its own stop command.
TEST(Supplyctl, TheUnitsStopCommandFailsUnlessTheSupplyConfirmsOff) {
    const std::string unit = readFile(std::string(SOURCE_DIR) + "/deploy/charger.service.in");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(unit, found, std::regex("\nExecStopPost=/bin/sh -c '([^'\n]*)'\n")))
        << unit;
    const Server servers[] = {Server::Answers, Server::NeverAnswers, Server::ClosesAtOnce,
                              Server::TurnsAwayLater, Server::AnswersOther};
    std::vector<std::unique_ptr<TestServer>> running;
    std::vector<std::unique_ptr<SupplyctlRun>> stops;
    for (Server kind : servers) {
        running.push_back(std::make_unique<TestServer>(kind));
        std::string script = found[1].str();
        for (auto [placeholder, value] :
             {std::pair<std::string, std::string>{"@CHARGER_INSTALL_BINDIR@/supplyctl", SUPPLYCTL_BIN},
              // A rig of the build's own supply model names none.
              {"@CHARGER_SUPPLYCTL_MODEL@", ""},
              {"@CHARGER_SUPPLY@", running.back()->peer().endpoint()}}) {
            for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder)) {
                script.replace(at, placeholder.size(), value);
            }
        }
        stops.push_back(std::make_unique<SupplyctlRun>(std::vector<std::string>{"-c", script}, "/bin/sh"));
    }
    for (std::size_t i = 0; i < stops.size(); ++i) {
        SCOPED_TRACE("server " + std::to_string(static_cast<int>(servers[i])));
        const bool confirms = servers[i] == Server::Answers;
        EXPECT_EQ(stops[i]->exitCode(30000ms), confirms ? 0 : 1) << stops[i]->err();
        // Every try sends the off command (or tries to, past a server that
        // turns it away at once).
        const int tries = confirms ? 1 : 5;
        EXPECT_EQ(running[i]->peer().connections(), tries);
        if (servers[i] != Server::ClosesAtOnce) {
            EXPECT_EQ(countOf(running[i]->peer().received(), "OUT 0\rOUT?\r"), tries);
        }
    }
}

// A setting is confirmed only by what the supply really holds: the echo of
// the command (at once or 30 ms late) is no answer, and neither is the echo
// of the query; an answer 300 ms late is. Every command against every supply
// at once, each on its own supply.
TEST(Supplyctl, ConfirmsOnlyWhatTheSupplyReallyHolds) {
    struct Manner {
        const char* name;
        testsupport::SupplyManner manner;
    };
    const Manner manners[] = {
        {"answers correctly", {}},
        {"echoes at once, does not follow", {.echo = 0ms, .follows = false}},
        {"echoes 30 ms late, does not follow", {.echo = 30ms, .follows = false}},
        {"answers 300 ms late", {.answer = 300ms}},
        {"echoes, answers nothing", {.echo = 0ms, .answer = std::nullopt}},
    };
    struct Setting {
        const char* command;
        const char* value;
        const char* query;
        const char* realAnswer;  // what a supply that does not follow answers
    };
    const Setting settings[] = {
        {"on", "", "OUT?", "0 (its output is off)"},
        {"off", "", "OUT?", "1 (its output is on)"},
        {"current", "22.5", "ISET?", "45.0000 A, not 22.5000 A"},
        {"volts", "30", "VSET?", "35.9000 V, not 30.0000 V"},
    };
    struct Running {
        std::string name;
        const Manner* manner;
        const Setting* setting;
        std::shared_ptr<SupplyState> state;
        std::unique_ptr<LoopbackPeer> peer;
        std::unique_ptr<SupplyctlRun> run;
    };
    std::vector<Running> runs;
    for (const Manner& manner : manners) {
        for (const Setting& setting : settings) {
            Running r{std::string(setting.command) + " against a supply that " + manner.name,
                      &manner,
                      &setting,
                      std::make_shared<SupplyState>(),
                      nullptr,
                      nullptr};
            r.state->setOutput(std::string(setting.command) == "off");
            r.state->setAmperes(45.0);
            r.state->setVolts(35.9);
            r.peer = std::make_unique<LoopbackPeer>(0, modelSupply(r.state, manner.manner));
            std::vector<std::string> args{r.peer->endpoint(), setting.command};
            if (setting.value[0] != '\0') args.push_back(setting.value);
            r.run = std::make_unique<SupplyctlRun>(args);
            runs.push_back(std::move(r));
        }
    }
    for (Running& r : runs) {
        SCOPED_TRACE(r.name);
        const testsupport::SupplyManner& manner = r.manner->manner;
        const bool holds = manner.follows && manner.answer.has_value();
        EXPECT_EQ(r.run->exitCode(), holds ? 0 : 1) << r.run->err();
        const std::string last = lastLine(r.run->err());
        if (!manner.follows) {
            EXPECT_NE(
                last.find(std::string("answers ") + r.setting->query + " with " + r.setting->realAnswer),
                std::string::npos)
                << r.run->err();
        } else if (!manner.answer) {
            EXPECT_NE(last.find(std::string("did not answer ") + r.setting->query), std::string::npos)
                << r.run->err();
        } else {
            EXPECT_EQ(r.run->err(), "");
        }
    }
}

// The answer confirms the value of the text that was sent when the two agree
// within half a unit of the answer's last digit, whatever precision the
// supply answers with; otherwise both values are said.
TEST(Supplyctl, AnAnswerConfirmsAtItsOwnPrecision) {
    struct PrecisionCase {
        const char* command;
        const char* value;
        const char* answer;
        int exitCode;
        const char* err;  // after "supplyctl: ", with @ for the endpoint
    };
    const PrecisionCase cases[] = {
        {"current", "7.4567", "ISET 7.46\r", 0, ""},
        {"current", "7.455", "ISET 7.46\r", 0, ""},
        {"current", "7.4549", "ISET 7.46\r", 1,
         "ISET 7.4549A not confirmed: the supply at @ answers ISET? with 7.46 A, not 7.4549 A\n"},
        {"current", "22.5", "ISET 22.5001\r", 1,
         "ISET 22.5000A not confirmed: the supply at @ answers ISET? with 22.5001 A, not 22.5000 A\n"},
        {"current", "22.50004", "ISET 22.5000\r", 0, ""},
        {"volts", "35.9", "VSET 36\r", 0, ""},
        {"volts", "35.4", "VSET 36\r", 1,
         "VSET 35.4000V not confirmed: the supply at @ answers VSET? with 36 V, not 35.4000 V\n"},
        {"volts", "12", "VSET 1.2000E+01\r", 0, ""},
        {"volts", "12", "VSET twelve\r", 1,
         "VSET 12.0000V not confirmed: the supply at @ answered VSET? with something that is not its "
         "value\n"},
    };
    for (const PrecisionCase& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.value + " answered " + c.answer);
        const std::string query = std::string(c.command) == "current" ? "ISET?\r" : "VSET?\r";
        LoopbackPeer supply(0, answering({{query, c.answer}}));
        SupplyctlRun run({supply.endpoint(), c.command, c.value});
        EXPECT_EQ(run.exitCode(), c.exitCode);
        EXPECT_EQ(run.err(),
                  *c.err == '\0' ? "" : withEndpoint(std::string("supplyctl: ") + c.err, supply.endpoint()));
    }
}

TEST(Supplyctl, UsageErrorsExitWithTwoAndSendNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"status", "extra"},
        {"bogus"},
        {"volts"},
        {"volts", "1", "2"},
        {"on", "1"},
        {"volts", "nan"},
        {"volts", "12abc"},
        {"volts", ""},
        {"volts", " 5"},
        {"volts", "1,5"},
        {"current", "0x10"},
        {"watch", "0"},
        {"watch", "-1"},
        {"watch", "soon"},
        {"watch", "1", "2"},
    };
    LoopbackPeer supply;
    for (const std::vector<std::string>& c : cases) {
        // The first case has no command at all: the endpoint alone.
        std::vector<std::string> args{supply.endpoint()};
        args.insert(args.end(), c.begin(), c.end());
        std::string label;
        for (const std::string& arg : c) label += "'" + arg + "' ";
        SupplyctlRun run(args);
        EXPECT_EQ(run.exitCode(), 2) << label;
        EXPECT_EQ(run.out(), "") << label;
        EXPECT_TRUE(contains(run.err(), "usage: supplyctl ENDPOINT")) << label << run.err();
    }
    {
        SupplyctlRun run({});
        EXPECT_EQ(run.exitCode(), 2);
        EXPECT_TRUE(contains(run.err(), "usage: supplyctl ENDPOINT"));
    }
    EXPECT_EQ(receivedAfterRuns(supply), "");
}

// Help wherever it is asked for: the usage on standard output, status 0,
// nothing opened or sent.
TEST(Supplyctl, HelpAnywhereIsTheUsageOnStandardOutput) {
    LoopbackPeer supply;
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {"--help", "status"},
        {supply.endpoint(), "--help"},
        {supply.endpoint(), "off", "-h"},
        {supply.endpoint(), "volts", "--help"},
        {"/nonexistent/ttyS9", "bogus", "-h"},
    };
    for (const std::vector<std::string>& c : cases) {
        std::string label;
        for (const std::string& arg : c) label += "'" + arg + "' ";
        SupplyctlRun run(c);
        EXPECT_EQ(run.exitCode(), 0) << label;
        EXPECT_TRUE(run.out().starts_with("usage: supplyctl ENDPOINT status\n")) << label << run.out();
        EXPECT_TRUE(contains(run.out(), "ENDPOINT is tcp:HOST:PORT or a serial device")) << label;
        EXPECT_EQ(run.err(), "") << label;
    }
    EXPECT_EQ(supply.connections(), 0);
}

TEST(Supplyctl, AMalformedTcpEndpointIsAUsageErrorThatSaysWhatIsWrong) {
    struct EndpointCase {
        const char* endpoint;
        const char* why;
    };
    const EndpointCase cases[] = {
        {"tcp:127.0.0.1", "no port after the host"},
        {"tcp:127.0.0.1:", "the port is empty"},
        {"tcp::3002", "the host is empty"},
        {"tcp:", "the host is empty"},
        {"tcp:127.0.0.1:0", "the port 0 is outside 1-65535"},
        {"tcp:127.0.0.1:65536", "the port 65536 is outside 1-65535"},
        {"tcp:127.0.0.1:99999999999999999999", "the port 99999999999999999999 is outside 1-65535"},
        {"tcp:127.0.0.1:30x2", "the port '30x2' is not a number"},
        {"tcp:127.0.0.1:-1", "the port '-1' is not a number"},
        {"tcp:127.0.0.1:3002:9", "more than one ':' after the host"},
        {"tcp:1host:3002", "the host '1host' begins with a digit but is not an IPv4 address"},
        {"tcpx:127.0.0.1:3002", "a TCP endpoint begins with 'tcp:'"},
    };
    for (const EndpointCase& c : cases) {
        SupplyctlRun run({c.endpoint, "off"});
        EXPECT_EQ(run.exitCode(), 2) << c.endpoint;
        EXPECT_EQ(run.out(), "") << c.endpoint;
        EXPECT_TRUE(
            contains(run.err(), std::string("supplyctl: bad endpoint '") + c.endpoint + "': " + c.why))
            << run.err();
        EXPECT_TRUE(contains(run.err(), "usage: supplyctl ENDPOINT")) << run.err();
    }
}

struct StatusCase {
    const char* label;
    std::map<std::string, std::string> changed;  // answers that differ from FULL_ANSWERS
    int exitCode;
    const char* out;
};

TEST(Supplyctl, StatusPrintsEveryValueInOrderAndMarksTheUnreadOnes) {
    const StatusCase cases[] = {
        {"all answered",
         {},
         0,
         "IOUT=12.5000\nVOUT=35.9000\nISET=45.0000\nVSET=35.9000\nOUT=1\nERR=0\nASTS=4\nSTS=0\nFAULT=2\n"},
        {"unparsable answers",
         {{"VSET?\r", "VSET x\r"}, {"ERR?\r", "OUT 0\r"}, {"STS?\r", "ASTS 1\r"}},
         1,
         "IOUT=12.5000\nVOUT=35.9000\nISET=45.0000\nVSET=?\nOUT=1\nERR=?\nASTS=4\nSTS=?\nFAULT=2\n"},
        {"first register and fault unparsable",
         {{"ASTS?\r", "ASTS\r"}, {"FAULT?\r", "FAULT -\r"}},
         1,
         "IOUT=12.5000\nVOUT=35.9000\nISET=45.0000\nVSET=35.9000\nOUT=1\nERR=0\nASTS=?\nSTS=0\nFAULT=?\n"},
    };
    for (const StatusCase& c : cases) {
        std::map<std::string, std::string> answers = c.changed;
        answers.insert(FULL_ANSWERS.begin(), FULL_ANSWERS.end());
        LoopbackPeer supply(0, answering(answers));
        SupplyctlRun run({supply.endpoint(), "status"});
        EXPECT_EQ(run.exitCode(), c.exitCode) << c.label;
        EXPECT_EQ(run.out(), c.out) << c.label;
        // No progress lines of the port layer, no messages.
        EXPECT_EQ(run.err(), "") << c.label;
        EXPECT_EQ(receivedAfterRuns(supply), ALL_QUERIES) << c.label;
    }
}

// The status of either model shows that model's queries in its order; an
// output answer that is not exactly on or off is no state (OUT=?), and is
// said as it came.
TEST(Supplyctl, StatusShowsTheModelsQueriesAndNoOutputStateItCannotRead) {
    const std::map<std::string, std::string> scpi = {
        {"MEAS:VOLT?\n", "+3.59000E+01\n"}, {"MEAS:CURR?\n", "12.5\r\n"}, {"VOLT?\n", "35.9000\n"},
        {"CURR?\n", "45.0000\n"},           {"OUTP?\n", "ON\n"},          {"VOLT:PROT?\n", "39\n"},
    };
    struct Case {
        const char* label;
        std::vector<std::string> model;  // the option, or none
        std::map<std::string, std::string> answers;
        std::map<std::string, std::string> changed;
        int exitCode;
        const char* out;
        const char* said;
        const char* queries;
    };
    const Case cases[] = {
        {"xantrex, an output of 0x1",
         {},
         FULL_ANSWERS,
         {{"OUT?\r", "OUT 0x1\r"}},
         1,
         "IOUT=12.5000\nVOUT=35.9000\nISET=45.0000\nVSET=35.9000\nOUT=?\nERR=0\nASTS=4\nSTS=0\nFAULT=2\n",
         "answers OUT? with \"OUT 0x1\", neither on (1) nor off (0)\n",
         "IOUT?\rVOUT?\rISET?\rVSET?\rOUT?\rERR?\rASTS?\rSTS?\rFAULT?\r"},
        {"scpi, all answered",
         {"--model", "scpi"},
         scpi,
         {},
         0,
         "MEAS:VOLT=35.9000\nMEAS:CURR=12.5000\nVOLT=35.9000\nCURR=45.0000\nOUTP=1\nVOLT:PROT=39.0000\n",
         "",
         "MEAS:VOLT?\nMEAS:CURR?\nVOLT?\nCURR?\nOUTP?\nVOLT:PROT?\n"},
        {"scpi, an output of 2",
         {"--model=scpi"},
         scpi,
         {{"OUTP?\n", "2\n"}},
         1,
         "MEAS:VOLT=35.9000\nMEAS:CURR=12.5000\nVOLT=35.9000\nCURR=45.0000\nOUTP=?\nVOLT:PROT=39.0000\n",
         "answers OUTP? with \"2\", neither on (1) nor off (0)\n",
         "MEAS:VOLT?\nMEAS:CURR?\nVOLT?\nCURR?\nOUTP?\nVOLT:PROT?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::map<std::string, std::string> answers = c.changed;
        answers.insert(c.answers.begin(), c.answers.end());
        LoopbackPeer supply(0, answering(answers));
        std::vector<std::string> args = c.model;
        args.push_back(supply.endpoint());
        args.push_back("status");
        SupplyctlRun run(args);
        EXPECT_EQ(run.exitCode(), c.exitCode);
        EXPECT_EQ(run.out(), c.out);
        if (c.said[0] == '\0') {
            EXPECT_EQ(run.err(), "");
        } else {
            EXPECT_TRUE(run.err().starts_with("supplyctl: the supply at ")) << run.err();
            EXPECT_TRUE(run.err().ends_with(c.said)) << run.err();
        }
        EXPECT_EQ(receivedAfterRuns(supply), c.queries);
    }
}

// A supply of the SCPI model is switched and set in its own words, read
// back with its own queries; a command it has not is a usage error that
// sends nothing, and so is a model supplyctl does not know.
TEST(Supplyctl, ScpiSupplyInItsOwnWords) {
    struct Case {
        std::vector<std::string> args;  // after the endpoint
        std::map<std::string, std::string> answers;
        int exitCode;
        const char* sent;
        const char* said;  // the start of standard error
    };
    const Case cases[] = {
        {{"off", "--model", "scpi"}, {{"OUTP?\n", "OFF\n"}}, 0, "OUTP OFF\nOUTP?\n", ""},
        {{"--model", "scpi", "on"}, {{"OUTP?\n", "1\r\n"}}, 0, "OUTP ON\nOUTP?\n", ""},
        {{"--model", "scpi", "current", "22.5"},
         {{"CURR?\n", "+2.25000E+01\n"}},
         0,
         "CURR 22.5000\nCURR?\n",
         ""},
        {{"--model", "scpi", "off"},
         {{"OUTP?\n", "ON\n"}},
         1,
         "OUTP OFF\nOUTP?\n",
         "supplyctl: OUTP OFF not confirmed: the supply at "},
        {{"--model", "scpi", "current", "50"},
         {},
         2,
         "",
         "supplyctl: current 50 A refused: 50 A is at or above the limit of 50 A"},
        {{"--model", "scpi", "vmax", "30"}, {}, 2, "", "supplyctl: the scpi supply has no vmax command\n"},
        {{"--model", "keithley", "status"},
         {},
         2,
         "",
         "supplyctl: unknown model 'keithley': xantrex or scpi\n"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& arg : c.args) label += arg + " ";
        SCOPED_TRACE(label);
        LoopbackPeer supply(0, answering(c.answers));
        std::vector<std::string> args{supply.endpoint()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SupplyctlRun run(args);
        EXPECT_EQ(run.exitCode(), c.exitCode);
        EXPECT_TRUE(run.err().starts_with(c.said)) << run.err();
        if (c.said[0] == '\0') {
            EXPECT_EQ(run.err(), "");
        }
        EXPECT_EQ(receivedAfterRuns(supply), c.sent);
    }
}

// Runs supplyctl in the test's namespaces, under libfaketime (the driver's
// 2-second waits take 0.1 s) unless told otherwise.
class SupplyctlInSandbox : public e2e::Sandbox {
   protected:
    e2e::Child& supplyctl(const std::vector<std::string>& args, bool fakeTime = true) {
        return spawn({.program = SUPPLYCTL_BIN,
                      .args = args,
                      .name = "supplyctl-" + std::to_string(++runs_),
                      .fakeTime = fakeTime});
    }

   private:
    int runs_ = 0;
};

// Each reason why a TCP endpoint cannot be reached is named. Name look-ups
// read only a hosts file of the test's own, so nothing leaves the machine.
TEST_F(SupplyctlInSandbox, AnEndpointThatCannotBeReachedSaysWhyAndExitsWithThree) {
    replaceFile("/etc/nsswitch.conf", "hosts: files\n");
    replaceFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 supply.test\n");
    // Nothing listens there; the port stays held, so nothing else takes it.
    LoopbackPeer closed;
    closed.stopListening();
    // A listener whose accept queue is full: the kernel drops every further
    // SYN, and a connect hangs.
    LoopbackPeer silent;
    silent.fillAcceptQueue();
    struct OpenCase {
        std::string endpoint;
        const char* why;
    };
    const OpenCase cases[] = {
        {closed.endpoint(), "connection refused: nothing listens on 127.0.0.1:"},
        {"tcp:nowhere.test:3002", "no such host 'nowhere.test'"},
        {silent.endpoint(), "timed out: 127.0.0.1:"},
        {"/nonexistent/ttyS9", "serial:330:err: openPort: could not open \"/nonexistent/ttyS9\""},
        // Routes of the test's namespace (below): none at all, one that
        // answers "unreachable", a blackhole and a prohibited one.
        {"tcp:198.18.0.1:3002",
         "network unreachable: this host has no route to the network of 198.18.0.1:3002"},
        {"tcp:198.51.100.7:3002", "no route to host: 198.51.100.7:3002 cannot be reached"},
        {"tcp:192.0.2.10:3002",
         "no route to host: the route to 192.0.2.10:3002 discards everything sent to it (a blackhole route)"},
        {"tcp:203.0.113.5:3002", "no route to host: connecting to 203.0.113.5:3002 is not permitted here"},
        // A TCP endpoint written as a device path gets a hint.
        {"192.0.2.10:3002",
         "supplyctl: cannot open 192.0.2.10:3002: no such device; did you mean tcp:192.0.2.10:3002?\n"},
        {"TCP:supply.test:3002",
         "supplyctl: cannot open TCP:supply.test:3002: no such device; did you mean tcp:supply.test:3002?\n"},
        {"Tcp:127.0.0.1:3002", "did you mean tcp:127.0.0.1:3002?"},
        {"supply.test:3002", "did you mean tcp:supply.test:3002?"},
    };
    for (const char* route :
         {"unreachable 198.51.100.0/24", "blackhole 192.0.2.0/24", "prohibit 203.0.113.0/24"}) {
        std::vector<std::string> args{"route", "add"};
        std::istringstream words(route);
        for (std::string word; words >> word;) args.push_back(word);
        e2e::Child& ip = spawn({.program = "/usr/sbin/ip", .args = args, .name = "ip", .fakeTime = false});
        ASSERT_TRUE(ip.waitExit());
        ASSERT_EQ(ip.exitCode(), 0) << ip.stderrText();
    }
    for (const OpenCase& c : cases) {
        for (const char* command : {"status", "off"}) {
            e2e::Child& run = supplyctl({c.endpoint, command});
            ASSERT_TRUE(run.waitExit()) << c.endpoint;
            EXPECT_EQ(run.exitCode(), 3) << c.endpoint << ' ' << command;
            EXPECT_EQ(run.stdoutText(), "") << c.endpoint << ' ' << command;
            EXPECT_TRUE(contains(run.stderrText(), c.why)) << run.stderrText();
            // One reason, never the port layer's bare error text.
            EXPECT_FALSE(contains(run.stderrText(), "Invalid argument")) << run.stderrText();
        }
    }
    // A file that exists is opened as a device, whatever its name looks like.
    {
        std::ofstream(dir() + "/supply:3002") << "";
        e2e::Child& run = supplyctl({"supply:3002", "off"});
        ASSERT_TRUE(run.waitExit());
        EXPECT_FALSE(contains(run.stderrText(), "did you mean")) << run.stderrText();
    }

    // A name from the hosts file is looked up and connected to.
    LoopbackPeer supply(0, modelSupply(std::make_shared<SupplyState>()));
    e2e::Child& run = supplyctl({"tcp:supply.test:" + std::to_string(supply.port()), "on"});
    ASSERT_TRUE(run.waitExit());
    EXPECT_EQ(run.exitCode(), 0) << run.stderrText();
    EXPECT_EQ(receivedAfterRuns(supply), "OUT 1\rOUT?\r");
}

// A supply that is not there: a device server that hangs up at once (as one
// does that refuses a second client), a supply that never answers, or one
// that hangs up in the middle. No command reports success then; status and
// watch stop at the first query that gets nothing.
TEST_F(SupplyctlInSandbox, ASupplyThatIsNotThereIsReportedAndExitsWithOne) {
    const std::string greeting = "Port already in use\r\n";
    for (const std::string command : {"off", "on", "volts", "clear", "status", "watch"}) {
        SCOPED_TRACE(command);
        LoopbackPeer server(0, nullptr, {.refusal = command == "status" ? "" : greeting});
        std::vector<std::string> args{server.endpoint(), command};
        if (command == "volts") args.push_back("12");
        if (command == "watch") args.push_back("0.2");
        e2e::Child& run = supplyctl(args);
        ASSERT_TRUE(run.waitExit());
        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_TRUE(contains(run.stderrText(), "supplyctl: the device server at " + server.endpoint() +
                                                   " closed the connection"))
            << run.stderrText();
        if (command == "status") {
            EXPECT_EQ(run.stdoutText(), "IOUT=?\n");
        }
    }

    // Silent: the first query's ten attempts, then the report; nothing else
    // is asked.
    for (const char* command : {"status", "watch"}) {
        SCOPED_TRACE(command);
        LoopbackPeer supply;
        e2e::Child& run = supplyctl({supply.endpoint(), command});
        ASSERT_TRUE(run.waitExit());
        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_EQ(run.stdoutText(), std::string(command) == "status" ? "IOUT=?\n" : WATCH_HEADER);
        EXPECT_EQ(run.stderrText(), "supplyctl: the supply at " + supply.endpoint() +
                                        " did not answer IOUT? (10 attempts, 20 s)\n");
        std::string tenQueries;
        for (int i = 0; i < 10; ++i) tenQueries += "IOUT?\r";
        EXPECT_EQ(receivedAfterRuns(supply), tenQueries);
    }

    // Answers two lines' queries, then hangs up.
    std::atomic<int> lines{0};
    LoopbackPeer supply(0, [&lines, answers = FULL_ANSWERS](LoopbackPeer& peer, const std::string& command) {
        if (command == "IOUT?\r" && ++lines > 2) return peer.closeConnection();
        auto found = answers.find(command);
        if (found != answers.end()) peer.send(found->second);
    });
    e2e::Child& run = supplyctl({supply.endpoint(), "watch", "0.2"});
    ASSERT_TRUE(run.waitExit());
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(countOf(run.stdoutText(), ",12.5000,35.9000\n"), 2) << run.stdoutText();
    EXPECT_TRUE(contains(run.stderrText(), "closed the connection")) << run.stderrText();
}

// A device path is a serial line at 9600 bit/s, 8 data bits, 1 stop bit, no
// parity; the settings stay on the line after the run.
TEST(Supplyctl, DrivesASupplyOnASerialLine) {
    PtyPair line;
    SupplyctlRun run({line.slavePath, "current", "7.5"});
    EXPECT_EQ(line.readMaster(19), "ISET 7.5000A\rISET?\r");
    const std::string answer = "ISET 7.5000\r";
    ASSERT_EQ(write(line.master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.err(), "");
    termios settings{};
    ASSERT_EQ(tcgetattr(line.slave, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B9600);
    EXPECT_EQ(cfgetispeed(&settings), B9600);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(settings.c_cflag & PARENB, 0u);
}

struct WatchCase {
    int sig;
    std::map<std::string, std::string> answers;
    const char* values;  // what follows the time on every line
};

TEST(Supplyctl, WatchPrintsALinePerIntervalUntilInterrupted) {
    const WatchCase cases[] = {
        {SIGINT, FULL_ANSWERS, ",12.5000,35.9000"},
        // A value that is not read leaves its field empty.
        {SIGTERM, {{"IOUT?\r", "IOUT 0.0\r"}, {"VOUT?\r", "VOUT ?\r"}}, ",0.0000,"},
    };
    for (const WatchCase& c : cases) {
        LoopbackPeer supply(0, answering(c.answers));
        long long before = static_cast<long long>(time(nullptr));
        SupplyctlRun run({supply.endpoint(), "watch", "0.2"});
        auto lines = [&run] {
            std::string out = run.out();
            return std::count(out.begin(), out.end(), '\n');
        };
        ASSERT_TRUE(waitUntil([&] { return lines() >= 3; }, DEADLINE)) << run.out() << run.err();
        run.signal(c.sig);
        EXPECT_EQ(run.exitCode(), 0) << strsignal(c.sig);
        long long after = static_cast<long long>(time(nullptr));

        std::string out = run.out();
        ASSERT_EQ(out.substr(0, WATCH_HEADER.size()), WATCH_HEADER);
        std::istringstream data(out.substr(WATCH_HEADER.size()));
        std::string line;
        int count = 0;
        for (; std::getline(data, line); ++count) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(line, parts, std::regex("([0-9]+)(.*)"))) << line;
            EXPECT_EQ(parts[2].str(), c.values) << line;
            long long stamp = std::stoll(parts[1].str());
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
        }
        EXPECT_GE(count, 2);
        EXPECT_EQ(run.err(), "");
        // Each line asks once for each value, in that order; the signal may
        // have cut short the queries of a line that was never printed.
        std::string sent = receivedAfterRuns(supply);
        std::string expected;
        for (int i = 0; i < count; ++i) expected += "IOUT?\rVOUT?\r";
        ASSERT_EQ(sent.substr(0, expected.size()), expected);
        const std::string cut = sent.substr(expected.size());
        EXPECT_TRUE(cut.empty() || cut == "IOUT?\r" || cut == "IOUT?\rVOUT?\r") << cut;
    }
}

// Ctrl-C ends a watch at once, even while a query waits for a silent supply
// (its ten attempts would take 20 s). A supply that never answered has been
// watched for nothing: status 1, and it is said; one that answered before
// falling silent has been watched: status 0.
TEST(Supplyctl, WatchEndsPromptlyWhenInterruptedDuringAQuery) {
    for (const bool answeredBefore : {false, true}) {
        SCOPED_TRACE(answeredBefore ? "answered before" : "never answered");
        auto answers = std::make_shared<std::atomic<int>>(answeredBefore ? 2 : 0);
        LoopbackPeer supply(0, [answers](LoopbackPeer& peer, const std::string& command) {
            if (answers->fetch_sub(1) <= 0) return;
            peer.send(command == "IOUT?\r" ? "IOUT 1.0000\r" : "VOUT 2.0000\r");
        });
        SupplyctlRun run({supply.endpoint(), "watch", "0.1"});
        ASSERT_TRUE(supply.waitForReceived([&](const std::string& bytes) {
            return bytes == (answeredBefore ? "IOUT?\rVOUT?\rIOUT?\r" : "IOUT?\r");
        }));
        run.signal(SIGINT);
        EXPECT_EQ(run.exitCode(5000ms), answeredBefore ? 0 : 1);
        EXPECT_EQ(run.out().substr(0, WATCH_HEADER.size()), WATCH_HEADER);
        EXPECT_EQ(run.err(), answeredBefore ? ""
                                            : "supplyctl: watch ended; the supply at " + supply.endpoint() +
                                                  " never answered\n");
    }
}

// The output's read-back confirms on or off only with an answer whose value
// is exactly 1 or 0; any other is said as it came.
TEST(Supplyctl, AnOutputAnswerThatIsNeitherOneNorZeroConfirmsNothing) {
    const char* answers[] = {"OUT 2", "OUT -1", "OUT 0x1", "OUT 1.5", "OUT", "OUT "};
    for (const char* answer : answers) {
        for (const char* command : {"on", "off"}) {
            SCOPED_TRACE(std::string(command) + " answered with '" + answer + "'");
            LoopbackPeer supply(0, answering({{"OUT?\r", std::string(answer) + "\r"}}));
            SupplyctlRun run({supply.endpoint(), command});
            EXPECT_EQ(run.exitCode(), 1);
            EXPECT_EQ(run.err(), std::string("supplyctl: ") + (command[1] == 'n' ? "OUT 1" : "OUT 0") +
                                     " not confirmed: the supply at " + supply.endpoint() +
                                     " answers OUT? with \"" + answer + "\", neither on (1) nor off (0)\n");
        }
    }
}

}  // namespace

// How the charger ends on a signal: every signal that can be caught and that
// ends a process switches the supply off first and then ends it by that
// signal; the signals that would only pause or needlessly end the charge do
// neither; a crash still reaches the supply with its off command. And a stop
// at any instant of the start-up or the poll cycle ends the charger at once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;

// The last command (text up to a carriage return) of what the supply
// received, leaving out queries (a read-back of the output may follow the
// off command); empty when there is none.
std::string lastCommand(const std::string& bytes) {
    std::string last;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\r', start)) != std::string::npos; start = end + 1) {
        const std::string command = bytes.substr(start, end - start);
        if (!command.empty() && !command.ends_with("?")) last = command;
    }
    return last;
}

class Signals : public Sandbox {
   protected:
    void SetUp() override {
        Sandbox::SetUp();
        // SIGQUIT and the others whose default action dumps core: no core
        // files from the tests.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

struct SignalRow {
    int sig;
    bool ends;         // false: the charge goes on
    const char* said;  // the stop's line on standard error, for a stop signal
};

class SignalTable : public Signals, public ::testing::WithParamInterface<SignalRow> {};

TEST_P(SignalTable, EndsWithTheSupplyOffOrDoesNotEndAtAll) {
    const SignalRow& row = GetParam();
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout("response is ", 2)) << charger.stderrText();

    kill(charger.pid(), row.sig);
    if (!row.ends) {
        // Neither ended nor suspended: the polls go on.
        const int before = pack.requests();
        EXPECT_TRUE(pack.waitForRequests(before + 3)) << charger.stderrText();
        EXPECT_TRUE(charger.running());
        EXPECT_EQ(lastCommand(supply.received()), "ISET 45.0000A");
        charger.stop(SIGKILL);
        return;
    }
    ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
    EXPECT_EQ(charger.termSignal(), row.sig) << charger.stderrText();
    EXPECT_EQ(lastCommand(supply.received()), "OUT 0") << supply.received();
    if (row.sig == SIGSEGV) {
        // The crash's off command begins with a carriage return that ends
        // any command cut off half-way.
        EXPECT_TRUE(supply.received().ends_with("\rOUT 0\r")) << supply.received();
    } else {
        EXPECT_EQ(countOf(charger.stderrText(),
                          std::string(row.said) +
                              ": supply output switched off (OUT 0 sent, read back 0); ending\n"),
                  1)
            << charger.stderrText();
    }
}

const SignalRow SIGNAL_ROWS[] = {
    {SIGHUP, true, "SIGHUP"},
    {SIGINT, true, "SIGINT"},
    {SIGQUIT, true, "SIGQUIT"},
    {SIGTERM, true, "SIGTERM"},
    {SIGUSR1, true, "SIGUSR1"},
    {SIGUSR2, true, "SIGUSR2"},
    {SIGALRM, true, "SIGALRM"},
    {SIGVTALRM, true, "SIGVTALRM"},
    {SIGPROF, true, "SIGPROF"},
    {SIGXCPU, true, "SIGXCPU"},
    {SIGXFSZ, true, "SIGXFSZ"},
    {SIGPWR, true, "SIGPWR"},
    {SIGSTKFLT, true, "SIGSTKFLT"},
    {SIGTRAP, true, "SIGTRAP"},
    {SIGPIPE, false, ""},
    {SIGTSTP, false, ""},
    {SIGTTIN, false, ""},
    {SIGTTOU, false, ""},
    {SIGSEGV, true, ""},
};

INSTANTIATE_TEST_SUITE_P(EachSignal, SignalTable, ::testing::ValuesIn(SIGNAL_ROWS),
                         [](const ::testing::TestParamInfo<SignalRow>& info) {
                             return std::string(sigabbrev_np(info.param.sig));
                         });

// A SIGTERM at 50 instants spread over the start-up (the supply's connect,
// its commands, the settle, the pack's connect) and the first poll cycles.
// The charger runs at 20 times speed, so the instants cover some 12 s of its
// time. Every run ends by SIGTERM within half a second; a run that got as
// far as a word to the supply ends with the supply off.
TEST_F(Signals, AStopAtAnyInstantEndsAtOnceWithTheSupplyOff) {
    using Clock = std::chrono::steady_clock;
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    constexpr int RUNS = 50;
    constexpr auto STEP = std::chrono::milliseconds(12);
    for (int run = 0; run < RUNS; ++run) {
        SpawnOptions options;
        options.program = CHARGER_BIN;
        options.name = "charger" + std::to_string(run);
        Child& charger = spawn(options);
        // The instant of the stop is what the test varies.
        std::this_thread::sleep_for(STEP * run);
        const Clock::time_point sent = Clock::now();
        kill(charger.pid(), SIGTERM);
        ASSERT_TRUE(charger.waitExit(2000ms)) << "run " << run << ": " << charger.stderrText();
        const auto took = Clock::now() - sent;
        EXPECT_LT(took, 500ms) << "run " << run << " took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                               << " ms";
        EXPECT_EQ(charger.termSignal(), SIGTERM) << "run " << run << ": " << charger.stderrText();
        EXPECT_EQ(charger.stderrText().find("Interrupted system call"), std::string::npos)
            << charger.stderrText();
    }
    // Every connection to the supply that got a word ends with the supply
    // off (the peer may still be reading the last bytes of the last run).
    const auto settled = [&] {
        for (const std::string& bytes : supply.peer().receivedByConnection()) {
            if (!bytes.empty() && lastCommand(bytes) != "OUT 0") return false;
        }
        return true;
    };
    testsupport::waitUntil(settled, 2000ms);
    int spoken = 0;
    for (const std::string& bytes : supply.peer().receivedByConnection()) {
        if (bytes.empty()) continue;
        ++spoken;
        EXPECT_EQ(lastCommand(bytes), "OUT 0") << bytes;
    }
    EXPECT_GE(spoken, RUNS / 2) << "most instants come after the supply is open";
    // The instants reached into the poll cycle.
    EXPECT_GE(pack.requests(), 5);
}

// A stop during start-up, at each command the supply receives (and once
// in the pause between ISET and OUT 1), followed 45 ms later by SIGKILL, as
// a service manager whose stop times out would: OUT 1 never reaches the
// supply after the stop signal, and the supply ends off. The charger's
// clock runs at half speed, so that its 10 ms pause after each command is a
// window of 20 ms that the signal lands in, however late the loopback peer
// reads the command on a busy machine.
TEST_F(Signals, AStopDuringStartUpNeverLetsTheOutputComeOn) {
    using Clock = std::chrono::steady_clock;
    struct Row {
        const char* command;  // the signal goes when the supply receives it
        std::chrono::milliseconds later;
    };
    const Row rows[] = {
        {"CLR\r", 0ms},
        {"OUT 0\r", 0ms},
        {"VSET 35.9000V\r", 0ms},
        {"ISET 45.0000A\r", 0ms},
        // In the pause after ISET, before OUT 1.
        {"ISET 45.0000A\r", 8ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " +" + std::to_string(row.later.count()) + " ms");
        TearDown();
        SetUp();
        ScriptedPack pack({}, PackStep::answer(statusReply({})));
        auto state = std::make_shared<testsupport::SupplyState>();
        auto model = testsupport::modelSupply(state);
        struct Shared {
            std::atomic<pid_t> pid{0};
            std::atomic<bool> signalled{false};
            std::atomic<Clock::rep> at{0};  // when SIGTERM went
            std::atomic<bool> onAfterSignal{false};
        };
        auto shared = std::make_shared<Shared>();
        testsupport::LoopbackPeer supply(
            SUPPLY_PORT, [model, shared, row](testsupport::LoopbackPeer& peer, const std::string& command) {
                model(peer, command);
                if (shared->signalled && command == "OUT 1\r") shared->onAfterSignal = true;
                if (shared->signalled || command != row.command || row.later > 0ms) return;
                shared->at = Clock::now().time_since_epoch().count();
                shared->signalled = true;
                kill(shared->pid, SIGTERM);
            });
        Child& charger = startCharger({.fakeTimeSpec = "+0 x0.5"});
        shared->pid = charger.pid();
        if (row.later > 0ms) {
            ASSERT_TRUE(supply.waitForReceived([&row](const std::string& r) {
                return r.find(row.command) != std::string::npos;
            })) << charger.stderrText();
            // Timed from the command's arrival, as the peer saw it.
            const auto arrived = supply.arrivals().back().at;
            std::this_thread::sleep_until(arrived + row.later);
            shared->at = Clock::now().time_since_epoch().count();
            shared->signalled = true;
            kill(charger.pid(), SIGTERM);
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return shared->signalled.load(); }, DEADLINE))
            << supply.received() << charger.stderrText();
        const Clock::time_point signalAt{Clock::duration(shared->at.load())};
        // The kill's moment is what the test sets, not a wait for anything.
        std::this_thread::sleep_until(signalAt + 45ms);
        kill(charger.pid(), SIGKILL);
        ASSERT_TRUE(charger.waitExit());
        // Whatever the charger sent before it died has arrived once its
        // connection is seen closed.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            for (const auto& event : supply.events()) {
                if (event.kind == testsupport::LoopbackPeer::Event::Kind::PeerClosed) return true;
            }
            return false;
        }));
        const std::string received = supply.received();
        EXPECT_FALSE(shared->onAfterSignal.load()) << received;
        EXPECT_FALSE(state->output()) << received;
        EXPECT_EQ(countOf(received, "OUT 1"), 0) << received;
        // The stop's own off command went out before the kill.
        EXPECT_TRUE(received.ends_with("OUT 0\r") || received.ends_with("OUT 0\rOUT?\r")) << received;
    }
}

}  // namespace

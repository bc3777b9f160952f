// The charger's notices to a service manager, received on a real Unix
// datagram socket that the test binds where $NOTIFY_SOCKET names it (a path,
// or an abstract name): READY=1 once the start-up is confirmed and the pack
// has its start command, a status and the watchdog's keep-alive at every
// poll, the reason of a start-up that failed, and nothing at all without
// the variable.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// A service manager's notify socket: bound at name ("/path" or "@abstract"),
// every datagram kept in order of arrival.
class NotifySocket {
   public:
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
    }
    ~NotifySocket() { close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& name() const { return name_; }
    // Takes what has arrived, waiting until a datagram holds needle at least
    // count times in all, or the deadline passes; returns every datagram so
    // far.
    const std::vector<std::string>& waitFor(const std::string& needle, int count = 1,
                                            std::chrono::milliseconds deadline = DEADLINE) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            take(0);
            if (countIn(needle) >= count) break;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            take(static_cast<int>(left.count()));
        }
        return received_;
    }
    int countIn(const std::string& needle) const {
        int n = 0;
        for (const std::string& datagram : received_) n += countOf(datagram, needle);
        return n;
    }

   private:
    void take(int waitMs) {
        pollfd watched{fd_, POLLIN, 0};
        while (poll(&watched, 1, waitMs) == 1) {
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            received_.emplace_back(buffer, static_cast<std::size_t>(n));
            waitMs = 0;
        }
    }

    std::string name_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

class ServiceNotices : public Sandbox {
   protected:
    void SetUp() override {
        // Only what a test gives its charger counts, never the variable of
        // a manager that runs the tests.
        unsetenv("NOTIFY_SOCKET");
        Sandbox::SetUp();
    }
    Child& startNotifying(const std::string& name, const std::string& fakeTime = "+0 x20") {
        SpawnOptions options;
        options.env = {"NOTIFY_SOCKET=" + name};
        options.fakeTimeSpec = fakeTime;
        return startCharger(options);
    }
};

// At a path and at an abstract name: READY=1 comes first, once, after the
// supply confirmed its output on and with the pack's start command sent;
// every poll then sends the watchdog's keep-alive and its status, in one
// datagram; the stop says it is stopping.
TEST_F(ServiceNotices, ReadyOnceStartedThenAStatusAndAKeepAliveAtEveryPoll) {
    for (const std::string& name : {dir() + "/notify", std::string("@charger-notify-test")}) {
        SCOPED_TRACE(name);
        NotifySocket manager(name);
        ScriptedPack pack({}, PackStep::answer(statusReply({})));
        RecordingSupply supply;
        Child& charger = startNotifying(name);

        const auto& got = manager.waitFor("READY=1");
        ASSERT_EQ(manager.countIn("READY=1"), 1) << testing::PrintToString(got);
        EXPECT_EQ(got.front(), "READY=1\nSTATUS=charging: supply output on at 45.00 A, pack started");
        EXPECT_TRUE(supply.received().starts_with(SUPPLY_STARTUP)) << supply.received();
        EXPECT_TRUE(pack.peer().waitForReceived([](const std::string& got) {
            return got.starts_with("@AC\n");
        })) << pack.received();

        manager.waitFor("WATCHDOG=1", 3);
        ASSERT_TRUE(charger.waitForStdout("going to sleep", 3));
        charger.stop(SIGTERM);
        const auto& all = manager.waitFor("STOPPING=1");
        ASSERT_GE(all.size(), 5u) << testing::PrintToString(all);
        EXPECT_EQ(manager.countIn("READY=1"), 1);
        // One notice per finished poll, each the keep-alive and the status.
        EXPECT_EQ(manager.countIn("WATCHDOG=1"), countOf(charger.stdoutText(), "going to sleep"));
        for (std::size_t i = 1; i + 1 < all.size(); ++i) {
            EXPECT_EQ(all[i], "WATCHDOG=1\nSTATUS=stage 0, 45.00 A, last reading 0 s ago") << i;
        }
        EXPECT_EQ(all.back(), "STOPPING=1");
    }
}

// Until the pack's first accepted reply there is no reading to date: the
// status says so, never "last reading N s ago" counted from nothing.
TEST_F(ServiceNotices, TheStatusSaysNoReadingYetUntilTheFirstAcceptedReply) {
    NotifySocket manager(dir() + "/notify");
    ScriptedPack pack({PackStep::silent(), PackStep::answer("not a reply\n"), PackStep::silent()},
                      PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Child& charger = startNotifying(manager.name());
    const auto& got = manager.waitFor("last reading", 1, 30000ms);
    charger.stop(SIGKILL);
    ASSERT_GE(got.size(), 5u) << testing::PrintToString(got);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(got[i], "WATCHDOG=1\nSTATUS=stage 0, 45.00 A, no reading yet") << i;
    }
    EXPECT_TRUE(std::regex_match(
        got[4], std::regex("WATCHDOG=1\nSTATUS=stage 0, 45\\.00 A, last reading \\d+ s ago")))
        << got[4];
}

// A manager whose socket is full when READY=1 goes (its queue filled by
// another sender until the first poll is over) still hears it: with the
// first notice it takes once its socket is read again.
TEST_F(ServiceNotices, AReadyThatWasDroppedGoesAgainUntilItIsDelivered) {
    NotifySocket manager(dir() + "/notify");
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(filler, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, manager.name().data(), manager.name().size());
    int filled = 0;
    while (sendto(filler, "FILL", 4, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           4)
        ++filled;
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    ASSERT_GT(filled, 0);
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Child& charger = startNotifying(manager.name());
    // The first poll's notice was tried (and dropped) before the second poll.
    ASSERT_TRUE(charger.waitForStdout("going to sleep", 2)) << charger.stderrText();
    manager.waitFor("READY=1");
    // Said once the datagram has gone.
    EXPECT_TRUE(charger.waitForStderr("the service manager takes notices again; "));
    charger.stop(SIGKILL);
    close(filler);
    std::vector<std::string> notices;
    for (const std::string& datagram : manager.waitFor("READY=1", 1, 0ms)) {
        if (datagram != "FILL") notices.push_back(datagram);
    }
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(manager.countIn("READY=1"), 1) << testing::PrintToString(notices);
    // The seconds since the reading may have turned on a busy machine.
    EXPECT_TRUE(std::regex_match(
        notices.front(),
        std::regex("READY=1\nWATCHDOG=1\nSTATUS=stage 0, 45\\.00 A, last reading \\d+ s ago")))
        << notices.front();
    const std::string err = charger.stderrText();
    EXPECT_EQ(countOf(err,
                      "the service manager does not take notices (Resource temporarily unavailable); the "
                      "charge goes on\n"),
              1)
        << err;
    EXPECT_EQ(countOf(err, "the service manager takes notices again; "), 1) << err;
}

// READY=1 only once the pack has its start command: a start command that
// cannot go out (the pack's device server closes right after the start-up
// watch) fails the start, and the manager never hears READY=1.
TEST_F(ServiceNotices, NoReadyWhenThePackNeverGetsItsStartCommand) {
    NotifySocket manager(dir() + "/notify");
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Child& charger = startNotifying(manager.name(), READBACK_FAKE_TIME);
    ASSERT_TRUE(supply.peer().waitForReceived([](const std::string& r) { return r == SUPPLY_STARTUP; }));
    pack.peer().closeConnection();
    ASSERT_TRUE(charger.waitExit()) << charger.stderrText();
    EXPECT_EQ(charger.exitCode(), 255);
    const auto& got = manager.waitFor("STATUS=start-up failed", 1, 2000ms);
    EXPECT_EQ(manager.countIn("READY=1"), 0) << testing::PrintToString(got);
    EXPECT_EQ(got, std::vector<std::string>{"STATUS=start-up failed: the battery pack never got its start "
                                            "command (@AC): Broken pipe"});
}

// A poll after an alarm says what tripped and whether the supply confirmed
// its output off; a pack that gives no reading shows in the seconds since
// the last one.
TEST_F(ServiceNotices, TheStatusCarriesAnAlarmAndTheSilenceOfThePack) {
    NotifySocket manager(dir() + "/notify");
    StatusFields hot;
    hot.status = 0x4000;
    ScriptedPack pack({PackStep::answer(statusReply(hot))});
    RecordingSupply supply;
    // The alarm's off is read back.
    Child& charger = startNotifying(manager.name(), READBACK_FAKE_TIME);
    // Then the pack is silent: each poll (a 2 s wait, a 5 s pause) adds to
    // the seconds since its reading.
    const auto& got = manager.waitFor("WATCHDOG=1", 4, 30000ms);
    charger.stop(SIGKILL);
    ASSERT_GE(got.size(), 5u) << testing::PrintToString(got);
    EXPECT_EQ(
        got[1],
        "WATCHDOG=1\nSTATUS=ALARM Battery Hot Limit (status register 4000, bit 4000); supply output off "
        "confirmed; stage 0, last reading 0 s ago");
    std::smatch silence;
    ASSERT_TRUE(
        std::regex_match(got[4], silence,
                         std::regex("WATCHDOG=1\nSTATUS=ALARM Battery Hot Limit .*; supply output off "
                                    "confirmed; stage 0, last reading (\\d+) s ago")))
        << got[4];
    EXPECT_GE(std::stoi(silence[1]), 14) << got[4];
}

// A start-up that fails sends no READY=1 (so that the manager's start
// fails) and says why in the status before the charger ends.
TEST_F(ServiceNotices, AFailedStartUpSendsItsReasonAndNeverReady) {
    struct Case {
        const char* what;
        std::vector<std::string> bench;
        const char* status;
    };
    const std::vector<Case> cases{
        {"a supply that does not confirm",
         {"--supply-mute"},
         "STATUS=start-up failed: the supply did not confirm its output on: no answer to OUT? within half a "
         "second (a supply that does not answer queries?); output off command tried"},
        {"a pack that cannot be reached",
         {"--pack", "127.0.0.1:10999"},
         "STATUS=start-up failed: unable to open connection to battery: Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket manager(dir() + "/notify-" + std::to_string(&c - cases.data()));
        startBench(c.bench, std::string("benchsim-") + std::to_string(&c - cases.data()));
        Child& charger = startNotifying(manager.name());
        ASSERT_TRUE(charger.waitExit());
        EXPECT_EQ(charger.exitCode(), 255);
        const auto& got = manager.waitFor("STATUS=", 1, 2000ms);
        EXPECT_EQ(got, std::vector<std::string>{c.status});
        benchsim()->stop(SIGTERM);
    }
}

// Without the variable nothing is sent, even with a manager's socket there,
// and the charger says nothing about it.
TEST_F(ServiceNotices, WithoutTheVariableNothingIsSent) {
    NotifySocket manager("@charger-notify-test-unset");
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Child& charger = startCharger();
    ASSERT_TRUE(charger.waitForStdout("going to sleep", 3));
    charger.stop(SIGTERM);
    EXPECT_TRUE(manager.waitFor("=", 1, 200ms).empty());
    EXPECT_EQ(countOf(charger.stderrText(), "service manager"), 0) << charger.stderrText();
    EXPECT_EQ(countOf(charger.stderrText(), "NOTIFY_SOCKET"), 0) << charger.stderrText();
}

// A variable that names no address is said once; the charge goes on.
TEST_F(ServiceNotices, AVariableThatNamesNoAddressIsSaidAndTheChargeGoesOn) {
    ScriptedPack pack({}, PackStep::answer(statusReply({})));
    RecordingSupply supply;
    Child& charger = startNotifying("relative/notify");
    ASSERT_TRUE(charger.waitForStdout("going to sleep", 2));
    charger.stop(SIGKILL);
    EXPECT_EQ(countOf(charger.stderrText(), "NOTIFY_SOCKET names no address"), 1) << charger.stderrText();
}

}  // namespace

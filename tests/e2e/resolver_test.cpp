// A supply reached by a host name whose name server never answers: the
// look-up has the connect's deadline, and a stop ends it at once.
//
// These runs are at real time, without libfaketime: the resolver's own
// time-outs are counted inside the C library, whose internal calls
// libfaketime does not see, so under it the charger's deadline (20 times
// fast) would end the look-up long before the resolver's time-outs could
// matter either way. At real time the name server's silence would hold the
// resolver 30 s (the time-out in its configuration); the charger must give
// up after its own 2 s.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// A name server on 127.0.0.1:53 (UDP) of the test's namespace that reads
// every query and answers none, except that it says the one name unknown,
// when given, does not exist.
class DeafNameServer {
   public:
    explicit DeafNameServer(const std::string& unknown = {}) {
        // The name as a query carries it: each label after its length.
        std::string wire;
        for (std::size_t from = 0; !unknown.empty() && from <= unknown.size();) {
            std::size_t dot = unknown.find('.', from);
            if (dot == std::string::npos) dot = unknown.size();
            wire += static_cast<char>(dot - from);
            wire += unknown.substr(from, dot - from);
            from = dot + 1;
        }
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        thread_ = std::thread([this, wire] {
            char buf[512];
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                sockaddr_in from{};
                socklen_t size = sizeof from;
                if (poll(&ready, 1, 20) <= 0) continue;
                const ssize_t got =
                    recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (got <= 12) continue;
                ++queries_;
                if (wire.empty() ||
                    std::string(buf + 12, static_cast<std::size_t>(got) - 12).find(wire + '\0') != 0)
                    continue;
                // The query back as its answer: a response, recursion
                // available, "no such name".
                buf[2] = static_cast<char>(buf[2] | 0x80);
                buf[3] = static_cast<char>(0x83);
                sendto(fd_, buf, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), size);
            }
        });
    }
    ~DeafNameServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool bound() const { return bound_; }
    int queries() const { return queries_; }

   private:
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

class NameLookUp : public Sandbox {
   protected:
    void SetUp() override {
        Sandbox::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        replaceFile("/etc/nsswitch.conf", "hosts: dns\n");
        replaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    }

    Child& startNamedCharger() {
        SpawnOptions options;
        options.program = CHARGER_NAMED_BIN;
        options.fakeTime = false;
        return startCharger(options);
    }
};

TEST_F(NameLookUp, StartUpEndsAfterTheDeadlineNamingTheSupply) {
    DeafNameServer server;
    ASSERT_TRUE(server.bound());
    ScriptedPack pack;
    const Clock::time_point start = Clock::now();
    Child& charger = startNamedCharger();
    ASSERT_TRUE(charger.waitExit(5000ms)) << charger.stderrText();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_GE(server.queries(), 1) << "the look-up never reached the name server";
    EXPECT_EQ(charger.exitCode(), 255);
    const std::string err = charger.stderrText();
    EXPECT_NE(err.find("host name 'supply.test' not looked up within 2 s: no answer from the name service\n"
                       "serial:300:open of protocol 'tcp' on server 'supply.test' on port '3002' failed\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Resource temporarily unavailable"), std::string::npos) << err;
    EXPECT_EQ(pack.received(), "") << "nothing is started without the supply";
}

TEST_F(NameLookUp, AStopDuringTheLookUpEndsItAtOnce) {
    DeafNameServer server;
    ASSERT_TRUE(server.bound());
    ScriptedPack pack;
    Child& charger = startNamedCharger();
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.queries() >= 1; }, 2000ms));
    const Clock::time_point sent = Clock::now();
    kill(charger.pid(), SIGTERM);
    ASSERT_TRUE(charger.waitExit(2000ms));
    EXPECT_LT(Clock::now() - sent, 300ms);
    EXPECT_EQ(charger.termSignal(), SIGTERM) << charger.stderrText();
    // A stop before the supply is open just ends: no time-out, no failure
    // of a system call.
    const std::string err = charger.stderrText();
    EXPECT_EQ(err.find("not looked up"), std::string::npos) << err;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
    EXPECT_EQ(err.find("unable to open connection"), std::string::npos) << err;
}

// supplyctl, as the stop command runs it after the charger: the name is
// looked up once, by the port layer, within the connect's 2 s, so each try
// ends in time and says why; a name the name server says does not exist is
// still "no such host".
TEST_F(NameLookUp, SupplyctlGivesEachTryTheConnectDeadlineAndSaysWhy) {
    DeafNameServer server("nowhere.test");
    ASSERT_TRUE(server.bound());
    struct Case {
        const char* host;
        std::string why;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        {"supply.test",
         "the name 'supply.test' was not looked up in time: the name service did not answer within 2 s",
         1900ms, 3000ms},
        {"nowhere.test", "no such host 'nowhere.test' (no IPv4 address found for it)", 0ms, 1500ms},
    };
    int runs = 0;
    for (const Case& c : cases) {
        // Two tries of the stop command's loop: neither waits on the other.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(std::string(c.host) + " try " + std::to_string(attempt));
            const std::string endpoint = std::string("tcp:") + c.host + ":3002";
            const int queriesBefore = server.queries();
            const Clock::time_point start = Clock::now();
            Child& run = spawn({.program = SUPPLYCTL_BIN,
                                .args = {endpoint, "off"},
                                .name = "supplyctl-" + std::to_string(++runs),
                                .fakeTime = false});
            ASSERT_TRUE(run.waitExit(5000ms)) << run.stderrText();
            const auto took = Clock::now() - start;
            EXPECT_GE(took, c.atLeast);
            EXPECT_LT(took, c.below);
            EXPECT_GT(server.queries(), queriesBefore) << "the look-up never reached the name server";
            EXPECT_EQ(run.exitCode(), 3);
            EXPECT_EQ(run.stdoutText(), "");
            const std::string err = run.stderrText();
            EXPECT_NE(
                err.find("supplyctl: cannot connect to the supply at " + endpoint + ": " + c.why + "\n"),
                std::string::npos)
                << err;
        }
    }
}

}  // namespace

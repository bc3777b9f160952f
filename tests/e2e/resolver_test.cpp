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
// every query and answers none.
class DeafNameServer {
   public:
    DeafNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        thread_ = std::thread([this] {
            char buf[512];
            while (!stop_) {
                pollfd ready{fd_, POLLIN, 0};
                if (poll(&ready, 1, 20) > 0 && recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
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

}  // namespace

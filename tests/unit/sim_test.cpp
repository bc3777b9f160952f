// The simulator's wires: what both kinds (a loopback TCP peer and a
// pseudo-terminal) do the same way, seen from a real client at the other
// end: a line's pace, what runs once everything scheduled went, and a line
// that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer.h"
#include "sim/line.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Clock;
using testsupport::waitUntil;

// A wire of either kind with a client connected to it, and every command
// the wire's responder got.
struct Bench {
    std::unique_ptr<sim::Wire> wire;
    int client = -1;
    std::mutex mutex;
    std::vector<std::string> commands;

    ~Bench() {
        if (client >= 0) close(client);
    }

    void take(const std::string& command) {
        std::lock_guard lock(mutex);
        commands.push_back(command);
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return commands;
    }

    // Reads until count bytes came, the deadline passed or the line ended.
    std::string read(std::size_t count, std::chrono::milliseconds deadline = 3000ms) const {
        std::string text;
        const auto end = Clock::now() + deadline;
        while (text.size() < count && Clock::now() < end) {
            pollfd ready{client, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    // Whether the line ended (end of file) within the deadline.
    bool ended(std::chrono::milliseconds deadline = 3000ms) const {
        pollfd ready{client, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(deadline.count())) != 1) return false;
        char byte;
        return ::read(client, &byte, 1) == 0;
    }
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

enum class Kind { Tcp, Line };

void connect(Kind kind, int pace, Bench* bench) {
    auto take = [bench](const std::string& command) { bench->take(command); };
    if (kind == Kind::Line) {
        sim::LineOptions options;
        options.paceBitsPerSecond = pace;
        auto line = std::make_unique<sim::LinePeer>(
            options, [take](sim::LinePeer&, const std::string& command) { take(command); });
        bench->client = open(line->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(bench->client, 0) << line->path();
        bench->wire = std::move(line);
        return;
    }
    sim::PeerOptions options;
    options.paceBitsPerSecond = pace;
    auto peer = std::make_unique<sim::LoopbackPeer>(
        0, [take](sim::LoopbackPeer&, const std::string& command) { take(command); }, options);
    bench->client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(bench->client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(waitUntil([&] { return peer->connections() == 1; }));
    bench->wire = std::move(peer);
}

const char* nameOf(Kind kind) { return kind == Kind::Tcp ? "tcp" : "line"; }

// At a line's pace the last of 77 bytes leaves 76 characters' time (10 bits
// each) after the first, never sooner; without a pace they come at once. Pieces keep their order, a later
// piece waiting for the line.
TEST(SimWire, KeepsTheLinesPace) {
    struct Case {
        Kind kind;
        int pace;
        std::chrono::milliseconds atLeast;
    };
    const std::string reply(77, 'A');
    for (const Case& c : {Case{Kind::Line, 9600, 79ms}, Case{Kind::Tcp, 9600, 79ms}, Case{Kind::Line, 0, 0ms},
                          Case{Kind::Tcp, 0, 0ms}}) {
        SCOPED_TRACE(std::string(nameOf(c.kind)) + " at " + std::to_string(c.pace));
        Bench bench;
        connect(c.kind, c.pace, &bench);
        if (::testing::Test::HasFatalFailure()) return;
        const auto start = Clock::now();
        bench.wire->sendAt({{0ms, reply.substr(0, 40)}, {0ms, reply.substr(40, 36) + "B"}});
        EXPECT_EQ(bench.read(77), reply.substr(0, 76) + "B");
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.atLeast);
        if (c.pace == 0) {
            EXPECT_LT(took, 1000ms);
        }
    }
}

// What runs after the pieces have gone runs after the last of them, on
// either wire: closing a TCP connection leaves the client the whole reply,
// then its end.
TEST(SimWire, RunsWhatComesAfterTheLastPiece) {
    for (Kind kind : {Kind::Tcp, Kind::Line}) {
        SCOPED_TRACE(nameOf(kind));
        Bench bench;
        connect(kind, 9600, &bench);
        if (::testing::Test::HasFatalFailure()) return;
        std::atomic<bool> ran{false};
        bench.wire->sendAt({{0ms, "first "}, {30ms, "second\n"}});
        bench.wire->afterSent([&] {
            ran = true;
            if (kind == Kind::Tcp) bench.wire->closeConnection();
        });
        EXPECT_FALSE(ran) << "ran before the pieces went";
        EXPECT_EQ(bench.read(13), "first second\n");
        EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
        if (kind == Kind::Tcp) {
            EXPECT_TRUE(bench.ended());
        }
        // With nothing scheduled it runs at once.
        bool now = false;
        bench.wire->afterSent([&] { now = true; });
        EXPECT_TRUE(now);
    }
}

// A line that never ends is no command: once it is longer than any command
// it is dropped, and the next command comes whole.
TEST(SimWire, DropsALineThatNeverEnds) {
    for (Kind kind : {Kind::Tcp, Kind::Line}) {
        SCOPED_TRACE(nameOf(kind));
        Bench bench;
        connect(kind, 0, &bench);
        if (::testing::Test::HasFatalFailure()) return;
        bench.write(std::string(sim::LONGEST_COMMAND + 1, 'x'));
        // The command comes once the wire has read the line before it.
        ASSERT_TRUE(waitUntil([&] {
            std::size_t received = 0;
            for (const sim::WireEvent& e : bench.wire->events())
                if (e.kind == sim::WireEvent::Kind::Received) received += e.bytes.size();
            return received > sim::LONGEST_COMMAND;
        }));
        bench.write("OUT?\r");
        ASSERT_TRUE(waitUntil([&] { return !bench.taken().empty(); }));
        EXPECT_EQ(bench.taken(), std::vector<std::string>{"OUT?\r"});
    }
}

}  // namespace

// The real charger against instruments that misbehave: a pack that floods
// the line, answers late or trickles its reply byte by byte, and a supply
// that hangs up mid-charge (and is opened again). After each fault the
// charger must still poll at its cadence, accept only whole replies that
// came in time, and not grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using testsupport::LoopbackPeer;

// Accepted polls before the fault (the memory baseline is taken after them),
// requests met with the fault, and accepted polls wanted afterwards.
constexpr int HEALTHY_BEFORE = 3;
constexpr int FAULTY_REQUESTS = 8;
constexpr int HEALTHY_AFTER = 4;

// Bytes the charger throws away before one status request, at most.
constexpr int MAX_STALE_BYTES = 16384;

// What the pack does with a status request during the fault.
enum class Fault { Flood, Late, Trickle };

const std::string HEALTHY_REPLY = statusReply({});

// The reply sent during a fault differs from the healthy one, so a report of
// it would show.
std::string faultReply() {
    StatusFields fields;
    fields.gasGauge = 0x0BAD;
    return statusReply(fields);
}

bool faulty(int request) { return request > HEALTHY_BEFORE && request <= HEALTHY_BEFORE + FAULTY_REQUESTS; }

// A pack that answers whole for a while, then misbehaves for a number of
// requests, then answers whole again. Bytes due later wait in the peer's
// timetable, so its requests keep being read.
LoopbackPeer::Responder faultyPack(Fault fault, std::chrono::milliseconds delay) {
    auto requests = std::make_shared<int>(0);  // touched by the peer's thread only
    return [=](LoopbackPeer& peer, const std::string& command) {
        if (command != "@RQ\n") return;
        const int request = ++*requests;
        if (!faulty(request)) {
            if (faulty(request - 1)) {
                // Whatever the fault left undelivered is dropped: it would
                // only delay the first healthy reply.
                peer.flood({});
                peer.dropScheduled();
            }
            peer.sendAt({{0ms, HEALTHY_REPLY}});
            return;
        }
        const std::string reply = faultReply();
        switch (fault) {
            case Fault::Flood:
                peer.flood(std::string(4096, 'Z'));
                break;
            case Fault::Late:
                peer.sendAt({{delay, reply}});
                break;
            case Fault::Trickle: {
                std::vector<testsupport::Piece> pieces;
                for (std::size_t i = 0; i < reply.size(); ++i) {
                    pieces.push_back({delay * static_cast<int>(i), reply.substr(i, 1)});
                }
                peer.sendAt(std::move(pieces));
                break;
            }
        }
    };
}

// A small send buffer keeps the backlog of a flood small.
const testsupport::PeerOptions FAULTY_PACK_OPTIONS{.sendBuffer = 16384};

// Resident memory of a process in kB, from /proc.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::vector<long long> matchesOf(const std::string& text, const std::regex& pattern) {
    std::vector<long long> values;
    for (const std::string& match : capturesOf(text, pattern)) values.push_back(std::stoll(match));
    return values;
}

// The reply texts the charger accepted, as it printed them.
std::vector<std::string> acceptedReplies(const std::string& out) {
    static const std::regex line(R"(response is ([^\n]*\n)\n)");
    return capturesOf(out, line);
}

// Every accepted poll is followed by the next one 5 seconds (of the
// charger's clock) later; a little more for the exchange itself.
void expectCadence(const std::string& out) {
    const std::vector<long long> times = matchesOf(out, std::regex(R"(\ntime: (\d+)\n)"));
    for (std::size_t i = HEALTHY_BEFORE + 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 5) << "report " << i;
        EXPECT_LE(times[i] - times[i - 1], 7) << "report " << i;
    }
}

// Resident memory after the fault may exceed the baseline by at most this:
// growth per poll would show many times over.
constexpr long RSS_SLACK_KB = 64;

class ChargerUnderFaults : public Sandbox {};

TEST_F(ChargerUnderFaults, PackFaultsLeaveThePollingAndMemoryAsTheyWere) {
    struct Case {
        const char* name;
        Fault fault;
        std::chrono::milliseconds delay;  // real time
        const char* fakeTime;             // the charger's clock
        bool faultyRepliesAccepted;
    };
    // At ten times speed the charger waits 200 ms for a reply and sleeps
    // 500 ms: a reply 450 ms late lands in the sleep. At three times speed
    // a reply of 77 bytes 3 ms apart takes about 230 ms, inside the 667 ms
    // the charger gathers for, and no pause in it comes near the 33 ms quiet
    // gap: it is read whole.
    const Case cases[] = {
        {"flood", Fault::Flood, std::chrono::milliseconds(0), "+0 x20", false},
        {"late", Fault::Late, std::chrono::milliseconds(450), "+0 x10", false},
        {"byte by byte", Fault::Trickle, std::chrono::milliseconds(3), "+0 x3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer pack(PACK_PORT, faultyPack(c.fault, c.delay), FAULTY_PACK_OPTIONS);
        RecordingSupply supply;
        SpawnOptions options;
        options.fakeTimeSpec = c.fakeTime;
        options.name = std::string("charger-") + std::to_string(static_cast<int>(c.fault));
        Child& charger = startCharger(options);

        ASSERT_TRUE(charger.waitForStdout("response is ", HEALTHY_BEFORE));
        const long before = residentKb(charger.pid());
        const int wanted = HEALTHY_BEFORE + (c.faultyRepliesAccepted ? FAULTY_REQUESTS : 0) + HEALTHY_AFTER;
        ASSERT_TRUE(charger.waitForStdout("response is ", wanted, std::chrono::seconds(60)));
        const long after = residentKb(charger.pid());
        ASSERT_TRUE(charger.running());
        charger.stop(SIGKILL);

        const std::string out = charger.stdoutText();
        const std::string err = charger.stderrText();
        EXPECT_GT(countOf(pack.received(), "@RQ\n"), HEALTHY_BEFORE + FAULTY_REQUESTS);
        const std::vector<std::string> accepted = acceptedReplies(out);
        const auto faulty = std::count(accepted.begin(), accepted.end(), faultReply());
        EXPECT_EQ(faulty, c.faultyRepliesAccepted ? FAULTY_REQUESTS : 0);
        EXPECT_EQ(std::count(accepted.begin(), accepted.end(), HEALTHY_REPLY) + faulty,
                  static_cast<long>(accepted.size()));
        expectCadence(out);
        EXPECT_GT(before, 0);
        EXPECT_LE(after, before + RSS_SLACK_KB) << "VmRSS " << before << " kB, then " << after << " kB";

        const std::vector<long long> discarded =
            matchesOf(err, std::regex(R"(discarded (\d+) stale bytes from the pack\n)"));
        EXPECT_EQ(discarded.empty(), c.faultyRepliesAccepted) << err;
        for (long long count : discarded) EXPECT_LE(count, MAX_STALE_BYTES);
        if (c.fault == Fault::Flood) {
            EXPECT_NE(std::find(discarded.begin(), discarded.end(), MAX_STALE_BYTES), discarded.end());
            EXPECT_GT(pack.floodedBytes(), static_cast<long long>(FAULTY_REQUESTS) * MAX_STALE_BYTES);
        }
    }
}

TEST_F(ChargerUnderFaults, SupplyThatHangsUpIsOpenedAgainAndThePackStillPolled) {
    ScriptedPack pack({}, PackStep::answer(HEALTHY_REPLY));
    RecordingSupply supply;
    Child& charger = startCharger();

    ASSERT_TRUE(charger.waitForStdout("response is ", HEALTHY_BEFORE));
    supply.peer().closeConnection();
    // The next current command finds the connection closed and opens it
    // again; the baseline is taken once that has been done.
    ASSERT_TRUE(charger.waitForStderr("connection to the supply open again"));
    const int reopenedAt = countOf(charger.stdoutText(), "response is ");
    const long before = residentKb(charger.pid());
    ASSERT_TRUE(charger.waitForStdout("response is ", reopenedAt + HEALTHY_AFTER));
    const long after = residentKb(charger.pid());
    ASSERT_TRUE(charger.running());
    charger.stop(SIGKILL);

    const std::string out = charger.stdoutText();
    const std::string err = charger.stderrText();
    const std::regex failed(R"(serial:118:err: sendStr wrote -1 of (\d+) bytes: Broken pipe\n)");
    const std::vector<long long> failures = matchesOf(err, failed);
    ASSERT_EQ(failures.size(), 1u) << err;
    EXPECT_EQ(failures[0], static_cast<long long>(currentCommand(45.0).size()));
    EXPECT_EQ(supply.peer().connections(), 2);
    for (const std::string& reply : acceptedReplies(out)) EXPECT_EQ(reply, HEALTHY_REPLY);
    expectCadence(out);
    EXPECT_LE(after, before + RSS_SLACK_KB) << "VmRSS " << before << " kB, then " << after << " kB";
}

}  // namespace

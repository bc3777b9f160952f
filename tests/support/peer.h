// Test fixtures: a configurable TCP peer on loopback that plays every
// instrument and device server the tests need, a model of the supply, and a
// pseudo-terminal pair.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/model.h"
#include "sim/peer.h"

namespace testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using sim::Clock;
using sim::listenOnLoopback;
using sim::LoopbackPeer;
using sim::PeerOptions;
using sim::Piece;
using sim::readFile;
using sim::TaskQueue;
using sim::waitUntil;

// A peer's failures are the running test's.
bool reportPeerFailuresToTest();
inline const bool PEER_FAILURES_REPORTED = reportPeerFailuresToTest();

// What the supply model was last told.
struct SupplyState {
    std::atomic<bool> output{false};
    std::atomic<double> amperes{0.0};
    std::atomic<double> volts{0.0};
};

// A small model of the supply for a LoopbackPeer: it takes OUT 1/0, ISET x,
// VSET x and CLR into state, and answers OUT?, ISET?, VSET?, IOUT? and VOUT?
// from it the way the Xantrex supply does ("ISET 45.0000\r", "OUT 1\r"); as
// a supply of the SCPI model, OUTP ON/OFF, CURR x, VOLT x and *CLS, and
// OUTP?, CURR?, VOLT?, MEAS:CURR?, MEAS:VOLT?, *IDN? and SYST:ERR? (no
// error), with bare answers ("45.0000\n", "1\n"). With the output on, a
// pack draws the set current at the set voltage, with it off both read 0.
// Anything else gets no answer.
//
// manner makes it a supply behind a line that echoes (every line it gets,
// after a delay), one that answers late or never, or one whose output and
// setpoints do not follow its commands.
struct SupplyManner {
    std::optional<std::chrono::milliseconds> echo = std::nullopt;  // none: no echo
    std::optional<std::chrono::milliseconds> answer = 0ms;         // none: queries never answered
    bool follows = true;
};
LoopbackPeer::Responder modelSupply(std::shared_ptr<SupplyState> state, SupplyManner manner = {},
                                    sim::SupplyModel model = sim::SupplyModel::Xantrex);

// A pseudo-terminal pair standing in for a serial line: the program opens
// slavePath, the test reads and writes master and inspects the settings.
struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    // Reads from master until at least count bytes arrived or the deadline.
    std::string readMaster(std::size_t count, std::chrono::milliseconds deadline = 3000ms);
};

// Collects what a block of code writes on a standard stream (1 or 2).
class CaptureFd {
   public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    // Stops capturing (if still capturing) and returns the text.
    std::string finish();

   private:
    int fd_;
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

// Counts the non-overlapping occurrences of needle in text.
int countOf(const std::string& text, const std::string& needle);

}  // namespace testsupport

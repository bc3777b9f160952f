// Test fixtures: a configurable TCP peer on loopback that plays every
// instrument and device server the tests need, sim's supply behind it in
// the manners only a test needs, and a pseudo-terminal pair.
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

// The supply a modelSupply plays: sim's supply, with nothing on its output
// that draws current (so that it reads back its voltage setpoint and no
// current while on), behind a lock, as the peer's thread changes it while
// the test reads it.
class SupplyState {
   public:
    bool output() const;
    double amperes() const;  // ISET
    double volts() const;    // VSET
    void setOutput(bool on);
    void setAmperes(double amperes);
    void setVolts(double volts);
    // Takes one line the supply got (a command or a query in the model's
    // language, with or without its line end); returns the answer,
    // terminator included, or "" for none. A line end alone (one that ends
    // a command cut off half-way) is no command. A supply that does not
    // follow answers but keeps its state as it was.
    std::string take(const std::string& line, sim::SupplyModel model, bool follows = true);

   private:
    mutable std::mutex mutex_;
    sim::Supply supply_{};
    sim::Pack pack_{};  // never enabled: it draws nothing
};

// A LoopbackPeer's responder that plays state as a supply of the model: every
// command and query goes through sim's supply (sim::supplyCommand), and
// anything it does not answer gets no answer.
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

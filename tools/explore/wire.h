// An instrument's end of the charger's line to it: the tests' loopback TCP
// peer on the instrument's fixed port, or a pseudo-terminal behind the
// device path a charger built for serial lines opens. Both record what
// happened on the wire with real times, in the same events, and answer each
// command through the same responder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "schedule.h"
#include "sim/peer.h"

namespace explore {

using Event = sim::LoopbackPeer::Event;

// The commands the charger sent, taken from a wire's events as they come:
// the text up to a line end, without it; an unfinished command ends with
// its connection.
class Commands {
   public:
    // Calls found(text) for each command that e completes.
    template <typename Found>
    void take(const Event& e, Found found) {
        if (e.kind != Event::Kind::Received) return;
        if (e.connection != connection_) pending_.clear();
        connection_ = e.connection;
        pending_ += e.bytes;
        for (std::size_t end; (end = pending_.find_first_of("\r\n")) != std::string::npos;) {
            const std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!text.empty()) found(text);
        }
    }

   private:
    std::string pending_;
    int connection_ = -1;
};

class Wire {
   public:
    // Called on the wire's own thread with each command (text up to and
    // including "\r" or "\n").
    using Responder = std::function<void(Wire& wire, const std::string& command)>;

    virtual ~Wire() = default;
    // Sends bytes at once; false when nobody is on the line.
    virtual bool send(const std::string& bytes) = 0;
    // Sends each piece at its offset from now, in order.
    virtual void sendAt(std::vector<sim::Piece> pieces) = 0;
    virtual std::vector<Event> events() const = 0;
    virtual std::vector<Event> eventsFrom(std::size_t first) const = 0;
    virtual void stopReading() = 0;
    virtual void resumeReading() = 0;
    // Ends the charger's connection as a fault of this kind does (closed,
    // refused, accepted and closed, no longer accepted, hung up); false for
    // a kind that ends nothing on this wire.
    virtual bool end(const Fault& fault) = 0;
    // What a lasting end undoes when it is over: listening, accepting, the
    // line back.
    virtual void restore(const Fault& fault) = 0;
    // Whether every connection the charger made has ended.
    virtual bool allEnded() const = 0;
};

// A loopback TCP peer on port.
std::unique_ptr<Wire> tcpWire(std::uint16_t port, Wire::Responder responder);

// A pseudo-terminal, reached by the charger through the symbolic link at
// path (which it makes). A connection is an open of the line by the
// charger, seen through the file system's open and close notices.
std::unique_ptr<Wire> lineWire(const std::string& path, Wire::Responder responder);

}  // namespace explore

#include "wire.h"

#include "sim/line.h"

namespace explore {

namespace {

// What every wire does as its simulator's wire does it.
class SimWire : public Wire {
   public:
    explicit SimWire(sim::Wire& wire) : wire_(wire) {}
    bool send(const std::string& bytes) override { return wire_.send(bytes); }
    void sendAt(std::vector<sim::Piece> pieces) override { wire_.sendAt(std::move(pieces)); }
    std::vector<Event> events() const override { return wire_.events(); }
    std::vector<Event> eventsFrom(std::size_t first) const override { return wire_.eventsFrom(first); }
    void stopReading() override { wire_.stopReading(); }
    void resumeReading() override { wire_.resumeReading(); }

   private:
    sim::Wire& wire_;
};

class TcpWire : public SimWire {
   public:
    TcpWire(std::uint16_t port, Responder responder)
        : SimWire(peer_), peer_(port, [this, responder](sim::LoopbackPeer&, const std::string& command) {
              responder(*this, command);
          }) {}

    // Closed, and then connects refused, accepted and closed, or never
    // answered.
    bool end(const Fault& fault) override {
        switch (fault.kind) {
            case Kind::Close:
                peer_.closeConnection();
                return true;
            case Kind::Refuse:
                peer_.stopListening();
                return true;
            case Kind::AcceptClose:
                peer_.refuseConnections(std::string());
                peer_.closeConnection();
                return true;
            case Kind::NoAccept:
                peer_.fillAcceptQueue();
                peer_.closeConnection();
                return true;
            default:
                return false;
        }
    }

    void restore(const Fault& fault) override {
        switch (fault.kind) {
            case Kind::Refuse:
                peer_.listenAgain();
                break;
            case Kind::AcceptClose:
                peer_.refuseConnections(std::nullopt);
                break;
            case Kind::NoAccept:
                peer_.acceptAgain();
                break;
            default:
                break;
        }
    }

    bool allEnded() const override {
        int open = 0;
        for (const Event& e : peer_.events()) {
            if (e.kind == Event::Kind::Accepted) ++open;
            if (e.kind == Event::Kind::PeerClosed || e.kind == Event::Kind::HungUp) --open;
        }
        return open <= 0;
    }

   private:
    sim::LoopbackPeer peer_;
};

// A pseudo-terminal behind the device path, raw from the start: nothing
// written to it before the charger has set it up comes back as if the
// charger had sent it.
class LineWire : public SimWire {
   public:
    LineWire(const std::string& path, Responder responder)
        : SimWire(line_), line_({path}, [this, responder](sim::LinePeer&, const std::string& command) {
              responder(*this, command);
          }) {}

    // Hung up (mode 0), to be opened again at once, or the line gone until
    // restore().
    bool end(const Fault& fault) override {
        if (fault.kind != Kind::Hangup) return false;
        if (fault.mode == 0) {
            line_.closeConnection();
        } else {
            line_.removeLine();
        }
        return true;
    }

    void restore(const Fault& fault) override {
        if (fault.kind == Kind::Hangup) line_.restoreLine();
    }

    bool allEnded() const override { return line_.allClosed(); }

   private:
    sim::LinePeer line_;
};

}  // namespace

std::unique_ptr<Wire> tcpWire(std::uint16_t port, Wire::Responder responder) {
    return std::make_unique<TcpWire>(port, std::move(responder));
}

std::unique_ptr<Wire> lineWire(const std::string& path, Wire::Responder responder) {
    return std::make_unique<LineWire>(path, std::move(responder));
}

}  // namespace explore

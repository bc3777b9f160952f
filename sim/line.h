// A serial line's wire: a pseudo-terminal whose slave end stands in for the
// instrument's serial line, the instrument playing at the master end.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "sim/peer.h"

namespace sim {

// How a line is made.
struct LineOptions {
    // A symbolic link to the line made at this path (removed at the end),
    // where a client built for a device path opens it; empty: none.
    std::string link{};
    // The line starts raw, so that nothing written to it before the client
    // has set it up comes back as if the client had sent it; otherwise it
    // keeps the settings a terminal line starts with (echo, line editing,
    // XON/XOFF, output processing), as a serial port does after boot.
    bool raw = true;
    // Bits per second of the line whose pace sendAt keeps (0: none).
    int paceBitsPerSecond = 0;
    // Told of the client's opens and closes (see Wire::Watcher).
    Wire::Watcher watcher = nullptr;
};

// The line's wire holds the slave open itself, so that the master keeps
// working while no client has the line open, and watches the slave for
// opens and closes: a client's open is a connection, its close the
// connection's end (the wire's own are left out by count). Each command
// (text up to and including "\r" or "\n") goes to the responder on the
// wire's own thread.
class LinePeer : public Wire {
   public:
    using Responder = std::function<void(LinePeer& line, const std::string& command)>;

    LinePeer(LineOptions options, Responder responder);
    ~LinePeer() override;

    // The slave's device path ("/dev/pts/3"); empty when the line could not
    // be made.
    std::string path() const;

    bool send(const std::string& bytes) override;

    // The terminal's own hang-up, after which the line can be opened again
    // at once; where a hang-up is not allowed, the line is taken away and a
    // new one made at once.
    void closeConnection() override;
    // The line gone (its master closed, its link removed, as a serial
    // adapter unplugged) until restoreLine().
    void removeLine();
    void restoreLine();
    // Whether every open of the line by a client has been closed.
    bool allClosed() const;

   private:
    void makeLine();
    void dropLine();
    void note(WireEvent::Kind kind, std::string bytes = {});
    bool write(const std::string& bytes);
    void takeNotices();
    int sendDue();
    std::vector<std::string> readLine();
    void run();

    const LineOptions options_;
    const Responder responder_;
    std::string slavePath_;
    int master_ = -1;
    int slave_ = -1;
    int notices_ = -1;
    int watch_ = -1;
    // The thread's own opens and closes of the slave not yet seen as notices.
    int ownOpens_ = 0;
    int ownCloses_ = 0;
    std::atomic<bool> stop_{false};
    int connection_ = 0;
    int clientOpens_ = 0;
    std::string pending_;
};

}  // namespace sim

// The instruments' wires: an instrument's end of the charger's line to it,
// which records every byte with real times and answers each command through
// a responder, optionally at the pace of a serial line. Two kinds: a TCP
// peer (LoopbackPeer here, with the faults a device server can show: a
// refused or never answered connect, a hang-up, a reader that stops
// reading) and a pseudo-terminal standing for a serial line (LinePeer,
// sim/line.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/instrument.h"

namespace sim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where a peer reports what it could not do (a port it could not take);
// standard error unless a test framework installs its own.
using FailureReporter = void (*)(const std::string& what);
void setFailureReporter(FailureReporter reporter);

// The whole contents of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Waits until cond() holds or the deadline passes; returns cond()'s last value.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 5000ms);

// A TCP socket bound to the IPv4 address host (host byte order) and port
// (an ephemeral port when 0), with SO_REUSEADDR so that a port just left can
// be taken again, and listening with backlog; with a negative backlog only
// bound, which keeps the port taken (connects to it are refused) until a
// listener takes it again. typeFlags are socket()'s (SOCK_CLOEXEC,
// SOCK_NONBLOCK). Returns it, or -1 with errno (nothing left open) when the
// port cannot be had.
int tcpSocket(std::uint32_t host, std::uint16_t port, int backlog, int typeFlags);
// The same on 127.0.0.1.
int listenOnLoopback(std::uint16_t port, int backlog, int typeFlags = 0);

// The longest text a wire holds while waiting for its line end: a line
// that never ends is not a command, and is dropped.
constexpr std::size_t LONGEST_COMMAND = 256;

// What happened on a wire, in order, with real times: every connection
// accepted or turned away, every byte received and sent, every end of a
// connection.
struct WireEvent {
    enum class Kind { Accepted, Refused, Received, Sent, PeerClosed, HungUp };
    Kind kind;
    Clock::time_point at;
    std::string bytes;  // Received and Sent
    int connection;     // 1 for the first connection accepted
};

// What a wire has still to send, by when each piece is due. At a line's
// pace (bits per second of an 8N1 line, 0: none) each byte is a piece of
// its own, one character's time after the one before.
class Timetable {
   public:
    explicit Timetable(int paceBitsPerSecond = 0);
    void add(std::vector<Piece> pieces);
    bool empty() const { return pieces_.empty(); }
    void clear() { pieces_.clear(); }
    // The first piece's bytes when it is due, else nullptr.
    std::string* due();
    // Takes count bytes of the first piece as sent, and the piece once all
    // of it went.
    void sent(std::size_t count);
    // Milliseconds until the first piece is due (0: now), at most limit.
    int wait(int limit) const;

   private:
    std::multimap<Clock::time_point, std::string> pieces_;
    Clock::duration character_{};
    Clock::time_point last_{};
};

// Work that other threads hand to one thread, the owner of some
// descriptors, each caller waiting until its task has run there.
class TaskQueue {
   public:
    // Runs task on the owner's thread: at once when called from it;
    // otherwise queued, the owner woken by wake(), and waited for.
    void run(std::thread::id owner, const std::function<void()>& task, const std::function<void()>& wake);
    // On the owner's thread: runs the tasks queued so far.
    void runQueued();

   private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::function<void()>> tasks_;
    long long posted_ = 0;
    long long finished_ = 0;
};

// What an instrument's end of a line does, whatever carries it: the
// record of what happened on it, the pieces it has still to send, and the
// thread that owns its descriptors (started by the kind of wire, which
// ends it before this goes).
class Wire {
   public:
    // Told, on the wire's own thread, of each connection accepted or
    // turned away and each end of one; from is the client's address where
    // the wire knows it ("127.0.0.1:40000"), else empty.
    using Watcher = std::function<void(WireEvent::Kind kind, const std::string& from)>;

    virtual ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Sends bytes at once; false when nobody is on the line or not all went.
    virtual bool send(const std::string& bytes) = 0;
    // Ends the current connection from the instrument's side.
    virtual void closeConnection() = 0;

    // Sends each piece at its offset from now, in order, without holding up
    // the reading of commands (at a line's pace, when the wire has one).
    void sendAt(std::vector<Piece> pieces);
    // Forgets the pieces not sent yet.
    void dropScheduled();
    // Runs action on the wire's thread once every piece scheduled so far
    // has gone (at once when none is waiting).
    void afterSent(std::function<void()> action);
    // Leaves what arrives unread, so that the sender's buffers fill; and
    // reads again.
    void stopReading();
    void resumeReading();
    std::vector<WireEvent> events() const;
    std::vector<WireEvent> eventsFrom(std::size_t first) const;

   protected:
    explicit Wire(int paceBitsPerSecond);
    // Wakes the wire's thread from its poll.
    void wake();
    // Empties the wake pipe, once the poll saw it.
    void drainWake();
    // Runs task on the wire's thread (at once when called from it) and
    // waits until it has run.
    void inThread(const std::function<void()>& task);
    // With mutex_ held: forgets what is scheduled; after a send, what is to
    // run now that all went (nothing while pieces wait).
    void clearScheduledLocked();
    std::function<void()> takeAfterSentLocked();

    mutable std::mutex mutex_;
    std::vector<WireEvent> events_;
    Timetable timetable_;
    std::atomic<bool> reading_{true};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;

    // On the wire's thread: runs the tasks other threads handed it.
    void runTasks() { tasks_.runQueued(); }

   private:
    std::function<void()> afterSent_;
    TaskQueue tasks_;
};

// How a peer meets its connections.
struct PeerOptions {
    // A new connection replaces the current one (a device server that lets
    // a new client take the line, as ser2net's kickolduser does); otherwise
    // it waits until the current one has ended.
    bool takeOver = false;
    // Every connection gets this text and is closed at once (a device
    // server refusing a client, as ser2net's "Port already in use").
    std::optional<std::string> refusal = std::nullopt;
    // Socket buffer sizes of the connections (SO_RCVBUF, SO_SNDBUF); 0
    // leaves the system's. The kernel rounds them up to its minimum.
    int receiveBuffer = 0;
    int sendBuffer = 0;
    // The IPv4 address it listens on, in host byte order (127.0.0.1).
    std::uint32_t host = 0x7F000001;
    // Bits per second of the serial line behind the device server whose
    // pace sendAt keeps (0: none).
    int paceBitsPerSecond = 0;
    // Told of the connections (see Wire::Watcher).
    Wire::Watcher watcher = nullptr;
};

// A TCP listener on 127.0.0.1 (an ephemeral port unless one is given; inside
// a test's network namespace the fixed ports are free) that accepts one
// connection at a time, records every byte it receives, and answers each
// command (text up to and including "\r" or "\n") through the responder,
// which runs on the peer's own thread and may call send(), sendAt(),
// flood(), closeConnection() and the other controls.
//
// The peer's thread never sleeps: pieces due later wait in a timetable, so
// commands keep being read while answers are pending.
class LoopbackPeer : public Wire {
   public:
    using Responder = std::function<void(LoopbackPeer& peer, const std::string& command)>;

    // A command and when it arrived.
    struct Arrival {
        std::string command;
        Clock::time_point at;
    };

    // What happened on the wire (flood() noise is only counted).
    using Event = WireEvent;

    explicit LoopbackPeer(std::uint16_t port = 0, Responder responder = nullptr, PeerOptions options = {});
    ~LoopbackPeer() override;

    std::uint16_t port() const { return port_; }
    // Why it could not listen when made (an errno), 0 when it listens.
    int startError() const { return startError_; }
    std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    void setResponder(Responder responder);

    // Everything received so far, over all connections.
    std::string received() const;
    // The bytes of each connection accepted so far, in order.
    std::vector<std::string> receivedByConnection() const;
    // Every command so far with its arrival time (real time).
    std::vector<Arrival> arrivals() const;
    // Waits until the received bytes satisfy cond.
    bool waitForReceived(const std::function<bool(const std::string&)>& cond,
                         std::chrono::milliseconds deadline = 5000ms) const;
    // Connections accepted so far (refused ones included).
    int connections() const { return connections_.load(); }
    // To the connected client.
    bool send(const std::string& bytes) override;
    // While chunk is not empty, sends it again whenever the connection takes
    // more (a line full of noise); an empty chunk stops it.
    void flood(std::string chunk);
    long long floodedBytes() const { return flooded_.load(); }

    // Hangs up: closes the current connection (the listener stays open).
    void closeConnection() override;
    // Closes the connection and the listener: connects are refused. The
    // port stays bound, so nothing else takes it, until listenAgain().
    void stopListening();
    void listenAgain();
    // Stops accepting and fills the accept queue: a further connect is
    // never answered.
    void fillAcceptQueue();
    // Undoes fillAcceptQueue: the queue's own connections are dropped and
    // new ones are accepted again.
    void acceptAgain();
    // While text is set, every new connection gets it and is closed at once,
    // as with PeerOptions::refusal; nullopt takes connections again.
    void refuseConnections(std::optional<std::string> text);

   private:
    void run();
    void accept();
    void readClient(int client);
    void writeClient(int client);
    // Sends what is due; *then is what is to run once all went.
    void writeDue(int client, std::function<void()>* then);
    // Tells the watcher, if any.
    void tell(Event::Kind kind, const std::string& from = {}) const;
    int openListener();
    // Appends to the events; the caller holds mutex_.
    void noteLocked(Event::Kind kind, std::string bytes = {});
    // Bytes that reached this end: in all, among the events, and in the
    // connection's own record.
    void receivedLocked(const std::string& bytes);

    const PeerOptions options_;
    int listenFd_ = -1;
    int placeholderFd_ = -1;   // holds the port while not listening
    std::vector<int> queued_;  // connects that fill the accept queue
    std::uint16_t port_ = 0;
    int startError_ = 0;
    std::atomic<int> clientFd_{-1};
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepting_{true};
    std::atomic<long long> flooded_{0};
    mutable std::condition_variable changed_;
    std::string received_;
    std::vector<std::string> byConnection_;
    std::vector<Arrival> arrivals_;
    std::optional<std::string> refusing_;
    std::string pending_;  // the current connection's unfinished command
    std::string floodChunk_;
    Responder responder_;
};

}  // namespace sim

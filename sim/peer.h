// The instruments' TCP wire: a peer on loopback that accepts the charger's
// connection, records every byte with real times and answers each command
// through a responder, with the faults a device server can show (a refused
// or never answered connect, a hang-up, a reader that stops reading).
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

// A TCP socket listening on 127.0.0.1:port (an ephemeral port when 0), with
// SO_REUSEADDR so that a port just left can be taken again; typeFlags are
// socket()'s (SOCK_CLOEXEC, SOCK_NONBLOCK). Returns it, or -1 (nothing left
// open) when the port cannot be had.
int listenOnLoopback(std::uint16_t port, int backlog, int typeFlags = 0);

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
class LoopbackPeer {
   public:
    using Responder = std::function<void(LoopbackPeer& peer, const std::string& command)>;

    // A command and when it arrived.
    struct Arrival {
        std::string command;
        Clock::time_point at;
    };

    // What happened on the wire, in order, with real times: every
    // connection accepted or turned away, every byte received and sent,
    // every end of a connection (flood() noise is only counted).
    struct Event {
        enum class Kind { Accepted, Refused, Received, Sent, PeerClosed, HungUp };
        Kind kind;
        Clock::time_point at;
        std::string bytes;  // Received and Sent
        int connection;     // 1 for the first connection accepted
    };

    explicit LoopbackPeer(std::uint16_t port = 0, Responder responder = nullptr, PeerOptions options = {});
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }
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
    // Everything that happened on the wire so far; eventsFrom(n) only
    // what came after the first n.
    std::vector<Event> events() const;
    std::vector<Event> eventsFrom(std::size_t first) const;

    // Sends bytes to the connected client at once; false when none is
    // connected or not all went.
    bool send(const std::string& bytes);
    // Sends each piece at its offset from now, in order, without holding up
    // the reading of commands.
    void sendAt(std::vector<Piece> pieces);
    // Forgets the pieces not sent yet.
    void dropScheduled();
    // While chunk is not empty, sends it again whenever the connection takes
    // more (a line full of noise); an empty chunk stops it.
    void flood(std::string chunk);
    long long floodedBytes() const { return flooded_.load(); }

    // Hangs up: closes the current connection (the listener stays open).
    void closeConnection();
    // Closes the connection and the listener: connects are refused. The
    // port stays bound, so nothing else takes it, until listenAgain().
    void stopListening();
    void listenAgain();
    // Leaves what arrives unread, so that the sender's buffers fill; and
    // reads again.
    void stopReading();
    void resumeReading();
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
    // Runs task on the peer's thread (at once when called from it) and
    // waits until it has run.
    void inThread(const std::function<void()>& task);
    void wake();
    void accept();
    void readClient(int client);
    void writeClient(int client);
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
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> clientFd_{-1};
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> accepting_{true};
    std::atomic<long long> flooded_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string received_;
    std::vector<std::string> byConnection_;
    std::vector<Arrival> arrivals_;
    std::vector<Event> events_;
    std::optional<std::string> refusing_;
    std::string pending_;  // the current connection's unfinished command
    std::multimap<Clock::time_point, std::string> timetable_;
    std::string floodChunk_;
    TaskQueue tasks_;
    Responder responder_;
    std::thread thread_;
};

}  // namespace sim

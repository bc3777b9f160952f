/*
 * Supports the simulated instruments with test helpers and network plumbing. Wire is the base of a
 * peer: it owns a non-blocking wake pipe that interrupts the peer thread's poll, a TaskQueue that
 * runs a caller's closure on that thread and waits for it, a Timetable of scheduled pieces (paced
 * per character when a bit rate is given), and a log of events. LoopbackPeer listens on TCP,
 * serves one client at a time, splits what it reads into line-ended commands for a responder, and
 * sends due pieces or flood noise when the socket can take them. Failures go to a reporter that
 * can be replaced.
 */
#include "sim/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace sim {

std::string readFile(const std::string& path) {
    // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Checks every 2 ms. At the deadline the condition is tested once more, so one that turns true at
// the last moment still counts.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A negative backlog binds without listening, which holds a port while connects to it are refused.
int tcpSocket(std::uint32_t host, std::uint16_t port, int backlog, int typeFlags) {
    int fd = socket(AF_INET, SOCK_STREAM | typeFlags, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets the port be bound again at once after an earlier socket on it was closed.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
        // errno is saved across close so the caller can still report why the bind or listen
        // failed.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int listenOnLoopback(std::uint16_t port, int backlog, int typeFlags) {
    return tcpSocket(INADDR_LOOPBACK, port, backlog, typeFlags);
}

namespace {

void toStandardError(const std::string& what) { fprintf(stderr, "%s\n", what.c_str()); }

// Writes to standard error until setFailureReporter replaces it.
FailureReporter reporter = toStandardError;

void fail(const std::string& what) { reporter(what); }

}  // namespace

void setFailureReporter(FailureReporter next) { reporter = next; }

Wire::Wire(int paceBitsPerSecond) : timetable_(paceBitsPerSecond) {
    int wake[2];
    // Non-blocking on both ends: wake never blocks on a full pipe, and drainWake stops once the
    // pipe is empty. If the pipe cannot be made, both ends stay -1 and wake does nothing.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(std::string("wire: pipe: ") + std::strerror(errno));
        return;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
}

Wire::~Wire() {
    for (int fd : {wakeRead_, wakeWrite_}) {
        if (fd >= 0) close(fd);
    }
}

void Wire::sendAt(std::vector<Piece> pieces) {
    {
        std::lock_guard lock(mutex_);
        timetable_.add(std::move(pieces));
    }
    // The wake makes the thread compute its poll timeout again from the new first piece.
    wake();
}

void Wire::dropScheduled() {
    std::lock_guard lock(mutex_);
    clearScheduledLocked();
}

// Runs on the wire's thread. While pieces are still scheduled, the action is stored, replacing any
// stored earlier, and runs once the last piece has gone; otherwise it runs at once. Capturing by
// reference holds because inThread waits until the task has run.
void Wire::afterSent(std::function<void()> action) {
    inThread([&] {
        {
            std::lock_guard lock(mutex_);
            if (!timetable_.empty()) {
                afterSent_ = std::move(action);
                return;
            }
        }
        action();
    });
}

void Wire::stopReading() {
    // The thread stops polling for input from its next round, and the wake starts that round now.
    reading_ = false;
    wake();
}

void Wire::resumeReading() {
    reading_ = true;
    wake();
}

std::vector<WireEvent> Wire::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// An index at or past the end gives an empty list, so a caller can poll for new events with the
// count it has already seen.
std::vector<WireEvent> Wire::eventsFrom(std::size_t first) const {
    std::lock_guard lock(mutex_);
    if (first >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end()};
}

void Wire::wake() {
    char byte = 0;
    // EAGAIN means the pipe is full, so a byte is already waiting to wake the thread.
    if (wakeWrite_ >= 0 && write(wakeWrite_, &byte, 1) < 0 && errno != EAGAIN) perror("wire wake");
}

void Wire::drainWake() {
    char drain[64];
    while (read(wakeRead_, drain, sizeof drain) > 0) {
    }
}

// On the wire's own thread the task runs directly; from any other thread it is queued and the
// caller waits for it.
void Wire::inThread(const std::function<void()>& task) {
    tasks_.run(thread_.get_id(), task, [this] { wake(); });
}

void Wire::clearScheduledLocked() {
    timetable_.clear();
    afterSent_ = nullptr;
}

std::function<void()> Wire::takeAfterSentLocked() {
    // The action is given out once, and only after the last scheduled piece has been sent.
    if (!timetable_.empty()) return nullptr;
    return std::exchange(afterSent_, nullptr);
}

// At 9600 bits per second a character takes 10 s / 9600, about 1.04 ms.
Timetable::Timetable(int paceBitsPerSecond) {
    // One start, eight data and one stop bit per character.
    if (paceBitsPerSecond > 0)
        character_ =
            std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)) / paceBitsPerSecond;
}

// Piece times are relative to now. With pacing, each character becomes its own entry one character
// time after the previous one: "AB" at 0 and 9600 bps puts A at now and B about 1.04 ms later.
void Timetable::add(std::vector<Piece> pieces) {
    const auto now = Clock::now();
    for (Piece& piece : pieces) {
        auto due = now + piece.at;
        if (character_.count() == 0) {
            // Pieces due at the same moment keep their order in the multimap.
            pieces_.emplace(due, std::move(piece.bytes));
            continue;
        }
        // A piece never starts before the one still waiting has finished; with nothing waiting, it
        // keeps its own time.
        if (!pieces_.empty()) due = std::max(due, last_ + character_);
        for (char c : piece.bytes) {
            pieces_.emplace(due, std::string(1, c));
            last_ = due;
            due += character_;
        }
    }
}

// The pointer is into the map and stays valid only until the map next changes; callers use it
// under the wire's mutex.
std::string* Timetable::due() {
    if (pieces_.empty() || pieces_.begin()->first > Clock::now()) return nullptr;
    return &pieces_.begin()->second;
}

// A partial send removes only the sent prefix, so the rest stays first in line.
void Timetable::sent(std::size_t count) {
    if (pieces_.empty()) return;
    std::string& first = pieces_.begin()->second;
    first.erase(0, count);
    if (first.empty()) pieces_.erase(pieces_.begin());
}

int Timetable::wait(int limit) const {
    if (pieces_.empty()) return limit;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(pieces_.begin()->first - Clock::now()).count();
    if (wait <= 0) return 0;
    // One millisecond is added so that poll does not wake just before a due time that the cast
    // rounded down: 2.6 ms becomes 3.
    return static_cast<int>(std::min<long long>(limit, wait + 1));
}

// Port 0 lets the kernel choose; getsockname then reads the port that was actually given.
LoopbackPeer::LoopbackPeer(std::uint16_t port, Responder responder, PeerOptions options)
    : Wire(options.paceBitsPerSecond),
      options_(std::move(options)),
      port_(port),
      responder_(std::move(responder)) {
    listenFd_ = openListener();
    if (listenFd_ < 0) {
        // errno is kept before fail can change it.
        startError_ = errno;
        fail("LoopbackPeer: cannot listen on port " + std::to_string(port));
    } else {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { run(); });
}

LoopbackPeer::~LoopbackPeer() {
    // The thread is joined before any descriptor is closed, so it never polls a closed one.
    stop_ = true;
    wake();
    thread_.join();
    int client = clientFd_.exchange(-1);
    if (client >= 0) close(client);
    for (int fd : queued_) close(fd);
    for (int fd : {listenFd_, placeholderFd_}) {
        if (fd >= 0) close(fd);
    }
}

int LoopbackPeer::openListener() {
    // A backlog of 4; fillAcceptQueue later shrinks it.
    int fd = tcpSocket(options_.host, port_, 4, SOCK_CLOEXEC);
    if (fd >= 0 && options_.receiveBuffer > 0) {
        // Accepted connections inherit it; it must be set before they arrive.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof options_.receiveBuffer);
    }
    return fd;
}

void LoopbackPeer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::string LoopbackPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> LoopbackPeer::receivedByConnection() const {
    std::lock_guard lock(mutex_);
    return byConnection_;
}

std::vector<LoopbackPeer::Arrival> LoopbackPeer::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void LoopbackPeer::noteLocked(Event::Kind kind, std::string bytes) {
    // Events carry the number of connections accepted so far, so those before the first carry 0.
    events_.push_back({kind, Clock::now(), std::move(bytes), static_cast<int>(byConnection_.size())});
}

void LoopbackPeer::receivedLocked(const std::string& bytes) {
    received_ += bytes;
    noteLocked(Event::Kind::Received, bytes);
    // Bytes that arrive with no connection recorded go only to the running total.
    if (!byConnection_.empty()) byConnection_.back() += bytes;
}

bool LoopbackPeer::waitForReceived(const std::function<bool(const std::string&)>& cond,
                                   std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    // Woken by notify_all on changed_ after each read, accept or close, and then tests the
    // condition against all bytes received so far.
    return changed_.wait_for(lock, deadline, [&] { return cond(received_); });
}

bool LoopbackPeer::send(const std::string& bytes) {
    int client = clientFd_.load();
    if (client < 0) return false;
    // Sent straight from the caller's thread, outside the timetable. MSG_NOSIGNAL turns a closed
    // peer into an error instead of SIGPIPE.
    const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
        std::lock_guard lock(mutex_);
        noteLocked(Event::Kind::Sent, bytes.substr(0, static_cast<std::size_t>(sent)));
    }
    // A partial send returns false, and only the part that went is logged.
    return sent == static_cast<ssize_t>(bytes.size());
}

void LoopbackPeer::flood(std::string chunk) {
    {
        std::lock_guard lock(mutex_);
        // An empty chunk ends the flooding, since writeDue only floods with a non-empty one.
        floodChunk_ = std::move(chunk);
    }
    wake();
}

void LoopbackPeer::closeConnection() {
    // Taking the descriptor out first makes readClient's compare-exchange fail, so the thread
    // neither reports nor closes it a second time.
    int client = clientFd_.exchange(-1);
    if (client >= 0) {
        {
            std::lock_guard lock(mutex_);
            // What had reached this end before the close was received, as by
            // an instrument that reads its socket at once; a peer that stopped
            // reading leaves it unread. Not answered: the connection is going.
            char buffer[512];
            ssize_t got = 0;
            while (reading_ && (got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                receivedLocked(std::string(buffer, static_cast<std::size_t>(got)));
            noteLocked(Event::Kind::HungUp);
        }
        changed_.notify_all();
        // Shutdown first, so the client sees the end of the stream even if the descriptor has been
        // shared.
        shutdown(client, SHUT_RDWR);
        close(client);
        tell(Event::Kind::HungUp);
    }
}

void LoopbackPeer::tell(Event::Kind kind, const std::string& from) const {
    if (options_.watcher) options_.watcher(kind, from);
}

void LoopbackPeer::stopListening() {
    inThread([this] {
        closeConnection();
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        // Bound but not listening: the port stays held while connects to it are refused.
        placeholderFd_ = tcpSocket(options_.host, port_, -1, SOCK_CLOEXEC);
        if (placeholderFd_ < 0) fail("LoopbackPeer: cannot hold port " + std::to_string(port_));
    });
}

void LoopbackPeer::listenAgain() {
    inThread([this] {
        if (listenFd_ >= 0) return;
        // Tried once while the placeholder still holds the port, and again after it has been
        // closed.
        listenFd_ = openListener();
        if (placeholderFd_ >= 0) close(placeholderFd_);
        placeholderFd_ = -1;
        if (listenFd_ < 0) listenFd_ = openListener();
        if (listenFd_ < 0) fail("LoopbackPeer: cannot listen on port " + std::to_string(port_) + " again");
    });
}

void LoopbackPeer::fillAcceptQueue() {
    inThread([this] {
        // The thread stops accepting, so the queue fills and is not drained.
        accepting_ = false;
        if (listenFd_ < 0) return;
        // The smallest queue; connects complete until it is full, and the
        // kernel then drops every further SYN.
        listen(listenFd_, 0);
        // Eight non-blocking connects, kept open in queued_ so that they stay in the queue until
        // acceptAgain.
        for (int i = 0; i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(options_.host);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            queued_.push_back(fd);
        }
    });
}

void LoopbackPeer::acceptAgain() {
    inThread([this] {
        for (int fd : queued_) close(fd);
        queued_.clear();
        // A fresh listener: the old one's queue holds only the connects
        // that filled it.
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = openListener();
        if (listenFd_ < 0) fail("LoopbackPeer: cannot listen on port " + std::to_string(port_) + " again");
        // Accepting resumes only once the fresh listener exists.
        accepting_ = true;
    });
}

void LoopbackPeer::refuseConnections(std::optional<std::string> text) {
    {
        std::lock_guard lock(mutex_);
        // An empty optional stops refusing, unless the options carry a refusal of their own.
        refusing_ = std::move(text);
    }
    wake();
}

void TaskQueue::run(std::thread::id owner, const std::function<void()>& task,
                    const std::function<void()>& wake) {
    if (std::this_thread::get_id() == owner) {
        task();
        return;
    }
    std::unique_lock lock(mutex_);
    tasks_.push_back(task);
    // Tickets count up in posting order and finished_ counts tasks run in that order, so finished_
    // reaching the ticket means this task is done.
    const long long ticket = ++posted_;
    // Unlocked during the wake, so the thread can take the queue while the caller waits.
    lock.unlock();
    wake();
    lock.lock();
    done_.wait(lock, [&] { return finished_ >= ticket; });
}

void TaskQueue::runQueued() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    // Run without the lock, so a task can itself post through run from another thread without a
    // deadlock.
    for (const auto& task : tasks) task();
    std::lock_guard lock(mutex_);
    finished_ += static_cast<long long>(tasks.size());
    done_.notify_all();
}

void LoopbackPeer::accept() {
    sockaddr_in client{};
    socklen_t size = sizeof client;
    int accepted = accept4(listenFd_, reinterpret_cast<sockaddr*>(&client), &size, SOCK_CLOEXEC);
    if (accepted < 0) return;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &client.sin_addr, host, sizeof host);
    const std::string from = std::string(host) + ":" + std::to_string(ntohs(client.sin_port));
    // A refusal in the options takes precedence over one set by refuseConnections.
    std::optional<std::string> refusal = options_.refusal;
    {
        std::lock_guard lock(mutex_);
        if (!refusal) refusal = refusing_;
        if (refusal) noteLocked(Event::Kind::Refused, *refusal);
    }
    if (refusal) {
        // A refused connection still counts towards connections_.
        connections_++;
        const std::string& text = *refusal;
        if (!text.empty() && ::send(accepted, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            perror("LoopbackPeer refusal");
        }
        close(accepted);
        changed_.notify_all();
        tell(Event::Kind::Refused, from);
        return;
    }
    // Each send leaves at once: pieces sent apart stay apart.
    int on = 1;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (options_.sendBuffer > 0) {
        setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &options_.sendBuffer, sizeof options_.sendBuffer);
    }
    // With takeOver, a new client replaces the old one, which is closed.
    int old = clientFd_.exchange(accepted);
    if (old >= 0) close(old);
    // Counted once it is the client: a test that waits for the count can
    // send on it at once.
    connections_++;
    {
        std::lock_guard lock(mutex_);
        byConnection_.emplace_back();
        noteLocked(Event::Kind::Accepted);
        // Half a command and scheduled pieces from the previous client are not carried over to the
        // new one.
        pending_.clear();
        clearScheduledLocked();
    }
    changed_.notify_all();
    tell(Event::Kind::Accepted, from);
}

void LoopbackPeer::readClient(int client) {
    char buffer[512];
    ssize_t got = recv(client, buffer, sizeof buffer, 0);
    // 0 is the client's close and a negative count an error; both end the connection.
    if (got <= 0) {
        // Closed only if it is still the current client, which closeConnection or accept may
        // already have changed.
        if (clientFd_.compare_exchange_strong(client, -1)) {
            {
                std::lock_guard lock(mutex_);
                noteLocked(Event::Kind::PeerClosed);
            }
            close(client);
            tell(Event::Kind::PeerClosed);
        }
        return;
    }
    const auto now = Clock::now();
    std::vector<std::string> commands;
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        receivedLocked(std::string(buffer, static_cast<std::size_t>(got)));
        pending_.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending_.find_first_of("\r\n")) != std::string::npos) {
            commands.push_back(pending_.substr(0, end + 1));
            pending_.erase(0, end + 1);
            // Every command completed by the same read gets the same arrival time.
            arrivals_.push_back({commands.back(), now});
        }
        // Text with no line end past LONGEST_COMMAND is thrown away.
        if (pending_.size() > LONGEST_COMMAND) pending_.clear();
        // Copied under the lock so setResponder can run at the same time; it is called after the
        // lock is released so that it can call send.
        responder = responder_;
    }
    changed_.notify_all();
    if (!responder) return;
    for (const std::string& command : commands) responder(*this, command);
}

void LoopbackPeer::writeClient(int client) {
    std::function<void()> then;
    writeDue(client, &then);
    if (then) then();
}

// One send per round: a due scheduled piece comes before flood noise.
void LoopbackPeer::writeDue(int client, std::function<void()>* then) {
    std::lock_guard lock(mutex_);
    ssize_t sent = 0;
    if (std::string* due = timetable_.due(); due != nullptr) {
        sent = ::send(client, due->data(), due->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            noteLocked(Event::Kind::Sent, due->substr(0, static_cast<std::size_t>(sent)));
            timetable_.sent(static_cast<std::size_t>(sent));
        }
        *then = takeAfterSentLocked();
    } else if (!floodChunk_.empty()) {
        sent = ::send(client, floodChunk_.data(), floodChunk_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Noise is counted, not kept among the events.
        if (sent > 0) flooded_ += sent;
    }
    // EAGAIN only means the socket is full; any other error ends the connection.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The connection is gone: nothing more can go on it.
        clearScheduledLocked();
        *then = nullptr;
        if (clientFd_.compare_exchange_strong(client, -1)) close(client);
    }
}

// Each round runs queued tasks, then polls the wake pipe, the listener and the client. With
// nothing due, the timeout is 100 ms; with a piece due in 2.6 ms, it is 3 ms.
void LoopbackPeer::run() {
    while (!stop_) {
        runTasks();

        const int client = clientFd_.load();
        int timeout = 100;
        bool sending = false;
        bool refusing = options_.refusal.has_value();
        {
            std::lock_guard lock(mutex_);
            refusing = refusing || refusing_.has_value();
            timeout = timetable_.wait(timeout);
            sending = (!timetable_.empty() && timeout == 0) || !floodChunk_.empty();
            if (timeout == 0) timeout = 100;
        }
        // A new connection is taken while accepting, and only when there is no client, or the
        // options allow taking over, or the connection is to be refused.
        const bool takesNew = accepting_ && (client < 0 || options_.takeOver || refusing);
        const short events = static_cast<short>((reading_ ? POLLIN : 0) | (sending ? POLLOUT : 0));
        pollfd fds[3] = {{wakeRead_, POLLIN, 0},
                         {takesNew ? listenFd_ : -1, POLLIN, 0},
                         {client >= 0 && events != 0 ? client : -1, events, 0}};
        if (poll(fds, 3, timeout) < 0) continue;
        if ((fds[0].revents & POLLIN) != 0) drainWake();
        if (stop_) break;
        // After an accept the round starts again, since the client descriptor read at its start
        // may have changed.
        if ((fds[1].revents & POLLIN) != 0) {
            accept();
            continue;
        }
        // Reading comes before writing in a round; a hang-up or error is handled by readClient as
        // the end of the connection.
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && reading_) {
            readClient(client);
        } else if ((fds[2].revents & POLLOUT) != 0) {
            writeClient(client);
        }
    }
}

}  // namespace sim

#include "sim/line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sim {

namespace {

// Raw, its read timings left as they are (the client's own, should it have
// set the line up already).
void makeRaw(int slave) {
    termios raw{};
    if (tcgetattr(slave, &raw) != 0) return;
    const termios before = raw;
    cfmakeraw(&raw);
    std::copy(std::begin(before.c_cc), std::end(before.c_cc), std::begin(raw.c_cc));
    tcsetattr(slave, TCSANOW, &raw);
}

}  // namespace

LinePeer::LinePeer(LineOptions options, Responder responder)
    : Wire(options.paceBitsPerSecond), options_(std::move(options)), responder_(std::move(responder)) {
    notices_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    makeLine();
    thread_ = std::thread([this] { run(); });
}

LinePeer::~LinePeer() {
    stop_ = true;
    wake();
    thread_.join();
    for (int fd : {master_, slave_, notices_}) {
        if (fd >= 0) close(fd);
    }
    if (!options_.link.empty()) unlink(options_.link.c_str());
}

std::string LinePeer::path() const {
    std::lock_guard lock(mutex_);
    return slavePath_;
}

bool LinePeer::send(const std::string& bytes) {
    bool all = false;
    inThread([&] { all = write(bytes); });
    return all;
}

void LinePeer::closeConnection() {
    inThread([&] {
        if (master_ < 0) return;
        note(WireEvent::Kind::HungUp);
        if (ioctl(slave_, TIOCVHANGUP) == 0) {
            // The wire's own descriptor is hung up with the client's: it
            // takes a fresh one.
            close(slave_);
            ++ownCloses_;
            slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ++ownOpens_;
            // Hung up with no descriptor left, the terminal took its first
            // settings again, echo and all.
            if (options_.raw) makeRaw(slave_);
            return;
        }
        // Without the right to hang a terminal up, the line comes back at
        // once.
        dropLine();
        makeLine();
    });
    if (options_.watcher) options_.watcher(WireEvent::Kind::HungUp, {});
}

void LinePeer::removeLine() {
    inThread([&] {
        if (master_ < 0) return;
        note(WireEvent::Kind::HungUp);
        dropLine();
    });
}

void LinePeer::restoreLine() {
    inThread([&] {
        if (master_ < 0) makeLine();
    });
}

bool LinePeer::allClosed() const {
    std::lock_guard lock(mutex_);
    return clientOpens_ <= 0;
}

void LinePeer::makeLine() {
    char name[256];
    int master = -1, slave = -1;
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    if (options_.raw) makeRaw(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    watch_ = inotify_add_watch(notices_, name, IN_OPEN | IN_CLOSE);
    if (!options_.link.empty()) {
        unlink(options_.link.c_str());
        (void)!symlink(name, options_.link.c_str());
    }
    std::lock_guard lock(mutex_);
    slavePath_ = name;
    master_ = master;
    slave_ = slave;
    ownOpens_ = 0;
    ownCloses_ = 0;
    clientOpens_ = 0;
}

void LinePeer::dropLine() {
    if (!options_.link.empty()) unlink(options_.link.c_str());
    if (watch_ >= 0) inotify_rm_watch(notices_, watch_);
    watch_ = -1;
    takeNotices();
    close(master_);
    close(slave_);
    std::lock_guard lock(mutex_);
    master_ = -1;
    slave_ = -1;
    clearScheduledLocked();
    pending_.clear();
    // The client's descriptors of the line that went are its own to close:
    // nothing of them is seen any more.
    clientOpens_ = 0;
}

void LinePeer::note(WireEvent::Kind kind, std::string bytes) {
    std::lock_guard lock(mutex_);
    events_.push_back({kind, Clock::now(), std::move(bytes), connection_});
}

bool LinePeer::write(const std::string& bytes) {
    if (master_ < 0) return false;
    const ssize_t sent = ::write(master_, bytes.data(), bytes.size());
    if (sent > 0) note(WireEvent::Kind::Sent, bytes.substr(0, static_cast<std::size_t>(sent)));
    return sent == static_cast<ssize_t>(bytes.size());
}

// The client's opens and closes of the line, the wire's own left out.
void LinePeer::takeNotices() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(notices_, buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
            if (notice->wd != watch_) continue;
            WireEvent::Kind kind;
            if ((notice->mask & IN_OPEN) != 0) {
                if (ownOpens_ > 0) {
                    --ownOpens_;
                    continue;
                }
                std::lock_guard lock(mutex_);
                ++clientOpens_;
                ++connection_;
                kind = WireEvent::Kind::Accepted;
                events_.push_back({kind, Clock::now(), {}, connection_});
            } else if ((notice->mask & IN_CLOSE) != 0) {
                if (ownCloses_ > 0) {
                    --ownCloses_;
                    continue;
                }
                std::lock_guard lock(mutex_);
                --clientOpens_;
                kind = WireEvent::Kind::PeerClosed;
                events_.push_back({kind, Clock::now(), {}, connection_});
            } else {
                continue;
            }
            if (options_.watcher) options_.watcher(kind, {});
        }
    }
}

// Sends what is due; returns how long until the next piece is (at most
// 100 ms). A line that takes no more now gets the rest a little later; on a
// line that is gone it is dropped.
int LinePeer::sendDue() {
    for (;;) {
        std::string bytes;
        {
            std::lock_guard lock(mutex_);
            const std::string* next = timetable_.due();
            if (next == nullptr) break;
            bytes = *next;
        }
        const ssize_t sent = master_ >= 0 ? ::write(master_, bytes.data(), bytes.size()) : -1;
        const bool full = sent < 0 && master_ >= 0 && errno == EAGAIN;
        std::function<void()> then;
        {
            std::lock_guard lock(mutex_);
            if (sent > 0) {
                events_.push_back({WireEvent::Kind::Sent, Clock::now(),
                                   bytes.substr(0, static_cast<std::size_t>(sent)), connection_});
            }
            if (!full) timetable_.sent(sent > 0 ? static_cast<std::size_t>(sent) : bytes.size());
            then = takeAfterSentLocked();
        }
        if (then) then();
        if (full || (sent >= 0 && static_cast<std::size_t>(sent) < bytes.size())) return 10;
    }
    std::lock_guard lock(mutex_);
    return timetable_.wait(100);
}

// Reads what the client wrote; returns the commands it completed.
std::vector<std::string> LinePeer::readLine() {
    std::vector<std::string> commands;
    char buffer[512];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return commands;
    const std::string bytes(buffer, static_cast<std::size_t>(got));
    note(WireEvent::Kind::Received, bytes);
    pending_ += bytes;
    for (std::size_t end; (end = pending_.find_first_of("\r\n")) != std::string::npos;) {
        commands.push_back(pending_.substr(0, end + 1));
        pending_.erase(0, end + 1);
    }
    if (pending_.size() > LONGEST_COMMAND) pending_.clear();
    return commands;
}

void LinePeer::run() {
    while (!stop_) {
        runTasks();
        const int timeout = sendDue();
        pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {notices_, POLLIN, 0}, {-1, POLLIN, 0}};
        // Notices first: an open the client made is seen before what it
        // wrote on it.
        if (master_ >= 0 && reading_) fds[2].fd = master_;
        if (poll(fds, 3, timeout) <= 0) continue;
        if (fds[0].revents != 0) drainWake();
        if (fds[1].revents != 0) takeNotices();
        if (fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0) {
            for (const std::string& command : readLine()) {
                if (responder_) responder_(*this, command);
            }
        }
    }
}

}  // namespace sim

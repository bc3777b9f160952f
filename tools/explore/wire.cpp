#include "wire.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace explore {

namespace {

using Clock = std::chrono::steady_clock;

class TcpWire : public Wire {
   public:
    TcpWire(std::uint16_t port, Responder responder)
        : peer_(port, [this, responder](sim::LoopbackPeer&, const std::string& command) {
              responder(*this, command);
          }) {}

    bool send(const std::string& bytes) override { return peer_.send(bytes); }
    void sendAt(std::vector<sim::Piece> pieces) override { peer_.sendAt(std::move(pieces)); }
    std::vector<Event> events() const override { return peer_.events(); }
    std::vector<Event> eventsFrom(std::size_t first) const override { return peer_.eventsFrom(first); }
    void stopReading() override { peer_.stopReading(); }
    void resumeReading() override { peer_.resumeReading(); }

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

// A pseudo-terminal whose slave end stands in for the instrument's serial
// line. The wire holds the slave open itself, so that the master keeps
// working while the charger has the line closed, and watches the slave for
// opens and closes: the charger's are its connections, its own are left
// out by count. The line starts raw, so that nothing written to it before
// the charger has set it up comes back as if the charger had sent it.
class LineWire : public Wire {
   public:
    LineWire(std::string path, Responder responder)
        : path_(std::move(path)), responder_(std::move(responder)) {
        notices_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        int wake[2];
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
            wakeRead_ = wake[0];
            wakeWrite_ = wake[1];
        }
        makeLine();
        thread_ = std::thread([this] { run(); });
    }

    ~LineWire() override {
        stop_ = true;
        wake();
        thread_.join();
        for (int fd : {master_, slave_, notices_, wakeRead_, wakeWrite_}) {
            if (fd >= 0) close(fd);
        }
        unlink(path_.c_str());
    }

    bool send(const std::string& bytes) override {
        bool all = false;
        inThread([&] { all = write(bytes); });
        return all;
    }

    void sendAt(std::vector<sim::Piece> pieces) override {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            for (sim::Piece& piece : pieces) timetable_.emplace(now + piece.at, std::move(piece.bytes));
        }
        wake();
    }

    std::vector<Event> events() const override {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Event> eventsFrom(std::size_t first) const override {
        std::lock_guard lock(mutex_);
        if (first >= events_.size()) return {};
        return {events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end()};
    }

    void stopReading() override {
        reading_ = false;
        wake();
    }

    void resumeReading() override {
        reading_ = true;
        wake();
    }

    // Hung up: by the terminal's own hang-up, after which the line can be
    // opened again at once; or the line gone (its master closed, its path
    // removed, as a serial adapter unplugged) until restore().
    bool end(const Fault& fault) override {
        if (fault.kind != Kind::Hangup) return false;
        inThread([&] {
            if (master_ < 0) return;
            note(Event::Kind::HungUp);
            if (fault.mode == 0 && ioctl(slave_, TIOCVHANGUP) == 0) {
                // The wire's own descriptor is hung up with the charger's:
                // it takes a fresh one.
                close(slave_);
                ++ownCloses_;
                slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                ++ownOpens_;
                // Hung up with no descriptor left, the terminal took its
                // first settings again, echo and all.
                makeRaw(slave_);
                return;
            }
            removeLine();
            // Without the right to hang a terminal up, the line comes back
            // at once.
            if (fault.mode == 0) makeLine();
        });
        return true;
    }

    void restore(const Fault& fault) override {
        if (fault.kind != Kind::Hangup) return;
        inThread([&] {
            if (master_ < 0) makeLine();
        });
    }

    bool allEnded() const override {
        std::lock_guard lock(mutex_);
        return chargerOpens_ <= 0;
    }

   private:
    void makeLine() {
        char name[256];
        int master = -1, slave = -1;
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
        makeRaw(slave);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(master, F_SETFL, O_NONBLOCK);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        slavePath_ = name;
        watch_ = inotify_add_watch(notices_, name, IN_OPEN | IN_CLOSE);
        unlink(path_.c_str());
        (void)!symlink(name, path_.c_str());
        std::lock_guard lock(mutex_);
        master_ = master;
        slave_ = slave;
        ownOpens_ = 0;
        ownCloses_ = 0;
        chargerOpens_ = 0;
    }

    // Raw, its read timings left as they are (the charger's own, should it
    // have set the line up already).
    static void makeRaw(int slave) {
        termios raw{};
        if (tcgetattr(slave, &raw) != 0) return;
        const termios before = raw;
        cfmakeraw(&raw);
        std::copy(std::begin(before.c_cc), std::end(before.c_cc), std::begin(raw.c_cc));
        tcsetattr(slave, TCSANOW, &raw);
    }

    void removeLine() {
        unlink(path_.c_str());
        if (watch_ >= 0) inotify_rm_watch(notices_, watch_);
        watch_ = -1;
        takeNotices();
        close(master_);
        close(slave_);
        std::lock_guard lock(mutex_);
        master_ = -1;
        slave_ = -1;
        timetable_.clear();
        pending_.clear();
        // The charger's descriptors of the line that went are its own to
        // close: nothing of them is seen any more.
        chargerOpens_ = 0;
    }

    void note(Event::Kind kind, std::string bytes = {}) {
        std::lock_guard lock(mutex_);
        events_.push_back({kind, Clock::now(), std::move(bytes), connection_});
    }

    bool write(const std::string& bytes) {
        if (master_ < 0) return false;
        const ssize_t sent = ::write(master_, bytes.data(), bytes.size());
        if (sent > 0) note(Event::Kind::Sent, bytes.substr(0, static_cast<std::size_t>(sent)));
        return sent == static_cast<ssize_t>(bytes.size());
    }

    void wake() {
        if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
    }

    void inThread(const std::function<void()>& task) {
        tasks_.run(thread_.get_id(), task, [this] { wake(); });
    }

    // The charger's opens and closes of the line, its own left out.
    void takeNotices() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(notices_, buffer, sizeof buffer);
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
                if (notice->wd != watch_) continue;
                if ((notice->mask & IN_OPEN) != 0) {
                    if (ownOpens_ > 0) {
                        --ownOpens_;
                        continue;
                    }
                    std::lock_guard lock(mutex_);
                    ++chargerOpens_;
                    ++connection_;
                    events_.push_back({Event::Kind::Accepted, Clock::now(), {}, connection_});
                } else if ((notice->mask & IN_CLOSE) != 0) {
                    if (ownCloses_ > 0) {
                        --ownCloses_;
                        continue;
                    }
                    std::lock_guard lock(mutex_);
                    --chargerOpens_;
                    events_.push_back({Event::Kind::PeerClosed, Clock::now(), {}, connection_});
                }
            }
        }
    }

    // Sends what is due; returns how long until the next piece is (at most
    // 100 ms).
    int sendDue() {
        std::vector<std::string> due;
        int timeout = 100;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            while (!timetable_.empty() && timetable_.begin()->first <= now) {
                due.push_back(std::move(timetable_.begin()->second));
                timetable_.erase(timetable_.begin());
            }
            if (!timetable_.empty()) {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(timetable_.begin()->first - now);
                timeout = std::min<int>(timeout, static_cast<int>(wait.count()) + 1);
            }
        }
        for (const std::string& bytes : due) write(bytes);
        return timeout;
    }

    // Reads what the charger wrote; returns the commands it completed.
    std::vector<std::string> readLine() {
        std::vector<std::string> commands;
        char buffer[512];
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return commands;
        const std::string bytes(buffer, static_cast<std::size_t>(got));
        note(Event::Kind::Received, bytes);
        pending_ += bytes;
        for (std::size_t end; (end = pending_.find_first_of("\r\n")) != std::string::npos;) {
            commands.push_back(pending_.substr(0, end + 1));
            pending_.erase(0, end + 1);
        }
        return commands;
    }

    void run() {
        while (!stop_) {
            tasks_.runQueued();
            const int timeout = sendDue();
            pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {notices_, POLLIN, 0}, {-1, POLLIN, 0}};
            // Notices first: an open the charger made is seen before what it
            // wrote on it.
            if (master_ >= 0 && reading_) fds[2].fd = master_;
            if (poll(fds, 3, timeout) <= 0) continue;
            if (fds[0].revents != 0) {
                char drain[64];
                while (read(wakeRead_, drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents != 0) takeNotices();
            if (fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0) {
                for (const std::string& command : readLine()) responder_(*this, command);
            }
        }
    }

    const std::string path_;
    const Responder responder_;
    std::string slavePath_;
    int master_ = -1;
    int slave_ = -1;
    int notices_ = -1;
    int watch_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    // The thread's own opens and closes of the slave not yet seen as notices.
    int ownOpens_ = 0;
    int ownCloses_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    int connection_ = 0;
    int chargerOpens_ = 0;
    std::string pending_;
    std::multimap<Clock::time_point, std::string> timetable_;
    sim::TaskQueue tasks_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Wire> tcpWire(std::uint16_t port, Wire::Responder responder) {
    return std::make_unique<TcpWire>(port, std::move(responder));
}

std::unique_ptr<Wire> lineWire(const std::string& path, Wire::Responder responder) {
    return std::make_unique<LineWire>(path, std::move(responder));
}

}  // namespace explore

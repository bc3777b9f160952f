#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "launch.h"
#include "sandbox.h"
#include "sim/instrument.h"

namespace explore {

namespace {

using namespace std::chrono_literals;

// The working directory's size: a few hundred records, and small enough to
// fill at once.
constexpr const char* WORK_SIZE = "size=262144";

// Both instruments' simulated state, the faults in force on them, and the
// ground truth of what they did. Shared by the two peers' threads and the
// run's own, under its mutex.
struct Bench : GroundTruth {
    std::mutex mutex;
    sim::Instruments instruments{};
    int stepSeconds = 60;
    // The instruments' states in force, in the order they started (a lost
    // write until the command it takes).
    std::vector<const Fault*> held;
    std::map<int, std::vector<Fault>> replyFaults;  // by status request
    std::deque<Fault> nextReplyFaults;              // for the next status request
    std::vector<sim::RaisedAlarm> alarms;
    // Faults of the supply's connection at start-up's read-back: they come
    // as its query arrives, before it is answered, which only the supply's
    // own thread can time. By their index in the schedule.
    std::vector<std::pair<std::size_t, Fault>> atReadBack;
    std::map<std::size_t, Clock::time_point> startedAtReadBack;
    bool readBackSeen = false;
    pid_t charger = -1;

    // The latest state of kind in force on who, if any.
    const Fault* inForce(Kind kind, Who who) const {
        for (auto f = held.rbegin(); f != held.rend(); ++f) {
            if ((*f)->kind == kind && (*f)->who == who) return *f;
        }
        return nullptr;
    }

    // Whether the command just taken is lost on the way: a lost write takes it.
    bool loses(Who who, const std::string& command) {
        const Fault* lose = inForce(Kind::LostWrite, who);
        if (lose == nullptr) return false;
        held.erase(std::find(held.begin(), held.end(), lose));
        lost.push_back({Clock::now(), who, command});
        return true;
    }
};

// An alarm fault's registers, raised from status request from on.
sim::RaisedAlarm alarmOf(const Fault& f, long from) {
    const sim::AlarmRegister reg = f.reg == 0   ? sim::AlarmRegister::TempAlert
                                   : f.reg == 1 ? sim::AlarmRegister::VoltAlert
                                                : sim::AlarmRegister::Status;
    return {reg, 1u << f.bit, from, f.replies};
}

// The faults due as start-up's read-back query arrives. Returns whether the
// connection went with them (and the query is not to be answered).
bool atReadBack(Bench& bench, Wire& wire) {
    bool gone = false;
    for (const auto& [index, f] : bench.atReadBack) {
        // Otherwise a signal: the charger is alive, it has just asked.
        if (wire.end(f)) {
            gone = true;
        } else {
            kill(bench.charger, f.sig);
        }
        bench.startedAtReadBack[index] = Clock::now();
    }
    return gone;
}

// The reply as a fault makes it, in pieces at their offsets (real time).
std::vector<sim::Piece> faultedReply(const std::string& reply, const Fault& f) {
    std::string bytes = reply;
    switch (f.kind) {
        case Kind::Stray:
            bytes.insert(static_cast<std::size_t>(f.where), f.bytes);
            break;
        case Kind::WrongLength:
            bytes = sim::withLength(std::move(bytes), f.where);
            break;
        case Kind::NonHex:
            bytes.replace(static_cast<std::size_t>(f.where), f.bytes.size(), f.bytes);
            break;
        default:
            break;
    }
    std::vector<std::chrono::microseconds> pauses;
    for (int pause : f.pausesMs)
        pauses.push_back(std::chrono::duration_cast<std::chrono::microseconds>(real(pause)));
    return sim::cutInPieces(bytes, f.cuts, pauses);
}

void packCommand(Bench& bench, Wire& peer, const std::string& command) {
    std::lock_guard lock(bench.mutex);
    const std::string text = sim::withoutLineEnd(command);
    if (text.empty()) return;
    if (bench.loses(Who::Pack, command)) return;
    sim::PackReading reading{};
    if (sim::packCommand(&bench.instruments, text, bench.stepSeconds, bench.alarms, &reading) ==
        sim::PackCommand::Request) {
        const long number = bench.instruments.requests;
        const std::string reply = sim::formatStatusReply(reading);
        std::vector<Fault> faults = bench.replyFaults[static_cast<int>(number)];
        if (!bench.nextReplyFaults.empty()) {
            faults.push_back(bench.nextReplyFaults.front());
            bench.nextReplyFaults.pop_front();
        }
        const bool silent = bench.inForce(Kind::Silent, Who::Pack) != nullptr;
        bench.readings.push_back({static_cast<int>(number), Clock::now(), reply, silent || !faults.empty()});
        if (silent) return;
        if (faults.empty()) {
            peer.send(reply);
        } else {
            // Several faults on one reply: the first one shapes it.
            peer.sendAt(faultedReply(reply, faults.front()));
        }
    }
}

void supplyCommand(Bench& bench, Wire& peer, const std::string& command) {
    std::lock_guard lock(bench.mutex);
    const std::string text = sim::withoutLineEnd(command);
    if (text.empty()) return;
    const auto now = Clock::now();
    if (bench.loses(Who::Supply, command)) return;
    std::vector<sim::Piece> pieces;
    int answerAt = 0;
    if (const Fault* echo = bench.inForce(Kind::Echo, Who::Supply)) {
        pieces.push_back(
            {std::chrono::duration_cast<std::chrono::milliseconds>(real(echo->answerMs)), command});
        bench.answers.push_back({SupplyAnswer::Kind::Echo, now, echo->answerMs, command});
        // The supply answers after its line has echoed the query.
        answerAt = echo->answerMs + SPEED;
    }
    std::string answer;
    if (!(text == "OUT 0" && bench.inForce(Kind::StuckOn, Who::Supply) != nullptr))
        answer = sim::supplyCommand(&bench.instruments.supply, bench.instruments.pack, text);
    bench.output.push_back({now, text, bench.instruments.supply.outputOn});
    bool gone = false;
    if (text == "OUT?" && !bench.readBackSeen) {
        bench.readBackSeen = true;
        gone = atReadBack(bench, peer);
    }
    if (!answer.empty() && bench.inForce(Kind::Silent, Who::Supply) == nullptr && !gone) {
        SupplyAnswer::Kind kind = SupplyAnswer::Kind::Genuine;
        if (const Fault* wrong = bench.inForce(Kind::WrongAnswer, Who::Supply)) {
            kind = SupplyAnswer::Kind::Wrong;
            answer = sim::wrongAnswer(text, answer, bench.instruments.supply.outputOn, wrong->mode == 1);
        }
        if (const Fault* late = bench.inForce(Kind::Late, Who::Supply)) answerAt += late->answerMs;
        pieces.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(real(answerAt)), answer});
        bench.answers.push_back({kind, now, answerAt, answer});
    }
    if (!pieces.empty()) peer.sendAt(pieces);
}

// The charger's standard output and error, read as they come.
struct Pipe {
    int fd = -1;
    bool paused = false;
    std::vector<Timed>* into = nullptr;
};

bool readSome(Pipe& pipe) {
    char buffer[4096];
    const ssize_t got = read(pipe.fd, buffer, sizeof buffer);
    if (got > 0) {
        pipe.into->push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(got))});
        return true;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(pipe.fd);
        pipe.fd = -1;
    }
    return false;
}

void readSyslog(int fd, std::vector<Timed>& into) {
    char buffer[2048];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return;
        into.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(got)) + "\n"});
    }
}

// The run's sandbox: namespaces, a /dev with a system-log socket, a small
// working directory.
struct Sandbox {
    std::string dir;
    std::string work;
    int syslogFd = -1;

    bool make(std::string* why) {
        if (!testsupport::enterNamespaces(why)) return false;
        char pattern[] = "/tmp/explore-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return fail(why, "mkdtemp");
        dir = pattern;
        const std::string staging = dir + "/.dev";
        if (mkdir(staging.c_str(), 0755) != 0) return fail(why, "mkdir");
        if (!testsupport::buildDev(staging, why)) return false;
        rmdir(staging.c_str());
        syslogFd = launch::bindSystemLog(SOCK_CLOEXEC | SOCK_NONBLOCK, why);
        if (syslogFd < 0) return false;
        // A short queue (this namespace's own setting), so that a system log
        // that stops reading fills within a few polls.
        if (int fd = open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC); fd >= 0) {
            (void)!write(fd, "4", 1);
            close(fd);
        }
        work = dir + "/work";
        if (mkdir(work.c_str(), 0755) != 0) return fail(why, "mkdir work");
        if (mount("tmpfs", work.c_str(), "tmpfs", MS_NOSUID, WORK_SIZE) != 0) return fail(why, "tmpfs");
        return true;
    }

    static bool fail(std::string* why, const char* what) {
        *why = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    ~Sandbox() {
        if (syslogFd >= 0) close(syslogFd);
        if (!work.empty()) umount2(work.c_str(), MNT_DETACH);
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

// Starts the charger in work, its standard output and error into pipes.
pid_t spawnCharger(const std::string& charger, const std::string& work, int* outFd, int* errFd,
                   std::string* why) {
    std::vector<std::string> env;
    if (!launch::childEnvironment("+0 x" + std::to_string(SPEED), {}, &env, why)) return -1;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // A pipe of one page: a reader that stops fills it within a poll or two.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = launch::start({charger}, env, work, in, out[1], err[1], why);
    close(in);
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

// Takes the working directory's free space.
void fillDisk(const std::string& work) {
    const int fd = open((work + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static const std::string zeros(65536, '\0');
    for (std::size_t size = zeros.size(); size > 0;) {
        if (write(fd, zeros.data(), size) < 0) {
            if (errno != ENOSPC) break;
            size /= 2;
        }
    }
    close(fd);
}

// Where the schedule's moments happened: found in the instruments' events
// as they come.
struct Moments {
    std::optional<Clock::time_point> supplyAccepted;
    std::vector<Clock::time_point> requests;  // every status request the pack got
    std::optional<Clock::time_point> reopened[2];
    std::optional<Clock::time_point> ended[2];  // the first connection's end
    std::optional<Clock::time_point> query;     // start-up's read-back query
    int accepted[2] = {0, 0};
    Commands commands[2];

    void take(Who who, const Event& e) {
        const int i = static_cast<int>(who);
        if ((e.kind == Event::Kind::HungUp || e.kind == Event::Kind::PeerClosed) && !ended[i])
            ended[i] = e.at;
        if (e.kind == Event::Kind::Accepted) {
            if (++accepted[i] == 1 && who == Who::Supply) supplyAccepted = e.at;
            if (accepted[i] >= 2 && !reopened[i]) reopened[i] = e.at;
        }
        commands[i].take(e, [&](const std::string& command) {
            if (who == Who::Supply && command == "OUT?" && !query) query = e.at;
            if (who == Who::Pack && command == "@RQ") requests.push_back(e.at);
        });
    }
};

class Runner : public Surroundings {
   public:
    Runner(const Schedule& schedule, RunRecord& run) : schedule_(schedule), run_(run) {}

    void go(const std::string& charger) {
        if (!sandbox_.make(&run_.setupError)) return;
        bench_.stepSeconds = schedule_.stepSeconds;
        sim::initPack(&bench_.instruments.pack, schedule_.initialCharge, 25.0);
        for (std::size_t i = 0; i < schedule_.faults.size(); ++i) {
            const Fault& f = schedule_.faults[i];
            if (atSupplyReadBack(f)) bench_.atReadBack.emplace_back(i, f);
            if (f.moment == Moment::Poll && kindInfo(f.kind).onReply) kindInfo(f.kind).start(*this, f);
        }
        auto supply = [this](Wire& wire, const std::string& command) {
            supplyCommand(bench_, wire, command);
        };
        auto pack = [this](Wire& wire, const std::string& command) { packCommand(bench_, wire, command); };
        if (schedule_.rig == Rig::Serial) {
            supply_ = lineWire(SUPPLY_LINE, supply);
            pack_ = lineWire(PACK_LINE, pack);
        } else {
            supply_ = tcpWire(SUPPLY_PORT, supply);
            pack_ = tcpWire(PACK_PORT, pack);
        }
        run_.windows.resize(schedule_.faults.size());
        triggered_.resize(schedule_.faults.size());
        run_.start = Clock::now();
        run_.startUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        int outFd = -1, errFd = -1;
        pid_ = spawnCharger(charger, sandbox_.work, &outFd, &errFd, &run_.setupError);
        if (pid_ < 0) return;
        {
            std::lock_guard lock(bench_.mutex);
            bench_.charger = pid_;
        }
        pipes_[0] = {outFd, false, &run_.out};
        pipes_[1] = {errFd, false, &run_.err};
        loop();
        collect();
    }

   private:
    // The latest the run may go on for: start-up and every poll, each with
    // room for a connect's deadline and a receive's wait.
    Clock::time_point limit() const {
        return run_.start + real(8000 + static_cast<long long>(schedule_.polls) * 9000);
    }

    void loop() {
        std::optional<Clock::time_point> settled;
        for (;;) {
            const auto now = Clock::now();
            takeEvents();
            startAndEndFaults(now);
            stopWhenDue(now);
            if (!run_.exitAt) {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    run_.exitAt = now;
                    run_.waitStatus = status;
                }
            }
            if (run_.exitAt && !settled) settled = now + 30ms;
            if (settled && now >= *settled) break;
            if (!run_.exitAt && !run_.killed && run_.stopAt &&
                now > *run_.stopAt + real(STOP_DEADLINE_MS) + 2s) {
                kill(pid_, SIGKILL);
                run_.killed = true;
            }
            pollOutputs(2);
        }
    }

    void pollOutputs(int timeoutMs) {
        pollfd fds[3];
        nfds_t count = 0;
        Pipe* which[2] = {nullptr, nullptr};
        for (Pipe& pipe : pipes_) {
            if (pipe.fd < 0 || pipe.paused) continue;
            which[count] = &pipe;
            fds[count++] = {pipe.fd, POLLIN, 0};
        }
        const bool syslog = !syslogPaused_;
        if (syslog) fds[count++] = {sandbox_.syslogFd, POLLIN, 0};
        if (poll(fds, count, timeoutMs) <= 0) return;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (syslog && i == count - 1) {
                readSyslog(sandbox_.syslogFd, run_.syslog);
            } else {
                readSome(*which[i]);
            }
        }
    }

    void takeEvents() {
        for (Who who : {Who::Supply, Who::Pack}) {
            auto& peer = who == Who::Supply ? *supply_ : *pack_;
            std::size_t& seen = seen_[static_cast<int>(who)];
            for (const Event& e : peer.eventsFrom(seen)) {
                moments_.take(who, e);
                ++seen;
            }
        }
        if (!stopDue_ && static_cast<int>(moments_.requests.size()) >= schedule_.polls) {
            stopDue_ = moments_.requests[static_cast<std::size_t>(schedule_.polls - 1)] +
                       real(schedule_.stopDelayMs);
        }
    }

    // Events of the supply's connection, and signals, at start-up's
    // read-back are the supply's own thread's to start.
    static bool atSupplyReadBack(const Fault& f) {
        const KindInfo& info = kindInfo(f.kind);
        return f.moment == Moment::ReadBack && info.event &&
               ((info.endsConnection && f.who == Who::Supply) || info.stopsRun);
    }

    // A stop's states, and its events without a delay, come before its
    // signal.
    static bool beforeStop(const Fault& f) {
        return f.moment == Moment::Stop && (!isEvent(f.kind) || f.delayMs == 0);
    }

    // When a fault's moment came (none: not yet, or not the run loop's to
    // start). A state is in force already at its moment: from the supply's
    // connection at start-up, from the end of the connection that is
    // reopened.
    std::optional<Clock::time_point> momentOf(const Fault& f) const {
        switch (f.moment) {
            case Moment::StartupWatch:
                return moments_.supplyAccepted;
            case Moment::ReadBack:
                if (atSupplyReadBack(f)) return std::nullopt;
                return isEvent(f.kind) ? moments_.query : moments_.supplyAccepted;
            case Moment::Poll:
                if (static_cast<int>(moments_.requests.size()) < f.poll) return std::nullopt;
                return moments_.requests[static_cast<std::size_t>(f.poll - 1)];
            case Moment::Reopen:
                return isEvent(f.kind) ? moments_.reopened[static_cast<int>(f.who)]
                                       : moments_.ended[static_cast<int>(f.who)];
            case Moment::Stop:
                return beforeStop(f) ? std::nullopt : run_.stopAt;
            default:
                return std::nullopt;
        }
    }

    // The faults the supply's thread started at the read-back.
    void takeReadBackStarts() {
        std::map<std::size_t, Clock::time_point> started;
        {
            std::lock_guard lock(bench_.mutex);
            started = bench_.startedAtReadBack;
        }
        for (const auto& [i, at] : started) {
            FaultWindow& w = run_.windows[i];
            if (w.started) continue;
            const Fault& f = schedule_.faults[i];
            w.started = true;
            w.from = at;
            if (f.lastsMs == 0) w.to = at;
            if (kindInfo(f.kind).stopsRun && !run_.stopAt) {
                run_.stopAt = at;
                run_.stopSignal = f.sig;
                run_.crash = isCrashSignal(f.sig);
            }
        }
    }

    void startNow(std::size_t i, Clock::time_point now) {
        FaultWindow& w = run_.windows[i];
        w.started = true;
        w.from = now;
        if (schedule_.faults[i].lastsMs == 0) w.to = now;
        start(schedule_.faults[i]);
    }

    void startAndEndFaults(Clock::time_point now) {
        takeReadBackStarts();
        for (std::size_t i = 0; i < schedule_.faults.size(); ++i) {
            const Fault& f = schedule_.faults[i];
            FaultWindow& w = run_.windows[i];
            if (!w.started) {
                if (!triggered_[i]) triggered_[i] = momentOf(f);
                if (!triggered_[i] || now < *triggered_[i] + real(f.delayMs)) continue;
                startNow(i, now);
            } else if (f.lastsMs > 0 && !w.to && now >= w.from + real(f.lastsMs)) {
                w.to = now;
                end(f);
            }
        }
    }

    Wire& peerOf(Who who) { return who == Who::Supply ? *supply_ : *pack_; }

    // A fault of a reply at a poll is in place before the run began.
    void start(const Fault& f) {
        const KindInfo& info = kindInfo(f.kind);
        if (info.onReply && f.moment == Moment::Poll) return;
        if (info.start != nullptr) info.start(*this, f);
    }

    void end(const Fault& f) {
        const KindInfo& info = kindInfo(f.kind);
        if (info.end != nullptr) info.end(*this, f);
    }

    // What the faults act on.
    void endConnection(const Fault& f) override { peerOf(f.who).end(f); }
    void restoreConnection(const Fault& f) override { peerOf(f.who).restore(f); }
    void reading(const Fault& f, bool reads) override {
        reads ? peerOf(f.who).resumeReading() : peerOf(f.who).stopReading();
    }
    void send(const Fault& f, const std::string& bytes) override { peerOf(f.who).send(bytes); }

    void signal(const Fault& f) override {
        // Never a signal to a process already collected: its number may
        // belong to another by now.
        if (run_.exitAt) return;
        if (kindInfo(f.kind).stopsRun && !run_.stopAt) {
            run_.stopAt = Clock::now();
            run_.stopSignal = f.sig;
            run_.crash = isCrashSignal(f.sig);
        }
        kill(pid_, f.sig);
    }

    void hold(const Fault& f) override {
        std::lock_guard lock(bench_.mutex);
        bench_.held.push_back(&f);
    }

    void release(const Fault& f) override {
        std::lock_guard lock(bench_.mutex);
        std::erase(bench_.held, &f);
    }

    void shapeReply(const Fault& f) override {
        std::lock_guard lock(bench_.mutex);
        if (f.moment == Moment::Poll) {
            bench_.replyFaults[f.poll].push_back(f);
        } else {
            bench_.nextReplyFaults.push_back(f);
        }
    }

    void raiseAlarm(const Fault& f) override {
        std::lock_guard lock(bench_.mutex);
        bench_.alarms.push_back(
            alarmOf(f, f.moment == Moment::Poll ? f.poll : bench_.instruments.requests + 1));
    }

    void pauseOutput(bool paused) override { pipes_[0].paused = paused; }
    void pauseSystemLog(bool paused) override { syslogPaused_ = paused; }

    void fillWorkingDirectory(bool full) override {
        if (full) {
            fillDisk(sandbox_.work);
        } else {
            unlink((sandbox_.work + "/filler").c_str());
        }
    }

    void stopWhenDue(Clock::time_point now) {
        if (run_.stopAt || run_.exitAt) return;
        if ((stopDue_ && now >= *stopDue_) || now >= limit()) {
            for (std::size_t i = 0; i < schedule_.faults.size(); ++i) {
                if (beforeStop(schedule_.faults[i]) && !run_.windows[i].started) startNow(i, now);
            }
            // A crash just before the stop is the stop.
            if (run_.stopAt) return;
            run_.stopAt = Clock::now();
            run_.stopSignal = schedule_.stopSignal;
            kill(pid_, schedule_.stopSignal);
        }
    }

    void collect() {
        // What is still in the pipes, and the system log, paused or not.
        for (Pipe& pipe : pipes_) {
            pipe.paused = false;
            if (pipe.fd < 0) continue;
            fcntl(pipe.fd, F_SETFL, 0);
            while (pipe.fd >= 0) readSome(pipe);
        }
        readSyslog(sandbox_.syslogFd, run_.syslog);
        // The charger's connections ended with it: each peer reads what is
        // left on them up to their ends, however late a busy machine lets
        // it. One that stopped reading reads again.
        supply_->resumeReading();
        pack_->resumeReading();
        sim::waitUntil([this] { return supply_->allEnded() && pack_->allEnded(); }, 3000ms);
        run_.supply = supply_->events();
        run_.pack = pack_->events();
        supply_.reset();
        pack_.reset();
        {
            std::lock_guard lock(bench_.mutex);
            static_cast<GroundTruth&>(run_) = bench_;
        }
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox_.work, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("olm.log")) run_.chargeLog += sim::readFile(entry.path().string());
        }
    }

    const Schedule& schedule_;
    RunRecord& run_;
    Sandbox sandbox_;
    Bench bench_;
    std::unique_ptr<Wire> supply_;
    std::unique_ptr<Wire> pack_;
    pid_t pid_ = -1;
    Pipe pipes_[2];
    bool syslogPaused_ = false;
    std::size_t seen_[2] = {0, 0};
    Moments moments_;
    std::vector<std::optional<Clock::time_point>> triggered_;
    std::optional<Clock::time_point> stopDue_;
};

}  // namespace

RunRecord runSchedule(const Schedule& schedule, const std::string& charger) {
    RunRecord run;
    Runner runner(schedule, run);
    runner.go(charger);
    return run;
}

long long chargerMs(const RunRecord& run, Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at - run.start).count() * SPEED / 1000;
}

}  // namespace explore

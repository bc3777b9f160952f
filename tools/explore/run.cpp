#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <thread>

#include "launch.h"
#include "sandbox.h"
#include "sim/instrument.h"
#include "supplymodel.h"

namespace explore {

namespace {

using namespace std::chrono_literals;

// The working directory's size: a few hundred records, and small enough to
// fill at once; the metrics directory's, a few metrics files.
constexpr const char* WORK_SIZE = "size=262144";
constexpr const char* METRICS_SIZE = "size=65536";

// holdfs, the project's own FUSE file system, for the file-system faults
// ("" where the build has none).
constexpr const char* HOLDFS = HOLDFS_BIN;

// What the run puts where a file-system fault says: a link's target, and
// another charge's log (one record of a charge long ago).
constexpr const char* ELSEWHERE = "elsewhere.log";
constexpr const char* ELSEWHERE_TEXT = "not the charger's file\n";
constexpr const char* REMOVED = ".removed";
constexpr const char* OLDER_LOG_TEXT = "1500000000,61.00,-1.00,40,0,0,0,0\n";

// A datagram the run puts in the notify socket to fill it.
constexpr const char* FILLER_NOTICE = "explore: filling the socket";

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
    bool readBackSeen = false;
    // Faults timed by an instrument's nth command, which only its own
    // thread sees as it comes: each sent by a timer of its own its delay
    // after the command. By their index in the schedule.
    std::vector<std::pair<std::size_t, Fault>> atCommand;
    int commands[2] = {0, 0};
    std::vector<std::thread> timers;
    // When the instruments' threads started the faults above.
    std::map<std::size_t, Clock::time_point> startedByInstruments;
    pid_t charger = -1;
    bool chargerEnded = false;  // collected: its number may be another's by now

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
        bench.startedByInstruments[index] = Clock::now();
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

// Waits until the process is stopped (or a zombie), at most a while.
void waitStopped(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    sim::waitUntil(
        [&] {
            const std::string stat = sim::readFile(path);
            const std::size_t end = stat.rfind(") ");
            return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'T' ||
                   stat[end + 2] == 'Z';
        },
        std::chrono::milliseconds(100));
}

// Sends a stop signal at a moment the checker can place exactly: the
// charger is held still (SIGSTOP) while what it already sent reaches the
// instruments, then gets the signal and goes on. Whatever an instrument
// receives after that was sent after the signal; at ten times speed a
// command a millisecond later would otherwise look as if on its way.
// Returns when the signal was sent.
std::optional<Clock::time_point> signalExactly(Bench& bench, int sig) {
    pid_t pid;
    {
        std::lock_guard lock(bench.mutex);
        if (bench.chargerEnded) return std::nullopt;
        pid = bench.charger;
        kill(pid, SIGSTOP);
    }
    waitStopped(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::lock_guard lock(bench.mutex);
    if (bench.chargerEnded) return std::nullopt;
    const auto at = Clock::now();
    kill(pid, sig);
    kill(pid, SIGCONT);
    return at;
}

// An instrument took a command: the faults timed by it start their delay
// after it.
void tookCommand(Bench& bench, Who who) {
    const int n = ++bench.commands[static_cast<int>(who)];
    const auto now = Clock::now();
    for (const auto& [index, f] : bench.atCommand) {
        if (f.who != who || f.nth != n) continue;
        bench.timers.emplace_back([&bench, index = index, f = f, now] {
            std::this_thread::sleep_until(now + real(f.delayMs));
            if (const auto at = signalExactly(bench, f.sig)) {
                std::lock_guard lock(bench.mutex);
                bench.startedByInstruments[index] = *at;
            }
        });
    }
}

void packCommand(Bench& bench, Wire& peer, const std::string& command) {
    std::lock_guard lock(bench.mutex);
    const std::string text = sim::withoutLineEnd(command);
    if (text.empty()) return;
    tookCommand(bench, Who::Pack);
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
    const sim::SupplyModel model = bench.instruments.supply.model;
    const OutputCommand output = supplyWire(model).output(text);
    tookCommand(bench, Who::Supply);
    const auto now = Clock::now();
    if (bench.loses(Who::Supply, command)) return;
    std::vector<sim::Piece> pieces;
    int answerAt = 0;
    if (const Fault* echo = bench.inForce(Kind::Echo, Who::Supply)) {
        pieces.push_back(
            {std::chrono::duration_cast<std::chrono::milliseconds>(real(echo->answerMs)), command});
        bench.answers.push_back({SupplyAnswer::Kind::Echo, now, echo->answerMs, command, text});
        // The supply answers after its line has echoed the query.
        answerAt = echo->answerMs + SPEED;
    }
    std::string answer;
    if (!(output == OutputCommand::Off && bench.inForce(Kind::StuckOn, Who::Supply) != nullptr))
        answer = sim::supplyCommand(&bench.instruments.supply, bench.instruments.pack, text);
    bench.output.push_back({now, text, bench.instruments.supply.outputOn});
    bool gone = false;
    if (output == OutputCommand::Query && !bench.readBackSeen) {
        bench.readBackSeen = true;
        gone = atReadBack(bench, peer);
    }
    if (!answer.empty() && bench.inForce(Kind::Silent, Who::Supply) == nullptr && !gone) {
        SupplyAnswer::Kind kind = SupplyAnswer::Kind::Genuine;
        if (const Fault* wrong = bench.inForce(Kind::WrongAnswer, Who::Supply)) {
            kind = SupplyAnswer::Kind::Wrong;
            answer = sim::wrongAnswer(text, answer, bench.instruments.supply.outputOn, wrong->mode == 1, model);
        }
        if (const Fault* late = bench.inForce(Kind::Late, Who::Supply)) answerAt += late->answerMs;
        pieces.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(real(answerAt)), answer});
        bench.answers.push_back({kind, now, answerAt, answer, text});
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

bool failed(std::string* why, const std::string& what) {
    *why = what + ": " + std::strerror(errno);
    return false;
}

// A directory the charger writes in: a tmpfs of its own, seen by the
// charger at path; with holdfs between them when a
// fault of the schedule acts on it (the tmpfs then at backing, which the
// run itself uses, so that a hang never holds the run).
struct FileSystem {
    std::string path;
    std::string backing;  // where the files really are: path itself without holdfs
    std::string control;  // holdfs's control file; empty without it
    pid_t holdfs = -1;

    bool make(const std::string& at, const std::string& aside, const char* size, bool held, std::string* why) {
        path = at;
        // Without holdfs the faults that need it are not made (the report
        // says so), and the directory is a plain tmpfs.
        if (HOLDFS[0] == '\0' || access("/dev/fuse", R_OK | W_OK) != 0) held = false;
        backing = held ? aside : at;
        if (held && mkdir(aside.c_str(), 0755) != 0) return failed(why, "mkdir " + aside);
        if (mount("tmpfs", backing.c_str(), "tmpfs", MS_NOSUID, size) != 0) return failed(why, "tmpfs " + backing);
        if (!held) return true;
        control = aside + ".control";
        tell("pass");
        std::vector<std::string> env;
        if (!launch::childEnvironment("", {}, &env, why)) return false;
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        holdfs = launch::start({HOLDFS, backing, path, control}, env, "/", null, null, null, why);
        close(null);
        if (holdfs < 0) return false;
        // Mounted once the path's device is no longer its parent's.
        struct stat parent {};
        stat(std::filesystem::path(path).parent_path().c_str(), &parent);
        const bool mounted = sim::waitUntil(
            [&] {
                struct stat st {};
                return stat(path.c_str(), &st) == 0 && st.st_dev != parent.st_dev;
            },
            std::chrono::seconds(5));
        if (!mounted) {
            *why = "holdfs did not mount " + path;
            return false;
        }
        return true;
    }

    // Replaced whole, so that holdfs never reads half a word.
    void tell(const char* how) const {
        if (control.empty()) return;
        const std::string next = control + ".new";
        const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        (void)!write(fd, how, std::strlen(how));
        close(fd);
        rename(next.c_str(), control.c_str());
    }

    // Its file system ended and unmounted.
    void release() {
        if (holdfs > 0) {
            kill(holdfs, SIGTERM);
            waitpid(holdfs, nullptr, 0);
            holdfs = -1;
        }
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
        if (!backing.empty() && backing != path) umount2(backing.c_str(), MNT_DETACH);
        path.clear();
        backing.clear();
    }

    ~FileSystem() { release(); }
};

// The run's sandbox: namespaces, a /dev with a system-log socket, a small
// working directory and metrics directory, and a notify socket as a
// service manager gives one.
struct Sandbox {
    std::string dir;
    FileSystem files[2];  // by Directory
    int syslogFd = -1;
    int notifyFd = -1;
    std::string notifyPath;

    const std::string& work() const { return files[WORKING_DIRECTORY].path; }

    bool make(const Schedule& schedule, std::string* why) {
        if (!testsupport::enterNamespaces(why)) return false;
        char pattern[] = "/tmp/explore-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return failed(why, "mkdtemp");
        dir = pattern;
        const std::string staging = dir + "/.dev";
        if (mkdir(staging.c_str(), 0755) != 0) return failed(why, "mkdir");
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
        notifyPath = dir + "/notify";
        notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notifyPath.c_str());
        if (notifyFd < 0 || bind(notifyFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return failed(why, "notify socket");
        bool held[2] = {false, false};
        for (const Fault& f : schedule.faults) {
            if (kindInfo(f.kind).onFileSystem) held[f.where] = true;
        }
        const std::string work = dir + "/work";
        if (mkdir(work.c_str(), 0755) != 0) return failed(why, "mkdir work");
        if (!files[WORKING_DIRECTORY].make(work, dir + "/work.backing", WORK_SIZE, held[WORKING_DIRECTORY], why))
            return false;
        // The directory a rig's charger writes its metrics file in, the
        // run's own; the host's is never written.
        if (access(METRICS_DIR, F_OK) != 0) return failed(why, std::string("the metrics directory ") + METRICS_DIR);
        return files[METRICS_DIRECTORY_OF_RUN].make(METRICS_DIR, dir + "/metrics.backing", METRICS_SIZE,
                                                    held[METRICS_DIRECTORY_OF_RUN], why);
    }

    ~Sandbox() {
        if (syslogFd >= 0) close(syslogFd);
        if (notifyFd >= 0) close(notifyFd);
        for (FileSystem& fs : files) fs.release();
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

// Starts the charger in work, its standard output and error into pipes.
pid_t spawnCharger(const std::string& charger, const Sandbox& sandbox, int* outFd, int* errFd,
                   std::string* why) {
    std::vector<std::string> env;
    if (!launch::childEnvironment("+0 x" + std::to_string(SPEED), {"NOTIFY_SOCKET=" + sandbox.notifyPath}, &env,
                                  why))
        return -1;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // A pipe of one page: a reader that stops fills it within a poll or two.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = launch::start({charger}, env, sandbox.work(), in, out[1], err[1], why);
    close(in);
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

void writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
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
    const SupplyWire* supplyWire = nullptr;  // how the supply's commands read

    void take(Who who, const Event& e) {
        const int i = static_cast<int>(who);
        if ((e.kind == Event::Kind::HungUp || e.kind == Event::Kind::PeerClosed) && !ended[i])
            ended[i] = e.at;
        if (e.kind == Event::Kind::Accepted) {
            if (++accepted[i] == 1 && who == Who::Supply) supplyAccepted = e.at;
            if (accepted[i] >= 2 && !reopened[i]) reopened[i] = e.at;
        }
        commands[i].take(e, [&](const std::string& command) {
            if (who == Who::Supply && supplyWire->output(command) == OutputCommand::Query && !query)
                query = e.at;
            if (who == Who::Pack && command == "@RQ") requests.push_back(e.at);
        });
    }
};

class Runner : public Surroundings {
   public:
    Runner(const Schedule& schedule, RunRecord& run) : schedule_(schedule), run_(run) {}

    void go(const std::string& charger) {
        if (!sandbox_.make(schedule_, &run_.setupError)) return;
        bench_.stepSeconds = schedule_.stepSeconds;
        bench_.instruments.supply.model = schedule_.model;
        moments_.supplyWire = &supplyWire(schedule_.model);
        sim::initPack(&bench_.instruments.pack, schedule_.initialCharge, 25.0);
        for (std::size_t i = 0; i < schedule_.faults.size(); ++i) {
            const Fault& f = schedule_.faults[i];
            if (atSupplyReadBack(f)) bench_.atReadBack.emplace_back(i, f);
            if (kindInfo(f.kind).atCommand) bench_.atCommand.emplace_back(i, f);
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
        if (!std::all_of(schedule_.faults.begin(), schedule_.faults.end(), [this](const Fault& f) { return makes(f); }))
            run_.notes.push_back("no holdfs (built with the tests and FUSE 3) or no /dev/fuse here: the "
                                 "file-system faults were not made");
        triggered_.resize(schedule_.faults.size());
        run_.start = Clock::now();
        run_.startUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        int outFd = -1, errFd = -1;
        pid_ = spawnCharger(charger, sandbox_, &outFd, &errFd, &run_.setupError);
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
            if (killAt_ && now >= *killAt_ && !run_.exitAt && !run_.sigkillAt) {
                kill(pid_, SIGKILL);
                run_.sigkillAt = now;
            }
            if (!run_.exitAt) {
                int status = 0;
                if (launch::collect(pid_, &status) > 0) {
                    run_.exitAt = now;
                    run_.waitStatus = status;
                    std::lock_guard lock(bench_.mutex);
                    bench_.chargerEnded = true;
                }
            }
            const bool stopCommandDone = runStopCommand(now);
            if (run_.exitAt && stopCommandDone && !settled) settled = now + 30ms;
            if (settled && now >= *settled) break;
            // A file system that holds the charger's writer may keep it from
            // ending until the file system answers again.
            if (fileSystemHeld()) heldUntil_ = now;
            const auto deadlineFrom = run_.stopAt ? std::max(*run_.stopAt, heldUntil_) : now;
            if (!run_.exitAt && !run_.killed && run_.stopAt && now > deadlineFrom + real(STOP_DEADLINE_MS) + 2s) {
                kill(pid_, SIGKILL);
                run_.killed = true;
            }
            pollOutputs(killAt_ ? 1 : 2);
        }
    }

    bool fileSystemHeld() const {
        for (std::size_t i = 0; i < schedule_.faults.size(); ++i) {
            const FaultWindow& w = run_.windows[i];
            if (schedule_.faults[i].kind == Kind::FsHang && w.started && !w.to) return true;
        }
        return false;
    }

    // After a SIGKILL, the unit's stop command, as its ExecStopPost runs it:
    // supplyctl --model MODEL ENDPOINT off, up to five times a second apart until it
    // succeeds. Returns whether it is done (or not needed).
    bool runStopCommand(Clock::time_point now) {
        if (!run_.sigkillAt) return true;
        if (!run_.exitAt) return false;
        if (stopCommand_ > 0) {
            int status = 0;
            if (waitpid(stopCommand_, &status, WNOHANG) != stopCommand_) return false;
            stopCommand_ = -1;
            run_.stopCommandOutput += sim::readFile(sandbox_.dir + "/stop-command.txt");
            run_.stopCommandOutput += "(exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")\n";
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) stopTries_ = 5;
            nextTry_ = now + real(1000);
        }
        if (stopTries_ >= 5) return true;
        if (now < nextTry_) return false;
        ++stopTries_;
        if (!run_.stopCommandAt) run_.stopCommandAt = now;
        const std::string endpoint = schedule_.rig == Rig::Serial ? std::string(SUPPLY_LINE)
                                                                 : "tcp:127.0.0.1:" + std::to_string(SUPPLY_PORT);
        std::vector<std::string> env;
        std::string why;
        const int out = open((sandbox_.dir + "/stop-command.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (launch::childEnvironment("+0 x" + std::to_string(SPEED), {}, &env, &why))
            stopCommand_ = launch::start({SUPPLYCTL_BIN, "--model", modelName(schedule_.model), endpoint, "off"}, env,
                                         sandbox_.dir, in, out, out, &why);
        close(in);
        close(out);
        if (stopCommand_ < 0) {
            run_.stopCommandOutput += "supplyctl did not start: " + why + "\n";
            stopTries_ = 5;
            return true;
        }
        return false;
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
        const nfds_t pipes = count;
        if (syslog) fds[count++] = {sandbox_.syslogFd, POLLIN, 0};
        if (!noticesPaused_) fds[count++] = {sandbox_.notifyFd, POLLIN, 0};
        if (poll(fds, count, timeoutMs) <= 0) return;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (i < pipes) {
                readSome(*which[i]);
            } else if (fds[i].fd == sandbox_.syslogFd) {
                readSyslog(sandbox_.syslogFd, run_.syslog);
            } else {
                readNotices();
            }
        }
    }

    // The charger's notices, less the run's own that filled the socket.
    void readNotices() {
        std::vector<Timed> got;
        readSyslog(sandbox_.notifyFd, got);
        for (Timed& notice : got) {
            if (!notice.text.starts_with(FILLER_NOTICE)) run_.notices.push_back(std::move(notice));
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
        if (kindInfo(f.kind).atCommand) return std::nullopt;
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

    // The faults the instruments' threads started: at the read-back, or
    // timed by a command.
    void takeInstrumentStarts() {
        std::map<std::size_t, Clock::time_point> started;
        {
            std::lock_guard lock(bench_.mutex);
            started = bench_.startedByInstruments;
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
                run_.stopExact = kindInfo(f.kind).atCommand;
            }
            if (f.killMs >= 0 && !killAt_) killAt_ = at + real(f.killMs);
        }
    }

    void startNow(std::size_t i, Clock::time_point now) {
        FaultWindow& w = run_.windows[i];
        w.started = true;
        w.from = now;
        if (schedule_.faults[i].lastsMs == 0) w.to = now;
        start(schedule_.faults[i]);
    }

    // Whether the run can make the fault: a file-system fault needs holdfs.
    bool makes(const Fault& f) const {
        return !kindInfo(f.kind).onFileSystem || !sandbox_.files[f.where].control.empty();
    }

    void startAndEndFaults(Clock::time_point now) {
        takeInstrumentStarts();
        for (std::size_t i = 0; i < schedule_.faults.size(); ++i) {
            const Fault& f = schedule_.faults[i];
            FaultWindow& w = run_.windows[i];
            if (!w.started && !makes(f)) continue;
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
        if (f.killMs >= 0 && !killAt_) killAt_ = Clock::now() + real(f.killMs);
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
            fillDisk(workFiles());
        } else {
            unlink((workFiles() + "/filler").c_str());
        }
    }

    void pauseNotices(bool paused) override {
        noticesPaused_ = paused;
        if (!paused) return;
        // Filled by datagrams of its own, as by a service manager that
        // stopped reading a while ago.
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sandbox_.notifyPath.c_str());
        if (fd < 0) return;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            for (int i = 0; i < 1000; ++i) {
                if (::send(fd, FILLER_NOTICE, std::strlen(FILLER_NOTICE), MSG_DONTWAIT) < 0) break;
            }
        }
        close(fd);
    }

    void tellFileSystem(const Fault& f, const char* how) override { sandbox_.files[f.where].tell(how); }

    void replaceFile(const Fault& f) override {
        const std::string dir = sandbox_.files[f.where].backing;
        std::string name;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
            const std::string file = entry.path().filename().string();
            if (f.where == WORKING_DIRECTORY && file.ends_with("olm.log") && file > name) name = file;
            if (f.where == METRICS_DIRECTORY_OF_RUN && file.ends_with(".prom")) name = file + ".tmp";
        }
        if (name.empty()) return;
        const std::string path = dir + "/" + name;
        // The log is moved aside, not removed: what the charger wrote in
        // it, and still writes until it sees the change, is its own.
        if (f.where == WORKING_DIRECTORY) {
            rename(path.c_str(), (path + REMOVED).c_str());
        } else {
            unlink(path.c_str());
        }
        if (f.mode == 0) {
            mkfifo(path.c_str(), 0644);
        } else if (f.mode == 1) {
            const std::string target = sandbox_.dir + "/" + ELSEWHERE;
            writeText(target, ELSEWHERE_TEXT);
            symlink(target.c_str(), path.c_str());
            planted_.push_back({target, ELSEWHERE_TEXT});
        } else {
            writeText(path, OLDER_LOG_TEXT);
            planted_.push_back({path, OLDER_LOG_TEXT});
        }
    }

    // Where the run itself finds the working directory's files (never
    // through the file system a fault may hold).
    const std::string& workFiles() const { return sandbox_.files[WORKING_DIRECTORY].backing; }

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
        readNotices();
        // The charger's connections ended with it: each peer reads what is
        // left on them up to their ends, however late a busy machine lets
        // it. One that stopped reading reads again.
        supply_->resumeReading();
        pack_->resumeReading();
        sim::waitUntil([this] { return supply_->allEnded() && pack_->allEnded(); }, 3000ms);
        for (std::thread& timer : bench_.timers) timer.join();
        run_.supply = supply_->events();
        run_.pack = pack_->events();
        supply_.reset();
        pack_.reset();
        {
            std::lock_guard lock(bench_.mutex);
            static_cast<GroundTruth&>(run_) = bench_;
        }
        endLostWrites();
        collectFiles();
    }

    // A lost write is in force from its moment until it takes the next
    // command, however long that is after it: its window ends there, at the
    // run's end if no command came. Lost commands are matched to the lost
    // writes of their instrument in order.
    void endLostWrites() {
        std::size_t taken[2] = {0, 0};
        for (std::size_t i = 0; i < schedule_.faults.size(); ++i) {
            const Fault& f = schedule_.faults[i];
            FaultWindow& w = run_.windows[i];
            if (f.kind != Kind::LostWrite || !w.started) continue;
            std::size_t& next = taken[f.who == Who::Supply ? 0 : 1];
            w.to.reset();
            for (; next < run_.lost.size(); ++next) {
                const LostCommand& c = run_.lost[next];
                if (c.who != f.who || c.at < w.from) continue;
                w.to = c.at;
                ++next;
                break;
            }
        }
    }

    // The charge logs the charger made (regular files by the log's names,
    // less what the run put there, with those it moved aside), in the order
    // of their names; and what
    // became of what the run put at a file's name.
    void collectFiles() {
        for (FileSystem& fs : sandbox_.files) fs.tell("pass");
        std::vector<std::string> logs;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(workFiles(), ignored)) {
            const std::string path = entry.path().string();
            const bool planted = std::any_of(planted_.begin(), planted_.end(),
                                             [&](const Planted& p) { return p.path == path; });
            struct stat st {};
            const bool log = path.ends_with("olm.log") || path.ends_with(std::string("olm.log") + REMOVED);
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && log && !planted) logs.push_back(path);
        }
        std::sort(logs.begin(), logs.end());
        for (const std::string& log : logs) run_.chargeLog += sim::readFile(log);
        for (const Planted& p : planted_) {
            struct stat st {};
            if (lstat(p.path.c_str(), &st) != 0) {
                run_.strayWrites.push_back(p.path + ", put there by the run, was removed");
                continue;
            }
            const std::string now = sim::readFile(p.path);
            if (now != p.text)
                run_.strayWrites.push_back(p.path + ", put there by the run with " + std::to_string(p.text.size()) +
                                           " bytes, now has " + std::to_string(now.size()) + ": \"" +
                                           printable(now.substr(0, 200)) + "\"");
        }
    }

    // A file the run put where the charger must not write.
    struct Planted {
        std::string path;
        std::string text;
    };

    const Schedule& schedule_;
    RunRecord& run_;
    Sandbox sandbox_;
    Bench bench_;
    std::unique_ptr<Wire> supply_;
    std::unique_ptr<Wire> pack_;
    pid_t pid_ = -1;
    Pipe pipes_[2];
    bool syslogPaused_ = false;
    bool noticesPaused_ = false;
    std::vector<Planted> planted_;
    std::optional<Clock::time_point> killAt_;
    pid_t stopCommand_ = -1;
    int stopTries_ = 0;
    Clock::time_point nextTry_{};
    Clock::time_point heldUntil_{};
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

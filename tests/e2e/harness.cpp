/*
 * Support code for the end-to-end tests: it builds the bytes and texts the tests expect, runs a
 * scripted pack that answers each "@RQ" request, and wraps each started process as a Child whose
 * standard output and error go to files. Sandbox is the fixture. SetUp enters the test's
 * namespaces, makes a temporary directory and a private /dev whose log socket a thread reads.
 * Spawn, mount and rig helpers then start processes and change files inside that namespace.
 * TearDown undoes all this in reverse: it kills the children, stops the syslog thread, closes its
 * descriptors and unmounts every mount in reverse order. It removes the directory unless the test
 * failed or E2E_KEEP is set.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "charger/status.h"
#include "launch.h"
#include "sandbox.h"
#include "sim/model.h"

namespace e2e {

namespace {

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// ---------------------------------------------------------------------------

std::string statusReply(const StatusFields& f, const std::string& trailer) {
    // Positional aggregate initialisation: the order of these fields must follow the member order
    // of sim::PackReading.
    const sim::PackReading reading{f.gasGauge, f.cellMillivolts, f.current,   f.temps, f.humidity,
                                   f.balance,  f.tempAlert,      f.voltAlert, f.status};
    return sim::formatStatusReply(reading, trailer);
}

// Runs a reply through the charger's own decoder and report printer and returns what the printer
// wrote. The buffer is zero-filled and at most size - 1 bytes are copied, so it always ends in a
// NUL. A reply longer than the buffer is cut short.
std::string consoleReport(const std::string& reply, long long time) {
    std::array<char, REPLY_BUFFER_SIZE> buffer{};
    reply.copy(buffer.data(), buffer.size() - 1);
    BatteryStatus status{};
    decodeStatusReply(buffer.data(), &status);
    char* text = nullptr;
    std::size_t size = 0;
    // The memory stream's text and size are only valid after fclose, which is why the string is
    // built after it.
    FILE* out = open_memstream(&text, &size);
    printStatusReport(out, status, time);
    std::fclose(out);
    std::string report(text, size);
    std::free(text);
    return report;
}

// The bytes a recording supply should see. Each command ends in a carriage return, and the startup
// is the setup followed by the OUT? query.
const std::string SUPPLY_SETUP = "CLR\rOUT 0\rVSET 35.9000V\rISET 45.0000A\rOUT 1\r";
const std::string SUPPLY_STARTUP = SUPPLY_SETUP + "OUT?\r";
const std::string SUPPLY_STOP = "OUT 0\rOUT?\r";

// Four decimals, as in the setup's ISET: 22.5 gives "ISET 22.5000A\r".
std::string currentCommand(double amperes) {
    char text[32];
    std::snprintf(text, sizeof text, "ISET %0.4fA\r", amperes);
    return text;
}

// Keeps the first capture group of each match, in order. The matches do not overlap. A pattern
// without a group yields an empty string per match.
std::vector<std::string> capturesOf(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// Formats as "%Y-%m-%d %H:%M:%S" in UTC whatever TZ is set to. A caller that wants a local time
// adds the zone's offset to the seconds first.
std::string utcMoment(long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

// One count per "status is N" line. N may be negative.
std::vector<int> receiveCounts(const std::string& out) {
    static const std::regex line(R"(status is (-?\d+)\n)");
    std::vector<int> counts;
    for (const std::string& match : capturesOf(out, line)) counts.push_back(std::stoi(match));
    return counts;
}

// A record per line and a field per comma. getline drops a trailing empty field, so "1,2," gives
// two fields. An empty line gives an empty record, and the final newline adds no record.
std::vector<std::vector<std::string>> chargeLogRecords(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::istringstream log(text);
    for (std::string record; std::getline(log, record);) {
        std::vector<std::string>& fields = records.emplace_back();
        std::istringstream split(record);
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    }
    return records;
}

std::string exampleSer2netConfig(const std::string& supplyLine, const std::string& packLine) {
    std::string config;
    std::istringstream example(readFile(std::string(SOURCE_DIR) + "/deploy/ser2net.yaml"));
    for (std::string line; std::getline(example, line);) {
        for (auto [placeholder, value] : {std::pair{"/dev/ttyUSB0", supplyLine},
                                          {"/dev/ttyUSB1", packLine},
                                          {EXAMPLE_CHARGER_HOST, std::string("127.0.0.1")}}) {
            // The placeholder is a const char*, so its length is taken through std::string.
            if (auto at = line.find(placeholder); at != std::string::npos) {
                line.replace(at, std::string(placeholder).size(), value);
            }
        }
        config += line + "\n";
    }
    return config;
}

// Splits on single spaces outside single quotes and drops the quotes. Runs of spaces make no empty
// words, while '' makes one. Tabs, double quotes and backslashes are ordinary characters. "a 'b c'
// ''" gives {"a", "b c", ""}.
std::vector<std::string> commandLineWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (char c : text) {
        if (c == '\'') {
            quoted = !quoted;
            // Marks the word as begun, so that a quoted empty string still counts as a word.
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// ---------------------------------------------------------------------------

ScriptedPack::ScriptedPack(std::vector<PackStep> script, PackStep afterEnd)
    : script_(script.begin(), script.end()), afterEnd_(std::move(afterEnd)) {
    // Made in the body, after script_ and afterEnd_ are set, so a request answered at once finds
    // the script ready.
    peer_ = std::make_unique<testsupport::LoopbackPeer>(
        PACK_PORT,
        [this](testsupport::LoopbackPeer& peer, const std::string& command) { answer(peer, command); });
}

// Under the mutex, because answer takes steps off the front from the peer's callback.
void ScriptedPack::append(PackStep step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
}

// Counts every "@RQ\n" received so far, answered or not.
int ScriptedPack::requests() const { return countOf(peer_->received(), "@RQ\n"); }

bool ScriptedPack::waitForRequests(int count, std::chrono::milliseconds deadline) const {
    return peer_->waitForReceived([count](const std::string& r) { return countOf(r, "@RQ\n") >= count; },
                                  deadline);
}

// Only "@RQ\n" takes a step; any other command is ignored. Once the script is used up, afterEnd_
// answers every later request. The step is taken under the lock and sent after it is released, so
// a Split's delayed second part never holds the mutex.
void ScriptedPack::answer(testsupport::LoopbackPeer& peer, const std::string& command) {
    if (command != "@RQ\n") return;
    PackStep step;
    {
        std::lock_guard lock(mutex_);
        if (script_.empty()) {
            step = afterEnd_;
        } else {
            step = std::move(script_.front());
            script_.pop_front();
        }
    }
    switch (step.kind) {
        case PackStep::Kind::Answer:
            peer.send(step.bytes);
            break;
        case PackStep::Kind::Silent:
            break;
        case PackStep::Kind::Split:
            // The bytes before splitAt go at once and the rest after the step's gap.
            peer.sendAt(
                {{0ms, step.bytes.substr(0, step.splitAt)}, {step.gap, step.bytes.substr(step.splitAt)}});
            break;
        case PackStep::Kind::Close:
            peer.closeConnection();
            break;
    }
}

// Stops waiting as soon as the bytes equal the expected ones, or are no longer a prefix of them.
// Wrong bytes therefore fail at once instead of at the deadline. With expected "OUT 0\rOUT?\r", a
// received "OUT 1" ends the wait and returns false. So does anything longer than expected.
bool RecordingSupply::waitForExactly(const std::string& expected, std::chrono::milliseconds deadline) const {
    peer_.waitForReceived([&](const std::string& r) { return r == expected || !expected.starts_with(r); },
                          deadline);
    return peer_.received() == expected;
}

// ---------------------------------------------------------------------------

Child::~Child() {
    // A child still unreaped is killed here, so no process outlives its test.
    if (!status_ && pid_ > 0) launch::stop(pid_, SIGKILL, DEADLINE);
}

// Once a status is kept the process is never polled again. As used here, zero from launch::collect
// means still running and a positive value means the status was collected. Any other value reports
// not running without keeping a status, and exitCode then gives -1.
bool Child::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    const int ended = launch::collect(pid_, &status);
    if (ended == 0) return true;
    if (ended > 0) status_ = status;
    return false;
}

bool Child::waitExit(std::chrono::milliseconds deadline) {
    return testsupport::waitUntil([this] { return !running(); }, deadline);
}

// Signals only a child still running. Returns the raw wait status, or -1 when none was collected.
int Child::stop(int sig, std::chrono::milliseconds deadline) {
    if (running()) status_ = launch::stop(pid_, sig, deadline);
    return status_.value_or(-1);
}

// -1 when the child was not reaped or ended by a signal, not by exit.
int Child::exitCode() const {
    if (!status_ || !WIFEXITED(*status_)) return -1;
    return WEXITSTATUS(*status_);
}

// 0 when the child was not reaped or did not end by a signal.
int Child::termSignal() const {
    if (!status_ || !WIFSIGNALED(*status_)) return 0;
    return WTERMSIG(*status_);
}

// Reads the whole file on each call. When the output went to stdoutFd, this is the empty file
// spawn created and truncated.
std::string Child::stdoutText() const { return readFile(stdoutPath_); }
std::string Child::stderrText() const { return readFile(stderrPath_); }

// Counts whole occurrences of the needle, so count 2 waits for the second copy. A stalled child is
// checked once without waiting, so it does not cost each later wait its full deadline.
bool Child::waitForStdout(const std::string& needle, int count, std::chrono::milliseconds deadline) const {
    if (stalled_) return countOf(stdoutText(), needle) >= count;
    return testsupport::waitUntil([&] { return countOf(stdoutText(), needle) >= count; }, deadline);
}

bool Child::waitForStderr(const std::string& needle, int count, std::chrono::milliseconds deadline) const {
    if (stalled_) return countOf(stderrText(), needle) >= count;
    return testsupport::waitUntil([&] { return countOf(stderrText(), needle) >= count; }, deadline);
}

// Expects "<PRI>Mmm dd hh:mm:ss TAG[PID]: message". The PID is optional, and the message may span
// lines because [\s\S] also matches newlines. A message that does not fit keeps only raw, and the
// other fields stay at their defaults.
SyslogMessage parseSyslog(const std::string& raw) {
    static const std::regex format(
        R"(^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:\[ ]+)(\[\d+\])?: ([\s\S]*)$)");
    SyslogMessage parsed;
    parsed.raw = raw;
    std::smatch match;
    if (std::regex_match(raw, match, format)) {
        parsed.priority = std::stoi(match[1].str());
        parsed.tag = match[2].str();
        parsed.message = match[4].str();
    }
    return parsed;
}

std::string libfaketimePath() { return testsupport::libfaketimePath(); }

// ---------------------------------------------------------------------------

void Sandbox::SetUp() {
    std::string why;
    if (!testsupport::enterNamespaces(&why)) GTEST_SKIP() << "cannot make the test's namespaces: " << why;

    // The test's name, with each character that is not alphanumeric turned into '_' and cut to 60
    // characters, makes the mkdtemp template. mkdtemp replaces the trailing XXXXXX in place.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    std::string pattern = "/tmp/e2e-" + name.substr(0, 60) + "-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    ASSERT_NE(mkdtemp(path.data()), nullptr) << errnoText("mkdtemp");
    dir_ = path.data();

    ASSERT_TRUE(buildDev(&why)) << why;
}

// The private /dev is built from a staging directory inside the test's directory. "/dev" is
// recorded in mounts_ only once it was built, so TearDown unmounts it. The reader thread starts
// last, after the log socket and the wake pipe both exist.
bool Sandbox::buildDev(std::string* why) {
    const std::string staging = dir_ + "/.dev";
    if (mkdir(staging.c_str(), 0755) != 0) {
        *why = errnoText("mkdir " + staging);
        return false;
    }
    if (!testsupport::buildDev(staging, why)) return false;
    mounts_.push_back("/dev");

    if (!bindSyslog(why)) return false;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) {
        *why = errnoText("pipe");
        return false;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    syslogThread_ = std::thread([this] { readSyslog(); });
    return true;
}

bool Sandbox::bindSyslog(std::string* why) {
    syslogFd_ = launch::bindSystemLog(SOCK_CLOEXEC, why);
    return syslogFd_ >= 0;
}

// Writes one byte to wake the reader out of poll and joins it. It then reads the byte back, so
// that a reader started later does not find it and exit at once.
void Sandbox::stopSyslogReader() {
    if (!syslogThread_.joinable()) return;
    char byte = 0;
    if (write(wakeWrite_, &byte, 1) < 0) std::perror("syslog reader wake");
    syslogThread_.join();
    if (read(wakeRead_, &byte, 1) < 0) std::perror("syslog reader wake");
}

// Replaces the log socket with a fresh one that no thread reads, so messages queue in it until
// resumeSyslog. The old path is unlinked first, because binding a Unix socket to a path that
// exists fails.
void Sandbox::stallSyslog() {
    stopSyslogReader();
    close(syslogFd_);
    unlink("/dev/log");
    std::string why;
    if (!bindSyslog(&why)) ADD_FAILURE() << why;
}

// Starts a reader only if none runs. It then drains what queued while the log was stalled.
void Sandbox::resumeSyslog() {
    if (!syslogThread_.joinable()) syslogThread_ = std::thread([this] { readSyslog(); });
}

// The wake pipe takes precedence over pending log messages. poll is retried on EINTR, and any
// other poll error ends the thread. Each recv that returns bytes is kept as one raw message of up
// to 4096 bytes.
void Sandbox::readSyslog() {
    for (;;) {
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {syslogFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        char buffer[4096];
        ssize_t got = recv(syslogFd_, buffer, sizeof buffer, 0);
        if (got > 0) {
            std::lock_guard lock(syslogMutex_);
            syslogRaw_.emplace_back(buffer, static_cast<std::size_t>(got));
        }
    }
}

// Children go first, so each Child's destructor kills its process before the mounts it may use are
// removed. MNT_DETACH unmounts even a mount still busy. The reverse order takes later mounts,
// possibly made inside earlier ones, off first. dir_ is empty when SetUp was skipped before
// mkdtemp.
void Sandbox::TearDown() {
    children_.clear();
    stopSyslogReader();
    for (int* fd : {&syslogFd_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    for (auto mounted = mounts_.rbegin(); mounted != mounts_.rend(); ++mounted) {
        umount2(mounted->c_str(), MNT_DETACH);
    }
    mounts_.clear();
    if (dir_.empty()) return;
    if (std::getenv("E2E_KEEP") != nullptr || HasFailure()) {
        std::printf("e2e: files of this test kept in %s\n", dir_.c_str());
    } else {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Recorded in mounts_ even when the mount failed, so TearDown still tries to unmount it. When
// mkdir fails, the path is returned without a mount.
std::string Sandbox::makeReadOnlyDir(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    if (mkdir(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << errnoText("mkdir " + path);
        return path;
    }
    // A bind mount onto itself, then remounted read-only: EROFS for root too.
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ADD_FAILURE() << errnoText("read-only mount of " + path);
    }
    mounts_.push_back(path);
    return path;
}

// The mounts_ count in the source's name keeps two replaced files with the same name from sharing
// one source. A bind mount needs the target to exist, and the replacement is seen only inside the
// test's mount namespace.
void Sandbox::replaceFile(const std::string& target, const std::string& content) {
    const std::string source = dir_ + "/replaced" + std::to_string(mounts_.size()) + "-" +
                               std::filesystem::path(target).filename().string();
    std::ofstream(source, std::ios::binary) << content;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << errnoText("bind mount over " + target);
        return;
    }
    mounts_.push_back(target);
}

// Binds a new, empty directory over the target. Files the test puts in the returned path appear at
// the target.
std::string Sandbox::replaceDir(const std::string& target, const std::string& name) {
    const std::string path = dir_ + "/" + name;
    if (mkdir(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << errnoText("mkdir " + path);
        return path;
    }
    if (mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << errnoText("bind mount over " + target);
        return path;
    }
    mounts_.push_back(target);
    return path;
}

// Recorded even when making the small disk failed, so TearDown still tries to unmount it.
std::string Sandbox::makeSmallTmpfs(const std::string& name, std::size_t size) {
    const std::string path = dir_ + "/" + name;
    std::string why;
    if (!launch::makeSmallDisk(path, size, &why)) ADD_FAILURE() << why;
    mounts_.push_back(path);
    return path;
}

// Returns an empty string when FUSE is not there or the mount did not happen, so a caller must
// check before using the path. The control file says "pass" before holdfs starts. The wait ends
// early if holdfs exits.
std::string Sandbox::mountHoldFs(const std::string& name) {
#ifdef HOLDFS_BIN
    const std::string mountPoint = dir_ + "/" + name;
    const std::string backing = holdFsBacking(name);
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("e2e: no /dev/fuse here (%s): no holdfs\n", std::strerror(errno));
        return {};
    }
    if (mkdir(mountPoint.c_str(), 0755) != 0 || mkdir(backing.c_str(), 0755) != 0) {
        ADD_FAILURE() << errnoText("mkdir " + mountPoint);
        return {};
    }
    setHoldFs(name, "pass");
    SpawnOptions options;
    options.program = HOLDFS_BIN;
    options.args = {backing, mountPoint, dir_ + "/" + name + ".control"};
    options.name = "holdfs-" + name;
    options.fakeTime = false;
    Child& fs = spawn(options);
    mounts_.push_back(mountPoint);
    // Mounted once the mount point's device is no longer its parent's.
    struct stat parent {};
    stat(dir_.c_str(), &parent);
    const bool mounted = testsupport::waitUntil(
        [&] {
            struct stat st {};
            return !fs.running() || (stat(mountPoint.c_str(), &st) == 0 && st.st_dev != parent.st_dev);
        },
        STARTUP_DEADLINE);
    if (!mounted || !fs.running()) {
        ADD_FAILURE() << "holdfs did not mount " << mountPoint << ": " << fs.stderrText();
        return {};
    }
    return mountPoint;
#else
    (void)name;
    std::printf("e2e: built without FUSE 3 (libfuse3-dev): no holdfs\n");
    return {};
#endif
}

// rename replaces the control file in one step, so holdfs sees the old mode or the new one, never
// a partly written file.
void Sandbox::setHoldFs(const std::string& name, const std::string& mode) {
    // Replaced whole, so that holdfs never reads half a word.
    const std::string control = dir_ + "/" + name + ".control";
    // A call held from now on marks it anew.
    unlink((control + ".held").c_str());
    std::ofstream(control + ".new", std::ios::binary) << mode;
    if (rename((control + ".new").c_str(), control.c_str()) != 0)
        ADD_FAILURE() << errnoText("rename " + control);
}

// Polls for the ".held" marker that holdfs leaves. setHoldFs removed it, so only a call held since
// the last mode change counts.
bool Sandbox::waitForHeldCall(const std::string& name, std::chrono::milliseconds deadline) const {
    const std::string marker = dir_ + "/" + name + ".control.held";
    return testsupport::waitUntil([&] { return access(marker.c_str(), F_OK) == 0; }, deadline);
}

// Output goes to dir_/name.stdout and .stderr, opened with O_TRUNC, so two children of one test
// must have different names or the later erases the earlier's output. The Child is owned by a
// unique_ptr, so the returned reference stays valid as children_ grows.
Child& Sandbox::spawn(SpawnOptions options) {
    if (options.name.empty()) options.name = std::filesystem::path(options.program).filename().string();
    if (options.cwd.empty()) options.cwd = dir_;
    const std::string outPath = dir_ + "/" + options.name + ".stdout";
    const std::string errPath = dir_ + "/" + options.name + ".stderr";

    std::vector<std::string> env;
    std::string why;
    // The fake time spec is passed only when fakeTime is set.
    if (!launch::childEnvironment(options.fakeTime ? options.fakeTimeSpec : "", options.env, &env, &why))
        ADD_FAILURE() << why;
    std::vector<std::string> argv{options.program};
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.stdoutFd >= 0) {
        close(out);
        // A duplicate numbered 3 or higher, so the caller keeps its own descriptor and must close
        // it itself.
        out = fcntl(options.stdoutFd, F_DUPFD_CLOEXEC, 3);
    }
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) ADD_FAILURE() << errnoText("opening the child's standard files");

    // The parent's copies are closed once the child has its own.
    const pid_t pid = launch::start(argv, env, options.cwd, in, out, err, &why);
    for (int fd : {in, out, err}) {
        if (fd >= 0) close(fd);
    }
    if (pid < 0) ADD_FAILURE() << why;
    children_.push_back(std::make_unique<Child>(pid, outPath, errPath));
    return *children_.back();
}

// The directory searched for a charge log is taken before options is moved into spawn.
Child& Sandbox::startCharger(SpawnOptions options) {
    if (options.program.empty()) options.program = CHARGER_BIN;
    const std::string cwd = options.cwd.empty() ? dir_ : options.cwd;
    Child& charger = spawn(std::move(options));
    // The charger's first act is to create its charge log (or to exit when it
    // cannot, or to complain on standard error). A child that shows none of
    // these within a few seconds never reached main: fail here, with what it
    // said, rather than by each later wait's time-out.
    const bool started = testsupport::waitUntil(
        [&] { return !charger.running() || !chargeLogFiles(cwd).empty() || !charger.stderrText().empty(); },
        STARTUP_DEADLINE);
    if (!started) {
        // Marked stalled, so later waits on it check once instead of each running to its deadline.
        charger.markStalled();
        ADD_FAILURE() << "the charger did not get going within " << STARTUP_DEADLINE.count()
                      << " ms (no charge log, no exit, nothing on standard error); it is killed. Its "
                         "standard error:\n"
                      << charger.stderrText();
        charger.stop(SIGKILL);
    }
    return charger;
}

namespace {

// The first path executable by this process, or empty when none is.
std::string firstExecutable(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

}  // namespace

// Waits for the bench simulator's first two lines, each "instrument where". "pack" sets the pack's
// line and any other word sets the supply's. A line that did not come leaves its field empty.
BenchLines Sandbox::startBench(std::vector<std::string> args, const std::string& name) {
    SpawnOptions bench{BENCHSIM_BIN, std::move(args)};
    bench.fakeTime = false;
    bench.name = name;
    benchsim_ = &spawn(bench);
    EXPECT_TRUE(benchsim_->waitForStdout("\n", 2)) << benchsim_->stderrText();
    std::istringstream lines(benchsim_->stdoutText());
    std::string instrument, where;
    BenchLines served;
    while (lines >> instrument >> where) (instrument == "pack" ? served.pack : served.supply) = where;
    return served;
}

// The second loopback address is added once per sandbox. Every edit must match at least once, and
// regex_replace changes all its matches, not only the first.
void Sandbox::startSer2net(const BenchLines& lines, const std::string& name,
                           const std::vector<ConfigEdit>& edits) {
    // ser2net resolves its accepters with AI_ADDRCONFIG, which finds
    // nothing while the namespace has no address but 127.0.0.1.
    if (!secondAddress_) {
        const std::string ip = firstExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
        ASSERT_FALSE(ip.empty()) << "ip is not installed (iproute2)";
        Child& address = spawn({ip, {"addr", "add", "127.0.0.2/8", "dev", "lo"}, {}, "ip", false});
        ASSERT_TRUE(address.waitExit());
        ASSERT_EQ(address.exitCode(), 0) << address.stderrText();
        secondAddress_ = true;
    }
    std::string config = exampleSer2netConfig(lines.supply, lines.pack);
    ASSERT_NE(config.find(lines.supply), std::string::npos) << config;
    ASSERT_NE(config.find(lines.pack), std::string::npos) << config;
    for (const ConfigEdit& edit : edits) {
        const std::regex pattern(edit.pattern);
        ASSERT_TRUE(std::regex_search(config, pattern)) << edit.pattern << " not in\n" << config;
        config = std::regex_replace(config, pattern, edit.replacement);
    }
    ser2netName_ = name;
    ser2netConfig_ = dir_ + "/" + name + ".yaml";
    std::ofstream(ser2netConfig_) << config;
    startSer2net();
}

// The caller's bench arguments follow the fixed ones. ser2net is not started when the bench failed
// fatally.
void Sandbox::startRig(const std::vector<ConfigEdit>& edits, const std::vector<std::string>& benchArgs) {
    std::vector<std::string> args{"--supply-pty", "--pack-pty", "--pace", "9600", "--step", "600"};
    args.insert(args.end(), benchArgs.begin(), benchArgs.end());
    const BenchLines lines = startBench(args);
    if (HasFatalFailure()) return;
    startSer2net(lines, "ser2net", edits);
}

void Sandbox::startSer2net() {
    const std::string ser2net = firstExecutable({"/usr/sbin/ser2net", "/usr/bin/ser2net"});
    ASSERT_FALSE(ser2net.empty()) << "ser2net is not installed (scripts/deps.sh installs it)";
    ser2net_ = &spawn({ser2net, {"-n", "-d", "-c", ser2netConfig_}, {}, ser2netName_, false});
    // Started only when both ports show a listener, so a client connecting next is not refused.
    ASSERT_TRUE(testsupport::waitUntil([] { return listening(SUPPLY_PORT) && listening(PACK_PORT); }))
        << ser2net_->stderrText() << ser2net_->stdoutText();
}

// Waits until neither port listens, so a later start can bind them again.
void Sandbox::stopSer2net() {
    ASSERT_NE(ser2net_, nullptr);
    ser2net_->stop(SIGTERM);
    ser2net_ = nullptr;
    ASSERT_TRUE(testsupport::waitUntil([] { return !listening(SUPPLY_PORT) && !listening(PACK_PORT); }));
}

// An empty path means the test's own directory.
std::vector<std::string> Sandbox::chargeLogFiles(const std::string& in) const {
    return launch::chargeLogNames(in.empty() ? dir_ : in);
}

// Exactly one charge log must exist. Any other count fails the test and returns an empty string.
std::string Sandbox::chargeLog() const {
    const std::vector<std::string> files = chargeLogFiles();
    if (files.size() != 1) {
        ADD_FAILURE() << "expected one charge log in " << dir_ << ", found " << files.size();
        return {};
    }
    return readFile(dir_ + "/" + files.front());
}

std::vector<SyslogMessage> Sandbox::syslog() const {
    std::lock_guard lock(syslogMutex_);
    std::vector<SyslogMessage> messages;
    for (const std::string& raw : syslogRaw_) messages.push_back(parseSyslog(raw));
    return messages;
}

// Counts newlines, so a record still missing its newline is not counted. The wait goes on while
// there is not exactly one log.
bool Sandbox::waitForChargeLogRecords(std::size_t count, std::chrono::milliseconds deadline) const {
    return testsupport::waitUntil(
        [&] {
            const std::vector<std::string> files = chargeLogFiles();
            if (files.size() != 1) return false;
            const std::string text = readFile(dir() + "/" + files[0]);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
        },
        deadline);
}

bool Sandbox::waitForSyslog(std::size_t count, std::chrono::milliseconds deadline) const {
    return testsupport::waitUntil(
        [&] {
            std::lock_guard lock(syslogMutex_);
            return syslogRaw_.size() >= count;
        },
        deadline);
}

bool Sandbox::listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const bool loopbackOrAny = local.starts_with("0100007F") || local.starts_with("00000000");
        if (loopbackOrAny && local.ends_with(wanted) && state == "0A") return true;
    }
    return false;
}

}  // namespace e2e

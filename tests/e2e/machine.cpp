#include "machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "peer.h"
#include "sandbox.h"

namespace e2e {

using namespace std::chrono_literals;

namespace {

constexpr const char* SYSTEMD = "/lib/systemd/systemd";
constexpr const char* NSENTER = "/usr/bin/nsenter";
constexpr const char* SETPRIV = "/usr/bin/setpriv";
constexpr const char* BOOT_TARGET = "machine-boot.target";

// What a boot of the machine never starts: units that load kernel modules,
// set the kernel's tunables, the clock or binary formats, mount the kernel's
// debugging and configuration file systems, remount the root file system or
// handle the host's devices (udev); and the consoles' gettys. The kernel is
// the host's: none of that belongs to a machine in namespaces.
const std::vector<std::string> ALWAYS_MASKED{
    "systemd-modules-load.service",
    "kmod-static-nodes.service",
    "modprobe@.service",
    "systemd-sysctl.service",
    "systemd-binfmt.service",
    "proc-sys-fs-binfmt_misc.automount",
    "proc-sys-fs-binfmt_misc.mount",
    "systemd-remount-fs.service",
    "systemd-random-seed.service",
    "systemd-timesyncd.service",
    "systemd-repart.service",
    "systemd-firstboot.service",
    "systemd-pstore.service",
    "systemd-pcrphase-sysinit.service",
    "systemd-pcrphase.service",
    "dev-hugepages.mount",
    "dev-mqueue.mount",
    "sys-fs-fuse-connections.mount",
    "sys-kernel-config.mount",
    "sys-kernel-debug.mount",
    "sys-kernel-tracing.mount",
    "systemd-udevd.service",
    "systemd-udevd-control.socket",
    "systemd-udevd-kernel.socket",
    "systemd-udev-trigger.service",
    "systemd-udev-settle.service",
    "systemd-hwdb-update.service",
    "systemd-journald-audit.socket",
    "systemd-ask-password-console.path",
    "getty.target",
    "console-getty.service",
    "systemd-update-utmp.service",
};

// Where systemd looks for generators; each one found is masked for the
// boot: none is wanted (the host's fstab, gettys, SysV scripts, disks).
const std::vector<std::string> GENERATOR_DIRS{
    "/etc/systemd/system-generators", "/usr/local/lib/systemd/system-generators",
    "/lib/systemd/system-generators", "/usr/lib/systemd/system-generators"};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// The host's cgroup2 hierarchy and this process's place in it: the
// directory the machine's cgroup is made in.
std::string ownCgroup2() {
    std::string mountPoint;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        mountPoint = point;
        break;
    }
    if (mountPoint.empty()) return {};
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.starts_with("0::")) return mountPoint + (line.substr(3) == "/" ? "" : line.substr(3));
    }
    return {};
}

std::string readAll(int fd) {
    std::string text;
    char buffer[8192];
    if (lseek(fd, 0, SEEK_SET) < 0) return text;
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// The mount points of a mountinfo text.
std::vector<std::string> mountPoints(const std::string& mountinfo) {
    std::vector<std::string> points;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        points.push_back(point);
    }
    return points;
}

// In the machine's PID 1 before it becomes systemd: any failure ends it
// with the reason on standard error (the console file).
[[noreturn]] void die(const std::string& what) {
    const std::string text = errnoText(what) + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) _exit(124);
    _exit(125);
}

// Where the host's /tmp is reached while a checkout under it is bound back.
constexpr const char* HOST_TMP = "/run/machine-host-tmp";

void mountOrDie(const char* source, const std::string& target, const char* type, unsigned long flags,
                const std::string& data) {
    if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        die(std::string("mount ") + (type ? type : "") + " on " + target);
}

// Makes path (a directory or file) a read-only view of itself.
void readOnly(const std::string& path) {
    mountOrDie(path.c_str(), path, nullptr, MS_BIND | MS_REC, "");
    mountOrDie(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "");
}

// The launcher's part once the machine runs: waits until the test closes
// its end of control (ending the machine, or ending itself) or the
// machine's PID 1 ends; then kills the machine (the kernel ends every
// process of a PID namespace with its PID 1), collects it, and removes its
// cgroups, deepest first, and the scratch directory.
[[noreturn]] void superviseMachine(pid_t init, int control, const std::string& cgroup,
                                   const std::string& scratch) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, init, 0));
    pollfd watched[2] = {{control, POLLIN, 0}, {pidfd, POLLIN, 0}};
    while (poll(watched, pidfd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    kill(init, SIGKILL);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::string> dirs{cgroup};
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(cgroup, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory(error)) dirs.push_back(it->path().string());
    }
    // The kernel may still be releasing a cgroup a moment after its last
    // process was collected.
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
        if (!testsupport::waitUntil([&] { return rmdir(dir->c_str()) == 0 || errno == ENOENT; }, 5000ms))
            std::fprintf(stderr, "%s\n", errnoText("rmdir " + *dir).c_str());
    }
    std::filesystem::remove_all(scratch, error);
    _exit(0);
}

}  // namespace

Machine::~Machine() {
    shutdown();
    if (hostMounts_ >= 0) close(hostMounts_);
}

bool Machine::boot(const MachineOptions& options, std::string* why) {
    if (access(SYSTEMD, X_OK) != 0 || access(NSENTER, X_OK) != 0) {
        *why = std::string(SYSTEMD) + " or " + NSENTER +
               " is missing (scripts/deps.sh installs systemd and util-linux)";
        return false;
    }
    clock_gettime(CLOCK_REALTIME, &bootedAt_);
    written_.clear();
    cgroupLeft_.clear();
    if (hostMounts_ >= 0) close(hostMounts_);
    char pattern[] = "/tmp/machine-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        *why = errnoText("mkdtemp");
        return false;
    }
    scratch_ = pattern;
    hostMounts_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    hostMountsBefore_ = readAll(hostMounts_);

    const std::string parent = ownCgroup2();
    if (parent.empty()) {
        *why = "no cgroup2 hierarchy is mounted";
        rmdir(scratch_.c_str());
        return false;
    }
    cgroup_ = parent + "/" + std::filesystem::path(scratch_).filename().string();
    if (mkdir(cgroup_.c_str(), 0755) != 0) {
        *why = errnoText("mkdir " + cgroup_);
        cgroup_.clear();
        rmdir(scratch_.c_str());
        return false;
    }
    overlaid_ = {"/etc", "/var", "/usr"};
    overlaid_.insert(overlaid_.end(), options.privateDirs.begin(), options.privateDirs.end());

    const auto started = std::chrono::steady_clock::now();
    if (!start(options, why) || !waitUntilBooted(options, why)) {
        const std::string console = consoleText();
        *why += console.empty() ? "" : "\nsystemd said:\n" + console;
        shutdown();
        return false;
    }
    bootSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return true;
}

bool Machine::start(const MachineOptions& options, std::string* why) {
    // Everything the child needs is made before the fork.
    const bool onDisk = !options.disk.empty();
    const std::string layers = onDisk ? options.disk : scratch_ + "/layers";
    // The checkout's directories that lie under /tmp, outermost only.
    std::vector<std::string> keptUnderTmp;
    for (const std::string& dir : {std::string(PROJECT_SOURCE), std::string(PROJECT_BUILD)}) {
        const auto within = [](const std::string& inner, const std::string& outer) {
            return inner == outer || inner.rfind(outer + "/", 0) == 0;
        };
        if (!within(dir, "/tmp")) continue;
        if (std::any_of(keptUnderTmp.begin(), keptUnderTmp.end(),
                        [&](const std::string& kept) { return within(dir, kept); }))
            continue;
        std::erase_if(keptUnderTmp, [&](const std::string& kept) { return within(kept, dir); });
        keptUnderTmp.push_back(dir);
    }
    const std::string devStaging = scratch_ + "/dev";
    const std::string consolePath = scratch_ + "/console";
    for (const std::string& dir : {layers, devStaging}) {
        if (mkdir(dir.c_str(), 0755) != 0 && !(onDisk && dir == layers && errno == EEXIST)) {
            *why = errnoText("mkdir " + dir);
            return false;
        }
    }
    std::vector<std::string> masked = ALWAYS_MASKED;
    masked.insert(masked.end(), options.masked.begin(), options.masked.end());
    std::vector<std::string> generators;
    for (const std::string& dir : GENERATOR_DIRS) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir, error))
            generators.push_back(entry.path().filename().string());
    }
    std::string target =
        "[Unit]\nDescription=The machine's boot: system initialisation and sockets only\n"
        "Requires=sysinit.target sockets.target\nAfter=sysinit.target sockets.target\n";
    for (const std::string& unit : options.wanted) target += "Wants=" + unit + "\n";
    int network = -1;
    if (!options.network.empty()) {
        network = open(options.network.c_str(), O_RDONLY | O_CLOEXEC);
        if (network < 0) {
            *why = errnoText("open " + options.network);
            return false;
        }
    }
    const std::string procs = cgroup_ + "/cgroup.procs";
    const std::string unitArg = std::string("--unit=") + BOOT_TARGET;

    int pids[2];
    int control[2];
    if (pipe2(pids, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) {
        *why = errnoText("pipe");
        return false;
    }
    launcher_ = fork();
    if (launcher_ < 0) {
        *why = errnoText("fork");
        if (network >= 0) close(network);
        return false;
    }
    if (launcher_ == 0) {
        // The launcher: stays outside, makes the PID namespace for its
        // child and reports the child's PID. When the test ends the machine,
        // or ends without doing so, it ends every process of the machine
        // and removes the cgroup and the scratch directory.
        close(pids[0]);
        close(control[1]);
        const int console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (console < 0 || dup2(console, STDOUT_FILENO) < 0 || dup2(console, STDERR_FILENO) < 0) _exit(126);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0) _exit(126);
        if (unshare(CLONE_NEWPID) != 0) die("unshare(CLONE_NEWPID)");
        const pid_t init = fork();
        if (init < 0) die("fork");
        if (init > 0) {
            if (write(pids[1], &init, sizeof init) != sizeof init) _exit(126);
            close(pids[1]);
            superviseMachine(init, control[0], cgroup_, scratch_);
        }
        close(pids[1]);
        close(control[0]);
        close(pids[1]);
        // PID 1 of the new namespace: into the machine's cgroup, then the
        // other namespaces (the cgroup namespace is rooted where it stands).
        int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "0", 1) != 1) die("join " + procs);
        close(fd);
        const int fresh = network >= 0 ? 0 : CLONE_NEWNET;
        if (unshare(CLONE_NEWNS | fresh | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC) != 0) die("unshare");
        if (network >= 0 && setns(network, CLONE_NEWNET) != 0) die("setns " + options.network);
        mountOrDie(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
        if (!onDisk) mountOrDie("layers", layers, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        for (std::size_t i = 0; i < overlaid_.size(); ++i) {
            // A disk booted before keeps its layers.
            const std::string upper = layers + "/" + std::to_string(i);
            for (const std::string& dir : {upper, upper + "/upper", upper + "/work"})
                if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + dir);
            mountOrDie(
                "overlay", overlaid_[i], "overlay", 0,
                "lowerdir=" + overlaid_[i] + ",upperdir=" + upper + "/upper,workdir=" + upper + "/work");
        }
        std::string dev;
        if (!testsupport::buildDev(devStaging, &dev)) die(dev);
        mountOrDie("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        // The kernel's tunables and its sysrq trigger are the host's.
        readOnly("/proc/sys");
        if (access("/proc/sysrq-trigger", F_OK) == 0) readOnly("/proc/sysrq-trigger");
        mountOrDie("sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        mountOrDie("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
        mountOrDie("run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        // The layers stay reachable (from the host through /proc/PID/root)
        // under /run, since /tmp hides the scratch directory.
        if (mkdir("/run/machine-layers", 0700) != 0) die("mkdir /run/machine-layers");
        mountOrDie(layers.c_str(), "/run/machine-layers", nullptr, MS_BIND, "");
        // A checkout under /tmp stays at its own path (the units are
        // installed from its build): the host's /tmp is reached once more
        // through a bind, the checkout bound back over the fresh tmpfs, and
        // the bind of the host's /tmp let go.
        if (!keptUnderTmp.empty()) {
            if (mkdir(HOST_TMP, 0700) != 0) die(std::string("mkdir ") + HOST_TMP);
            mountOrDie("/tmp", HOST_TMP, nullptr, MS_BIND | MS_REC, "");
        }
        mountOrDie("tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        for (const std::string& dir : keptUnderTmp) {
            for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
                const std::string part = dir.substr(0, slash);
                if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + part);
                if (slash == std::string::npos) break;
            }
            mountOrDie((HOST_TMP + dir.substr(4)).c_str(), dir, nullptr, MS_BIND | MS_REC, "");
        }
        if (!keptUnderTmp.empty()) {
            if (umount2(HOST_TMP, MNT_DETACH) != 0) die(std::string("umount ") + HOST_TMP);
            rmdir(HOST_TMP);
        }

        for (const char* dir : {"/run/systemd", "/run/systemd/system", "/run/systemd/system-generators"})
            if (mkdir(dir, 0755) != 0) die(std::string("mkdir ") + dir);
        if (!writeText(std::string("/run/systemd/system/") + BOOT_TARGET, target))
            die("write the boot target");
        for (const std::string& unit : masked)
            if (symlink("/dev/null", ("/run/systemd/system/" + unit).c_str()) != 0) die("mask " + unit);
        for (const std::string& generator : generators) {
            const std::string link = "/run/systemd/system-generators/" + generator;
            if (symlink("/dev/null", link.c_str()) != 0 && errno != EEXIST) die("mask " + generator);
        }
        if (chdir("/") != 0) die("chdir /");
        const char* argv[] = {SYSTEMD, unitArg.c_str(), nullptr};
        const char* envp[] = {"container=charger-test",
                              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        execve(SYSTEMD, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        die(std::string("exec ") + SYSTEMD);
    }
    close(pids[1]);
    close(control[0]);
    if (network >= 0) close(network);
    control_ = control[1];
    pid_t init = -1;
    const ssize_t got = read(pids[0], &init, sizeof init);
    close(pids[0]);
    if (got != sizeof init) {
        *why = "the machine's launcher did not start its PID 1";
        return false;
    }
    init_ = init;
    return true;
}

bool Machine::waitUntilBooted(const MachineOptions& options, std::string* why) {
    // systemd answers once its private socket is there; is-system-running
    // --wait then returns when the boot's jobs are done.
    const std::string socket = path("/run/systemd/private");
    if (!testsupport::waitUntil([&] { return access(socket.c_str(), F_OK) == 0 || kill(init_, 0) != 0; },
                                options.bootDeadline) ||
        kill(init_, 0) != 0) {
        *why = "systemd did not come up";
        return false;
    }
    std::string state;
    const bool answered = testsupport::waitUntil(
        [&] {
            run("/usr/bin/systemctl", {"is-system-running", "--wait"}, &state, options.bootDeadline);
            return state.starts_with("running") || state.starts_with("degraded");
        },
        options.bootDeadline);
    if (!answered) *why = "the boot did not end: " + state;
    return answered;
}

void Machine::shutdown() {
    if (init_ > 0) recordWrites();
    if (control_ >= 0) close(control_);
    control_ = -1;
    if (launcher_ > 0) {
        int status = 0;
        while (waitpid(launcher_, &status, 0) < 0 && errno == EINTR) {
        }
        if (access(cgroup_.c_str(), F_OK) == 0) cgroupLeft_ = cgroup_;
    } else if (!cgroup_.empty()) {
        // Never launched: nothing of it ran yet.
        rmdir(cgroup_.c_str());
        std::error_code error;
        std::filesystem::remove_all(scratch_, error);
    }
    cgroup_.clear();
    init_ = -1;
    launcher_ = -1;
}

// Every file and link the machine has in the upper layers of its overlays,
// by the host path it covers.
void Machine::recordWrites() {
    written_.clear();
    for (std::size_t i = 0; i < overlaid_.size(); ++i) {
        const std::string upper = path("/run/machine-layers/" + std::to_string(i) + "/upper");
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(upper, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) continue;
            written_.push_back(overlaid_[i] + it->path().string().substr(upper.size()));
        }
    }
}

std::string Machine::consoleText() const {
    return scratch_.empty() ? "" : testsupport::readFile(scratch_ + "/console");
}

std::vector<std::string> Machine::command(const std::string& program,
                                          const std::vector<std::string>& args) const {
    std::vector<std::string> argv{NSENTER, "-t",   std::to_string(init_), "-m", "-n", "-p", "-C", "-u", "-i",
                                  "--",    program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> Machine::process(const std::string& program,
                                          const std::vector<std::string>& args) const {
    // Without the PID namespace nsenter need not fork: the spawned process
    // becomes the program. It dies with the test (setpriv's parent-death
    // signal), since outside the PID namespace the machine's end does not
    // end it.
    std::vector<std::string> argv{NSENTER, "-t",    std::to_string(init_), "-m",   "-n", "-u",   "-i",
                                  "--",    SETPRIV, "--pdeathsig",         "KILL", "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int Machine::run(const std::string& program, const std::vector<std::string>& args, std::string* output,
                 std::chrono::milliseconds deadline) const {
    std::vector<std::string> words = command(program, args);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            kill(child, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Machine::path(const std::string& inside) const {
    return "/proc/" + std::to_string(init_) + "/root" + inside;
}

std::string Machine::hostUnchanged() const {
    std::string changes;
    for (const std::string& host : written_) {
        struct stat status {};
        if (lstat(host.c_str(), &status) != 0) continue;
        const auto after = [&](const timespec& time) {
            return time.tv_sec > bootedAt_.tv_sec ||
                   (time.tv_sec == bootedAt_.tv_sec && time.tv_nsec >= bootedAt_.tv_nsec);
        };
        if (after(status.st_mtim) || after(status.st_ctim))
            changes += host + " changed on the host during the run\n";
    }
    if (hostMounts_ >= 0) {
        // Only where the machine mounts: the host may mount elsewhere meanwhile.
        std::vector<std::string> places = overlaid_;
        places.insert(places.end(), {scratch_, "/run", "/tmp", "/proc", "/sys", "/dev"});
        const std::vector<std::string> before = mountPoints(hostMountsBefore_);
        for (const std::string& point : mountPoints(readAll(hostMounts_))) {
            const bool ours = std::any_of(places.begin(), places.end(), [&](const std::string& place) {
                return point == place || point.starts_with(place + "/");
            });
            if (ours && std::find(before.begin(), before.end(), point) == before.end())
                changes += "mount on " + point + " left on the host\n";
        }
    }
    if (!cgroupLeft_.empty()) changes += "cgroup left: " + cgroupLeft_ + "\n";
    return changes;
}

}  // namespace e2e

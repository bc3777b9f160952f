// A machine for the units: the system's own systemd booted as PID 1 of
// fresh PID, mount, network, cgroup, UTS and IPC namespaces, so that the
// units run under the real service manager, its sandboxing and its journal,
// with nothing of the host changed.
//
//  - The host's /etc, /var and /usr (and any directory asked for) are
//    overlays whose upper layers are a tmpfs of the machine's own, or a
//    disk that outlives it: the machine installs, creates accounts and
//    writes its journal there, and the host's files stay as they were.
//    /run and /tmp are fresh tmpfs.
//  - Its network is a loopback of its own, its host name its own (systemd
//    sets it from /etc/hostname); /dev a tmpfs with the usual nodes and a
//    private devpts (tests/support/sandbox.h); /proc its own, with the
//    kernel's tunables read-only; /sys read-only, with a cgroup2 hierarchy
//    rooted at a cgroup made for the machine alone, removed after it.
//  - It boots a target of its own (sysinit.target and sockets.target: the
//    journal, tmpfiles, sysusers), so that whatever the host has enabled
//    (timers, databases, gettys) is never started. Masked in /run for the
//    boot: every generator (the host's fstab, gettys, SysV scripts), the
//    units that would act on the host's kernel or devices (modules,
//    tunables, clock, udev, debug file systems), and those asked for.
//
// Commands run inside through nsenter: command() gives the argument vector
// for a program run in all of the machine's namespaces (systemctl,
// journalctl: systemd answers only peers it can see), process() for one
// that is the spawned process itself (mount, network, UTS and IPC
// namespaces), so that a test can signal and wait for it (benchsim); it is
// killed when the test process ends.
// The machine's files are at path(): /proc/PID/root of its PID 1.
//
// After shutdown(), hostUnchanged() checks what the machine wrote through
// its overlays: no such file or link on the host was created or changed
// since the boot, and no mount of the machine shows on the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace e2e {

struct MachineOptions {
    // Host directories made copy-on-write in the machine besides /etc, /var
    // and /usr (a build directory that an install writes its manifest into).
    std::vector<std::string> privateDirs{};
    // Units masked for the boot.
    std::vector<std::string> masked{};
    // Units the boot starts besides the system's initialisation, as the
    // links of an enabled unit would have multi-user.target start them.
    std::vector<std::string> wanted{};
    // The machine's disk: a host directory (on a file system that can be an
    // overlay's upper layer) that holds what the machine writes to /etc,
    // /var, /usr and the private directories. It is kept when the machine
    // ends, so that a boot with the same disk finds what the last one left,
    // as after a power cut. Empty: a fresh tmpfs, gone with the machine.
    std::string disk{};
    // A network namespace to join (/proc/PID/ns/net of a process in it)
    // instead of a loopback of the machine's own: the lab's network, whose
    // instruments outlive the machine. Empty: a fresh one.
    std::string network{};
    std::chrono::milliseconds bootDeadline = std::chrono::milliseconds(60000);
};

class Machine {
   public:
    Machine() = default;
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Boots and waits until systemd says the boot is over (running or
    // degraded). On failure, why says what failed, with systemd's own
    // output, and the machine is shut down.
    bool boot(const MachineOptions& options, std::string* why);
    // Ends every process of the machine (SIGKILL to its PID 1, as a power
    // cut would: nothing stops), collects them and removes its cgroup and
    // scratch directory. The same happens when the test process ends
    // without it. The machine can then boot again.
    void shutdown();
    bool running() const { return init_ > 0; }

    // The host's PID of the machine's systemd.
    pid_t pid() const { return init_; }
    // Seconds from the fork to the end of the boot.
    double bootSeconds() const { return bootSeconds_; }
    // What the boot's systemd printed (its own messages before the
    // journal took over).
    std::string consoleText() const;

    // nsenter's arguments, then the program and its arguments.
    std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args) const;
    std::vector<std::string> process(const std::string& program, const std::vector<std::string>& args) const;
    // Runs program in all of the machine's namespaces and waits for it
    // (killed at the deadline); returns its exit status (-1: it did not
    // exit), with what it printed on either stream in output.
    int run(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr,
            std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) const;
    // A path of the machine's file system as the host reaches it.
    std::string path(const std::string& inside) const;

    // After shutdown(): empty when the host is as it was, else what changed.
    std::string hostUnchanged() const;

   private:
    bool start(const MachineOptions& options, std::string* why);
    bool waitUntilBooted(const MachineOptions& options, std::string* why);
    void recordWrites();

    pid_t launcher_ = -1;  // the process outside the PID namespace that reaps init
    int control_ = -1;     // closed to end the machine
    pid_t init_ = -1;
    std::string scratch_;  // host directory: the overlays' tmpfs (in the machine), console output
    std::string cgroup_;
    std::vector<std::string> overlaid_;
    std::vector<std::string> written_;  // host paths the machine wrote through an overlay
    std::string cgroupLeft_;            // the cgroup, when it could not be removed
    std::string hostMountsBefore_;
    int hostMounts_ = -1;  // the host's mount table, kept open from before the boot
    timespec bootedAt_{};
    double bootSeconds_ = 0.0;
};

}  // namespace e2e

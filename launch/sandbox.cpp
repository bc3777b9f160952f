/*
 * Isolates the calling process for tests. enterNamespaces gives it new network and mount
 * namespaces, through a user namespace that maps root inside to the caller when it is not root or
 * when plain unshare is refused. It then makes every mount private and brings loopback up.
 * buildDev assembles a replacement /dev on a staging tmpfs from bind mounts of the host's nodes,
 * then moves the tree onto /dev. Its mounts stay out of the host only because enterNamespaces made
 * them private first. libfaketimePath finds the preload library for launch.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace testsupport {

namespace {

// errno is read when this is called, so it must run before any other call that could change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeFile(const std::string& path, const std::string& text) {
    // There is no O_CREAT, so the file must already exist, as the /proc files written here do.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure; the kernel accepts an id map file only in a single write.
    bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return whole;
}

// Host device nodes a program may reasonably open.
constexpr std::array<const char*, 6> DEVICE_NODES{"null", "zero", "full", "random", "urandom", "tty"};
// And those a test may use where the host has them: FUSE, for the tests'
// own file system.
constexpr std::array<const char*, 1> OPTIONAL_DEVICE_NODES{"fuse"};

}  // namespace

bool enterNamespaces(std::string* why) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Root tries plain namespaces first. When that unshare is refused with EPERM, as it can be for
    // root without the needed capability, it falls back to the user-namespace path.
    bool asUser = uid != 0;
    if (!asUser && unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (errno != EPERM) {
            *why = errnoText("unshare(CLONE_NEWNET | CLONE_NEWNS)");
            return false;
        }
        asUser = true;
    }
    if (asUser) {
        // All three are created in one call, so the new network and mount namespaces belong to the
        // new user namespace, where the mapped root may mount and configure lo. For example, uid
        // 1000 writes "0 1000 1": id 0 inside is 1000 outside, a range of one.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
            *why = errnoText("unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS)");
            return false;
        }
        // Root inside maps to the caller outside; setgroups must be denied
        // before an unprivileged gid map is accepted.
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *why = errnoText("writing the user namespace's id maps");
            return false;
        }
    }
    // Mounts made here must not leak to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = errnoText("making mounts private");
        return false;
    }
    // The datagram socket serves only as a handle for the interface ioctls.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // lo's flags are read first, so setting IFF_UP and IFF_RUNNING keeps its other flags.
    bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    // why carries the errno of whichever step failed last.
    if (!up) *why = errnoText("bringing lo up");
    if (sock >= 0) close(sock);
    return up;
}

bool buildDev(const std::string& staging, std::string* why) {
    // Built aside and moved onto /dev whole, so the host's nodes can still be
    // bound in while it is made.
    auto fail = [why](const std::string& what) {
        *why = errnoText(what);
        return false;
    };
    // The tmpfs only holds empty files, directories and links, so 4m is ample.
    if (mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=4m") != 0)
        return fail("tmpfs for /dev");
    for (const char* node : DEVICE_NODES) {
        const std::string target = staging + "/" + node;
        const std::string source = std::string("/dev/") + node;
        // A bind mount needs an existing target file, so an empty placeholder is created first.
        int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return fail("create " + target);
        close(fd);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fail("bind " + source);
    }
    for (const char* node : OPTIONAL_DEVICE_NODES) {
        const std::string target = staging + "/" + node;
        const std::string source = std::string("/dev/") + node;
        // A node the host lacks is skipped without error.
        if (access(source.c_str(), F_OK) != 0) continue;
        int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return fail("create " + target);
        close(fd);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fail("bind " + source);
    }
    const std::string pts = staging + "/pts";
    if (mkdir(pts.c_str(), 0755) != 0) return fail("mkdir " + pts);
    // newinstance gives a devpts separate from the host's, and ptmxmode=0666 lets any user open
    // its ptmx, which the /dev/ptmx link below points to.
    if (mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0) {
        return fail("devpts");
    }
    const std::string shm = staging + "/shm";
    // The chmod is needed because umask clears bits of mkdir's mode: with umask 022, mkdir alone
    // gives 01755, not the world-writable 01777.
    if (mkdir(shm.c_str(), 01777) != 0 || chmod(shm.c_str(), 01777) != 0) return fail("mkdir " + shm);
    // The targets are relative or lie under /proc/self, so they resolve correctly after the move
    // and for whichever process opens them.
    for (auto [link, target] : {std::pair{"ptmx", "pts/ptmx"}, std::pair{"fd", "/proc/self/fd"},
                                std::pair{"stdin", "/proc/self/fd/0"}, std::pair{"stdout", "/proc/self/fd/1"},
                                std::pair{"stderr", "/proc/self/fd/2"}}) {
        if (symlink(target, (staging + "/" + link).c_str()) != 0) return fail(std::string("symlink ") + link);
    }
    // Up to here, /dev/<node> still names the host's nodes; after the move it names the bound
    // copies. MS_MOVE takes the whole tree, leaving staging empty.
    if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) return fail("move onto /dev");
    return true;
}

std::string libfaketimePath() {
    // A non-empty E2E_LIBFAKETIME is returned as given, without checking that the file exists; an
    // empty value falls through to the search.
    if (const char* given = std::getenv("E2E_LIBFAKETIME"); given != nullptr && *given != '\0') return given;
    for (const char* path :
         {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
          "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
          "/usr/local/lib/faketime/libfaketime.so.1"}) {
        // The first readable path in list order wins.
        if (access(path, R_OK) == 0) return path;
    }
    return {};
}

}  // namespace testsupport

/*
 * Runs a program under test as a child and reads back what it leaves. childEnvironment turns this
 * process's environment into the child's, optionally with libfaketime preloaded, and start forks
 * and executes the child with the given standard files. The child's exit is reaped by collect,
 * without blocking, or by stop, which signals and then kills it. bindSystemLog gives the caller a
 * reader for what the child sends to /dev/log, makeSmallDisk makes a small tmpfs directory for it
 * to write in, and chargeLogNames and chargeLogText read back the charge logs it wrote there.
 */
#include "launch.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "sandbox.h"

extern char** environ;

namespace launch {

bool childEnvironment(const std::string& fakeTime, const std::vector<std::string>& extra,
                      std::vector<std::string>* env, std::string* why) {
    // env is cleared first, so a vector reused from an earlier call keeps nothing from it.
    env->clear();
    std::string asanOptions;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Inherited preload and faketime settings are dropped, so only fakeTime decides whether
        // the child's clock is faked; the prefix test also drops any other variable whose name
        // starts with FAKETIME.
        if (text.starts_with("LD_PRELOAD=") || text.starts_with("FAKETIME")) continue;
        // ASAN_OPTIONS is held aside instead of copied, so the release option below can be
        // appended to whatever value was inherited.
        if (text.starts_with("ASAN_OPTIONS=")) {
            asanOptions = text.substr(std::strlen("ASAN_OPTIONS="));
            continue;
        }
        env->push_back(text);
    }
    if (!fakeTime.empty()) {
        // ASan's allocator reads the monotonic clock to pace its returns of
        // memory to the system. Under libfaketime that read can come before
        // libfaketime has set itself up, whose set-up allocates in turn and
        // waits for the allocator's lock held further up: the child hangs
        // before main, depending on how earlier allocations fell (the path
        // the build sits at decides it). Without the release pacing the
        // allocator never reads the clock. Harmless in a build without ASan.
        asanOptions += std::string(asanOptions.empty() ? "" : ":") + "allocator_release_to_os_interval_ms=-1";
    }
    // When neither the inherited environment nor fakeTime gave options, the child gets no
    // ASAN_OPTIONS at all.
    if (!asanOptions.empty()) env->push_back("ASAN_OPTIONS=" + asanOptions);
    bool good = true;
    if (!fakeTime.empty()) {
        const std::string library = testsupport::libfaketimePath();
        // Without the library, env is still built in full and extra is still appended; only the
        // return value and why report the failure.
        if (library.empty()) {
            *why =
                "libfaketime.so.1 not found: install the Debian package libfaketime, or set E2E_LIBFAKETIME";
            good = false;
        } else {
            env->push_back("LD_PRELOAD=" + library);
            env->push_back("FAKETIME=" + fakeTime);
        }
    }
    // extra goes last, and inherited entries with the same names are not removed.
    env->insert(env->end(), extra.begin(), extra.end());
    return good;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            int in, int out, int err, std::string* why) {
    // These are copies because execve takes mutable char pointers. argp and envp point into the
    // copies, which live until fork returns, so the child sees them intact.
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = env;
    std::vector<char*> argp;
    for (std::string& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : vars) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // All stdio buffers are flushed before the fork, so pending output is not written twice, once
    // by each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        // Nothing of the starting process (the instruments' sockets) leaks in.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        if (chdir(cwd.c_str()) != 0) {
            static const char message[] = "launch: cannot enter the working directory\n";
            (void)!write(2, message, sizeof message - 1);
            _exit(127);
        }
        // execve does no PATH search, so argv[0] must be a path to the program. Every failure in
        // the child exits with 127.
        execve(argp[0], argp.data(), envp.data());
        static const char message[] = "launch: exec failed\n";
        (void)!write(2, message, sizeof message - 1);
        _exit(127);
    }
    // Only the parent gets here: -1 with why when fork failed, otherwise the child's id.
    if (pid < 0) *why = std::string("fork: ") + std::strerror(errno);
    return pid;
}

int bindSystemLog(int flags, std::string* why) {
    // flags are OR'd into the socket type, for example SOCK_NONBLOCK or SOCK_CLOEXEC.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | flags, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    // Nothing is unlinked first, so bind fails with EADDRINUSE if /dev/log already exists.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *why = std::string("bind /dev/log: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int collect(pid_t pid, int* status) {
    int got = 0;
    const pid_t ended = waitpid(pid, &got, WNOHANG);
    if (ended < 0) return -1;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (ended != pid) return 0;
    *status = got;
    return 1;
}

int stop(pid_t pid, int sig, std::chrono::milliseconds deadline) {
    int status = 0;
    // A child that has already ended returns its status at once. One that cannot be waited for
    // returns 0, and no signal is sent to it.
    if (collect(pid, &status) != 0) return status;
    kill(pid, sig);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (collect(pid, &status) != 0) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    // The blocking wait is retried only after EINTR. Any other error returns status as the last
    // collect left it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool makeSmallDisk(const std::string& path, std::size_t size, std::string* why) {
    // For example, a size of 65536 gives the options "mode=0755,size=65536".
    const std::string options = "mode=0755,size=" + std::to_string(size);
    // mkdir fails with EEXIST when path exists, which is why the directory must be new. If the
    // mount then fails, the empty directory stays.
    if (mkdir(path.c_str(), 0755) != 0) {
        *why = "mkdir " + path + ": " + std::strerror(errno);
        return false;
    }
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0) {
        *why = "tmpfs on " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<std::string> chargeLogNames(const std::string& dir) {
    // The whole name must match: "123olm.log" does, while "olm.log" and "123olm.log.1" do not.
    static const std::regex name(R"(\d+olm\.log)");
    std::vector<std::string> found;
    // A missing or unreadable dir yields an empty list instead of throwing.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, name)) found.push_back(file);
    }
    // Names are sorted as strings, so "10olm.log" comes before "9olm.log". Names with the same
    // number of digits sort in numeric order.
    std::sort(found.begin(), found.end());
    return found;
}

std::string chargeLogText(const std::string& dir) {
    std::string text;
    for (const std::string& name : chargeLogNames(dir)) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream contents;
        contents << in.rdbuf();
        text += contents.str();
    }
    return text;
}

}  // namespace launch

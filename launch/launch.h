// Starting the real charger (or another program) under test: its
// environment (libfaketime, the sanitizer build's care), the system log it
// writes to, the start itself, the directory it writes its charge log in,
// and its stop, for the end-to-end tests and the explorer alike. No test
// framework: failures are results.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace launch {

// The environment a child gets: this process's, less LD_PRELOAD, FAKETIME*
// and ASAN_OPTIONS, plus extra; with a fakeTime spec (none when empty)
// libfaketime preloaded at it. ASAN_OPTIONS is kept, and under libfaketime
// its allocator's release pacing is turned off (see launch.cpp). Returns
// false, with why, when libfaketime is asked for and not installed.
bool childEnvironment(const std::string& fakeTime, const std::vector<std::string>& extra,
                      std::vector<std::string>* env, std::string* why);

// Forks and executes argv[0] with argv and env in directory cwd, with in,
// out and err as its standard files and nothing else of this process open.
// Returns its process id, or -1 with why.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            int in, int out, int err, std::string* why);

// A datagram socket bound at /dev/log (the sandbox's own /dev), that reads
// what the child sends to the system log; flags are socket()'s. Returns it,
// or -1 with why.
int bindSystemLog(int flags, std::string* why);

// Collects pid's exit if it has ended, without waiting: 1 with its wait
// status in *status; 0 while it runs; -1 when it is no child of this
// process to wait for (already collected).
int collect(pid_t pid, int* status);

// Stops pid: sends sig and waits up to deadline (real time) for its exit;
// then SIGKILL, and waits for that. Returns the wait status.
int stop(pid_t pid, int sig, std::chrono::milliseconds deadline);

// A directory for the charger to work in (its charge log, its console
// report) on a tmpfs of its own of size bytes (a multiple of the page
// size): a disk that fills. Made at path, which must not exist. Returns
// false with why.
bool makeSmallDisk(const std::string& path, std::size_t size, std::string* why);

// The charger's charge logs in dir: the names of the files
// "<digits>olm.log", and all their text in the order of their names.
std::vector<std::string> chargeLogNames(const std::string& dir);
std::string chargeLogText(const std::string& dir);

}  // namespace launch

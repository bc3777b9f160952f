// Starting the real charger (or another program) under test: its
// environment (libfaketime, the sanitizer build's care), the system log it
// writes to, and the start itself, for the end-to-end tests and the
// explorer alike. No test framework: failures are results.
#pragma once

#include <sys/types.h>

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

}  // namespace launch

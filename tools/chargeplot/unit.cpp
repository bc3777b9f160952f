#include "unit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// systemctl answers a show within milliseconds; one that hangs (a busy or
// stuck manager) must not hold the view.
constexpr int ANSWER_DEADLINE_MS = 2000;
constexpr const char* STATE_ROOT = "/var/lib/";

bool isRigName(const std::string& name) {
    if (name == "charger") return true;
    if (!name.starts_with("charger-") || name.size() == 8) return false;
    for (char c : name.substr(8)) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

long long number(const std::string& text) {
    long long value = 0;
    const char* begin = text.data();
    if (!text.empty() && text.front() == '@') ++begin;  // --timestamp=unix
    if (std::from_chars(begin, text.data() + text.size(), value).ec != std::errc()) return 0;
    return value;
}

// Runs systemctl show for units; returns what it printed, or an empty text.
std::string systemctlShow(const std::vector<std::string>& units) {
    std::vector<std::string> words{"systemctl", "show", "--timestamp=unix",
                                   "--property=Id,LoadState,ActiveState,Result,ExecMainCode,ExecMainStatus,"
                                   "InactiveEnterTimestamp,StateDirectory",
                                   "--"};
    words.insert(words.end(), units.begin(), units.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // "System has not been booted with systemd" and the like: no unit is
    // known, which the view shows by saying nothing of it.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return {};
    }
    std::string text;
    timespec begun{};
    clock_gettime(CLOCK_MONOTONIC, &begun);
    bool whole = false;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent =
            (now.tv_sec - begun.tv_sec) * 1000LL + (now.tv_nsec - begun.tv_nsec) / 1000000;
        if (spent >= ANSWER_DEADLINE_MS) break;
        pollfd ready{out[0], POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(ANSWER_DEADLINE_MS - spent));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    if (!whole) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

std::string signalAbbreviation(int sig) {
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

// Why a unit failed, in words, from its result and how its main process
// ended.
std::string failure(const UnitState& state) {
    if (state.result == "exit-code") {
        // The charger never exits by itself once it charges: a status is a
        // start-up that failed. Ended by its stop signal, the failure is the
        // stop command's.
        if (state.mainCode == CLD_EXITED)
            return "the charger exited with status " + std::to_string(state.mainStatus);
        return "its stop command did not confirm the supply off";
    }
    if (state.result == "signal") return "the charger was killed by " + signalAbbreviation(state.mainStatus);
    if (state.result == "core-dump")
        return "the charger crashed (" + signalAbbreviation(state.mainStatus) + ")";
    if (state.result == "watchdog") return "the watchdog killed the charger";
    if (state.result == "timeout") return "its stop timed out";
    return "result " + state.result;
}

}  // namespace

std::string unitOfStateDirectory(const std::string& dir) {
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return {};
    const std::string path = resolved;
    if (!path.starts_with(STATE_ROOT)) return {};
    const std::string name = path.substr(strlen(STATE_ROOT));
    return isRigName(name) ? name + ".service" : std::string();
}

std::vector<UnitState> queryUnits(const std::vector<std::string>& units) {
    std::vector<UnitState> states(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) states[i].unit = units[i];
    if (units.empty()) return states;
    // One block of KEY=VALUE lines per unit, in the order asked, with an
    // empty line between two blocks. The text is whole: systemctl ended
    // well after writing it.
    std::istringstream answer(systemctlShow(units));
    std::size_t index = 0;
    std::string id, stateDirectory, loadState;
    const auto endBlock = [&] {
        UnitState& state = states[index];
        state.known = id == state.unit && loadState == "loaded" && state.unit == stateDirectory + ".service";
        if (!state.known) {
            UnitState unknown;
            unknown.unit = state.unit;
            state = unknown;
        }
        id.clear();
        stateDirectory.clear();
        loadState.clear();
        ++index;
    };
    bool inBlock = false;
    for (std::string line; index < states.size() && std::getline(answer, line);) {
        if (line.empty()) {
            if (inBlock) endBlock();
            inBlock = false;
            continue;
        }
        inBlock = true;
        UnitState& state = states[index];
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "Id") {
            id = value;
        } else if (key == "LoadState") {
            loadState = value;
        } else if (key == "ActiveState") {
            state.activeState = value;
        } else if (key == "Result") {
            state.result = value;
        } else if (key == "ExecMainCode") {
            state.mainCode = static_cast<int>(number(value));
        } else if (key == "ExecMainStatus") {
            state.mainStatus = static_cast<int>(number(value));
        } else if (key == "InactiveEnterTimestamp") {
            state.endedAt = number(value);
        } else if (key == "StateDirectory") {
            stateDirectory = value;
        }
    }
    // Units left without a block of their own stay not known.
    if (inBlock && index < states.size()) endBlock();
    return states;
}

long long bootTime() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.starts_with("btime ")) return number(line.substr(6));
    }
    return 0;
}

std::string unitEnd(const UnitState& state, long long lastRecord, long long booted, bool* ended,
                    bool* properly) {
    *ended = false;
    *properly = false;
    if (!state.known || (state.activeState != "inactive" && state.activeState != "failed")) return {};
    if (state.endedAt > 0 && state.endedAt < lastRecord) return {};  // an earlier run's end
    *ended = true;
    if (state.activeState == "failed") {
        return "failed at " + localMoment(state.endedAt) + ": " + failure(state);
    }
    if (state.endedAt > 0) {
        *properly = true;
        return "stopped at " + localMoment(state.endedAt) + ", supply confirmed off";
    }
    // systemd keeps no end for a unit that ended well and was since let go,
    // nor across a boot: a log that ends before the boot ended with its host.
    if (booted > lastRecord) {
        return "the host started again at " + localMoment(booted) + ", after the last record";
    }
    *properly = true;
    return "stopped, supply confirmed off";
}

bool unitRuns(const UnitState& state) {
    return state.known && (state.activeState == "active" || state.activeState == "activating" ||
                           state.activeState == "deactivating" || state.activeState == "reloading");
}

std::string localMoment(long long seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// explore: random fault schedules against the real charger, each checked by
// an independent checker of what must never happen, every one replayable
// from its seed.
//
//   explore --seed N [CHARGERS] [--out DIR]
//   explore --seeds COUNT [--from FIRST] [--jobs J] [CHARGERS] [--out DIR]
//
// CHARGERS: --charger, --serial-charger, --scpi-charger and
// --scpi-serial-charger PATH, the charger executables for each rig and
// supply model (the build's own by default).
//
// Each schedule runs in a process of its own (its own network and mount
// namespaces). A run that breaks a rule leaves DIR/seed-N.txt (DIR is
// explore-reports by default).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "run.h"
#include "schedule.h"
#include "supplymodel.h"
#include "util/version.h"

namespace {

using namespace explore;

// Holds the parsed command line. Exactly one mode is chosen: `printOnly` (--schedule), `one`
// (--seed), or a positive `count` (--seeds); `parse` rejects any other mix. When an option is
// given twice, the later value wins.
struct Options {
    bool one = false;
    bool printOnly = false;
    std::uint64_t seed = 0;
    long count = 0;
    std::uint64_t from = 1;
    // Zero means --jobs was not given; `parse` then sets it to six times the online processors.
    int jobs = 0;
    // By rig (Rig::Tcp, Rig::Serial) and supply model (Xantrex, SCPI).
    std::string charger = CHARGER_BIN;
    std::string serialCharger = CHARGER_SERIAL_BIN;
    std::string scpiCharger = CHARGER_SCPI_BIN;
    std::string scpiSerialCharger = CHARGER_SCPI_SERIAL_BIN;

    // Picks one of the four chargers by rig and supply model. For example, a serial rig with an
    // SCPI supply gets `scpiSerialCharger`, and a TCP rig with a Xantrex supply gets `charger`.
    const std::string& chargerFor(const Schedule& schedule) const {
        const bool serial = schedule.rig == Rig::Serial;
        if (schedule.model == sim::SupplyModel::Scpi) return serial ? scpiSerialCharger : scpiCharger;
        return serial ? serialCharger : charger;
    }
    std::string out = "explore-reports";
};

void usage(FILE* to) {
    std::fputs(
        "usage: explore --seed N [--charger PATH] [--serial-charger PATH] [--scpi-charger PATH]\n"
        "               [--scpi-serial-charger PATH] [--out DIR]\n"
        "       explore --seeds COUNT [--from FIRST] [--jobs J] [--charger PATH] [--serial-charger PATH]\n"
        "               [--scpi-charger PATH] [--scpi-serial-charger PATH] [--out DIR]\n"
        "       explore --schedule N\n"
        "Runs the charger through random fault schedules and checks each run.\n"
        "  --seed N        run the schedule of seed N once, and say what it found\n"
        "  --seeds COUNT   run COUNT schedules, seeds FIRST on (1); a violation counts\n"
        "                  only when its seed shows it again three times out of three\n"
        "  --schedule N    print the schedule of seed N, run nothing\n"
        "  --jobs J        schedules at once (6 times the processors; each mostly waits)\n"
        "  --charger PATH  the charger executable for loopback TCP (the build's own)\n"
        "  --serial-charger PATH\n"
        "                  the one built for the serial lines /dev/ttyUSB1 (pack) and\n"
        "                  /dev/ttyUSB0 (supply) (the build's own)\n"
        "  --scpi-charger PATH, --scpi-serial-charger PATH\n"
        "                  the same two built for a supply that speaks SCPI; each\n"
        "                  schedule draws its supply's model, half of them SCPI\n"
        "  --out DIR       where the reports of failing runs go (explore-reports)\n"
        "  --version       print the version and exit\n"
        "  -h, --help      this text\n"
        "Exit status: 0 no violation, 1 violations, 2 usage, 3 a run could not be made.\n",
        to);
}

// Reads a base-10 unsigned value. It fails on empty text, on any trailing character (as in "12x"),
// and on overflow, which `strtoull` reports through `errno`; that is why `errno` is cleared first.
bool number(const char* text, unsigned long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Returns 0 when the caller may go on and 2 on a usage error; --help prints and exits at once.
// Every option it accepts takes a value. --version is handled alone in `main` before this runs, so
// here it is refused.
int parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            std::exit(0);
        }
        static constexpr const char* WITH_VALUE[] = {
            "--schedule",       "--seed",         "--seeds",
            "--from",           "--jobs",         "--charger",
            "--serial-charger", "--scpi-charger", "--scpi-serial-charger",
            "--out"};
        // Anything not in the table is an error: unknown options, bare arguments and --version
        // alike.
        if (std::find(std::begin(WITH_VALUE), std::end(WITH_VALUE), arg) == std::end(WITH_VALUE)) {
            if (arg == "--version") {
                std::fputs("explore: --version is given alone\n", stderr);
            } else if (arg.starts_with("-")) {
                std::fprintf(stderr, "explore: unknown option '%s'\n", arg.c_str());
            } else {
                std::fprintf(stderr, "explore: unexpected argument '%s'\n", arg.c_str());
            }
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "explore: %s needs a value\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        // The next argument is taken as the value whatever it looks like, so "--out --seed" sets
        // the report directory to "--seed".
        const char* value = argv[++i];
        unsigned long long n = 0;
        bool good = true;
        // The mode is set even when the number is bad, but the bad value returns 2 below before
        // the mode is used.
        if (arg == "--schedule") {
            good = number(value, &n);
            o->printOnly = true;
            o->seed = n;
        } else if (arg == "--seed") {
            good = number(value, &n);
            o->one = true;
            o->seed = n;
        } else if (arg == "--seeds") {
            good = number(value, &n) && n > 0;
            o->count = static_cast<long>(n);
        } else if (arg == "--from") {
            good = number(value, &n);
            o->from = n;
        } else if (arg == "--jobs") {
            good = number(value, &n) && n > 0 && n <= 64;
            o->jobs = static_cast<int>(n);
        } else if (arg == "--charger") {
            o->charger = value;
        } else if (arg == "--serial-charger") {
            o->serialCharger = value;
        } else if (arg == "--scpi-charger") {
            o->scpiCharger = value;
        } else if (arg == "--scpi-serial-charger") {
            o->scpiSerialCharger = value;
        } else if (arg == "--out") {
            o->out = value;
        }
        if (!good) {
            // Names the allowed range for the option that failed. --from, --seed and --schedule
            // share the last message, since all three accept zero.
            const char* range = arg == "--jobs"    ? "a whole number from 1 to 64"
                                : arg == "--seeds" ? "a whole number from 1 on"
                                                   : "a whole number from 0 on";
            std::fprintf(stderr, "explore: %s: bad value '%s' (%s)\n", arg.c_str(), value, range);
            return 2;
        }
    }
    // Printing a schedule needs neither a run mode nor chargers, so the checks below are skipped.
    if (o->printOnly) return 0;
    // Catches both wrong cases at once. If `one` is true and `count` is positive, the two run
    // modes clash. If both are false, no mode was given.
    if (o->one == (o->count > 0)) {
        std::fputs(o->one ? "explore: --seed and --seeds exclude each other\n"
                          : "explore: --seed, --seeds or --schedule is needed\n",
                   stderr);
        usage(stderr);
        return 2;
    }
    // All four executables must exist, even though one run uses only those its drawn schedules ask
    // for, because the models are drawn per seed.
    for (const std::string& charger : {o->charger, o->serialCharger, o->scpiCharger, o->scpiSerialCharger}) {
        if (access(charger.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "explore: no charger executable at %s\n", charger.c_str());
            return 2;
        }
    }
    // Defaults to six jobs per processor, since each run mostly waits on real time.
    if (o->jobs == 0) o->jobs = 6 * static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}

// What one run found, as its process tells it.
struct Outcome {
    std::set<std::string> violated;
    std::set<std::string> undetectable;
    std::string error;
};

// The run itself, in the child: its findings go down fd, one per line.
[[noreturn]] void runChild(std::uint64_t seed, const Options& o, int fd, bool writeReport) {
    const Schedule schedule = drawSchedule(seed);
    const RunRecord run = runSchedule(schedule, o.chargerFor(schedule));
    std::string said;
    if (!run.setupError.empty()) {
        said = "error " + run.setupError + "\n";
    } else {
        const Verdict verdict = check(schedule, run);
        for (const Finding& f : verdict.violations) said += "violation " + f.rule + "\n";
        for (const Finding& f : verdict.undetectable) said += "undetectable " + f.rule + "\n";
        // A replay always leaves its report: it is asked for to be read.
        if (writeReport && (o.one || !verdict.violations.empty())) {
            // Its failure is ignored, since the directory usually exists already from an earlier
            // run.
            mkdir(o.out.c_str(), 0755);
            std::ofstream(o.out + "/seed-" + std::to_string(seed) + ".txt") << report(schedule, run, verdict);
        }
        if (o.one) {
            std::fputs(describe(schedule).c_str(), stdout);
            for (const Finding& f : verdict.violations)
                std::printf("VIOLATION %s: %s\n", f.rule.c_str(), f.detail.c_str());
            for (const Finding& f : verdict.undetectable)
                std::printf("undetectable %s: %s\n", f.rule.c_str(), f.detail.c_str());
            std::printf("report: %s/seed-%llu.txt\n", o.out.c_str(), static_cast<unsigned long long>(seed));
            std::fflush(stdout);
        }
    }
    said += "done\n";
    (void)!write(fd, said.data(), said.size());
    _exit(0);
}

// One child in flight. `said` gathers everything it wrote down its pipe until end of file.
struct Running {
    std::uint64_t seed;
    int fd;
    pid_t pid;
    std::string said;
};

// Parses only newline-terminated lines, so a cut-off last line is dropped. If several error lines
// came, the last one wins. The offsets 10, 13 and 6 are the lengths of the three prefixes.
Outcome outcomeOf(const std::string& said) {
    Outcome outcome;
    std::size_t start = 0;
    for (std::size_t end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = said.substr(start, end - start);
        if (line.starts_with("violation ")) outcome.violated.insert(line.substr(10));
        if (line.starts_with("undetectable ")) outcome.undetectable.insert(line.substr(13));
        if (line.starts_with("error ")) outcome.error = line.substr(6);
    }
    return outcome;
}

std::string clockText(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Runs the seeds, jobs at once; calls done(seed, outcome) as each ends.
template <typename Done>
void runAll(const std::vector<std::uint64_t>& seeds, const Options& o, bool writeReports, Done done) {
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < seeds.size() || !running.empty()) {
        while (next < seeds.size() && static_cast<int>(running.size()) < o.jobs) {
            int pipeFds[2];
            // `O_CLOEXEC` keeps the charger that the child executes from holding the write end
            // open, which would delay end of file for the parent.
            if (pipe2(pipeFds, O_CLOEXEC) != 0) {
                std::perror("explore: pipe");
                std::exit(3);
            }
            // Flushed before `fork` so that text still buffered in the parent is not written a
            // second time by the child's copy of the buffer.
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                close(pipeFds[0]);
                runChild(seeds[next], o, pipeFds[1], writeReports);
            }
            // The parent closes its write end at once, so end of file arrives when the child, its
            // only writer, exits.
            close(pipeFds[1]);
            if (pid < 0) {
                std::perror("explore: fork");
                std::exit(3);
            }
            running.push_back({seeds[next++], pipeFds[0], pid, {}});
        }
        std::vector<pollfd> fds;
        for (const Running& r : running) fds.push_back({r.fd, POLLIN, 0});
        // A poll interrupted by a signal just goes round again. `revents` was zeroed when `fds`
        // was built, so no pipe is misread.
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
            std::perror("explore: poll");
            std::exit(3);
        }
        // Walks backwards so that erasing entry `i` does not shift the entries still to be
        // visited.
        for (std::size_t i = running.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            char buffer[1024];
            const ssize_t got = read(running[i].fd, buffer, sizeof buffer);
            // Data is kept and the child stays running. Zero or a read error (end of file, or a
            // hang-up) finishes it.
            if (got > 0) {
                running[i].said.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            close(running[i].fd);
            int status = 0;
            waitpid(running[i].pid, &status, 0);
            Outcome outcome = outcomeOf(running[i].said);
            // No "done" and no error line means the child died before reporting, for example from
            // a signal. The raw wait status is kept for the message.
            if (outcome.error.empty() && running[i].said.find("done\n") == std::string::npos)
                outcome.error =
                    "the run's process ended without a word (status " + std::to_string(status) + ")";
            const std::uint64_t seed = running[i].seed;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            done(seed, outcome);
        }
    }
}

// Even a single seed goes through `runAll`, so it runs in a process of its own like the others.
// Returns 3 if the run could not be made, 1 on a violation, 0 otherwise.
int runOne(const Options& o) {
    Outcome outcome;
    runAll({o.seed}, o, true, [&](std::uint64_t, const Outcome& got) { outcome = got; });
    if (!outcome.error.empty()) {
        std::fprintf(stderr, "explore: seed %llu: %s\n", static_cast<unsigned long long>(o.seed),
                     outcome.error.c_str());
        return 3;
    }
    return outcome.violated.empty() ? 0 : 1;
}

int runMany(const Options& o) {
    std::vector<std::uint64_t> seeds;
    // Seeds are consecutive from --from: "--seeds 3 --from 10" runs 10, 11 and 12.
    for (long i = 0; i < o.count; ++i) seeds.push_back(o.from + static_cast<std::uint64_t>(i));
    std::array<long, KIND_COUNT> byKind{};
    std::array<long, MOMENT_COUNT> byMoment{};
    // Schedules, and those with a violation, by the supply's model.
    constexpr std::array<sim::SupplyModel, 2> MODELS{sim::SupplyModel::Xantrex, sim::SupplyModel::Scpi};
    std::map<sim::SupplyModel, long> byModel;
    std::map<sim::SupplyModel, long> violatingByModel;
    std::map<std::uint64_t, sim::SupplyModel> modelOf;
    // The per-model, per-kind and per-moment counts come from drawing each schedule here again,
    // apart from the runs themselves.
    for (std::uint64_t seed : seeds) {
        const Schedule schedule = drawSchedule(seed);
        byModel[schedule.model]++;
        modelOf[seed] = schedule.model;
        for (const Fault& f : schedule.faults) {
            byKind[static_cast<std::size_t>(f.kind)]++;
            byMoment[static_cast<std::size_t>(f.moment)]++;
        }
    }

    // Progress goes to standard error, and only when that is a terminal, so that piped output
    // stays clean.
    const bool terminal = isatty(2) != 0;
    const auto began = std::chrono::steady_clock::now();
    std::map<std::uint64_t, Outcome> outcomes;
    long violating = 0;
    auto progress = [&](std::size_t done, std::size_t total, const char* what) {
        if (!terminal) return;
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // Projects linearly from the average so far. For example, 20 of 100 done after 60 s gives
        // 60 / 20 × 80 = 240 s, shown as "4:00".
        const double left =
            done == 0 ? 0.0 : spent / static_cast<double>(done) * static_cast<double>(total - done);
        // The carriage return and erase-line sequence rewrite the same line in place each time.
        std::fprintf(stderr, "\r\033[K%s %zu/%zu, %ld violations, %s left", what, done, total, violating,
                     clockText(left).c_str());
    };
    runAll(seeds, o, true, [&](std::uint64_t seed, const Outcome& outcome) {
        outcomes[seed] = outcome;
        if (!outcome.violated.empty()) ++violating;
        progress(outcomes.size(), seeds.size(), "schedules");
    });

    // Each violation again, three times.
    std::vector<std::uint64_t> replays;
    for (const auto& [seed, outcome] : outcomes) {
        // Each seed with a first-pass violation is queued three times. The copies may run at once,
        // since each is its own process.
        if (!outcome.violated.empty()) replays.insert(replays.end(), 3, seed);
    }
    std::map<std::uint64_t, std::map<std::string, int>> shown;
    std::size_t replayed = 0;
    runAll(replays, o, false, [&](std::uint64_t seed, const Outcome& outcome) {
        // Counts, for each seed and rule, how many replays showed it. A replay that errored adds
        // nothing.
        for (const std::string& rule : outcome.violated) shown[seed][rule]++;
        progress(++replayed, replays.size(), "replays");
    });
    if (terminal) std::fputs("\r\033[K", stderr);

    std::map<std::string, std::vector<std::uint64_t>> confirmed;
    std::vector<std::string> flaky;
    std::vector<std::string> errors;
    std::map<std::string, std::vector<std::uint64_t>> undetectable;
    long counted = 0;
    // A rule counts for a seed only when all three replays showed it; otherwise it is reported as
    // flaky with its tally. A rule seen only in replays is ignored. A seed with several confirmed
    // rules counts once in `counted`.
    for (const auto& [seed, outcome] : outcomes) {
        if (!outcome.error.empty()) errors.push_back("seed " + std::to_string(seed) + ": " + outcome.error);
        for (const std::string& rule : outcome.undetectable) undetectable[rule].push_back(seed);
        bool counts = false;
        for (const std::string& rule : outcome.violated) {
            const int times = shown[seed][rule];
            if (times == 3) {
                confirmed[rule].push_back(seed);
                counts = true;
            } else {
                flaky.push_back("seed " + std::to_string(seed) + ": " + rule + " (" + std::to_string(times) +
                                " of 3 replays)");
            }
        }
        if (counts) {
            ++counted;
            violatingByModel[modelOf[seed]]++;
        }
    }

    // The second number is the count of violating seeds, not of rules.
    std::printf("%ld schedules, %ld violations\n", o.count, counted);
    std::printf("violations by rule:\n");
    if (confirmed.empty()) std::printf("  none\n");
    // Lists at most ten seeds, then "..." when there are more.
    const auto listSeeds = [](const std::string& rule, const std::vector<std::uint64_t>& seeds) {
        std::printf("  %s: %zu (seeds", rule.c_str(), seeds.size());
        for (std::size_t i = 0; i < seeds.size() && i < 10; ++i)
            std::printf(" %llu", static_cast<unsigned long long>(seeds[i]));
        std::printf("%s)\n", seeds.size() > 10 ? " ..." : "");
    };
    for (const auto& [rule, found] : confirmed) listSeeds(rule, found);
    if (!flaky.empty()) {
        std::printf("flaky (not shown again three times out of three):\n");
        for (const std::string& f : flaky) std::printf("  %s\n", f.c_str());
    }
    if (!undetectable.empty()) {
        std::printf("undetectable (spoiled by a fault no reading of the line can detect):\n");
        for (const auto& [rule, seeds] : undetectable) listSeeds(rule, seeds);
    }
    std::printf("schedules by supply model:\n");
    // Looking up a model that never occurred in these maps yields 0.
    for (sim::SupplyModel model : MODELS)
        std::printf("  %-14s %ld, %ld with violations\n", modelName(model), byModel[model],
                    violatingByModel[model]);
    std::printf("faults drawn by kind:\n");
    for (std::size_t k = 0; k < KIND_COUNT; ++k)
        std::printf("  %-14s %ld\n", kindName(static_cast<Kind>(k)), byKind[k]);
    std::printf("faults drawn by moment:\n");
    for (std::size_t m = 0; m < MOMENT_COUNT; ++m)
        std::printf("  %-14s %ld\n", momentName(static_cast<Moment>(m)), byMoment[m]);
    if (!errors.empty()) {
        std::printf("runs that could not be made:\n");
        for (const std::string& e : errors) std::printf("  %s\n", e.c_str());
    }
    if (counted > 0) std::printf("reports: %s/seed-N.txt\n", o.out.c_str());
    std::fflush(stdout);
    // A run that could not be made outranks violations: the exit status is 3 even when violations
    // were also confirmed.
    if (!errors.empty()) return 3;
    return counted == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before `parse`, which would otherwise reject --version as an option without a value.
    if (printVersionIfAsked(argc, argv, "explore")) return 0;
    Options options;
    if (int status = parse(argc, argv, &options); status != 0) return status;
    if (options.printOnly) {
        std::fputs(describe(drawSchedule(options.seed)).c_str(), stdout);
        return 0;
    }
    // `parse` has already ensured that exactly one of the two run modes is set.
    return options.one ? runOne(options) : runMany(options);
}

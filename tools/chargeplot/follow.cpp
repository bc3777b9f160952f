#include "follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "chargelog.h"
#include "unit.h"

namespace {

// How often the log is looked at. The charger writes a record every 5 s
// or so.
constexpr long CHECK_INTERVAL_MS = 1000;
// No record for this long is worth an alert: about ten polls missed.
constexpr long long STALE_SECONDS = 60;
// How often systemd is asked how the rigs' units are: once for all of them,
// a process each time.
constexpr long long UNIT_CHECK_INTERVAL_MS = 5000;
// The time to full comes from a straight line fitted to the gas gauge over
// this much of the most recent log, once it holds enough of it.
constexpr long long RISE_WINDOW_SECONDS = 600;
constexpr long long RISE_MIN_SPAN_SECONDS = 60;
constexpr std::size_t RISE_MIN_RECORDS = 3;
constexpr int DEFAULT_COLUMNS = 80;
constexpr int BAR_MIN = 5;
constexpr int BAR_MAX = 30;
constexpr int BAR_PLAIN = 20;

volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

struct View {
    std::string file;  // the log followed; empty while there is none
    long long start = -1;
    long records = 0;
    long bad = 0;
    long lines = 0;         // whole lines read
    long cut = 0;           // records cut short (a full disk), skipped
    long lastCutLine = 0;   // the line of the latest of them
    long firstBadLine = 0;  // the first line that is not a record, and why
    std::string firstBadWhy;
    ChargeRecord latest;
    StageTracker stages;
    ChargeClock clock;
    long long firstOffset = 0;  // seconds from the start to the first record
    long long sinceStart = 0;   // forward seconds from the start to the latest record
    long long trippedAt = -1;   // seconds since start of the first record with the alarm
    long long packOffAt = -1;   // time of the record on which the end of charge commanded the pack off
    std::string trippedBy;      // what tripped it
    std::deque<std::pair<long long, double>> recent;  // (time, gauge) within the window
};

struct Tail {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    off_t offset = 0;
    std::string partial;  // a record the charger has not finished writing
};

void closeTail(Tail* tail) {
    if (tail->fd >= 0) close(tail->fd);
    *tail = Tail{};
}

// Whether file holds a charge-log record yet (looked for in its first
// 64 KiB: a charger writes one within seconds of its start).
bool holdsRecord(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1 << 16];
    ssize_t got;
    do {
        got = pread(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    close(fd);
    std::string_view text(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        ChargeRecord record;
        std::string why;
        if (parseChargeRecord(text.substr(0, end), &record, &why)) return true;
    }
    return false;
}

// The charge log of dir to follow: the newest, by the start time in its
// name, that holds a record. A charger that has just started, or that failed
// to start, leaves a newer log without records, which would hide the last
// charge; it is followed once it gets its first record. With no log that
// holds a record, the newest. A directory that cannot be read sets error
// (its errno; one that is not there is waited for).
std::string logToFollow(const std::string& dir, const View& view, int* error) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        if (errno != ENOENT) *error = errno;
        return {};
    }
    std::vector<std::pair<long long, std::string>> logs;
    while (dirent* entry = readdir(listing)) {
        long long start = startTimeFromName(entry->d_name);
        if (start >= 0) logs.emplace_back(start, dir + (dir.ends_with('/') ? "" : "/") + entry->d_name);
    }
    closedir(listing);
    std::sort(logs.begin(), logs.end(), std::greater<>());
    for (const auto& [start, file] : logs) {
        if ((file == view.file && view.records > 0) || holdsRecord(file)) return file;
    }
    return logs.empty() ? std::string() : logs.front().second;
}

void takeRecord(View* view, const ChargeRecord& record) {
    if (view->records == 0) {
        view->start = chargeStart(view->file, record.time);
        view->firstOffset = record.time - view->start;
    }
    ++view->records;
    view->latest = record;
    const bool wasOff = view->stages.packOff;
    view->stages.step(record.balance);
    if (!wasOff && view->stages.packOff) view->packOffAt = record.time;
    // A clock that went back starts the fit of the gauge's rise afresh: the
    // times before the step no longer line up with those after it.
    if (view->clock.take(record.time) > 0) view->recent.clear();
    view->sinceStart = view->firstOffset + view->clock.elapsed;
    if (view->trippedAt < 0 && alarmTrips(record)) {
        view->trippedAt = view->sinceStart;
        view->trippedBy = alarmCause(record);
    }
    view->recent.emplace_back(record.time, record.gauge);
    while (!view->recent.empty() && view->recent.front().first < record.time - RISE_WINDOW_SECONDS) {
        view->recent.pop_front();
    }
}

void takeLines(View* view, Tail* tail, std::string_view bytes) {
    tail->partial.append(bytes);
    std::size_t from = 0;
    for (;;) {
        std::size_t end = tail->partial.find('\n', from);
        if (end == std::string::npos) break;
        ++view->lines;
        ChargeRecord record;
        std::string why;
        switch (
            readChargeLine(std::string_view(tail->partial).substr(from, end - from), true, &record, &why)) {
            case LineKind::Record:
                takeRecord(view, record);
                break;
            case LineKind::Cut:
                ++view->cut;
                view->lastCutLine = view->lines;
                break;
            case LineKind::Bad:
                if (++view->bad == 1) {
                    view->firstBadLine = view->lines;
                    view->firstBadWhy = why;
                }
                break;
        }
        from = end + 1;
    }
    tail->partial.erase(0, from);
}

// Reads what was appended since the last look; starts over when the file
// was replaced or cut short. Returns 0, or the errno of a file that is there
// but cannot be opened.
int catchUp(View* view, Tail* tail, const std::string& file) {
    struct stat info {};
    const int found = file.empty() ? -1 : stat(file.c_str(), &info);
    // A path that cannot be reached for want of permission is not waited for.
    if (found != 0 && !file.empty() && errno != ENOENT && errno != ENOTDIR) {
        const int error = errno;
        closeTail(tail);
        *view = View{};
        return error;
    }
    const bool exists = found == 0 && S_ISREG(info.st_mode);
    const bool same = exists && file == view->file && tail->fd >= 0 && info.st_dev == tail->device &&
                      info.st_ino == tail->inode && info.st_size >= tail->offset;
    if (!same) {
        closeTail(tail);
        *view = View{};
        view->file = file;
        if (!exists) return 0;
        tail->fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (tail->fd < 0) return errno;
        tail->device = info.st_dev;
        tail->inode = info.st_ino;
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = pread(tail->fd, buffer, sizeof buffer, tail->offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        tail->offset += got;
        takeLines(view, tail, std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    return 0;
}

// Seconds until the gauge reaches 100 % at its recent rise, or -1 when it
// is not rising (or too little of the log is there to tell).
long long secondsToFull(const View& view) {
    const auto& points = view.recent;
    if (points.size() < RISE_MIN_RECORDS ||
        points.back().first - points.front().first < RISE_MIN_SPAN_SECONDS) {
        return -1;
    }
    // Least squares, with the times taken from the first point's.
    const double n = static_cast<double>(points.size());
    double st = 0, sg = 0, stt = 0, stg = 0;
    for (const auto& [time, gauge] : points) {
        const double t = static_cast<double>(time - points.front().first);
        st += t;
        sg += gauge;
        stt += t * t;
        stg += t * gauge;
    }
    const double denominator = n * stt - st * st;
    if (denominator <= 0.0) return -1;
    const double slope = (n * stg - st * sg) / denominator;  // % per second
    if (!(slope > 0.0)) return -1;
    const double left = (100.0 - view.latest.gauge) / slope;
    return left > 0.0 ? static_cast<long long>(std::lround(left)) : 0;
}

std::string bar(double gauge, int width) {
    const double share = std::clamp(gauge / 100.0, 0.0, 1.0);
    const int filled = static_cast<int>(std::lround(share * width));
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '-') + "]";
}

// One followed path: a charge log, or a rig's directory.
struct Followed {
    std::string path;
    std::string label;
    View view;
    Tail tail;
    std::string shownKey;
    bool isDir = false;
    std::string unreadable;  // what could not be read, and why; empty when all could
    std::string unit;        // the unit whose state directory path is; empty for others
    UnitState unitState;
};

// "cannot read PATH: Permission denied (readable by group charger)": a path
// that is there but cannot be read, and who may read it.
std::string readError(const std::string& path, int error) {
    std::string text = "cannot read " + path + ": " + strerror(error);
    struct stat info {};
    if (error == EACCES && stat(path.c_str(), &info) == 0 && (info.st_mode & S_IRGRP) != 0) {
        if (const group* owners = getgrgid(info.st_gid))
            text += " (readable by group " + std::string(owners->gr_name) + ")";
    }
    return text;
}

// "FILE is not a charge log (line 1: ...)", as the plot says it, for a log
// with no record whose lines are not records; otherwise an empty text.
std::string notALog(const View& view) {
    if (view.records > 0 || view.bad == 0) return {};
    return view.file + " is not a charge log (line " + std::to_string(view.firstBadLine) + ": " +
           view.firstBadWhy + ")";
}

struct Line {
    std::string text;
    std::string key;  // what, when it changes, is worth a new line on a log-like output
};

// The view of one followed path; its label, when not empty, names it (the
// directory of a rig) at the start of the line. booted: the system's boot
// time, which tells a charge that ended with its host.
Line compose(const Followed& followed, int columns, bool terminal, long long booted) {
    const View& view = followed.view;
    const std::string& path = followed.path;
    const bool isDir = followed.isDir;
    const std::string& label = followed.label;
    Line line;
    if (!followed.unreadable.empty()) {
        line = {followed.unreadable, "unreadable " + followed.unreadable};
    } else if (view.file.empty()) {
        line = {isDir ? "waiting for a charge log in " + path : "waiting for " + path + " to appear", "none"};
    } else if (!notALog(view).empty()) {
        line = {notALog(view), "not a log " + view.file + std::to_string(view.bad + view.cut)};
    } else if (view.records == 0) {
        line.text = "waiting for records in " + view.file;
        if (view.cut > 0) line.text += " (" + counted(view.cut, "record", "records") + " cut short)";
        line.key = "empty " + view.file + std::to_string(view.cut);
    }
    if (!line.text.empty()) {
        line.text = label + line.text;
        if (terminal && columns > 1 && static_cast<int>(line.text.size()) > columns - 1) {
            line.text.resize(static_cast<std::size_t>(columns - 1));
        }
        return line;
    }
    const ChargeRecord& r = view.latest;
    char head[64];
    snprintf(head, sizeof head, "SoC %6.2f%% ", r.gauge);
    char current[32];
    snprintf(current, sizeof current, "%7.2f A", r.current);
    std::string stage;
    if (view.stages.packOff) {
        // The end of charge: the record on which the charger sent the pack
        // its off command.
        stage = "pack off at " + localMoment(view.packOffAt);
    } else {
        char text[32];
        snprintf(text, sizeof text, "stage %d (%g A)", view.stages.stage, stageAmperes(view.stages.stage));
        stage = text;
    }
    std::string eta;
    if (view.stages.packOff || r.gauge >= 100.0) {
        eta = "full";
    } else {
        const long long left = secondsToFull(view);
        // To the minute: as close as a straight line can tell.
        eta = left < 0 ? "full in ?" : "full in ~" + clockDuration((left + 30) / 60 * 60);
    }
    std::string alerts;
    std::string key =
        std::to_string(view.records) + " " + std::to_string(view.bad) + " " + std::to_string(view.cut);
    const std::string faults = faultNames(r.status);
    if (!faults.empty()) alerts += "  ALERT fault " + faults;
    if (r.tempAlert != 0 || r.voltAlert != 0) {
        char registers[64];
        snprintf(registers, sizeof registers, "  ALERT temp %04x volt %04x", r.tempAlert, r.voltAlert);
        alerts += registers;
    }
    if (view.trippedAt >= 0) {
        alerts +=
            "  ALERT supply off by alarm at " + clockDuration(view.trippedAt) + " (" + view.trippedBy + ")";
    }
    if (view.clock.steppedBack > 0) {
        alerts += "  ALERT clock stepped back " + clockDuration(view.clock.steppedBack);
    }
    // How the charger's unit ended, when systemd says it ended after the
    // latest record: a stop is no alert, and explains why records stopped.
    bool ended = false;
    bool properly = false;
    std::string end = unitEnd(followed.unitState, r.time, booted, &ended, &properly);
    // The boot unit's check of the rig's supply (off-at-boot beside the
    // logs, "TIME confirmed" or "TIME not-confirmed WHY"), made after the
    // last record while systemd keeps no end of the unit: the host went
    // down with the charge, and the check says whether its supply is off.
    // Both times are whole seconds: a boot quick enough to check the supply
    // within the second of the last record still checked it after that
    // record, since no record is written once the host is down.
    const std::string& logPath = view.file;
    const std::size_t slash = logPath.rfind('/');
    const std::string logDir = slash == std::string::npos ? "." : logPath.substr(0, slash);
    if (FILE* check = fopen((logDir + "/off-at-boot").c_str(), "re")) {
        long long at = 0;
        char verdict[512] = "";
        if (fscanf(check, "%lld %511[^\n]", &at, verdict) == 2 && at >= r.time && followed.unitState.known &&
            !unitRuns(followed.unitState) && followed.unitState.activeState != "failed" &&
            followed.unitState.endedAt == 0) {
            const std::string said = verdict;
            end = booted > r.time
                      ? "the host started again at " + localMoment(booted) + ", after the last record"
                      : "the host started again after the last record";
            end += said == "confirmed" ? "; supply confirmed off at boot at " + localMoment(at)
                                       : "; supply off NOT confirmed at boot at " + localMoment(at) + ": " +
                                             (said.starts_with("not-confirmed ") ? said.substr(14) : said);
            ended = true;
            properly = false;
        }
        fclose(check);
    }
    const long long quiet = static_cast<long long>(time(nullptr)) - r.time;
    if (quiet > STALE_SECONDS && !ended) {
        alerts += "  ALERT no record for " + clockDuration(quiet);
        if (unitRuns(followed.unitState)) alerts += " while its unit runs";
        key += " stale";
    }
    if (ended) {
        alerts += (properly ? "  " : "  ALERT ") + end;
        key += " " + end;
    }
    if (view.bad > 0) alerts += "  " + counted(view.bad, "bad line", "bad lines");
    // What a full disk leaves of a record, skipped as chargeplot LOG PNG
    // skips it.
    if (view.cut == 1) {
        alerts += "  record cut short at line " + std::to_string(view.lastCutLine) + ", skipped";
    } else if (view.cut > 1) {
        alerts += "  " + std::to_string(view.cut) + " records cut short, skipped (the last at line " +
                  std::to_string(view.lastCutLine) + ")";
    }

    const std::string tail = " " + std::string(current) + "  " + stage + "  " +
                             clockDuration(view.sinceStart) + " since start  " + eta + alerts;
    int width = BAR_PLAIN;
    if (terminal) {
        const int room = columns - 1 - static_cast<int>(label.size() + strlen(head) + tail.size()) - 2;
        width = std::clamp(room, BAR_MIN, BAR_MAX);
    }
    std::string text = label + head + bar(r.gauge, width) + tail;
    // A line as wide as the terminal would wrap, and the next redraw would
    // then start on the wrong row.
    if (terminal && columns > 1 && static_cast<int>(text.size()) > columns - 1) {
        text.resize(static_cast<std::size_t>(columns - 1));
    }
    return {text, key};
}

int terminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = getenv("COLUMNS");
    int value = columns != nullptr ? atoi(columns) : 0;
    return value > 0 ? value : DEFAULT_COLUMNS;
}

// The name of a followed path on its line: a directory's own name (the
// rig's, for /var/lib/charger-NAME), or a log's path as given.
std::string nameOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return path;
    std::string name = path;
    while (name.size() > 1 && name.ends_with('/')) name.pop_back();
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

long long monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Asks systemd once for the units of every followed rig's directory.
void askUnits(std::vector<Followed>* followed) {
    std::vector<std::string> units;
    for (const Followed& each : *followed) {
        if (!each.unit.empty()) units.push_back(each.unit);
    }
    if (units.empty()) return;
    const std::vector<UnitState> states = queryUnits(units);
    std::size_t next = 0;
    for (Followed& each : *followed) {
        if (!each.unit.empty()) each.unitState = states[next++];
    }
}

}  // namespace

int followChargeLogs(const std::vector<std::string>& paths, bool once) {
    // Shown once, a path that is not there is a mistake; followed, it may be
    // a rig's directory that its first start has yet to make.
    if (once) {
        for (const std::string& path : paths) {
            struct stat info {};
            if (stat(path.c_str(), &info) != 0) {
                fprintf(stderr, "chargeplot: cannot follow '%s': %s\n", path.c_str(), strerror(errno));
                return 1;
            }
        }
    }
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    // Several paths: one line each, named.
    std::vector<Followed> followed(paths.size());
    std::size_t labelWidth = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        followed[i].path = paths[i];
        if (paths.size() > 1) {
            followed[i].label = nameOf(paths[i]);
            labelWidth = std::max(labelWidth, followed[i].label.size());
        }
    }
    for (Followed& each : followed) {
        if (!each.label.empty()) each.label.resize(labelWidth + 2, ' ');
    }

    // On a terminal the lines are redrawn in place; anywhere else (a pipe, a
    // file, ssh without a terminal) each change is a line of its own.
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    std::string shownFrame;
    long long unitsCheckedMs = -UNIT_CHECK_INTERVAL_MS;
    const long long booted = bootTime();
    int status = 0;
    while (stopRequested == 0) {
        const int columns = terminalColumns();
        std::string frame;
        for (Followed& each : followed) {
            struct stat info {};
            each.isDir = stat(each.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            int error = 0;
            const std::string file = each.isDir ? logToFollow(each.path, each.view, &error) : each.path;
            if (error == 0) error = catchUp(&each.view, &each.tail, file);
            if (each.tail.fd < 0) each.view.file.clear();
            each.unreadable = error != 0 ? readError(file.empty() ? each.path : file, error) : "";
            if (each.unit.empty() && each.isDir) each.unit = unitOfStateDirectory(each.path);
        }
        if (monotonicMilliseconds() - unitsCheckedMs >= UNIT_CHECK_INTERVAL_MS) {
            askUnits(&followed);
            unitsCheckedMs = monotonicMilliseconds();
        }
        for (Followed& each : followed) {
            const Line line = compose(each, columns, terminal, booted);
            const std::string wrong = !each.unreadable.empty() ? each.unreadable : notALog(each.view);
            if (once && !wrong.empty()) {
                // Shown once, a path that cannot be read, or that is no
                // charge log, is an error: the view of it would only ever
                // wait.
                fprintf(stderr, "chargeplot: %s\n", wrong.c_str());
                status = 1;
            } else if (terminal) {
                frame += (frame.empty() ? "\r" : "\n\r") + line.text + "\033[K";
            } else if (line.key != each.shownKey || once) {
                printf("%s\n", line.text.c_str());
            }
            each.shownKey = line.key;
        }
        if (terminal && frame != shownFrame) {
            // Back to the first line of the last drawing, then over it.
            if (!shownFrame.empty() && followed.size() > 1) printf("\033[%zuA", followed.size() - 1);
            fputs(frame.c_str(), stdout);
            shownFrame = frame;
        }
        fflush(stdout);
        if (once) break;
        timespec wait{CHECK_INTERVAL_MS / 1000, (CHECK_INTERVAL_MS % 1000) * 1000000};
        nanosleep(&wait, nullptr);
    }
    if (terminal) {
        putchar('\n');
        fflush(stdout);
    }
    for (Followed& each : followed) closeTail(&each.tail);
    return status;
}

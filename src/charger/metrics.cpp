/*
 * Builds the charger's state as Prometheus text and publishes it by replacing one file whole.
 * prepareMetricsFile has to run first: it checks the rig name and lays out the final and temporary
 * paths in a MetricsFile that each later writeMetricsFile reuses. A write formats into a stack
 * buffer through formatMetrics, whose helpers feed one Text cursor that keeps counting length once
 * the buffer is full, then writes the temporary file and renames it over the final one. The
 * MetricsFile keeps the last write's errno and failing step, and flags when that outcome differs
 * from the one before.
 */
#include "charger/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The text as it is built: where the next piece goes and whether one did
// not fit.
struct Text {
    // Next byte to write into; it stops advancing once only the terminator's byte is left.
    char* at;
    std::size_t left;
    // Length the whole text needs, counted on past the buffer's end as snprintf counts; -1 once a
    // format failed.
    int length;
};

void append(Text* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendText(Text* text, const char* piece);
void family(Text* text, const char* name, const char* type, const char* help);
void metric(Text* text, const char* name, const char* type, const char* help, const char* rig,
            const char* valueFormat, ...) __attribute__((format(printf, 6, 7)));
int writeWhole(int fd, const char* text, std::size_t length);
int replaceFile(const MetricsFile& file, const char* text, std::size_t length, const char** step);
bool rigNameAllowed(const char* rig);

}  // namespace

// The record is cleared first, so a failed call leaves no partial path, and error starts at 0, so
// a first write that works is not news.
int prepareMetricsFile(MetricsFile* file, const char* directory, const char* rig) {
    *file = MetricsFile{};
    if (!rigNameAllowed(rig)) {
        errno = EINVAL;
        return -1;
    }
    std::size_t rigLength = strlen(rig);
    // snprintf returns the length it wanted, so the array's size or more means a cut: a
    // 502-character directory with rig a needs 509 for the path, which fits, and 513 for the
    // temporary name, which does not.
    int pathLength = snprintf(file->path.data(), file->path.size(), "%s/%s.prom", directory, rig);
    int temporaryLength =
        snprintf(file->temporary.data(), file->temporary.size(), "%s/%s.prom.tmp", directory, rig);
    // Checked before the copy below, because rig holds METRICS_RIG_MAX characters plus the
    // terminator.
    if (rigLength > METRICS_RIG_MAX || pathLength < 0 ||
        static_cast<std::size_t>(pathLength) >= file->path.size() || temporaryLength < 0 ||
        static_cast<std::size_t>(temporaryLength) >= file->temporary.size()) {
        *file = MetricsFile{};
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(file->rig.data(), rig, rigLength + 1);
    return 0;
}

int writeMetricsFile(MetricsFile* file, const ChargerMetrics& metrics) {
    char text[METRICS_TEXT_SIZE];
    // A text that does not fit, or a format error's -1, ends up as EOVERFLOW at step format and
    // touches no file.
    const char* step = "format";
    int err = EOVERFLOW;
    int length = formatMetrics(text, sizeof text, file->rig.data(), metrics);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
        err = replaceFile(*file, text, static_cast<std::size_t>(length), &step) == 0 ? 0 : errno;
    }
    const char* failedStep = err == 0 ? nullptr : step;
    // Two failures with the same errno at create are not news; the same errno moving from create
    // to rename is, as is any switch between success and failure.
    file->changed = err != file->error || (err != 0 && failedStep != file->failedStep);
    file->error = err;
    file->failedStep = failedStep;
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int formatMetrics(char* buffer, std::size_t size, const char* rig, const ChargerMetrics& m) {
    Text text{buffer, size, 0};
    if (size > 0) buffer[0] = '\0';
    if (m.haveReading) {
        const BatteryStatus& r = m.reading;
        // Cell voltages are divided by 1000 below and printed in volts with three decimals; pack
        // values appear only once a reply has been accepted.
        auto [lowest, highest] = std::minmax_element(r.cellVoltage.begin(), r.cellVoltage.end());
        // The eight layers; the heatsink's temperature (the last) is not the pack's.
        int hottest = *std::max_element(r.temps.begin(), r.temps.begin() + 8);
        // Divided by 100: a gasGauge of 8750 is printed as 87.50.
        metric(&text, "charger_pack_state_of_charge_percent", "gauge",
               "State of charge the pack gave in its last accepted reply.", rig, "%.2f", r.gasGauge / 100.0);
        metric(&text, "charger_pack_current_amperes", "gauge",
               "Current through the pack in its last accepted reply (negative: discharging).", rig, "%.2f",
               packCurrent(r));
        // Two samples told apart by a cell label, so the family's header comes from family and its
        // samples from append, where metric writes only one sample.
        family(&text, "charger_cell_volts", "gauge",
               "Lowest and highest of the eight cell voltages in the pack's last accepted reply.");
        append(&text, "charger_cell_volts{rig=\"%s\",cell=\"lowest\"} %.3f\n", rig, *lowest / 1000.0);
        append(&text, "charger_cell_volts{rig=\"%s\",cell=\"highest\"} %.3f\n", rig, *highest / 1000.0);
        metric(&text, "charger_pack_temperature_celsius", "gauge",
               "Highest of the pack's eight layer temperatures in its last accepted reply.", rig, "%d",
               hottest);
    }
    metric(&text, "charger_stage", "gauge", "Charge stage, 0 to 3; it never goes back.", rig, "%d", m.stage);
    metric(&text, "charger_stage_current_amperes", "gauge", "Current setpoint of the charge stage.", rig,
           "%.2f", m.stageCurrent);
    metric(&text, "charger_supply_output_on", "gauge",
           "1 when the supply last confirmed its output on, 0 when it last confirmed it off.", rig, "%d",
           m.supplyOutputOn ? 1 : 0);
    metric(&text, "charger_alarm_tripped", "gauge",
           "1 once an alarm has switched the supply off for the rest of the run.", rig, "%d",
           m.alarmTripped ? 1 : 0);
    metric(&text, "charger_last_reply_timestamp_seconds", "gauge",
           "Unix time of the pack's last accepted reply; 0 before the first.", rig, "%lld",
           m.lastReplySeconds);
    metric(&text, "charger_replies_accepted_total", "counter", "Replies of the pack taken as readings.", rig,
           "%lld", m.repliesAccepted);
    metric(&text, "charger_replies_refused_total", "counter", "Replies of the pack that were not readings.",
           rig, "%lld", m.repliesRefused);
    metric(&text, "charger_records_lost_total", "counter", "Charge-log records that could not be written.",
           rig, "%lld", m.recordsLost);
    metric(&text, "charger_start_timestamp_seconds", "gauge", "Unix time the charger started.", rig, "%lld",
           m.startSeconds);
    metric(&text, "charger_end_of_charge_timestamp_seconds", "gauge",
           "Unix time the end of charge commanded the pack off; 0 until then.", rig, "%lld",
           m.endOfChargeSeconds);
    metric(
        &text, "charger_run_end", "gauge",
        "How the run ended: 0 not (running, or killed, crashed, hung or cut off without a word), 1 stopped "
        "with the supply confirmed off, 2 stopped without, 3 and 4 no stop but the supply confirmed off "
        "(3) or not (4) at the next boot.",
        rig, "%d", static_cast<int>(m.runEnd));
    return text.length;
}

namespace {

void append(Text* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text->at, text->left, format, args);
    va_end(args);
    if (n < 0 || text->length < 0) {
        text->length = -1;
        return;
    }
    text->length += n;
    // Past the end, only the length is counted on.
    std::size_t used = std::min(static_cast<std::size_t>(n), text->left > 0 ? text->left - 1 : 0);
    // With 10 bytes left and a 25-character piece, 9 characters and a terminator are written,
    // length grows by 25, and left drops to 1, so later pieces write only a terminator.
    text->at += used;
    text->left -= used;
}

// As append, for text without a format: copied, which costs a fraction of
// formatting it (the file is written at every poll, and most of it is
// names and help texts).
void appendText(Text* text, const char* piece) {
    if (text->length < 0) return;
    const std::size_t n = strlen(piece);
    text->length += static_cast<int>(n);
    const std::size_t used = std::min(n, text->left > 0 ? text->left - 1 : 0);
    if (used > 0) memcpy(text->at, piece, used);
    text->at += used;
    text->left -= used;
    // memcpy writes no terminator, so one follows the piece whenever a byte is free.
    if (text->left > 0) *text->at = '\0';
}

void family(Text* text, const char* name, const char* type, const char* help) {
    for (const char* piece : {"# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n"})
        appendText(text, piece);
}

// A metric with one sample, labelled with the rig's name.
void metric(Text* text, const char* name, const char* type, const char* help, const char* rig,
            const char* valueFormat, ...) {
    family(text, name, type, help);
    char value[64];
    va_list args;
    va_start(args, valueFormat);
    vsnprintf(value, sizeof value, valueFormat, args);
    va_end(args);
    for (const char* piece : {name, "{rig=\"", rig, "\"} ", static_cast<const char*>(value), "\n"})
        appendText(text, piece);
}

// Writes the whole text, going on after a short write or an interruption.
int writeWhole(int fd, const char* text, std::size_t length) {
    // write may take part of the text; the rest goes in the next round, and an interrupted call is
    // retried.
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

// The temporary file, written whole, then renamed over the file. On
// failure: -1 with errno, step names what failed, and the temporary file is
// gone.
int replaceFile(const MetricsFile& file, const char* text, std::size_t length, const char** step) {
    // No link is followed: the directory is shared with other writers.
    *step = "create";
    int fd = open(file.temporary.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    // The mode given to open is cut by the umask (0027 in the unit).
    bool written = fchmod(fd, 0644) == 0;
    if (written) {
        *step = "write";
        written = writeWhole(fd, text, length) == 0;
    }
    // Taken before close so close cannot overwrite the error of fchmod or the write; a failed
    // fchmod still reports step create.
    int err = errno;
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (written) {
        *step = "rename";
        if (rename(file.temporary.data(), file.path.data()) == 0) return 0;
        err = errno;
    }
    // Reached on every failure after open; unlink's own errno is dropped for the saved one.
    unlink(file.temporary.data());
    errno = err;
    return -1;
}

bool rigNameAllowed(const char* rig) {
    // An empty name or one starting with '.' is refused, so the file is never a dot file or named
    // . or .., and no '/' passes the loop below.
    if (rig[0] == '\0' || rig[0] == '.') return false;
    for (const char* c = rig; *c != '\0'; ++c) {
        bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                       *c == '.' || *c == '_' || *c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

// The charger's state for Prometheus: one file per charger in the directory
// that node_exporter's textfile collector reads, replaced whole at every
// write, in the text exposition format (units in the names, counters
// ending in _total, every sample labelled with the charger's name).
#pragma once

#include <array>
#include <cstddef>

#include "charger/status.h"

// How the run ended, as charger_run_end says it. The charger writes the
// first three; the boot unit (deploy/supplies-off-at-boot.sh) rewrites an
// unended run's 0, or an unconfirmed stop's 2, to 3 or 4 after a power cut
// or a crash.
enum RunEnd : int {
    RUN_END_NONE = 0,                 // running, or ended without a word (killed, crashed, hung, power cut)
    RUN_END_STOPPED = 1,              // stopped, the supply's output confirmed off
    RUN_END_STOP_UNCONFIRMED = 2,     // stopped, the supply's off not confirmed
    RUN_END_OFF_AT_BOOT = 3,          // no proper stop; the supply confirmed off at the next boot
    RUN_END_UNCONFIRMED_AT_BOOT = 4,  // no proper stop; the supply's off not confirmed at the next boot
};

// What one write publishes: a plain copy of the charger's state.
struct ChargerMetrics {
    bool haveReading;              // reading holds an accepted reply; until then no pack values are written
    BatteryStatus reading;         // the last accepted reply
    int stage;                     // 0 to 3
    double stageCurrent;           // amperes, the stage's setpoint
    bool supplyOutputOn;           // the supply's output as last confirmed (read back)
    bool alarmTripped;             // an alarm has switched the supply off for the run
    long long startSeconds;        // Unix time of the charger's start
    long long lastReplySeconds;    // Unix time of the last accepted reply; 0: none yet
    long long endOfChargeSeconds;  // Unix time the end of charge commanded the pack off; 0: not yet
    long long repliesAccepted;     // replies taken as readings
    long long repliesRefused;      // replies that were not readings
    long long recordsLost;         // charge-log records that could not be written
    RunEnd runEnd;                 // RUN_END_NONE until the stop's last write
};

// Room for the file's text: every metric with a rig name of the longest
// length allowed, with room to spare.
constexpr std::size_t METRICS_TEXT_SIZE = 8192;
// The longest rig name taken.
constexpr std::size_t METRICS_RIG_MAX = 128;
// The longest path taken for the file, its directory included.
constexpr std::size_t METRICS_PATH_SIZE = 512;

// One charger's metrics file and what its last write came to. Everything a
// write needs is laid out here once, so that a write allocates nothing.
struct MetricsFile {
    std::array<char, METRICS_PATH_SIZE> path;       // DIRECTORY/RIG.prom
    std::array<char, METRICS_PATH_SIZE> temporary;  // DIRECTORY/RIG.prom.tmp, which the collector ignores
    std::array<char, METRICS_RIG_MAX + 1> rig;
    int error;               // errno of the last write when it failed, 0 when it worked
    const char* failedStep;  // what failed: "format", "create", "write" or "rename"; null after a success
    bool changed;            // the last write's outcome differs from the one before (the first write's
                             // only when it failed): the caller says it, and says nothing otherwise
};

// Lays out the file for the charger named rig in directory (node_exporter's
// textfile directory). A rig name is letters, digits, '.', '_' and '-' (it
// is a file name and a label value). Returns 0, or -1 with errno EINVAL for
// another name or ENAMETOOLONG for a name or path too long.
int prepareMetricsFile(MetricsFile* file, const char* directory, const char* rig);

// Writes metrics under the temporary name, makes it readable by all (the
// collector runs as another user; the charger's umask would keep it from
// it), and renames it over the file, so that a reader sees the old text or
// the new one, never part of one. Nothing is printed: returns 0, or -1 with
// errno set and file->error, file->failedStep and file->changed telling
// what failed and whether that is news. The temporary file is not left
// behind on failure.
int writeMetricsFile(MetricsFile* file, const ChargerMetrics& metrics);

// The file's text for the charger named rig. Returns its length, as
// snprintf: size or more means that it did not fit.
int formatMetrics(char* text, std::size_t size, const char* rig, const ChargerMetrics& metrics);

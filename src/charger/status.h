// The pack's status reply: its decoding and its three reports (console,
// charge log, system log).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdio>

// Length of the pack's status reply; any other count is not a reply.
constexpr int STATUS_REPLY_LENGTH = 77;
// The receive buffer of one poll, and the most one receive reads into it.
constexpr int REPLY_BUFFER_SIZE = 80;

// The decoded status reply. Each field holds the unsigned value of its hex
// field (0 to 65535, or 0 to 255), all of them from one accepted reply.
struct BatteryStatus {
    int gasGauge;                    // hundredths of a percent
    std::array<int, 8> cellVoltage;  // millivolts, cell 1 first
    int current;                     // hundredths of an ampere, low 16 bits signed
    std::array<int, 9> temps;        // layers 8 down to 1, then the heatsink
    int relativeHumidity;
    int balanceRegister;  // one bit per balanced cell
    int tempAlertRegister;
    int voltAlertRegister;
    int statusRegister;
};

// Decodes the first 74 characters of a zero-terminated reply into status.
// The reply is accepted only when each of its 24 fields is its width of
// hexadecimal digits (either case), or blanks followed by hexadecimal
// digits; each value comes from its field's own characters. Returns 0 with
// every field set, or -1 with status unchanged: a reply that is not a whole
// reading is no reading at all.
int decodeStatusReply(const char* reply, BatteryStatus* status);

// The pack current in amperes: the low 16 bits of the field, signed.
double packCurrent(const BatteryStatus& status);

// The console report of one reply, stamped with time now.
void printStatusReport(FILE* out, const BatteryStatus& status, long long now);

// Where the charge log's words go: text for standard error and, when
// priority is not -1, syslogText for the system log. Null: said at once.
using ChargeLogSay = void (*)(const char* text, int priority, const char* syslogText);

// The charge log: its stream, opened for appending, and what its writing
// has lost so far.
struct ChargeLog {
    FILE* file;
    long lostRecords;    // records not written since the last one that was
    bool cutRecordLeft;  // a record cut short could not be taken back out
    const char* name;    // the file's name, opened again when the file under it is gone; null: never
    // The open file's identity, taken once from the stream it names: every
    // record then needs only a look at the name.
    FILE* identified = nullptr;  // the stream dev and ino were taken from; null: none yet
    dev_t dev = 0;
    ino_t ino = 0;
    long long lostTotal = 0;  // records not written in the whole run
    // The words of its writing; the file writer's thread gathers them for
    // the main thread, which alone writes standard error and the system log.
    ChargeLogSay say = nullptr;
    // The name the records go to after the first had to be left (null: the first).
    std::array<char, 512> movedName{};
};

// How many names after the start second's own createChargeLog tries.
constexpr int CHARGE_LOG_NAME_TRIES = 3600;

// Creates the charge log of a charge started at start (seconds since the
// epoch) as a new file "<seconds>olm.log" in the working directory, never
// an existing one: a log already there (two starts within one second, or a
// clock set back onto an old charge's log) would get two charges' records
// interleaved. Then the next free second's name is taken, and that is said
// where the log's words go (log->say). Stores the name in name (size bytes) and the stream in
// log->file, and sets log->name to name. Returns 0, or -1 with errno.
int createChargeLog(ChargeLog* log, char* name, std::size_t size, long long start);

// What stands at path, in words ("a symbolic link", "a FIFO", "another
// file", ...), from lstat, which neither blocks nor follows a link; null
// when nothing does.
const char* whatIsAt(const char* path);

// Checks that the charge log is still the file under its name (same device
// and inode, not unlinked). When the file was deleted or replaced, a new
// file is created, never an existing one and never through a link: under
// the name when it is free, else under the next free second's name from
// now, as at start; what was found and where the records go is said.
// Returns 0 when the log can be written (as it was, or created again), -1
// with errno when no file could be created: the log's stream is then
// closed, so that nothing goes into a deleted file. A log without a name is
// not checked.
int keepChargeLogUnderItsName(ChargeLog* log);

// Room for one charge-log record (eight comma-separated fields and its line
// end), with a spare byte.
constexpr std::size_t CHARGE_LOG_RECORD_SIZE = 96;

// Formats one charge-log record into text; returns its length, as snprintf.
int formatChargeLogRecord(char* text, std::size_t size, const BatteryStatus& status, long long now);

// Appends one record to the charge log with a single write to its file
// descriptor, after keepChargeLogUnderItsName: the record is in the file
// whole or not at all (a piece that a full disk let in is cut off again;
// when that fails, the next record starts on a line of its own). Returns 0,
// or -1 with errno set.
int writeChargeLogRecord(ChargeLog* log, const BatteryStatus& status, long long now);

// Writes one record (writeChargeLogRecord) and says a loss when it begins
// and, with its count, when writing works again (log->say, or standard
// error and the system log).
void keepChargeLogRecord(ChargeLog* log, const BatteryStatus& status, long long now);

// The two system-log lines of one reply.
struct SyslogLines {
    std::array<char, 96> currentAndGauge;
    std::array<char, 96> humidity;
};
SyslogLines formatSyslogLines(const BatteryStatus& status);

// Reports an accepted, decoded reply: console, charge log (handed to the
// file writer when it runs, else written at once), system log.
// A record the charge log did not take is reported on standard error when
// the losses begin and, with their count, when writing works again.
void reportStatusReply(const BatteryStatus& status, ChargeLog* log);

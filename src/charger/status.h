// The pack's status reply: its decoding and its three reports (console,
// charge log, system log).
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

// Length of the pack's status reply; any other count is not a reply.
constexpr int STATUS_REPLY_LENGTH = 77;
// The receive buffer of one poll, and the most one receive reads into it.
constexpr int REPLY_BUFFER_SIZE = 80;

// The decoded status reply. Each field holds the unsigned value of its hex
// field (0 to 65535, or 0 to 255) and keeps its last value when a reply
// fails to set it.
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

// Decodes the first 74 characters of a zero-terminated reply into status,
// field by field: a field that does not scan keeps its value.
void decodeStatusReply(const char* reply, BatteryStatus* status);

// The pack current in amperes: the low 16 bits of the field, signed.
double packCurrent(const BatteryStatus& status);

// The console report of one reply, stamped with time now.
void printStatusReport(FILE* out, const BatteryStatus& status, long long now);

// The charge log: its stream, opened for appending, and what its writing
// has lost so far.
struct ChargeLog {
    FILE* file;
    long lostRecords;    // records not written since the last one that was
    bool cutRecordLeft;  // a record cut short could not be taken back out
};

// Room for one charge-log record (eight comma-separated fields and its line
// end), with a spare byte.
constexpr std::size_t CHARGE_LOG_RECORD_SIZE = 96;

// Formats one charge-log record into text; returns its length, as snprintf.
int formatChargeLogRecord(char* text, std::size_t size, const BatteryStatus& status, long long now);

// Appends one record to the charge log with a single write to its file
// descriptor: the record is in the file whole or not at all (a piece that a
// full disk let in is cut off again; when that fails, the next record
// starts on a line of its own). Returns 0, or -1 with errno set.
int writeChargeLogRecord(ChargeLog* log, const BatteryStatus& status, long long now);

// The two system-log lines of one reply.
struct SyslogLines {
    std::array<char, 96> currentAndGauge;
    std::array<char, 96> humidity;
};
SyslogLines formatSyslogLines(const BatteryStatus& status);

// Reports a decoded reply: console, charge log, system log. A record the
// charge log did not take is reported on standard error when the losses
// begin and, with their count, when writing works again.
void reportStatus(const BatteryStatus& status, ChargeLog* log);

// Decodes an accepted reply and reports it.
void reportStatusReply(const char* reply, BatteryStatus* status, ChargeLog* log);

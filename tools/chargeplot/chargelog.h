// The charge log as the charger writes it: one record per accepted status
// reply, eight comma-separated fields
//   seconds,gauge,current,humidity,balance,temp alert,volt alert,status
// with the registers in "%2x" (small hex letters, a leading space below 0x10).
#pragma once

#include <string>
#include <string_view>

struct ChargeRecord {
    long long time = 0;    // seconds since the epoch
    double gauge = 0.0;    // state of charge, %
    double current = 0.0;  // pack current, A
    int humidity = 0;      // relative humidity, %
    unsigned balance = 0;
    unsigned tempAlert = 0;
    unsigned voltAlert = 0;
    unsigned status = 0;
};

// Parses one line (without its newline; a trailing carriage return is
// allowed). Returns true, or false with why it is not a record.
bool parseChargeRecord(std::string_view line, ChargeRecord* record, std::string* why);

// What one line of a charge log is.
enum class LineKind {
    Record,  // a whole record, read into record
    Cut,     // a record cut short: a full disk let only its beginning in
    Bad,     // anything else; why says what is wrong
};

// Reads one line (without its newline; ended: whether a newline followed
// it). A line is Cut when it is the beginning of a record and stops before
// the record's end. The charger ends every record with a newline, so a last
// line without one is Cut also when its last field could still go on (a
// status register "84" may be the beginning of "8408"). The one parser of
// the charge log for everything that reads it.
LineKind readChargeLine(std::string_view line, bool ended, ChargeRecord* record, std::string* why);

// The charger's stage rule, applied to each record in turn: stages 1 and 2
// begin at a non-zero balance register, stage 3 at 0xff, and 0xff in stage 3
// sends the pack's off command.
struct StageTracker {
    int stage = 0;
    bool packOff = false;
    // Applies the rule to one record; returns the label of a step it takes
    // ("stage 2 (12.5 A)", "pack off"), or an empty text.
    std::string step(unsigned balance);
};

// The charge current of a stage, A.
double stageAmperes(int stage);

// The start time the charger put in the log's name ("<seconds>olm.log"), or
// -1 when the name is not of that form.
long long startTimeFromName(const std::string& path);

// The charge's start, from which every "since start" and "+N s" counts:
// the time in the log's name (the charger names the log as it starts, a
// few seconds before its first record), or the first record's time when the
// name has none or a later one.
long long chargeStart(const std::string& path, long long firstRecord);

// A count and its noun, in agreement: "1 record", "2 records".
std::string counted(long long count, const char* one, const char* many);

// "h:mm:ss" for a number of seconds (negative counts as 0): the one format
// of every duration the tool shows.
std::string clockDuration(long long seconds);

// The names of the fault bits set in the battery status register, as the
// console report names them ("Main Fuse, Overcurrent"), or an empty text.
std::string faultNames(unsigned status);

// Whether a record shows the pack's alarm, on which the charger switches the
// supply's output off: a fault bit of the trip mask in the status register,
// or any temperature or voltage alert.
bool alarmTrips(const ChargeRecord& record);
// What in a record trips the alarm, in words ("Overcurrent, temperature
// alert 0010"), or an empty text.
std::string alarmCause(const ChargeRecord& record);

// The time a log spans, counted from record to record so that a wall clock
// stepped back (by hand, or by a time server) is said and makes no duration
// negative: only forward steps add up.
struct ChargeClock {
    bool started = false;
    long long last = 0;         // time of the latest record
    long long elapsed = 0;      // forward seconds from the first record to the latest
    long long steppedBack = 0;  // seconds the clock went back, in all
    // Takes the next record's time; returns how far the clock went back
    // before it (0 when it did not).
    long long take(long long time);
};

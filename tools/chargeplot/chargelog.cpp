/*
 * Reads the charger's log lines and supplies the small helpers every report of the tool shares.
 * readChargeLine first tries a strict parse: splitFields cuts the line at commas and readField
 * checks each field against the charger's own printf format. When that fails, beginsRecord asks
 * whether the line is a prefix of such a record, using fieldBegins for its last, partial field, so
 * a line cut short is told apart from a bad one. StageTracker and ChargeClock keep state from
 * record to record and must be given the records in log order.
 */
#include "chargelog.h"

#include <charconv>
#include <cstdio>

#include "charger/stages.h"

namespace {

// Empty text is not digits; callers that accept an empty field use digitsOnly instead.
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "[-]digits.dd", as "%.2f" writes it; leading blanks only when allowed.
bool twoDecimals(std::string_view text, bool blanksAllowed, bool signAllowed, double* value) {
    std::string_view rest = text;
    if (blanksAllowed) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    std::string_view digits = rest;
    if (signAllowed && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    const std::size_t dot = digits.find('.');
    // The dot must have a digit before it and exactly two after it: "12.5" has size 4 and dot 2,
    // leaving 2, so it is rejected, as is ".50".
    if (dot == std::string_view::npos || dot == 0 || digits.size() - dot != 3) return false;
    if (!allDigits(digits.substr(0, dot)) || !allDigits(digits.substr(dot + 1))) return false;
    // from_chars reads rest, which still holds the sign but no blanks, since from_chars does not
    // skip leading whitespace.
    return std::from_chars(rest.data(), rest.data() + rest.size(), *value).ec == std::errc();
}

// "%2x": small hex letters, one leading blank allowed.
bool hexRegister(std::string_view text, unsigned* value) {
    // Only one blank is stripped, as "%2x" pads a single digit to width 2: " f" reads as 15, while
    // "  f" is rejected.
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // A value too large for unsigned makes from_chars fail, and so the register is rejected.
    return std::from_chars(text.data(), text.data() + text.size(), *value, 16).ec == std::errc();
}

std::string quoted(const char* what, std::string_view text, const char* problem) {
    return std::string(what) + " \"" + std::string(text) + "\" " + problem;
}

constexpr int FIELDS = 8;

std::string_view withoutReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Splits a line at its commas into at most FIELDS fields; returns how many
// there are (more than FIELDS when there are too many, 0 for an empty line).
int splitFields(std::string_view line, std::string_view* fields) {
    line = withoutReturn(line);
    if (line.empty()) return 0;
    int count = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = line.find(',', from);
        // Fields past FIELDS are counted but not stored, so fields needs room for only FIELDS
        // entries; a trailing comma yields a last, empty field.
        if (count < FIELDS)
            fields[count] = line.substr(from, comma == std::string_view::npos ? comma : comma - from);
        ++count;
        if (comma == std::string_view::npos) return count;
        from = comma + 1;
    }
}

// Reads field index of a record into r; false with why when it is not what
// the charger writes there.
bool readField(int index, std::string_view text, ChargeRecord* r, std::string* why) {
    switch (index) {
        case 0:
            // allDigits turns away any sign or blank before from_chars runs; a number too large
            // for time fails in from_chars.
            if (allDigits(text) &&
                std::from_chars(text.data(), text.data() + text.size(), r->time).ec == std::errc()) {
                return true;
            }
            *why = quoted("time", text, "is not whole seconds");
            return false;
        case 1:
            if (twoDecimals(text, true, false, &r->gauge)) return true;
            *why = quoted("gas gauge", text, "is not a percentage");
            return false;
        case 2:
            if (twoDecimals(text, false, true, &r->current)) return true;
            *why = quoted("current", text, "is not in amperes");
            return false;
        case 3: {
            std::string_view digits = text;
            if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
            // The digit check runs on the copy without the sign, but from_chars reads text, so
            // "-5" gives -5; a lone "-" leaves no digits and fails.
            if (allDigits(digits) &&
                std::from_chars(text.data(), text.data() + text.size(), r->humidity).ec == std::errc()) {
                return true;
            }
            *why = quoted("humidity", text, "is not a whole number");
            return false;
        }
        default: {
            // Index 4 to 7 picks the registers in field order: balance, temp alert, volt alert,
            // status.
            unsigned* registers[4] = {&r->balance, &r->tempAlert, &r->voltAlert, &r->status};
            if (hexRegister(text, registers[index - 4])) return true;
            *why = quoted("register", text, "is not hexadecimal");
            return false;
        }
    }
}

bool digitsOnly(std::string_view text) { return text.empty() || allDigits(text); }

// Whether text is the beginning of a "[-]digits.dd" number.
bool decimalBegins(std::string_view text, bool blanksAllowed, bool signAllowed) {
    if (blanksAllowed) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    if (signAllowed && !text.empty() && text.front() == '-') text.remove_prefix(1);
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) return digitsOnly(text);
    // Accepts "", "-", "12", "12." and "12.5" as beginnings, but not ".5" or "12.505".
    return dot > 0 && allDigits(text.substr(0, dot)) && text.size() - dot - 1 <= 2 &&
           digitsOnly(text.substr(dot + 1));
}

// Whether text is the beginning of field index as the charger writes it.
bool fieldBegins(int index, std::string_view text) {
    switch (index) {
        case 0:
            return digitsOnly(text);
        case 1:
            return decimalBegins(text, true, false);
        case 2:
            return decimalBegins(text, false, true);
        case 3:
            if (!text.empty() && text.front() == '-') text.remove_prefix(1);
            return digitsOnly(text);
        default:
            // The same hex characters as hexRegister, but empty text or a lone blank also counts
            // as begun.
            if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
            for (char c : text) {
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
            }
            return true;
    }
}

// Whether a line that is not a whole record is the beginning of one: every
// field before its last whole, the last one begun.
bool beginsRecord(std::string_view line) {
    std::string_view fields[FIELDS];
    const int count = splitFields(line, fields);
    // An empty line or one with too many fields cannot be the beginning of a record.
    if (count == 0 || count > FIELDS) return false;
    ChargeRecord scratch;
    std::string why;
    // Every field but the last must be whole; scratch only takes the values and is thrown away.
    for (int i = 0; i + 1 < count; ++i) {
        if (!readField(i, fields[i], &scratch, &why)) return false;
    }
    // For example "1700000000, 55.2" has a whole time and a begun gauge, so it is a beginning,
    // while "1700000000,abc" is not.
    return fieldBegins(count - 1, fields[count - 1]);
}

}  // namespace

bool parseChargeRecord(std::string_view line, ChargeRecord* record, std::string* why) {
    std::string_view fields[FIELDS];
    const int count = splitFields(line, fields);
    if (count != FIELDS) {
        *why = "expected 8 comma-separated fields, found " + std::to_string(count);
        return false;
    }
    // Fields are read into a local record, so *record stays as it was when any field fails.
    ChargeRecord r;
    for (int i = 0; i < FIELDS; ++i) {
        if (!readField(i, fields[i], &r, why)) return false;
    }
    *record = r;
    return true;
}

LineKind readChargeLine(std::string_view line, bool ended, ChargeRecord* record, std::string* why) {
    if (parseChargeRecord(line, record, why)) {
        // Every record the charger writes ends with its newline. Without it,
        // a status register of two or three digits may have lost the rest
        // ("84" of "8408"); one of a blank and a digit, or of four digits,
        // is whole.
        if (ended) return LineKind::Record;
        std::string_view status = withoutReturn(line);
        // The parse found eight fields, so a comma is always there; the +1 steps past it.
        status.remove_prefix(status.rfind(',') + 1);
        // A single digit without its blank, or three characters, counts as cut as well.
        const bool whole = status.size() == 4 || (status.size() == 2 && status.front() == ' ');
        return whole ? LineKind::Record : LineKind::Cut;
    }
    return beginsRecord(line) ? LineKind::Cut : LineKind::Bad;
}

double stageAmperes(int stage) { return stageCurrent(stage); }

// The charger's own rule, one step per record.
std::string StageTracker::step(unsigned balance) {
    // stageStep judges the balance against the stage held here, so step must see each record once
    // and in order.
    const StageStep next = stageStep(stage, static_cast<int>(balance));
    if (next == StageStep::Next) {
        ++stage;
        char label[48];
        // "%g" prints 12.5 as "12.5" and 10.0 as "10".
        snprintf(label, sizeof label, "stage %d (%g A)", stage, stageAmperes(stage));
        return label;
    }
    // packOff latches, so "pack off" is returned only once however many later records call for it.
    if (next == StageStep::PackOff && !packOff) {
        packOff = true;
        return "pack off";
    }
    return {};
}

long long startTimeFromName(const std::string& path) {
    // Only '/' separates directories here.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string suffix = "olm.log";
    // "<=" also rejects a name that is "olm.log" alone, with no digits before it.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return -1;
    }
    const std::string_view digits(name.data(), name.size() - suffix.size());
    long long seconds = -1;
    // A number too large for long long fails in from_chars and gives -1.
    if (!allDigits(digits) ||
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec != std::errc()) {
        return -1;
    }
    return seconds;
}

long long chargeStart(const std::string& path, long long firstRecord) {
    const long long named = startTimeFromName(path);
    // With a named start of 100 and a first record at 103 the start is 100; a named 110, or -1,
    // gives 103.
    return named >= 0 && named <= firstRecord ? named : firstRecord;
}

std::string counted(long long count, const char* one, const char* many) {
    // Any count but 1 takes the plural, so 0 gives "0 records".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string clockDuration(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    // 3725 seconds gives "1:02:05"; hours do not wrap, so 90000 gives "25:00:00".
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::string faultNames(unsigned status) {
    std::string names;
    // Names come out in the order of STATUS_FAULT_BITS, joined by ", ".
    for (const StatusBit& bit : STATUS_FAULT_BITS) {
        if ((status & bit.mask) == 0) continue;
        if (!names.empty()) names += ", ";
        names += bit.name;
    }
    return names;
}

bool alarmTrips(const ChargeRecord& record) {
    // The "::" call, with three registers, goes to the three-argument overload of the stage rules,
    // not back into this function.
    return ::alarmTrips(record.tempAlert, record.voltAlert, record.status);
}

std::string alarmCause(const ChargeRecord& record) {
    // The fault bits by name alone, then each alert in four digits.
    static constexpr CauseWording LOG_CAUSE{.bitsFirst = true, .alert = "%s%s %04x", .bit = "%s%s"};
    char cause[512];
    wordAlarmCause(record.tempAlert, record.voltAlert, record.status, LOG_CAUSE, cause, sizeof cause);
    return cause;
}

long long ChargeClock::take(long long time) {
    long long back = 0;
    // The first time only sets last; there is no earlier record to count from.
    if (!started) {
        started = true;
    } else if (time >= last) {
        elapsed += time - last;
    } else {
        // A backward step adds nothing to elapsed: times 100, 160, 130, 150 give elapsed 80,
        // steppedBack 30, and the call with 130 returns 30.
        back = last - time;
        steppedBack += back;
    }
    // last follows the clock even after it went back, so counting goes on from the new time.
    last = time;
    return back;
}

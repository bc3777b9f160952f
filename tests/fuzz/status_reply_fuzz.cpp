// The pack's status reply from arbitrary bytes: accepted only as a whole
// reading, then reported, logged and formatted for the system log exactly as
// an accepted poll does it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charger/status.h"

namespace {

FILE* sink() {
    static FILE* devNull = fopen("/dev/null", "w");
    return devNull;
}

// The receive leaves the buffer zeroed past the bytes read; a read of the
// whole buffer leaves no terminator, and the charger decodes only counts
// below it, so longer inputs are cut to one byte less.
void fillReply(std::array<char, REPLY_BUFFER_SIZE>& reply, const std::uint8_t* data, std::size_t size) {
    reply.fill('\0');
    std::size_t count = size < reply.size() - 1 ? size : reply.size() - 1;
    memcpy(reply.data(), data, count);
}

// The widths of the reply's 24 fields, in order.
constexpr std::array<int, 24> WIDTHS{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4};

// The rule, read another way: a field is blanks, then hexadecimal digits to
// its end, at least one; its value is those digits alone. Fills values and
// returns whether every field holds.
bool expectedFields(const char* reply, std::array<long, 24>& values) {
    std::size_t at = 0;
    bool whole = true;
    for (std::size_t f = 0; f < WIDTHS.size(); ++f) {
        const std::size_t width = static_cast<std::size_t>(WIDTHS[f]);
        char field[5] = {};
        // The field's own characters, never past a NUL.
        std::size_t length = strnlen(reply + at, width);
        memcpy(field, reply + at, length);
        const std::size_t blanks = strspn(field, " ");
        const char* digits = field + blanks;
        const std::size_t hexDigits = strspn(digits, "0123456789abcdefABCDEF");
        if (length != width || blanks == width || blanks + hexDigits != width) {
            whole = false;
            if (length != width) return false;
        } else {
            values[f] = strtol(digits, nullptr, 16);
        }
        at += width;
    }
    return whole;
}

// The decoded record's fields in reply order.
std::array<long, 24> fieldsOf(const BatteryStatus& s) {
    std::array<long, 24> out{};
    std::size_t i = 0;
    out[i++] = s.gasGauge;
    for (int v : s.cellVoltage) out[i++] = v;
    out[i++] = s.current;
    for (int t : s.temps) out[i++] = t;
    out[i++] = s.relativeHumidity;
    out[i++] = s.balanceRegister;
    out[i++] = s.tempAlertRegister;
    out[i++] = s.voltAlertRegister;
    out[i++] = s.statusRegister;
    return out;
}

BatteryStatus marked() {
    BatteryStatus s{};
    s.gasGauge = -1;
    s.cellVoltage.fill(-2);
    s.current = -3;
    s.temps.fill(-4);
    s.relativeHumidity = -5;
    s.balanceRegister = -6;
    s.tempAlertRegister = -7;
    s.voltAlertRegister = -8;
    s.statusRegister = -9;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<char, REPLY_BUFFER_SIZE> reply;
    fillReply(reply, data, size);

    // Accepted exactly when every field holds, each value from its own
    // characters; a refused reply leaves the record as it was.
    BatteryStatus status = marked();
    const int result = decodeStatusReply(reply.data(), &status);
    std::array<long, 24> expected{};
    const bool whole = expectedFields(reply.data(), expected);
    if ((result == 0) != whole) abort();
    if (whole && fieldsOf(status) != expected) abort();
    const BatteryStatus before = marked();
    if (!whole && memcmp(&status, &before, sizeof status) != 0) abort();

    printStatusReport(sink(), status, 1700000000);
    ChargeLog log{sink(), 0, false, nullptr};
    writeChargeLogRecord(&log, status, 1700000000);
    const SyslogLines lines = formatSyslogLines(status);
    if (memchr(lines.currentAndGauge.data(), '\0', lines.currentAndGauge.size()) == nullptr ||
        memchr(lines.humidity.data(), '\0', lines.humidity.size()) == nullptr) {
        abort();
    }

    // Only the first 74 characters are read.
    if (strnlen(reply.data(), 74) < 74) return 0;
    std::array<char, REPLY_BUFFER_SIZE> tail = reply;
    for (std::size_t i = 74; i < tail.size() - 1; ++i) tail[i] = 'F';
    BatteryStatus again = marked();
    if (decodeStatusReply(tail.data(), &again) != result) abort();
    if (memcmp(&status, &again, sizeof status) != 0) abort();
    return 0;
}

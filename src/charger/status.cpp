// Decoding of the pack's status reply and its three reports.
#include "charger/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "charger/filewriter.h"
#include "charger/packbits.h"
#include "charger/systemlog.h"

namespace {

struct Field {
    int* value;
    int width;  // characters of the reply the field occupies
};

double gasGaugePercent(const BatteryStatus& status) { return status.gasGauge / 100.0; }

unsigned hex(int value) { return static_cast<unsigned>(value); }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The value of one field of width characters: hexadecimal digits filling
// it, or blanks followed by at least one digit (the pack pads small values
// on the left). Anything else, a NUL among them, makes it no field, and
// nothing past its own characters is read. Returns 0 with *value set, or -1.
int fieldValue(const char* text, int width, int* value) {
    int i = 0;
    while (i < width && text[i] == ' ') ++i;
    if (i == width) return -1;
    int result = 0;
    for (; i < width; ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return -1;
        result = result * 16 + digit;
    }
    *value = result;
    return 0;
}

}  // namespace

int decodeStatusReply(const char* reply, BatteryStatus* status) {
    BatteryStatus decoded = *status;
    BatteryStatus& s = decoded;
    const std::array<Field, 24> fields{{
        {&s.gasGauge, 4},          {&s.cellVoltage[0], 4},    {&s.cellVoltage[1], 4},
        {&s.cellVoltage[2], 4},    {&s.cellVoltage[3], 4},    {&s.cellVoltage[4], 4},
        {&s.cellVoltage[5], 4},    {&s.cellVoltage[6], 4},    {&s.cellVoltage[7], 4},
        {&s.current, 4},           {&s.temps[0], 2},          {&s.temps[1], 2},
        {&s.temps[2], 2},          {&s.temps[3], 2},          {&s.temps[4], 2},
        {&s.temps[5], 2},          {&s.temps[6], 2},          {&s.temps[7], 2},
        {&s.temps[8], 2},          {&s.relativeHumidity, 2},  {&s.balanceRegister, 2},
        {&s.tempAlertRegister, 4}, {&s.voltAlertRegister, 4}, {&s.statusRegister, 4},
    }};

    // Every field sits at its own offset; the record changes only when all
    // 24 are whole, so a reply is taken entirely or not at all.
    const char* at = reply;
    for (const Field& field : fields) {
        if (fieldValue(at, field.width, field.value) != 0) return -1;
        at += field.width;
    }
    *status = decoded;
    return 0;
}

double packCurrent(const BatteryStatus& status) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(status.current)) / 100.0;
}

void printStatusReport(FILE* out, const BatteryStatus& s, long long now) {
    const auto& v = s.cellVoltage;
    const auto& t = s.temps;
    long long stack = 0;
    for (int millivolts : v) stack += millivolts;

    fprintf(out, "time: %lld\n", now);
    fprintf(out, "gasGauge : %f\n", gasGaugePercent(s));
    fprintf(out, "V1:%1.3f V2:%1.3f V3:%1.3f V4:%1.3f\n", v[0] / 1000.0, v[1] / 1000.0, v[2] / 1000.0,
            v[3] / 1000.0);
    fprintf(out, "V5:%1.3f V6:%1.3f V7:%1.3f V8:%1.3f\n", v[4] / 1000.0, v[5] / 1000.0, v[6] / 1000.0,
            v[7] / 1000.0);
    fprintf(out, "Current: %.2f\n", packCurrent(s));
    fprintf(out, "Stack Voltage: %3f\n", static_cast<double>(stack) / 1000.0);
    fprintf(out, "Temps(layer 8 to layer 1): %2d %2d %2d %2d %2d %2d %2d %2d\n", t[0], t[1], t[2], t[3], t[4],
            t[5], t[6], t[7]);
    fprintf(out, "Heatsink temp: %2d\n", t[8]);
    fprintf(out, "relative Humidity: %d\n", s.relativeHumidity);
    fprintf(out, "balance register: %2x\n", hex(s.balanceRegister));
    if (s.tempAlertRegister != 0) fputs("WARNING: ", out);
    fprintf(out, "temp alert register: %2x\n", hex(s.tempAlertRegister));
    if (s.voltAlertRegister != 0) fputs("WARNING: ", out);
    fprintf(out, "volt alert register: %2x\n", hex(s.voltAlertRegister));
    fprintf(out, "Battery Status Register: %4x\n", hex(s.statusRegister));
    for (const PackStatusBit& bit : PACK_STATUS_BITS) {
        fprintf(out, "%s: %s\n", bit.name, (hex(s.statusRegister) & bit.mask) != 0 ? bit.set : bit.clear);
    }
    fputc('\n', out);
}

int formatChargeLogRecord(char* text, std::size_t size, const BatteryStatus& s, long long now) {
    return snprintf(text, size, "%lld,%4.2f,%.2f,%d,%2x,%2x,%2x,%2x\n", now, gasGaugePercent(s),
                    packCurrent(s), s.relativeHumidity, hex(s.balanceRegister), hex(s.tempAlertRegister),
                    hex(s.voltAlertRegister), hex(s.statusRegister));
}

namespace {

// Creates name as a new regular file for appending, never an existing one,
// never through a link, never waiting (a FIFO or a device put at the name
// between the look and the open is not opened). Returns the descriptor, or
// -1 with errno (EEXIST: the name is taken).
int createNewLogFile(const char* name) {
    const int fd =
        open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// Makes fd the log's stream. Returns 0, or -1 with errno (fd closed and
// its file removed).
int takeLogFile(ChargeLog* log, int fd, const char* name) {
    log->file = fdopen(fd, "a");
    if (log->file != nullptr) return 0;
    const int err = errno;
    close(fd);
    unlink(name);
    errno = err;
    return -1;
}

const char* modeInWords(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "another file";
}

void sayFormat(const ChargeLog* log, int priority, const char* syslogText, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Says text (and syslogText at priority, unless -1) where the log's words go.
void sayFormat(const ChargeLog* log, int priority, const char* syslogText, const char* format, ...) {
    char text[1200];
    va_list values;
    va_start(values, format);
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    if (log->say != nullptr) {
        log->say(text, priority, syslogText);
        return;
    }
    fputs(text, stderr);
    if (priority >= 0) sendSystemLogLine(syslogText, priority);
}

}  // namespace

const char* whatIsAt(const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0) return nullptr;
    return modeInWords(st.st_mode);
}

int createChargeLog(ChargeLog* log, char* name, std::size_t size, long long start) {
    for (int tries = 0; tries <= CHARGE_LOG_NAME_TRIES; ++tries) {
        snprintf(name, size, "%lldolm.log", start + tries);
        const int fd = createNewLogFile(name);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        if (takeLogFile(log, fd, name) != 0) return -1;
        log->name = name;
        if (tries > 0) {
            sayFormat(log, -1, nullptr,
                      "charge log: %lldolm.log already exists (a charge started in the same second, or the "
                      "clock was set back); this charge's records go to '%s' instead\n",
                      start, name);
        }
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int keepChargeLogUnderItsName(ChargeLog* log) {
    if (log->name == nullptr) return 0;
    struct stat named {};
    const bool haveName = lstat(log->name, &named) == 0;
    const bool wasOpen = log->file != nullptr;
    if (wasOpen) {
        if (log->identified != log->file) {
            struct stat opened {};
            if (fstat(fileno(log->file), &opened) == 0) {
                log->identified = log->file;
                log->dev = opened.st_dev;
                log->ino = opened.st_ino;
            }
        }
        // A deleted file, or another file under the name, would take every
        // later record where nobody can read it. The name still leading to
        // the open file's inode proves it has a link.
        if (log->identified == log->file && haveName && named.st_dev == log->dev &&
            named.st_ino == log->ino) {
            return 0;
        }
        fclose(log->file);
        log->file = nullptr;
        log->identified = nullptr;
    }
    // Whatever took the name is left alone: a link is not followed, a FIFO
    // not opened, another charge's log not appended to.
    const int fd = createNewLogFile(log->name);
    if (fd >= 0) {
        if (takeLogFile(log, fd, log->name) != 0) return -1;
        log->cutRecordLeft = false;
        sayFormat(log, -1, nullptr,
                  "charge log: '%s'%s a new file under its name takes the records from now on\n", log->name,
                  wasOpen ? " was deleted;" : " is open again;");
        return 0;
    }
    if (errno != EEXIST) return -1;
    char oldName[sizeof log->movedName];
    snprintf(oldName, sizeof oldName, "%s", log->name);
    const char* found = whatIsAt(oldName);
    if (found == nullptr) found = haveName ? modeInWords(named.st_mode) : "something";
    const char* slash = strrchr(oldName, '/');
    const int directoryLength = slash == nullptr ? 0 : static_cast<int>(slash - oldName + 1);
    char name[sizeof log->movedName];
    const long long now = static_cast<long long>(time(nullptr));
    for (int tries = 0; tries <= CHARGE_LOG_NAME_TRIES; ++tries) {
        const int length =
            snprintf(name, sizeof name, "%.*s%lldolm.log", directoryLength, oldName, now + tries);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int next = createNewLogFile(name);
        if (next < 0 && errno == EEXIST) continue;
        if (next < 0) return -1;
        if (takeLogFile(log, next, name) != 0) return -1;
        memcpy(log->movedName.data(), name, static_cast<std::size_t>(length) + 1);
        log->name = log->movedName.data();
        log->cutRecordLeft = false;
        sayFormat(
            log, -1, nullptr,
            "charge log: '%s' %s %s, which is left alone; the records go to a new file '%s' from now on\n",
            oldName, wasOpen ? "was replaced by" : "is taken by", found, log->name);
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int writeChargeLogRecord(ChargeLog* log, const BatteryStatus& s, long long now) {
    if (keepChargeLogUnderItsName(log) != 0) return -1;
    char record[CHARGE_LOG_RECORD_SIZE];
    // After a cut record that could not be taken back, the next record
    // starts on a line of its own.
    const std::size_t start = log->cutRecordLeft ? 1 : 0;
    record[0] = '\n';
    int length = formatChargeLogRecord(record + start, sizeof record - start, s, now);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof record - start) {
        errno = EOVERFLOW;
        return -1;
    }
    const std::size_t total = start + static_cast<std::size_t>(length);
    // One write past the stream's buffer (which never holds anything): a
    // full disk must not leave half a record for a later flush to finish.
    const int fd = log->file == nullptr ? -1 : fileno(log->file);
    ssize_t written;
    do {
        written = fd < 0 ? (errno = EBADF, -1) : write(fd, record, total);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(total)) {
        log->cutRecordLeft = false;
        return 0;
    }
    int err = written < 0 ? errno : ENOSPC;
    if (written > 0) {
        // The log is opened for appending, so the record began where the
        // file now ends less what went in.
        const off_t end = lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ftruncate(fd, end - written) != 0) log->cutRecordLeft = true;
    }
    errno = err;
    return -1;
}

SyslogLines formatSyslogLines(const BatteryStatus& s) {
    SyslogLines lines;
    snprintf(lines.currentAndGauge.data(), lines.currentAndGauge.size(),
             "OLM Battery Current & Gas Gauge: %.2f %4.2f", packCurrent(s), gasGaugePercent(s));
    snprintf(lines.humidity.data(), lines.humidity.size(), "OLM Battery RH: %2d", s.relativeHumidity);
    return lines;
}

void keepChargeLogRecord(ChargeLog* log, const BatteryStatus& status, long long now) {
    // The loss is told when it begins and, with the count, when writing
    // works again.
    if (writeChargeLogRecord(log, status, now) != 0) {
        ++log->lostTotal;
        if (log->lostRecords++ == 0) {
            const int err = errno;
            char syslogText[200];
            snprintf(syslogText, sizeof syslogText, "fault: charge log records are lost (%s)", strerror(err));
            sayFormat(log, LOG_WARNING, syslogText,
                      "charge log: the record of %lld was not written (%s); records are lost until "
                      "writing works again\n",
                      now, strerror(err));
        }
    } else if (log->lostRecords > 0) {
        char syslogText[200];
        snprintf(syslogText, sizeof syslogText,
                 "fault ended: charge log writing works again (%ld records lost)", log->lostRecords);
        sayFormat(log, LOG_WARNING, syslogText, "charge log: writing works again; %ld records were lost\n",
                  log->lostRecords);
        log->lostRecords = 0;
    }
}

void reportStatusReply(const BatteryStatus& status, ChargeLog* log) {
    const long long now = static_cast<long long>(time(nullptr));
    printStatusReport(stdout, status, now);

    // Handed to the file writer when it runs: a file system that stops
    // answering must not hold the poll.
    if (!queueChargeLogRecord(status, now)) keepChargeLogRecord(log, status, now);

    const SyslogLines lines = formatSyslogLines(status);
    sendSystemLogLine(lines.currentAndGauge.data());
    sendSystemLogLine(lines.humidity.data());
}

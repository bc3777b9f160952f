#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "charger/control.h"
#include "charger/filewriter.h"
#include "charger/stages.h"
#include "charger/status.h"
#include "charger/supply.h"
#include "charger/systemlog.h"
#include "peer.h"
#include "serial/serial.h"
#include "util/wait.h"

namespace {

using testsupport::CaptureFd;
using testsupport::LoopbackPeer;
using testsupport::readFile;

// A reply laid out as the pack sends it: 74 hex characters and 3 more.
std::string makeReply(const std::string& gasGauge, const std::string& cell, const std::string& current,
                      const std::string& temp, const std::string& humidity, const std::string& balance,
                      const std::string& tempAlert, const std::string& voltAlert, const std::string& status) {
    std::string reply = gasGauge;
    for (int i = 0; i < 8; ++i) reply += cell;
    reply += current;
    for (int i = 0; i < 9; ++i) reply += temp;
    reply += humidity + balance + tempAlert + voltAlert + status + "\r\n>";
    return reply;
}

std::string baseReply() {
    return makeReply("2710", "0E10", "FF9C", "1E", "33", "FF", "0000", "0001", "8408");
}

// Decodes into a status that starts from known values, so kept fields show.
BatteryStatus decode(const std::string& reply, const BatteryStatus& before) {
    std::vector<char> buffer(REPLY_BUFFER_SIZE, '\0');
    std::copy(reply.begin(), reply.end(), buffer.begin());
    BatteryStatus status = before;
    decodeStatusReply(buffer.data(), &status);
    return status;
}

BatteryStatus marked() {
    BatteryStatus s{};
    s.gasGauge = 1;
    s.cellVoltage.fill(2);
    s.current = 3;
    s.temps.fill(4);
    s.relativeHumidity = 5;
    s.balanceRegister = 6;
    s.tempAlertRegister = 7;
    s.voltAlertRegister = 8;
    s.statusRegister = 9;
    return s;
}

// What one of the report writers puts into a stream.
std::string written(void (*writer)(FILE*, const BatteryStatus&, long long), const BatteryStatus& s,
                    long long now) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    writer(out, s, now);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

std::string report(const BatteryStatus& s, long long now) { return written(printStatusReport, s, now); }
std::string record(const BatteryStatus& s, long long now) {
    char text[CHARGE_LOG_RECORD_SIZE];
    int length = formatChargeLogRecord(text, sizeof text, s, now);
    return length < 0 ? std::string("(format failed)") : std::string(text, static_cast<std::size_t>(length));
}

TEST(DecodeStatusReply, SetsEveryFieldFromItsOffset) {
    std::string reply =
        "0102"
        "0304"
        "0506"
        "0708"
        "090A"
        "0B0C"
        "0D0E"
        "0F10"
        "1112"
        "1314"
        "15"
        "16"
        "17"
        "18"
        "19"
        "1A"
        "1B"
        "1C"
        "1D"
        "1E"
        "1F"
        "2021"
        "2223"
        "2425"
        "zz\n";
    ASSERT_EQ(reply.size(), 77u);
    BatteryStatus s = decode(reply, marked());
    EXPECT_EQ(s.gasGauge, 0x0102);
    EXPECT_EQ(s.cellVoltage,
              (std::array<int, 8>{0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E, 0x0F10, 0x1112}));
    EXPECT_EQ(s.current, 0x1314);
    EXPECT_EQ(s.temps, (std::array<int, 9>{0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D}));
    EXPECT_EQ(s.relativeHumidity, 0x1E);
    EXPECT_EQ(s.balanceRegister, 0x1F);
    EXPECT_EQ(s.tempAlertRegister, 0x2021);
    EXPECT_EQ(s.voltAlertRegister, 0x2223);
    EXPECT_EQ(s.statusRegister, 0x2425);
}

// A reply is taken whole or not at all: every field is its width of
// hexadecimal digits, or blanks followed by digits, and gets its value from
// its own characters. Changed on purpose from the scan that kept earlier
// values: a sign, a 0x prefix, white space or a NUL among the 74
// characters, a non-hexadecimal character and a field of blanks only now
// refuse the whole reply (a refused reply leaves the record unchanged)
// instead of mixing new values with kept ones under a fresh time, and
// blanks on a field's left no longer let it read into the next field.
TEST(DecodeStatusReply, TakenWholeOrNotAtAll) {
    struct Case {
        const char* name;
        std::string reply;
        bool accepted;
        BatteryStatus expected;  // when accepted
    };
    BatteryStatus base = decode(baseReply(), marked());
    BatteryStatus padded = base;  // "  12" is 0x12, never 0x120E
    padded.gasGauge = 0x12;
    BatteryStatus small = base;
    small.temps[0] = 5;
    small.statusRegister = 0x408;
    BatteryStatus tailIgnored = base;

    auto with = [](std::size_t at, const std::string& text) {
        std::string reply = baseReply();
        reply.replace(at, text.size(), text);
        return reply;
    };
    std::string lowerReply = makeReply("2710", "0e10", "ff9c", "1e", "33", "ff", "0000", "0001", "8408");
    std::string nulInside = baseReply();
    nulInside[46] = '\0';

    const Case cases[] = {
        {"small letters", lowerReply, true, base},
        {"blanks on a field's left", with(0, "  12"), true, padded},
        {"blanks on the left of a 2- and a 4-wide field", with(40, " 5").replace(70, 4, " 408"), true, small},
        {"the last 3 bytes are not read", with(74, "G\t-"), true, tailIgnored},
        {"non-hex at 36", with(36, "G"), false, {}},
        {"non-hex at 0", with(0, "G"), false, {}},
        {"one bad character in the last field", with(73, "g"), false, {}},
        {"blank tail", baseReply().substr(0, 40) + std::string(37, ' '), false, {}},
        {"a field of blanks only", with(62, "    "), false, {}},
        {"a field of blanks only, 2 wide", with(60, "  "), false, {}},
        {"blank after a field's digits", with(0, "12 \n"), false, {}},
        {"blank between digits", with(4, "0E 1"), false, {}},
        {"sign", with(0, "-001"), false, {}},
        {"plus sign", with(36, "+FF9"), false, {}},
        {"0x prefix", with(0, "0x27"), false, {}},
        {"tab inside", with(44, "\t1"), false, {}},
        {"line end inside", with(50, "\r\n"), false, {}},
        {"NUL inside", nulInside, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.reply.size(), 77u);
        std::vector<char> buffer(REPLY_BUFFER_SIZE, '\0');
        std::copy(c.reply.begin(), c.reply.end(), buffer.begin());
        BatteryStatus s = marked();
        EXPECT_EQ(decodeStatusReply(buffer.data(), &s), c.accepted ? 0 : -1);
        const BatteryStatus& expected = c.accepted ? c.expected : marked();
        EXPECT_EQ(report(s, 0), report(expected, 0));
        EXPECT_EQ(s.balanceRegister, expected.balanceRegister);
    }
}

TEST(Reports, WholeReportRecordAndSystemLogLines) {
    BatteryStatus s = decode(baseReply(), marked());
    EXPECT_EQ(report(s, 1796968884),
              "time: 1796968884\n"
              "gasGauge : 100.000000\n"
              "V1:3.600 V2:3.600 V3:3.600 V4:3.600\n"
              "V5:3.600 V6:3.600 V7:3.600 V8:3.600\n"
              "Current: -1.00\n"
              "Stack Voltage: 28.800000\n"
              "Temps(layer 8 to layer 1): 30 30 30 30 30 30 30 30\n"
              "Heatsink temp: 30\n"
              "relative Humidity: 51\n"
              "balance register: ff\n"
              "temp alert register:  0\n"
              "WARNING: volt alert register:  1\n"
              "Battery Status Register: 8408\n"
              "Fan state: On\n"
              "Main Fuse: Good\n"
              "Safe Operating Area: Good\n"
              "Overcurrent: Good\n"
              "Undervoltage: Good\n"
              "Overvoltage: Good\n"
              "Discharge Mode: Off\n"
              "Charge Mode: On\n"
              "Discharge Transient: Good\n"
              "Battery Cold Limit: Good\n"
              "Heatsink Hot Limit: Good\n"
              "Battery Hot Limit: Good\n"
              "Battery Enable: On\n"
              "\n");
    EXPECT_EQ(record(s, 1796968884), "1796968884,100.00,-1.00,51,ff, 0, 1,8408\n");
    SyslogLines lines = formatSyslogLines(s);
    EXPECT_STREQ(lines.currentAndGauge.data(), "OLM Battery Current & Gas Gauge: -1.00 100.00");
    EXPECT_STREQ(lines.humidity.data(), "OLM Battery RH: 51");
}

TEST(Reports, ValuesAtTheirLimits) {
    struct Case {
        std::string current, temp, balance, tempAlert, status;
        const char* currentText;
        const char* recordTail;  // the record after the time
        const char* alertLine;
        const char* firstBitLines;
    };
    const Case cases[] = {
        {"8000", "FF", "00", "0001", "0000", "-327.68", ",100.00,-327.68,51, 0, 1, 1, 0\n",
         "WARNING: temp alert register:  1\n", "Fan state: Off\nMain Fuse: Good\n"},
        {"7FFF", "00", "01", "0000", "FFFF", "327.67", ",100.00,327.67,51, 1, 0, 1,ffff\n",
         "temp alert register:  0\n", "Fan state: On\nMain Fuse: Fault\n"},
        {"0000", "7f", "ff", "abcd", "0010", "0.00", ",100.00,0.00,51,ff,abcd, 1,10\n",
         "WARNING: temp alert register: abcd\n", "Fan state: Off\nMain Fuse: Fault\n"},
    };
    for (const Case& c : cases) {
        BatteryStatus s = decode(
            makeReply("2710", "0E10", c.current, c.temp, "33", c.balance, c.tempAlert, "0001", c.status),
            marked());
        std::string text = report(s, 7);
        EXPECT_NE(text.find(std::string("Current: ") + c.currentText + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.alertLine), std::string::npos) << text;
        EXPECT_NE(text.find(c.firstBitLines), std::string::npos) << text;
        EXPECT_EQ(text.find("WARNING: balance"), std::string::npos);
        EXPECT_EQ(record(s, 7), std::string("7") + c.recordTail);
        EXPECT_EQ(std::string(formatSyslogLines(s).currentAndGauge.data()),
                  std::string("OLM Battery Current & Gas Gauge: ") + c.currentText + " 100.00");
    }
    // Temperatures are unsigned: FF is 255, never -1.
    BatteryStatus hot =
        decode(makeReply("2710", "0E10", "0000", "FF", "33", "00", "0000", "0000", "0000"), marked());
    EXPECT_NE(report(hot, 0).find(
                  "Temps(layer 8 to layer 1): 255 255 255 255 255 255 255 255\nHeatsink temp: 255\n"),
              std::string::npos);
}

TEST(Reports, TimesPastTwentyThirtyEightPrintInFull) {
    BatteryStatus s = decode(baseReply(), marked());
    const long long after2038 = 4102444800LL;  // 2100-01-01
    EXPECT_EQ(report(s, after2038).substr(0, 17), "time: 4102444800\n");
    EXPECT_EQ(record(s, after2038).substr(0, 11), "4102444800,");
}

// Each status bit set alone changes the register line and exactly its own
// line of the thirteen, from the clear text to the set text; a wrong mask
// moves the change to another line or loses it.
TEST(Reports, EachStatusBitChangesOnlyItsOwnLine) {
    struct Bit {
        unsigned mask;
        const char* clearLine;
        const char* setLine;
    };
    const Bit bits[] = {
        {0x0008, "Fan state: Off", "Fan state: On"},
        {0x0010, "Main Fuse: Good", "Main Fuse: Fault"},
        {0x0020, "Safe Operating Area: Good", "Safe Operating Area: Fault"},
        {0x0040, "Overcurrent: Good", "Overcurrent: Fault"},
        {0x0080, "Undervoltage: Good", "Undervoltage: Fault"},
        {0x0100, "Overvoltage: Good", "Overvoltage: Fault"},
        {0x0200, "Discharge Mode: Off", "Discharge Mode: On"},
        {0x0400, "Charge Mode: Off", "Charge Mode: On"},
        {0x0800, "Discharge Transient: Good", "Discharge Transient: Fault"},
        {0x1000, "Battery Cold Limit: Good", "Battery Cold Limit: Fault"},
        {0x2000, "Heatsink Hot Limit: Good", "Heatsink Hot Limit: Fault"},
        {0x4000, "Battery Hot Limit: Good", "Battery Hot Limit: Fault"},
        {0x8000, "Battery Enable: Off", "Battery Enable: On"},
    };
    auto lines = [](const std::string& text) {
        std::vector<std::string> split;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            split.push_back(text.substr(start, end - start));
        }
        return split;
    };
    BatteryStatus clear{};
    const std::vector<std::string> clearLines = lines(report(clear, 0));
    for (const Bit& bit : bits) {
        BatteryStatus s{};
        s.statusRegister = static_cast<int>(bit.mask);
        const std::vector<std::string> setLines = lines(report(s, 0));
        ASSERT_EQ(setLines.size(), clearLines.size());
        char registerLine[48];
        std::snprintf(registerLine, sizeof registerLine, "Battery Status Register: %4x", bit.mask);
        std::vector<std::string> changed;
        for (std::size_t i = 0; i < setLines.size(); ++i) {
            if (setLines[i] == clearLines[i]) continue;
            changed.push_back(clearLines[i] + " -> " + setLines[i]);
        }
        const std::vector<std::string> expected{
            std::string("Battery Status Register:    0 -> ") + registerLine,
            std::string(bit.clearLine) + " -> " + bit.setLine};
        EXPECT_EQ(changed, expected) << std::hex << "bit 0x" << bit.mask;
    }
}

// ---- the charge log on a disk that fills --------------------------------------------

TEST(ChargeLogRecord, IsInTheFileWholeOrNotAtAll) {
    char dir[] = "/tmp/chargelog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/1olm.log";
    ChargeLog log{fopen(path.c_str(), "a"), 0, false, nullptr};
    ASSERT_NE(log.file, nullptr);
    BatteryStatus s = decode(baseReply(), marked());
    const std::string first = record(s, 100);

    ASSERT_EQ(writeChargeLogRecord(&log, s, 100), 0);
    // A file-size limit 10 bytes past the end lets a write in partly, as a
    // disk that fills in the middle of a record does.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = first.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    errno = 0;
    EXPECT_EQ(writeChargeLogRecord(&log, s, 101), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(readFile(path), first) << "the piece that went in must be cut off again";
    EXPECT_EQ(writeChargeLogRecord(&log, s, 102), -1);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, previous);

    ASSERT_EQ(writeChargeLogRecord(&log, s, 103), 0);
    EXPECT_EQ(readFile(path), first + record(s, 103));
    fclose(log.file);

    // Nothing at all goes in: the device is full from the first byte.
    ChargeLog full{fopen("/dev/full", "a"), 0, false, nullptr};
    ASSERT_NE(full.file, nullptr);
    errno = 0;
    EXPECT_EQ(writeChargeLogRecord(&full, s, 104), -1);
    EXPECT_EQ(errno, ENOSPC);
    fclose(full.file);
    unlink(path.c_str());
    rmdir(dir);
}

// The losses of a charge log are said when they begin and, with their count,
// when writing works again; a record cut short that stayed in the file puts
// the next one on a line of its own.
TEST(ChargeLogRecord, LossesAreSaidWhenTheyBeginAndWhenTheyEnd) {
    const char* savedLogPath = SYSTEM_LOG_PATH;
    SYSTEM_LOG_PATH = nullptr;
    char path[] = "/tmp/chargelog-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ChargeLog log{fopen("/dev/full", "a"), 0, false, nullptr};
    ASSERT_NE(log.file, nullptr);
    const std::string reply = baseReply();
    BatteryStatus status{};
    auto reportReply = [&] {
        CaptureFd out(1);
        CaptureFd err(2);
        EXPECT_EQ(decodeStatusReply(reply.c_str(), &status), 0);
        reportStatusReply(status, &log);
        return err.finish();
    };

    EXPECT_TRUE(std::regex_match(
        reportReply(), std::regex(R"(charge log: the record of \d+ was not written \(.+\); records are )"
                                  R"(lost until writing works again\n)")));
    EXPECT_EQ(reportReply(), "");
    EXPECT_EQ(reportReply(), "");
    fclose(log.file);
    log.file = fopen(path, "a");
    ASSERT_NE(log.file, nullptr);
    EXPECT_EQ(reportReply(), "charge log: writing works again; 3 records were lost\n");
    EXPECT_EQ(reportReply(), "");
    EXPECT_EQ(log.lostRecords, 0);

    const std::string before = readFile(path);
    log.cutRecordLeft = true;
    ASSERT_EQ(writeChargeLogRecord(&log, status, 5), 0);
    EXPECT_EQ(readFile(path), before + "\n" + record(status, 5));
    ASSERT_EQ(writeChargeLogRecord(&log, status, 6), 0);
    EXPECT_EQ(readFile(path), before + "\n" + record(status, 5) + record(status, 6));
    fclose(log.file);
    unlink(path);
    SYSTEM_LOG_PATH = savedLogPath;
}

// The file writer's queue, its file held by a pipe nobody reads (a write
// that does not return, as on a file system that stopped answering): the
// poll's hand-over never waits, the records past the queue's room are
// counted lost and said, and once the file takes writes again every queued
// record lands, in order and exact to the byte. Run in a child process of
// its own: the writer is the process's one, and stays.
TEST(FileWriter, RecordsWaitInTheQueueAndThoseBeyondItAreCountedLost) {
    auto scenario = [] {
        std::string problems;
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) problems += what + "\n";
        };
        SYSTEM_LOG_PATH = nullptr;
        char said[] = "/tmp/filewriter-XXXXXX";
        const int saidFd = mkstemp(said);
        const int realErr = dup(2);
        dup2(saidFd, 2);
        int pipeFds[2];
        if (pipe(pipeFds) != 0) _exit(2);
        // Full, so that the writer's first write waits.
        fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
        std::string filler(4096, 'f');
        std::size_t filled = 0;
        while (write(pipeFds[1], filler.data(), filler.size()) > 0) filled += filler.size();
        fcntl(pipeFds[1], F_SETFL, 0);
        fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
        ChargeLog log{fdopen(pipeFds[1], "a"), 0, false, nullptr};
        BatteryStatus s = decode(baseReply(), marked());
        check(startFileWriter(&log, nullptr) == 0, "no writer");
        check(queueChargeLogRecord(s, 1), "the first record not taken");
        const bool stalled = testsupport::waitUntil(
            [&] {
                handOverFiles();
                return readFile(said).find("files: a write has waited ") != std::string::npos;
            },
            std::chrono::milliseconds(FILE_WRITER_STALL_MS + 5000));
        check(stalled, "the wait was not said: " + readFile(said));
        const auto handing = std::chrono::steady_clock::now();
        for (int t = 2; t <= FILE_WRITER_SLOTS + 4; ++t) queueChargeLogRecord(s, t);
        check(std::chrono::steady_clock::now() - handing < std::chrono::milliseconds(500),
              "the hand-over waited");
        check(fileWriterRecordsLost() == 3, "lost " + std::to_string(fileWriterRecordsLost()) + ", not 3");
        handOverFiles();
        check(
            readFile(said).find("charge log: " + std::to_string(FILE_WRITER_SLOTS) +
                                " records wait and no more fit; later records are lost and counted until the "
                                "file system answers\n") != std::string::npos,
            "the full queue was not said: " + readFile(said));

        std::string expected = std::string(filled, 'f');
        for (int t = 1; t <= FILE_WRITER_SLOTS + 1; ++t) expected += record(s, t);
        std::string got;
        const bool drained = testsupport::waitUntil(
            [&] {
                char buffer[65536];
                const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
                return got.size() >= expected.size();
            },
            std::chrono::milliseconds(10000));
        check(drained && got == expected, "the records as written differ from those queued");
        const bool resumed = testsupport::waitUntil(
            [&] {
                handOverFiles();
                return std::regex_search(
                    readFile(said), std::regex(R"(files: the file system answers again after \d+ s; writing )"
                                               R"(resumes \(3 records were lost\)\n)"));
            },
            std::chrono::milliseconds(5000));
        check(resumed, "resuming was not said: " + readFile(said));
        unlink(said);
        if (!problems.empty()) {
            const ssize_t ignored = write(realErr, problems.data(), problems.size());
            (void)ignored;
            _exit(1);
        }
        _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// ---- the system log, sent by hand ----------------------------------------------------

// A log daemon's socket at a path of its own, read only when asked.
class LogDaemon {
   public:
    explicit LogDaemon(const std::string& path) : path_(path) { bindSocket(); }
    ~LogDaemon() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    // Replaces the socket at the path by a new one, as a daemon that restarts.
    void replace() {
        close(fd_);
        unlink(path_.c_str());
        bindSocket();
    }
    std::vector<std::string> read() {
        std::vector<std::string> lines;
        char buffer[1024];
        for (ssize_t got; (got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            lines.emplace_back(buffer, static_cast<std::size_t>(got));
        return lines;
    }

   private:
    void bindSocket() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    }
    std::string path_;
    int fd_ = -1;
};

// Sends one line and returns what it said on standard error.
std::string sendLine(const char* text, int* result) {
    CaptureFd err(2);
    *result = sendSystemLogLine(text);
    return err.finish();
}

TEST(SystemLog, LinesGoWithoutWaitingAndDropsAreCounted) {
    char dir[] = "/tmp/systemlog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log";
    const char* saved = SYSTEM_LOG_PATH;
    SYSTEM_LOG_PATH = path.c_str();
    int result = 0;

    // No daemon yet: dropped, said once.
    EXPECT_TRUE(
        std::regex_match(sendLine("a", &result),
                         std::regex(R"(system log not taking lines \(.+\); dropping them until it does\n)")));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(sendLine("b", &result), "");

    LogDaemon daemon(path);
    EXPECT_EQ(sendLine("OLM Battery RH: 40", &result),
              "system log taking lines again; 2 lines were dropped\n");
    EXPECT_EQ(result, 0);
    std::vector<std::string> got = daemon.read();
    ASSERT_EQ(got.size(), 1u);
    // The C library's format: priority 11 (user.err), time, the program's
    // name, no process id.
    EXPECT_TRUE(std::regex_match(
        got[0], std::regex(R"(<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )" +
                           std::string(program_invocation_short_name) + R"(: OLM Battery RH: 40)")))
        << got[0];

    // A daemon that stops reading: its queue fills, and then lines are
    // dropped at once instead of blocking.
    int sent = 0;
    std::string said;
    for (; sent < 200; ++sent) {
        said += sendLine("x", &result);
        if (result != 0) break;
    }
    ASSERT_LT(sent, 200);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sendLine("y", &result), "");
    EXPECT_EQ(daemon.read().size(), static_cast<std::size_t>(sent));
    EXPECT_EQ(sendLine("z", &result), "system log taking lines again; 4 lines were dropped\n");

    // A daemon that put a new socket in place: the next line finds it.
    daemon.replace();
    EXPECT_EQ(sendLine("after", &result), "");
    EXPECT_EQ(result, 0);
    got = daemon.read();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ends_with(": after")) << got[0];

    SYSTEM_LOG_PATH = saved;
    rmdir(dir);
}

// The charge stages, driven by a sequence of balance registers against a
// scripted supply and pack.
class StageStep : public ::testing::Test {
   protected:
    void SetUp() override {
        supplyStartsAt(supplyEndpoint.c_str());
        ASSERT_GT(openSupply(), 0);
        ASSERT_GT(openPack(&packConnection, packEndpoint.c_str()), 0);
        control.stage = 0;
        control.chargeCurrent = STAGE_CURRENT[0];
    }
    void TearDown() override {
        closeSupply();
        closePack(&packConnection);
    }
    std::string step(int balance) {
        BatteryStatus status{};
        status.balanceRegister = balance;
        CaptureFd out(1);
        stepChargeStage(&control, &status, &packConnection);
        return out.finish();
    }

    LoopbackPeer supply;
    LoopbackPeer pack;
    const std::string supplyEndpoint = supply.endpoint();
    const std::string packEndpoint = pack.endpoint();
    ChargeControl control{};
    PackConnection packConnection{};
};

TEST_F(StageStep, FollowsTheBalanceRegister) {
    struct Case {
        const char* name;
        std::vector<int> balances;
        std::vector<int> stages;
        std::string supplyBytes;
        int offCommands;
    };
    const Case cases[] = {
        {"balanced cells hold stage 0 at 45 A", {0, 0}, {0, 0}, "ISET 45.0000A\rISET 45.0000A\r", 0},
        {"any bit steps the first two stages",
         {0x01, 0x80, 0x01},
         {1, 2, 2},
         "ISET 22.5000A\rISET 12.5000A\rISET 12.5000A\r",
         0},
        {"stage 2 waits for every cell",
         {0x01, 0x01, 0xFE, 0xFF},
         {1, 2, 2, 3},
         "ISET 22.5000A\rISET 12.5000A\rISET 12.5000A\rISET 7.5000A\r",
         0},
        {"falling back to 0 never raises the current",
         {0x01, 0x00, 0x02, 0x00},
         {1, 1, 2, 2},
         "ISET 22.5000A\rISET 22.5000A\rISET 12.5000A\rISET 12.5000A\r",
         0},
        {"full from the first reply",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF},
         {1, 2, 3, 3, 3, 3},
         "ISET 22.5000A\rISET 12.5000A\rISET 7.5000A\rISET 7.5000A\rISET 7.5000A\rISET 7.5000A\r",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        size_t supplyBefore = supply.received().size();
        size_t packBefore = pack.received().size();
        for (size_t i = 0; i < c.balances.size(); ++i) {
            step(c.balances[i]);
            EXPECT_EQ(control.stage, c.stages[i]) << "reply " << i;
            EXPECT_EQ(control.chargeCurrent, STAGE_CURRENT[static_cast<size_t>(c.stages[i])]);
        }
        std::string expectedPack;
        for (int i = 0; i < c.offCommands; ++i) expectedPack += PACK_OFF;
        EXPECT_TRUE(supply.waitForReceived(
            [&](const std::string& got) { return got.size() >= supplyBefore + c.supplyBytes.size(); }));
        EXPECT_EQ(supply.received().substr(supplyBefore), c.supplyBytes);
        EXPECT_EQ(pack.received().substr(packBefore), expectedPack);
    }
}

TEST_F(StageStep, MessagesCarryTheirExactNewlines) {
    EXPECT_EQ(step(0), "\n****setting charge current to 45.000000\n\n");
    EXPECT_EQ(step(1),
              "\n****reducing charge current to 22.500000\n"
              "\n****setting charge current to 22.500000\n\n");
    step(1);
    step(0xFF);
    EXPECT_EQ(step(0xFF),
              "turning battery off at end of charge\n"
              "\n****setting charge current to 7.500000\n\n");
}

// In a child of its own, so that the signal mask, the handlers and the
// limits stay as they were for the other tests: after prepare, takes the stop
// signals as the charger does, sends itself SIGUSR1 and pauses. The child's
// exit status: 0 when the pause ended at once on that stop, 1 when it ran
// on, 2 when (heldPending) the stop came outside a wait, 3 when prepare
// failed; -1 when the child could not be had.
int pauseAfterAStopInAChild(bool (*prepare)(), bool heldPending) {
    using Clock = std::chrono::steady_clock;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!prepare()) _exit(3);
        blockStopSignals();
        installStopHandlers();
        kill(getpid(), SIGUSR1);
        if (heldPending && STOP_SIGNAL != 0) _exit(2);
        const Clock::time_point began = Clock::now();
        pauseUnlessStopped(5);
        const bool soon = Clock::now() - began < std::chrono::milliseconds(250);
        _exit(STOP_SIGNAL == SIGUSR1 && soon ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The poll pause is one wait that a stop signal ends at once: one recorded
// before the pause began, and, with the stop signals blocked as the charger
// runs, one that arrived just before the pause and was held pending.
TEST(PauseUnlessStopped, EndsAtOnceOnAStop) {
    using Clock = std::chrono::steady_clock;
    STOP_SIGNAL = SIGTERM;
    Clock::time_point start = Clock::now();
    pauseUnlessStopped(5);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    STOP_SIGNAL = 0;

    EXPECT_EQ(pauseAfterAStopInAChild([] { return true; }, true), 0)
        << "1: the pause ran on after the stop, 2: the stop came outside a wait";
}

// With no descriptor left to watch them through, the stop signals are not
// left blocked and unseen: a stop still ends the pause at once.
TEST(PauseUnlessStopped, AStopIsSeenWithNoDescriptorLeftToWatchIt) {
    const auto leaveNoDescriptor = [] {
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit none{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        return lowestFree >= 0 && setrlimit(RLIMIT_NOFILE, &none) == 0;
    };
    EXPECT_EQ(pauseAfterAStopInAChild(leaveNoDescriptor, false), 0)
        << "1: the stop went unseen, 3: the limit could not be set";
}

// ---- lost connections and the stop, against loopback instruments -----------------

// A loopback port that refuses every connection: bound, never listening, so
// that nothing else takes it while the test runs.
class RefusingPort {
   public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot bind a loopback port";
        }
        endpoint_ = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~RefusingPort() { close(fd_); }
    const char* endpoint() const { return endpoint_.c_str(); }

   private:
    int fd_ = -1;
    std::string endpoint_;
};

// What happens to an instrument before the next call: its side ends the
// connection, its endpoint stops taking connections, or takes them again.
enum Event : unsigned {
    NOTHING = 0,
    PEER_CLOSES = 1,
    UNREACHABLE = 2,
    REACHABLE = 4,
};

// The lines of text that begin with one of the prefixes: the charge
// control's own messages, without the port layer's.
std::string linesStartingWith(const std::string& text, std::initializer_list<const char*> prefixes) {
    std::string kept;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start + 1);
        for (const char* prefix : prefixes) {
            if (line.starts_with(prefix)) {
                kept += line;
                break;
            }
        }
    }
    return kept;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// A supply and a pack on loopback, each connected as the charger connects
// them, with a charge held in stage 1 (22.5 A).
class Instruments : public ::testing::Test {
   protected:
    void SetUp() override {
        savedLogPath = SYSTEM_LOG_PATH;
        SYSTEM_LOG_PATH = nullptr;
        STOP_SIGNAL = 0;
        control = ChargeControl{};
        supplyStartsAt(supplyEndpoint.c_str());
        control.stage = 1;
        control.chargeCurrent = STAGE_CURRENT[1];
        // As the start-up left it: output on.
        supplyState->setOutput(true);
        pack = PackConnection{};
        const int supplyConnections = supply.connections();
        const int packConnections = packPeer.connections();
        ASSERT_GT(openSupply(), 0);
        ASSERT_GT(openPack(&pack, packEndpoint.c_str()), 0);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return supply.connections() == supplyConnections + 1 &&
                   packPeer.connections() == packConnections + 1;
        }));
        chargeLog.file = fopen("/dev/null", "a");
        ASSERT_NE(chargeLog.file, nullptr);
    }
    void TearDown() override {
        closeSupply();
        closePack(&pack);
        if (chargeLog.file != nullptr) fclose(chargeLog.file);
        chargeLog = ChargeLog{};
        SYSTEM_LOG_PATH = savedLogPath;
        STOP_SIGNAL = 0;
    }

    // Ends the instrument's connection from its side, once this side will see
    // it, and points its endpoint elsewhere as the event says.
    void apply(unsigned event, LoopbackPeer& peer, int port, const char** endpoint, const std::string& live) {
        if ((event & PEER_CLOSES) != 0) {
            // The peer may not have taken the connection from its accept
            // queue yet: close it again until this side sees the end.
            ASSERT_TRUE(testsupport::waitUntil([&] {
                peer.closeConnection();
                char byte;
                return recv(port, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            })) << "the close did not arrive";
        }
        if ((event & UNREACHABLE) != 0) *endpoint = nowhere.endpoint();
        if ((event & REACHABLE) != 0) *endpoint = live.c_str();
    }
    void applyToSupply(unsigned event) {
        const char* endpoint = nullptr;
        apply(event, supply, socketTo(supply), &endpoint, supplyEndpoint);
        if (endpoint != nullptr) supplyMovesTo(endpoint);
    }
    // The charger's connection to peer, found by its address; -1 when it
    // has none.
    static int socketTo(const LoopbackPeer& peer) {
        for (int fd = 3; fd < 1024; ++fd) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                address.sin_family == AF_INET && ntohs(address.sin_port) == peer.port())
                return fd;
        }
        return -1;
    }
    void applyToPack(unsigned event) {
        apply(event, packPeer, socketTo(packPeer), &pack.endpoint, packEndpoint);
    }

    // A pack that answers every status request with a whole reply whose
    // balance register holds the charge where it is.
    static void answerRequests(LoopbackPeer& peer, const std::string& command) {
        if (command == PACK_STATUS_REQUEST)
            peer.send(makeReply("2710", "0E10", "0000", "1E", "33", "00", "0000", "0000", "8408"));
    }

    std::shared_ptr<testsupport::SupplyState> supplyState = std::make_shared<testsupport::SupplyState>();
    LoopbackPeer supply{0, testsupport::modelSupply(supplyState)};
    LoopbackPeer packPeer{0, answerRequests};
    RefusingPort nowhere;
    const std::string supplyEndpoint = supply.endpoint();
    const std::string packEndpoint = packPeer.endpoint();
    ChargeControl control{};
    PackConnection pack{};
    ChargeLog chargeLog{};
    const char* savedLogPath = nullptr;
};

constexpr const char* SUPPLY_ENDED = "connection to the supply ended; opening it again\n";
constexpr const char* SUPPLY_UNREACHABLE =
    "cannot open the supply again; trying at every current command, its output keeps its last setting\n";
constexpr const char* SUPPLY_AGAIN =
    "connection to the supply open again; it reads back OUT 1; charge current 22.500000 A sent\n";
constexpr const char* ISET_STAGE_1 = "ISET 22.5000A\r";

// The current command after a lost supply connection: the endpoint is
// opened again, its output state read back, and then it gets the setpoint
// and nothing else (no clear, no output on, no voltage); a reopen that fails
// is said once per outage and tried at every later command.
TEST_F(Instruments, SupplyReopenedAtTheNextCurrentCommand) {
    struct Command {
        unsigned before;
        int result;
        std::string said;
    };
    struct Case {
        const char* name;
        std::vector<Command> commands;
        int connections;  // the supply's connections in all
    };
    const Case cases[] = {
        {"open connection", {{NOTHING, 0, ""}, {NOTHING, 0, ""}}, 1},
        {"ended connection",
         {{PEER_CLOSES, 0, std::string(SUPPLY_ENDED) + SUPPLY_AGAIN}, {NOTHING, 0, ""}},
         2},
        {"failing reopen",
         {{PEER_CLOSES | UNREACHABLE, -1, std::string(SUPPLY_ENDED) + SUPPLY_UNREACHABLE},
          {NOTHING, -1, ""},
          {NOTHING, -1, ""},
          {REACHABLE, 0, SUPPLY_AGAIN},
          {NOTHING, 0, ""}},
         2},
        {"second outage said again",
         {{PEER_CLOSES | UNREACHABLE, -1, std::string(SUPPLY_ENDED) + SUPPLY_UNREACHABLE},
          {REACHABLE, 0, SUPPLY_AGAIN},
          {PEER_CLOSES | UNREACHABLE, -1, std::string(SUPPLY_ENDED) + SUPPLY_UNREACHABLE},
          {NOTHING, -1, ""},
          {REACHABLE, 0, SUPPLY_AGAIN}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const int connectionsBefore = supply.connections();
        const std::size_t bytesBefore = supply.received().size();
        SetUp();
        std::string expected;
        for (std::size_t i = 0; i < c.commands.size(); ++i) {
            const Command& command = c.commands[i];
            applyToSupply(command.before);
            CaptureFd err(2);
            EXPECT_EQ(sendChargeCurrent(&control), command.result) << "command " << i;
            EXPECT_EQ(linesStartingWith(err.finish(), {"connection to the", "cannot open the"}), command.said)
                << "command " << i;
            EXPECT_EQ(supplyOpen(), command.result == 0) << "command " << i;
            // A reopened connection is confirmed before the setpoint goes.
            if (command.said.find(SUPPLY_AGAIN) != std::string::npos) expected += "OUT?\r";
            if (command.result == 0) expected += ISET_STAGE_1;
        }
        EXPECT_TRUE(supply.waitForReceived(
            [&](const std::string& got) { return got.size() >= bytesBefore + expected.size(); }));
        EXPECT_EQ(supply.received().substr(bytesBefore), expected);
        EXPECT_EQ(supply.connections() - connectionsBefore, c.connections);
    }
}

// A failed current command is said on standard output by the stage step,
// and the stage moves on all the same.
TEST_F(Instruments, StageStepSaysWhenTheSupplyMissedItsCurrent) {
    CaptureFd err(2);
    applyToSupply(PEER_CLOSES | UNREACHABLE);
    BatteryStatus status{};
    status.balanceRegister = 0x01;
    CaptureFd out(1);
    stepChargeStage(&control, &status, &pack);
    EXPECT_EQ(out.finish(),
              "\n****reducing charge current to 12.500000\n"
              "\n****setting charge current to 12.500000\n\n"
              "****the supply did not get this charge current: its send failed\n");
    EXPECT_EQ(control.stage, 2);
    applyToSupply(REACHABLE);
    CaptureFd again(1);
    stepChargeStage(&control, &status, &pack);
    EXPECT_EQ(again.finish(), "\n****setting charge current to 12.500000\n\n");
    EXPECT_TRUE(supply.waitForReceived([](const std::string& got) { return !got.empty(); }));
    EXPECT_EQ(supply.received(), "OUT?\rISET 12.5000A\r");
}

// A stage current the driver refuses goes nowhere; the supply's owner says
// the driver's words for it on standard error, and the connection stays.
TEST_F(Instruments, ARefusedCurrentIsSaidByTheSupplysOwner) {
    for (double amperes : {60.00004, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(amperes);
        control.chargeCurrent = amperes;
        CaptureFd err(2);
        EXPECT_EQ(sendChargeCurrent(&control), -1);
        EXPECT_EQ(err.finish(), "xfr:112:Assertion failed on line 112 in file xfr\n");
        EXPECT_TRUE(supplyOpen());
    }
    // The first bytes the supply gets are the next accepted current's.
    control.chargeCurrent = STAGE_CURRENT[1];
    EXPECT_EQ(sendChargeCurrent(&control), 0);
    EXPECT_TRUE(supply.waitForReceived([](const std::string& got) { return !got.empty(); }));
    EXPECT_EQ(supply.received(), ISET_STAGE_1);
}

// The stop: the supply's off command on the open connection, or on one
// opened once more when it had ended, and nothing after it; the signal comes
// back for the caller to end by.
TEST_F(Instruments, StopSwitchesTheSupplyOffAndReturnsTheSignal) {
    struct Case {
        const char* name;
        unsigned before;
        bool lostByACommand;  // a current command met the end before the stop
        unsigned beforeStop;
        int signal;
        std::string said;
        std::string supplyBytes;
        int connections;
    };
    const Case cases[] = {
        {"none recorded", NOTHING, false, NOTHING, 0, "", "", 1},
        {"open connection", NOTHING, false, NOTHING, SIGTERM,
         "SIGTERM: supply output switched off (OUT 0 sent, read back 0); ending\n", "OUT 0\rOUT?\r", 1},
        {"ended connection", PEER_CLOSES, false, NOTHING, SIGINT,
         "SIGINT: supply output switched off (OUT 0 sent, read back 0); ending\n", "OUT 0\rOUT?\r", 2},
        {"lost after a failed reopen", PEER_CLOSES | UNREACHABLE, true, REACHABLE, SIGHUP,
         "SIGHUP: supply output switched off (OUT 0 sent, read back 0); ending\n", "OUT 0\rOUT?\r", 2},
        {"unreachable", PEER_CLOSES | UNREACHABLE, false, NOTHING, SIGTERM,
         "SIGTERM: the supply's off command could not be sent; ending\n", "", 1},
        {"lost and unreachable", PEER_CLOSES | UNREACHABLE, true, NOTHING, SIGHUP,
         "SIGHUP: the supply's off command could not be sent; ending\n", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const int connectionsBefore = supply.connections();
        const std::size_t bytesBefore = supply.received().size();
        SetUp();
        applyToSupply(c.before);
        if (c.lostByACommand) {
            CaptureFd err(2);
            ASSERT_EQ(sendChargeCurrent(&control), -1);
            ASSERT_FALSE(supplyOpen());
        }
        applyToSupply(c.beforeStop);
        STOP_SIGNAL = c.signal;
        CaptureFd err(2);
        EXPECT_EQ(stopIfSignalled(&control), c.signal);
        EXPECT_EQ(linesStartingWith(err.finish(), {"SIG"}), c.said);
        EXPECT_EQ(STOP_SIGNAL, 0) << "a stop acted on stays recorded";
        EXPECT_TRUE(supply.waitForReceived(
            [&](const std::string& got) { return got.size() >= bytesBefore + c.supplyBytes.size(); }));
        EXPECT_EQ(supply.received().substr(bytesBefore), c.supplyBytes);
        EXPECT_EQ(supply.connections() - connectionsBefore, c.connections);
    }
}

// A crash while the supply has stopped reading and its connection has no
// room left: the crash handler's off command must not wait for room, and the
// process ends by the crash signal at once all the same.
TEST_F(Instruments, ACrashEndsByItsSignalWhenTheSupplyTakesNoMore) {
    // The crash handler knows the connections the charger opened itself: a
    // current command after the end opens it again.
    applyToSupply(PEER_CLOSES);
    {
        CaptureFd err(2);
        ASSERT_EQ(sendChargeCurrent(&control), 0);
    }
    supply.stopReading();
    const std::string filler(1 << 16, 'C');
    // The child says when the connection is full: the crash's time counts
    // from there.
    int full[2];
    ASSERT_EQ(pipe(full), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(full[0]);
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        // Until nothing more goes: the supply's side takes what fits its
        // window, then the send buffer fills, and stays full once no room
        // has come for a while; single bytes take the last of it.
        const int port = socketTo(supply);
        for (pollfd room{port, POLLOUT, 0};; room.revents = 0) {
            while (send(port, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) _exit(3);
            if (poll(&room, 1, 300) == 0) break;
        }
        while (send(port, filler.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) _exit(3);
        if (write(full[1], "F", 1) != 1) _exit(3);
        installStopHandlers();
        raise(SIGSEGV);
        _exit(2);
    }
    close(full[1]);
    pollfd filled{full[0], POLLIN, 0};
    EXPECT_EQ(poll(&filled, 1, 60000), 1) << "the connection was not filled";
    close(full[0]);
    int status = 0;
    const bool ended = testsupport::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                              std::chrono::milliseconds(5000));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the crash handler waited for room on the supply's connection";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
        << "status " << status
        << (WIFEXITED(status) && WEXITSTATUS(status) == 3 ? ": the filling failed" : "");
}

constexpr const char* PACK_ENDED =
    "connection to the battery pack ended; opening it again before the next status request\n";
constexpr const char* PACK_UNREACHABLE =
    "cannot open the battery pack again; trying at every poll, the supply stays at 22.500000 A\n";
constexpr const char* PACK_AGAIN = "connection to the battery pack open again\n";

// A poll after a lost pack connection: the pack is opened again before the
// request and never gets the start command again; a reopen that fails is
// said once per outage and tried at every poll, and a poll without a
// connection prints its lines with a count of 0 and sends nothing.
TEST_F(Instruments, PackReopenedBeforeTheNextRequest) {
    struct Poll {
        unsigned before;
        int count;
        std::string said;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
        int connections;
    };
    const Case cases[] = {
        {"ended connection",
         {{NOTHING, STATUS_REPLY_LENGTH, ""},
          {PEER_CLOSES, STATUS_REPLY_LENGTH, std::string(PACK_ENDED) + PACK_AGAIN},
          {NOTHING, STATUS_REPLY_LENGTH, ""}},
         2},
        {"failing reopen",
         {{PEER_CLOSES | UNREACHABLE, 0, std::string(PACK_ENDED) + PACK_UNREACHABLE},
          {NOTHING, 0, ""},
          {REACHABLE, STATUS_REPLY_LENGTH, PACK_AGAIN},
          {PEER_CLOSES | UNREACHABLE, 0, std::string(PACK_ENDED) + PACK_UNREACHABLE},
          {REACHABLE, STATUS_REPLY_LENGTH, PACK_AGAIN}},
         3},
    };
    std::array<char, REPLY_BUFFER_SIZE> reply{};
    BatteryStatus status{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        const int connectionsBefore = packPeer.connections();
        const std::size_t bytesBefore = packPeer.received().size();
        SetUp();
        ASSERT_EQ(sendPackStart(&pack), 0);
        std::string expected = PACK_START;
        int supplyCommands = 0;
        const std::size_t supplyBefore = supply.received().size();
        for (std::size_t i = 0; i < c.polls.size(); ++i) {
            const Poll& poll = c.polls[i];
            applyToPack(poll.before);
            CaptureFd err(2);
            CaptureFd out(1);
            const int count = pollPack(&pack, reply, &status, &control, &chargeLog);
            const std::string printed = out.finish();
            EXPECT_EQ(count, poll.count) << "poll " << i;
            EXPECT_EQ(linesStartingWith(err.finish(), {"connection to the", "cannot open the"}), poll.said)
                << "poll " << i;
            if (poll.count == 0) {
                EXPECT_EQ(printed, "sending status request\nwaiting for reply\nstatus is 0\n")
                    << "poll " << i;
            } else {
                expected += PACK_STATUS_REQUEST;
                ++supplyCommands;
            }
        }
        EXPECT_TRUE(packPeer.waitForReceived(
            [&](const std::string& got) { return got.size() >= bytesBefore + expected.size(); }));
        EXPECT_EQ(packPeer.received().substr(bytesBefore), expected);
        EXPECT_EQ(packPeer.connections() - connectionsBefore, c.connections);
        // Each accepted reply stepped the charge, which held its current.
        EXPECT_TRUE(supply.waitForReceived([&](const std::string& got) {
            return got.size() >= supplyBefore + repeated(ISET_STAGE_1, supplyCommands).size();
        }));
        EXPECT_EQ(supply.received().substr(supplyBefore), repeated(ISET_STAGE_1, supplyCommands));
    }
}

// A lasting fault is news when it starts, at most every ten minutes while it
// lasts (with its count since it began), and, once, when it ends.
TEST(LastingFault, SaidWhenItStartsEveryTenMinutesAndWhenItEnds) {
    struct Step {
        long long atMs;
        bool seen;       // an occurrence, or a poll without one
        FaultNews news;  // for an occurrence
        bool ended;      // for a poll without one
        long times;      // the count after the step
    };
    const long long tenMinutes = LASTING_REMINDER_MS;
    const Step steps[] = {
        {1000, false, FaultNews::None, false, 0},
        {2000, true, FaultNews::Started, false, 1},
        {7000, true, FaultNews::None, false, 2},
        {2000 + tenMinutes - 1, true, FaultNews::None, false, 3},
        {2000 + tenMinutes, true, FaultNews::Reminder, false, 4},
        {2000 + tenMinutes + 5000, true, FaultNews::None, false, 5},
        {2000 + 2 * tenMinutes, true, FaultNews::Reminder, false, 6},
        {2000 + 2 * tenMinutes + 5000, false, FaultNews::None, true, 6},
        {2000 + 2 * tenMinutes + 10000, false, FaultNews::None, false, 6},
        {2000 + 2 * tenMinutes + 15000, true, FaultNews::Started, false, 1},
    };
    LastingFault fault{};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        if (step.seen) {
            EXPECT_EQ(faultSeen(&fault, step.atMs, 10), step.news);
        } else {
            EXPECT_EQ(faultCleared(&fault), step.ended);
        }
        EXPECT_EQ(fault.times, step.times);
        EXPECT_EQ(fault.amount, 10 * step.times);
    }
    EXPECT_EQ(faultSeconds(fault, 2000 + 2 * tenMinutes + 15000 + 61500), 61);
}

// A charge log deleted or replaced under its name gets a new file of its own
// before the next record: under its name when that is free, else under the
// next free second's name. Whatever took the name (a link, a FIFO, an older
// charge's log, a directory) is left as it was, and the words say what was
// found and where the records go.
TEST(ChargeLogRecord, AFileGoneFromItsNameGetsANewFileOfItsOwn) {
    char dir[] = "/tmp/chargelog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/1olm.log";
    const std::string target = std::string(dir) + "/target";
    const std::string older = "0,older charge\n";
    BatteryStatus s = decode(baseReply(), marked());
    enum class Change { None, Deleted, OlderLog, Link, Fifo, Directory };
    struct Case {
        const char* name;
        Change change;
        const char* said;  // on standard error; {NAME} the log's name, {NEW} the new file's
    };
    const Case cases[] = {
        {"unchanged", Change::None, ""},
        {"deleted", Change::Deleted,
         "charge log: '{NAME}' was deleted; a new file under its name takes the records from now on\n"},
        {"an older charge's log moved over it", Change::OlderLog,
         "charge log: '{NAME}' was replaced by another file, which is left alone; the records go to a new "
         "file '{NEW}' from now on\n"},
        {"deleted, a symbolic link in its place", Change::Link,
         "charge log: '{NAME}' was replaced by a symbolic link, which is left alone; the records go to a new "
         "file '{NEW}' from now on\n"},
        {"deleted, a FIFO in its place", Change::Fifo,
         "charge log: '{NAME}' was replaced by a FIFO, which is left alone; the records go to a new file "
         "'{NEW}' from now on\n"},
        {"deleted, a directory in its place", Change::Directory,
         "charge log: '{NAME}' was replaced by a directory, which is left alone; the records go to a new "
         "file '{NEW}' from now on\n"},
    };
    auto newLogs = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name != "1olm.log" && std::regex_match(name, std::regex(R"(\d+olm\.log)")))
                names.push_back(entry.path().string());
        }
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : newLogs()) unlink(name.c_str());
        std::filesystem::remove_all(path);
        unlink(target.c_str());
        std::ofstream(target) << older;
        ChargeLog log{fopen(path.c_str(), "a"), 0, false, path.c_str()};
        ASSERT_NE(log.file, nullptr);
        ASSERT_EQ(writeChargeLogRecord(&log, s, 1), 0);
        const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(old, 0);
        if (c.change != Change::None) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        if (c.change == Change::OlderLog) {
            ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
        }
        if (c.change == Change::Link) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        if (c.change == Change::Fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        }
        if (c.change == Change::Directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        const bool nameTaken = c.change != Change::None && c.change != Change::Deleted;

        CaptureFd err(2);
        EXPECT_EQ(writeChargeLogRecord(&log, s, 2), 0);
        const std::string heard = err.finish();
        const std::vector<std::string> created = newLogs();
        ASSERT_EQ(created.size(), nameTaken ? 1u : 0u);
        const std::string now = nameTaken ? created[0] : path;
        std::string said = c.said;
        if (const auto at = said.find("{NAME}"); at != std::string::npos) said.replace(at, 6, path);
        if (const auto at = said.find("{NEW}"); at != std::string::npos) said.replace(at, 5, now);
        EXPECT_EQ(heard, said);
        EXPECT_STREQ(log.name, now.c_str());

        std::string first(256, '\0');
        const ssize_t got = pread(old, first.data(), first.size(), 0);
        first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        close(old);
        if (c.change == Change::None) {
            EXPECT_EQ(first, record(s, 1) + record(s, 2));
            if (log.file != nullptr) fclose(log.file);
            continue;
        }
        EXPECT_EQ(first, record(s, 1)) << "a record went into the file that left the name";
        EXPECT_EQ(readFile(target), older) << "a record went into a file the charger did not create";
        EXPECT_EQ(readFile(now), record(s, 2));
        // The new file is the log from now on: the next record goes in
        // without a word.
        CaptureFd next(2);
        EXPECT_EQ(writeChargeLogRecord(&log, s, 3), 0);
        EXPECT_EQ(next.finish(), "");
        EXPECT_EQ(readFile(now), record(s, 2) + record(s, 3));
        if (log.file != nullptr) fclose(log.file);
    }

    // No file can be made (its directory gone): the records are lost rather
    // than written into the deleted file, and the log comes back with it.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(mkdir(dir, 0700), 0);
    ChargeLog log{fopen(path.c_str(), "a"), 0, false, path.c_str()};
    ASSERT_NE(log.file, nullptr);
    std::filesystem::remove_all(dir);
    {
        CaptureFd err(2);
        EXPECT_EQ(writeChargeLogRecord(&log, s, 2), -1);
        EXPECT_EQ(err.finish(), "");
        EXPECT_EQ(log.file, nullptr);
    }
    ASSERT_EQ(mkdir(dir, 0700), 0);
    CaptureFd back(2);
    EXPECT_EQ(writeChargeLogRecord(&log, s, 3), 0);
    EXPECT_EQ(back.finish(),
              "charge log: '" + path +
                  "' is open again; a new file under its name takes the records from now on\n");
    EXPECT_EQ(readFile(path), record(s, 3));
    if (log.file != nullptr) fclose(log.file);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A reopen counts only once the supply answered on the new connection: a
// device server that closes at once, or a supply that never answers, is
// reported as not reached and no setpoint is claimed as sent; the stop says
// whether the supply confirmed its off command.
TEST_F(Instruments, UnansweredSupplyIsNeverTakenForReached) {
    struct Case {
        const char* name;
        testsupport::PeerOptions options;
        const char* why;
    };
    const Case cases[] = {
        {"closes at once", {.refusal = "Port already in use\r\n"}, "its device server closed the connection"},
        {"never answers", {}, "no answer to OUT? within half a second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LoopbackPeer silent(0, nullptr, c.options);
        const std::string endpoint = silent.endpoint();
        applyToSupply(PEER_CLOSES);
        supplyMovesTo(endpoint.c_str());
        CaptureFd err(2);
        EXPECT_EQ(sendChargeCurrent(&control), -1);
        const std::string said = err.finish();
        EXPECT_EQ(said.find("A sent"), std::string::npos) << said;
        EXPECT_NE(said.find(std::string("the supply was not reached on its reopened connection: ") + c.why),
                  std::string::npos)
            << said;
        EXPECT_FALSE(supplyOpen());
        EXPECT_EQ(silent.received().find("ISET"), std::string::npos) << silent.received();
        if (c.options.refusal) continue;
        // The stop against the supply that never answers.
        ASSERT_GT(openSupply(), 0);
        STOP_SIGNAL = SIGTERM;
        CaptureFd stop(2);
        EXPECT_EQ(stopIfSignalled(&control), SIGTERM);
        EXPECT_NE(stop.finish().find(
                      "SIGTERM: supply output off command sent (OUT 0) but not confirmed: no answer"),
                  std::string::npos);
        supplyMovesTo(supplyEndpoint.c_str());
    }
}

}  // namespace

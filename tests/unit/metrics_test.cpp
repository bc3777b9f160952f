/*
 * Tests the charger's metrics exporter. formatMetrics turns a ChargerMetrics snapshot into
 * Prometheus text-format exposition labelled with a rig name. prepareMetricsFile checks that name
 * and builds a final and a temporary path under a textfile directory, and writeMetricsFile formats
 * the snapshot and brings it under the final name. A MetricsFile must be prepared before it is
 * written, and it carries error, failedStep and changed from one write to the next. For that
 * reason the failure test runs its steps in order against one instance.
 */
#include "charger/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "peer.h"

namespace {

using testsupport::readFile;

// A charge in its second stage, the pack discharging a little and its
// heatsink hotter than any layer.
ChargerMetrics midCharge() {
    // Fields left unset here (alarm, end of charge, run end) stay zero from this
    // value-initialisation and print as 0 in the expected text.
    ChargerMetrics m{};
    m.haveReading = true;
    // Hundredths of a percent: 5012 prints as 50.12.
    m.reading.gasGauge = 5012;
    // Millivolts; only the minimum 3599 and maximum 3650 appear, printed as 3.599 and 3.650 volts.
    m.reading.cellVoltage = {3601, 3599, 3650, 3600, 3600, 3600, 3600, 3600};
    // Read as signed, 0xFC18 is -1000 hundredths of an ampere.
    m.reading.current = 0xFC18;  // -10.00 A as the pack's 16-bit field
    // Nine entries, but the expected text shows 31, the highest of the first eight, so the ninth
    // value 45 is not counted as a layer.
    m.reading.temps = {25, 26, 31, 25, 25, 25, 25, 25, 45};
    m.stage = 2;
    m.stageCurrent = 12.5;
    m.supplyOutputOn = true;
    m.startSeconds = 1700000000;
    m.lastReplySeconds = 1700003600;
    m.repliesAccepted = 600;
    m.repliesRefused = 3;
    m.recordsLost = 1;
    return m;
}

// Checks that the returned length is below the buffer size, so the whole text fits
// METRICS_TEXT_SIZE without truncation.
std::string format(const ChargerMetrics& m, const char* rig = "charger-bay1") {
    char text[METRICS_TEXT_SIZE];
    int length = formatMetrics(text, sizeof text, rig, m);
    EXPECT_GT(length, 0);
    EXPECT_LT(length, static_cast<int>(sizeof text));
    return std::string(text, static_cast<std::size_t>(length));
}

// An unopenable directory yields an empty list, which then fails the caller's comparison.
std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

std::string makeTempDir() {
    // mkdtemp fills in the XXXXXX in place, so on success the array holds the created directory's
    // name.
    char dir[] = "/tmp/metrics-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

TEST(Metrics, EveryValueUnderItsNameTypeAndUnit) {
    // Each metric has a HELP and a TYPE line and one sample per label set; the pack-derived
    // metrics come first, which the next test relies on.
    EXPECT_EQ(
        format(midCharge()),
        "# HELP charger_pack_state_of_charge_percent State of charge the pack gave in its last accepted "
        "reply.\n"
        "# TYPE charger_pack_state_of_charge_percent gauge\n"
        "charger_pack_state_of_charge_percent{rig=\"charger-bay1\"} 50.12\n"
        "# HELP charger_pack_current_amperes Current through the pack in its last accepted reply "
        "(negative: discharging).\n"
        "# TYPE charger_pack_current_amperes gauge\n"
        "charger_pack_current_amperes{rig=\"charger-bay1\"} -10.00\n"
        "# HELP charger_cell_volts Lowest and highest of the eight cell voltages in the pack's last "
        "accepted reply.\n"
        "# TYPE charger_cell_volts gauge\n"
        "charger_cell_volts{rig=\"charger-bay1\",cell=\"lowest\"} 3.599\n"
        "charger_cell_volts{rig=\"charger-bay1\",cell=\"highest\"} 3.650\n"
        "# HELP charger_pack_temperature_celsius Highest of the pack's eight layer temperatures in its "
        "last accepted reply.\n"
        "# TYPE charger_pack_temperature_celsius gauge\n"
        "charger_pack_temperature_celsius{rig=\"charger-bay1\"} 31\n"
        "# HELP charger_stage Charge stage, 0 to 3; it never goes back.\n"
        "# TYPE charger_stage gauge\n"
        "charger_stage{rig=\"charger-bay1\"} 2\n"
        "# HELP charger_stage_current_amperes Current setpoint of the charge stage.\n"
        "# TYPE charger_stage_current_amperes gauge\n"
        "charger_stage_current_amperes{rig=\"charger-bay1\"} 12.50\n"
        "# HELP charger_supply_output_on 1 when the supply last confirmed its output on, 0 when it "
        "last confirmed it off.\n"
        "# TYPE charger_supply_output_on gauge\n"
        "charger_supply_output_on{rig=\"charger-bay1\"} 1\n"
        "# HELP charger_alarm_tripped 1 once an alarm has switched the supply off for the rest of the "
        "run.\n"
        "# TYPE charger_alarm_tripped gauge\n"
        "charger_alarm_tripped{rig=\"charger-bay1\"} 0\n"
        "# HELP charger_last_reply_timestamp_seconds Unix time of the pack's last accepted reply; 0 "
        "before the first.\n"
        "# TYPE charger_last_reply_timestamp_seconds gauge\n"
        "charger_last_reply_timestamp_seconds{rig=\"charger-bay1\"} 1700003600\n"
        "# HELP charger_replies_accepted_total Replies of the pack taken as readings.\n"
        "# TYPE charger_replies_accepted_total counter\n"
        "charger_replies_accepted_total{rig=\"charger-bay1\"} 600\n"
        "# HELP charger_replies_refused_total Replies of the pack that were not readings.\n"
        "# TYPE charger_replies_refused_total counter\n"
        "charger_replies_refused_total{rig=\"charger-bay1\"} 3\n"
        "# HELP charger_records_lost_total Charge-log records that could not be written.\n"
        "# TYPE charger_records_lost_total counter\n"
        "charger_records_lost_total{rig=\"charger-bay1\"} 1\n"
        "# HELP charger_start_timestamp_seconds Unix time the charger started.\n"
        "# TYPE charger_start_timestamp_seconds gauge\n"
        "charger_start_timestamp_seconds{rig=\"charger-bay1\"} 1700000000\n"
        "# HELP charger_end_of_charge_timestamp_seconds Unix time the end of charge commanded the pack "
        "off; 0 until then.\n"
        "# TYPE charger_end_of_charge_timestamp_seconds gauge\n"
        "charger_end_of_charge_timestamp_seconds{rig=\"charger-bay1\"} 0\n"
        "# HELP charger_run_end How the run ended: 0 not (running, or killed, crashed, hung or cut off "
        "without a word), 1 stopped with the supply confirmed off, 2 stopped without, 3 and 4 no stop but "
        "the supply confirmed off (3) or not (4) at the next boot.\n"
        "# TYPE charger_run_end gauge\n"
        "charger_run_end{rig=\"charger-bay1\"} 0\n");
}

TEST(Metrics, NoPackValuesBeforeTheFirstReading) {
    ChargerMetrics m = midCharge();
    m.haveReading = false;
    const std::string text = format(m);
    // Without a reading the pack and cell blocks vanish, and the rest must equal the full text
    // from the charger_stage HELP line onward, so those blocks are exactly what precedes it.
    for (const char* absent : {"charger_pack_", "charger_cell_volts"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
    }
    // The charger's own state is there all the same.
    EXPECT_EQ(text, format(midCharge()).substr(format(midCharge()).find("# HELP charger_stage ")));
}

TEST(Metrics, ATextThatDoesNotFitIsCutAndSaysSo) {
    const std::string whole = format(midCharge());
    // Sizes 0, 1, 100 and whole.size(); the last cuts only the final newline, because one byte
    // goes to the terminating NUL.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, whole.size()}) {
        // Sixteen spare '#' bytes past the declared size reveal any write beyond it.
        std::vector<char> buffer(size + 16, '#');
        int length = formatMetrics(buffer.data(), size, "charger-bay1", midCharge());
        // As with snprintf, the return is the full length whatever the size, so a caller detects
        // truncation by comparing it with the size.
        EXPECT_EQ(length, static_cast<int>(whole.size())) << size;
        // With size 0 nothing at all, not even a NUL, may be written; the sentinel check below
        // covers that case.
        if (size > 0) {
            EXPECT_EQ(std::string(buffer.data()), whole.substr(0, size - 1)) << size;
        }
        EXPECT_EQ(std::string(buffer.data() + size, 16), std::string(16, '#')) << "written past " << size;
    }
}

TEST(Metrics, OnlyAPlainNameOfAFewCharactersIsTaken) {
    struct Case {
        std::string rig;
        std::string directory;
        int err;  // 0: taken
    };
    // Names of letters, digits, '-', '_' and '.' are taken up to METRICS_RIG_MAX characters; one
    // more, or a directory past METRICS_PATH_SIZE, gives ENAMETOOLONG; an empty name, a leading
    // dot, a slash, a quote, a space or a newline gives EINVAL.
    const std::vector<Case> cases{
        {"charger-bay_1.a", "/var/lib/prometheus/node-exporter", 0},
        {std::string(METRICS_RIG_MAX, 'r'), "/d", 0},
        {std::string(METRICS_RIG_MAX + 1, 'r'), "/d", ENAMETOOLONG},
        {"bay1", "/" + std::string(METRICS_PATH_SIZE, 'd'), ENAMETOOLONG},
        {"", "/d", EINVAL},
        {"../bay1", "/d", EINVAL},
        {"a/b", "/d", EINVAL},
        {".hidden", "/d", EINVAL},
        {"bay\"1", "/d", EINVAL},
        {"bay 1", "/d", EINVAL},
        {"bay\n1", "/d", EINVAL},
    };
    for (const Case& c : cases) {
        MetricsFile file{};
        // Cleared so an errno left by an earlier case cannot satisfy the check.
        errno = 0;
        int result = prepareMetricsFile(&file, c.directory.c_str(), c.rig.c_str());
        if (c.err == 0) {
            EXPECT_EQ(result, 0) << c.rig;
            // The temporary sits in the same directory as the final file, so renaming one onto the
            // other stays within one file system.
            EXPECT_EQ(std::string(file.path.data()), c.directory + "/" + c.rig + ".prom");
            EXPECT_EQ(std::string(file.temporary.data()), c.directory + "/" + c.rig + ".prom.tmp");
        } else {
            EXPECT_EQ(result, -1) << c.rig;
            EXPECT_EQ(errno, c.err) << c.rig;
        }
    }
}

TEST(Metrics, TheFileIsReplacedWholeAndReadableByTheCollector) {
    const std::string dir = makeTempDir();
    MetricsFile file{};
    ASSERT_EQ(prepareMetricsFile(&file, dir.c_str(), "charger-bay1"), 0);
    // The unit's umask, which would keep the file from node_exporter's user.
    mode_t saved = umask(027);
    ChargerMetrics first = midCharge();
    int written = writeMetricsFile(&file, first);
    ChargerMetrics second = first;
    second.stage = 3;
    second.stageCurrent = 7.5;
    // Opened between the two writes, so it keeps the file the first write produced.
    int reader = open((dir + "/charger-bay1.prom").c_str(), O_RDONLY | O_CLOEXEC);
    int rewritten = writeMetricsFile(&file, second);
    // Restored before any ASSERT can return early and leave the process umask at 027 for later
    // tests.
    umask(saved);
    ASSERT_EQ(written, 0) << strerror(errno);
    ASSERT_EQ(rewritten, 0) << strerror(errno);
    // The second write succeeded like the first, and only a change of outcome sets changed, as the
    // next test shows.
    EXPECT_FALSE(file.changed);
    EXPECT_EQ(file.error, 0);

    // A reader that opened the file before the second write reads the first
    // text whole: the new one came under the name by a rename.
    ASSERT_GE(reader, 0);
    // One read of METRICS_TEXT_SIZE bytes takes in the whole text, which format already checked to
    // be shorter.
    std::string before(METRICS_TEXT_SIZE, '\0');
    ssize_t n = read(reader, before.data(), before.size());
    close(reader);
    ASSERT_GE(n, 0);
    before.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(before, format(first));
    EXPECT_EQ(readFile(dir + "/charger-bay1.prom"), format(second));

    struct stat st {};
    ASSERT_EQ(stat((dir + "/charger-bay1.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the final file remains, so the temporary was renamed onto it, not left beside it.
    EXPECT_EQ(listDirectory(dir), std::vector<std::string>{"charger-bay1.prom"});
    std::filesystem::remove_all(dir);
}

TEST(Metrics, AFailureIsNewsOncePerChangeAndLeavesNoTemporaryFile) {
    const std::string dir = makeTempDir();
    // A subdirectory that does not exist yet, so the first write fails.
    const std::string textfiles = dir + "/node-exporter";
    MetricsFile file{};
    ASSERT_EQ(prepareMetricsFile(&file, textfiles.c_str(), "charger-bay1"), 0);
    struct Step {
        const char* what;
        void (*before)(const std::string& textfiles);
        int result;
        int err;
        const char* failedStep;
        bool changed;
    };
    // The steps share one MetricsFile and the filesystem state each before() leaves, so they must
    // run in this order. changed is expected true when the outcome (success or error code) differs
    // from the previous write's, and false when it repeats.
    const std::vector<Step> steps{
        {"no directory yet", [](const std::string&) {}, -1, ENOENT, "create", true},
        {"still none", [](const std::string&) {}, -1, ENOENT, "create", false},
        {"the directory made", [](const std::string& d) { ASSERT_EQ(mkdir(d.c_str(), 0755), 0); }, 0, 0,
         nullptr, true},
        {"written again", [](const std::string&) {}, 0, 0, nullptr, false},
        {"a directory under the file's name",
         [](const std::string& d) {
             // A fatal ASSERT here returns only from the lambda; the write still runs, and its own
             // checks then report the state.
             ASSERT_EQ(unlink((d + "/charger-bay1.prom").c_str()), 0);
             ASSERT_EQ(mkdir((d + "/charger-bay1.prom").c_str(), 0755), 0);
         },
         -1, EISDIR, "rename", true},
        {"still there", [](const std::string&) {}, -1, EISDIR, "rename", false},
        {"a link under the temporary name",
         [](const std::string& d) {
             ASSERT_EQ(rmdir((d + "/charger-bay1.prom").c_str()), 0);
             // The create fails with ELOOP rather than writing through the link, so the temporary
             // is opened without following a link at its name.
             ASSERT_EQ(symlink("/etc/passwd", (d + "/charger-bay1.prom.tmp").c_str()), 0);
         },
         -1, ELOOP, "create", true},
        {"the link gone",
         [](const std::string& d) { ASSERT_EQ(unlink((d + "/charger-bay1.prom.tmp").c_str()), 0); }, 0, 0,
         nullptr, true},
    };
    for (const Step& step : steps) {
        step.before(textfiles);
        errno = 0;
        // errno and file.error must both hold the step's code, 0 after a success, and failedStep
        // names the failed stage or is null.
        EXPECT_EQ(writeMetricsFile(&file, midCharge()), step.result) << step.what;
        EXPECT_EQ(errno, step.err) << step.what;
        EXPECT_EQ(file.error, step.err) << step.what;
        EXPECT_STREQ(file.failedStep, step.failedStep) << step.what;
        EXPECT_EQ(file.changed, step.changed) << step.what;
        // After the ELOOP step the test's own link is expected under the temporary name until the
        // next step removes it; every other step must leave no temporary.
        if (step.err != ELOOP) {
            EXPECT_EQ(access((textfiles + "/charger-bay1.prom.tmp").c_str(), F_OK), -1) << step.what;
        }
    }
    // Once the directory that took the file's name is removed, the last successful write leaves
    // the whole text under the final name.
    EXPECT_EQ(readFile(textfiles + "/charger-bay1.prom"), format(midCharge()));
    std::filesystem::remove_all(dir);
}

}  // namespace

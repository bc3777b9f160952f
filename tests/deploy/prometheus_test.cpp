// The chargers' metrics files with Prometheus's own tools: promtool accepts
// every file the metrics module writes, and a real node_exporter on the
// sandbox's loopback serves a rig's values from its textfile directory,
// ignoring a temporary file beside them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "charger/metrics.h"
#include "charger/stages.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::countOf;
using e2e::readFile;
using e2e::SpawnOptions;
using e2e::StatusFields;

constexpr std::uint16_t NODE_EXPORTER_PORT = 9100;

// A charge in its second stage.
ChargerMetrics charging() {
    ChargerMetrics m{};
    m.haveReading = true;
    m.reading.gasGauge = 6150;
    m.reading.cellVoltage = {3601, 3599, 3650, 3600, 3600, 3600, 3600, 3600};
    m.reading.current = 0x04E2;  // 12.50 A
    m.reading.temps = {25, 26, 31, 25, 25, 25, 25, 25, 45};
    m.stage = 2;
    m.stageCurrent = 12.5;
    m.supplyOutputOn = true;
    m.startSeconds = 1700000000;
    m.lastReplySeconds = 1700003600;
    m.repliesAccepted = 600;
    m.repliesRefused = 3;
    return m;
}

class Prometheus : public e2e::Sandbox {
   protected:
    // Runs a shell command line to its end (in real time).
    Child& shell(const std::string& command) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", command};
        options.fakeTime = false;
        Child& child = spawn(options);
        EXPECT_TRUE(child.waitExit(30000ms)) << command;
        return child;
    }

    std::string writeMetrics(const std::string& directory, const char* rig, const ChargerMetrics& m) {
        MetricsFile file{};
        EXPECT_EQ(prepareMetricsFile(&file, directory.c_str(), rig), 0);
        EXPECT_EQ(writeMetricsFile(&file, m), 0) << strerror(errno);
        return file.path.data();
    }
};

// The whole answer to GET path on a loopback port; empty when nothing
// answered within a few seconds.
std::string httpGet(std::uint16_t port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            pollfd watched{fd, POLLIN, 0};
            while (poll(&watched, 1, 5000) == 1) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    close(fd);
    return answer;
}

// GET path until the answer holds needle, or the deadline passes.
std::string httpGetUntil(std::uint16_t port, const std::string& path, const std::string& needle,
                         std::chrono::milliseconds deadline = 20000ms) {
    auto end = std::chrono::steady_clock::now() + deadline;
    std::string answer;
    do {
        answer = httpGet(port, path);
        if (answer.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return answer;
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(Prometheus, PromtoolAcceptsEveryFileTheModuleWrites) {
    struct State {
        const char* what;
        const char* rig;
        ChargerMetrics metrics;
    };
    ChargerMetrics startUp{};
    startUp.stageCurrent = 45.0;
    startUp.supplyOutputOn = true;
    startUp.startSeconds = 1700000000;
    ChargerMetrics tripped = charging();
    tripped.alarmTripped = true;
    tripped.supplyOutputOn = false;
    tripped.reading.statusRegister = 0x4000;
    ChargerMetrics ended = charging();
    ended.stage = 3;
    ended.stageCurrent = 7.5;
    ended.endOfChargeSeconds = 1700009000;
    ChargerMetrics extremes = charging();
    extremes.reading.current = 0x8000;  // -327.68 A
    extremes.reading.gasGauge = 0xFFFF;
    extremes.reading.cellVoltage.fill(0xFFFF);
    extremes.reading.temps.fill(0xFF);
    extremes.repliesAccepted = LLONG_MAX;
    extremes.recordsLost = LLONG_MAX;
    const std::vector<State> states{
        {"start-up, no reading yet", "charger-bay1", startUp},
        {"charging", "charger-bay1", charging()},
        {"tripped", "charger-bay1", tripped},
        {"end of charge", "charger-bay1", ended},
        {"every field at its largest", "charger-bay1", extremes},
        {"the single charger", "charger", charging()},
    };
    for (const State& state : states) {
        const std::string path = writeMetrics(dir(), state.rig, state.metrics);
        Child& check = shell("promtool check metrics < " + path);
        EXPECT_EQ(check.exitCode(), 0) << state.what << "\n" << check.stdoutText() << check.stderrText();
        EXPECT_EQ(check.stdoutText() + check.stderrText(), "") << state.what;
    }
}

TEST_F(Prometheus, NodeExporterServesARigsValuesFromTheTextfileDirectory) {
    const std::string textfiles = dir() + "/node-exporter";
    ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
    ChargerMetrics bay1 = charging();
    ChargerMetrics bay2 = charging();
    bay2.alarmTripped = true;
    bay2.supplyOutputOn = false;
    const std::string bay1Path = writeMetrics(textfiles, "charger-bay1", bay1);
    writeMetrics(textfiles, "charger-bay2", bay2);
    // A write cut short: its temporary name keeps it from the collector.
    std::ofstream(textfiles + "/charger-bay3.prom.tmp")
        << "# TYPE charger_stage gauge\ncharger_stage{rig=\"char";

    SpawnOptions options;
    options.program = "/usr/bin/prometheus-node-exporter";
    options.args = {"--web.listen-address=127.0.0.1:" + std::to_string(NODE_EXPORTER_PORT),
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + textfiles, "--web.disable-exporter-metrics"};
    options.fakeTime = false;
    Child& exporter = spawn(options);

    std::string metrics = httpGetUntil(NODE_EXPORTER_PORT, "/metrics", "charger_stage{");
    ASSERT_NE(metrics.find("charger_stage{"), std::string::npos)
        << "node_exporter did not serve the metrics:\n"
        << metrics << exporter.stderrText();
    for (const char* line : {
             "charger_stage{rig=\"charger-bay1\"} 2",
             "charger_stage_current_amperes{rig=\"charger-bay1\"} 12.5",
             "charger_pack_state_of_charge_percent{rig=\"charger-bay1\"} 61.5",
             "charger_pack_current_amperes{rig=\"charger-bay1\"} 12.5",
             "charger_cell_volts{cell=\"lowest\",rig=\"charger-bay1\"} 3.599",
             "charger_cell_volts{cell=\"highest\",rig=\"charger-bay1\"} 3.65",
             "charger_pack_temperature_celsius{rig=\"charger-bay1\"} 31",
             "charger_supply_output_on{rig=\"charger-bay1\"} 1",
             "charger_alarm_tripped{rig=\"charger-bay1\"} 0",
             "charger_alarm_tripped{rig=\"charger-bay2\"} 1",
             "charger_supply_output_on{rig=\"charger-bay2\"} 0",
             "charger_replies_accepted_total{rig=\"charger-bay1\"} 600",
             "charger_start_timestamp_seconds{rig=\"charger-bay1\"} 1.7e+09",
             "# TYPE charger_replies_refused_total counter",
             "node_textfile_scrape_error 0",
         }) {
        EXPECT_TRUE(hasLine(metrics, line)) << line << " is not in\n" << metrics;
    }
    EXPECT_EQ(metrics.find("charger-bay3"), std::string::npos) << metrics;

    // The alerting rules tell a rig whose charger stopped writing by the
    // file's modification time, taking the rig from the file's name.
    std::smatch mtime;
    ASSERT_TRUE(std::regex_search(
        metrics, mtime, std::regex("node_textfile_mtime_seconds\\{file=\"([^\"]*charger-bay1[^\"]*)\"\\}")))
        << metrics;
    EXPECT_EQ(mtime[1].str(), bay1Path);
    std::smatch rig;
    const std::string file = mtime[1].str();
    ASSERT_TRUE(std::regex_match(file, rig, std::regex("(.*/)?(charger(-[A-Za-z0-9._-]+)?)\\.prom")));
    EXPECT_EQ(rig[2].str(), "charger-bay1");

    // Each scrape reads the files again: the next poll's values show.
    bay1.stage = 3;
    bay1.stageCurrent = 7.5;
    writeMetrics(textfiles, "charger-bay1", bay1);
    metrics = httpGetUntil(NODE_EXPORTER_PORT, "/metrics", "charger_stage{rig=\"charger-bay1\"} 3\n");
    EXPECT_TRUE(hasLine(metrics, "charger_stage{rig=\"charger-bay1\"} 3")) << metrics;
    EXPECT_TRUE(hasLine(metrics, "charger_stage_current_amperes{rig=\"charger-bay1\"} 7.5")) << metrics;
    exporter.stop();
}

// The metrics file a charger built to write one leaves: in "metrics" in its
// working directory, named after it (charger-metrics, as a rig's would be).
const char* const CHARGER_METRICS_FILE = "metrics/charger-metrics.prom";

// The samples of a metrics file: "NAME{LABELS}" to its value's text.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> values;
    static const std::regex line("^([a-z_]+\\{[^}]*\\}) (\\S+)$", std::regex::multiline);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        values[(*it)[1].str()] = (*it)[2].str();
    return values;
}

class ChargerMetricsFile : public Prometheus {
   protected:
    Child& startMetricsCharger() {
        SpawnOptions options;
        options.program = CHARGER_METRICS_BIN;
        // The stop's off is read back.
        options.fakeTimeSpec = e2e::READBACK_FAKE_TIME;
        return startCharger(options);
    }
    // The value of one sample of the charger's file, as text.
    static std::string value(const std::map<std::string, std::string>& values, const std::string& name,
                             const std::string& labels = "") {
        const std::string key = name + "{rig=\"charger-metrics\"" + labels + "}";
        const auto it = values.find(key);
        return it == values.end() ? "(no " + key + ")" : it->second;
    }
};

// A whole charge, every cell balanced at every reply: three stage steps,
// then the end of charge, then a stop. The file is there from the first poll
// with the output on, and what the stop leaves says the output is off as
// read back, when the charge ended, and agrees with the charge log; promtool
// accepts every version of it.
TEST_F(ChargerMetricsFile, AChargeLeavesAFileThatPromtoolAcceptsWithTheChargesValues) {
    ASSERT_EQ(mkdir((dir() + "/metrics").c_str(), 0755), 0);
    StatusFields balanced;
    balanced.balance = 0xFF;
    e2e::ScriptedPack pack({}, e2e::PackStep::answer(e2e::statusReply(balanced)));
    e2e::RecordingSupply supply;
    Child& charger = startMetricsCharger();

    const std::string path = dir() + "/" + CHARGER_METRICS_FILE;
    // The first poll's write comes after its console lines.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !readFile(path).empty(); }, 30000ms));
    std::string during = readFile(path);
    EXPECT_EQ(value(samples(during), "charger_supply_output_on"), "1") << during;
    EXPECT_EQ(value(samples(during), "charger_run_end"), "0") << during;
    EXPECT_EQ(shell("promtool check metrics < " + path).exitCode(), 0) << during;

    ASSERT_TRUE(charger.waitForStdout("turning battery off at end of charge", 1, 60000ms));
    ASSERT_TRUE(charger.waitForStdout("going to sleep", 6, 60000ms));
    charger.stop(SIGTERM);
    ASSERT_NE(charger.stderrText().find("SIGTERM: supply output switched off (OUT 0 sent, read back 0)"),
              std::string::npos)
        << charger.stderrText();

    const std::string text = readFile(path);
    Child& check = shell("promtool check metrics < " + path);
    EXPECT_EQ(check.exitCode(), 0) << check.stdoutText() << check.stderrText() << text;
    EXPECT_EQ(check.stdoutText() + check.stderrText(), "");
    const auto values = samples(text);
    const auto records = e2e::chargeLogRecords(chargeLog());
    ASSERT_FALSE(records.empty());
    const std::vector<std::string> logs = chargeLogFiles();
    ASSERT_EQ(logs.size(), 1u);
    char stageCurrent[32];
    snprintf(stageCurrent, sizeof stageCurrent, "%.2f", STAGE_CURRENT[FINAL_STAGE]);
    EXPECT_EQ(value(values, "charger_supply_output_on"), "0") << text;
    // Stopped with the supply confirmed off: no alert is to follow.
    EXPECT_EQ(value(values, "charger_run_end"), "1") << text;
    EXPECT_EQ(value(values, "charger_alarm_tripped"), "0") << text;
    EXPECT_EQ(value(values, "charger_stage"), std::to_string(FINAL_STAGE)) << text;
    EXPECT_EQ(value(values, "charger_stage_current_amperes"), stageCurrent) << text;
    EXPECT_EQ(value(values, "charger_pack_state_of_charge_percent"), "50.00") << text;
    EXPECT_EQ(value(values, "charger_pack_current_amperes"), "20.00") << text;
    EXPECT_EQ(value(values, "charger_cell_volts", ",cell=\"lowest\""), "3.600") << text;
    EXPECT_EQ(value(values, "charger_pack_temperature_celsius"), "25") << text;
    EXPECT_EQ(value(values, "charger_replies_accepted_total"), std::to_string(records.size())) << text;
    EXPECT_EQ(value(values, "charger_replies_refused_total"), "0") << text;
    EXPECT_EQ(value(values, "charger_records_lost_total"), "0") << text;
    EXPECT_EQ(value(values, "charger_start_timestamp_seconds") + "olm.log", logs[0]) << text;
    // The reply's time and the record's are read a moment apart.
    const long long lastRecord = std::stoll(records.back()[0]);
    const long long lastReply = std::stoll(value(values, "charger_last_reply_timestamp_seconds"));
    EXPECT_LE(std::llabs(lastReply - lastRecord), 1) << text;
    // The end of charge came at the fourth reply: three steps, then the off.
    ASSERT_GE(records.size(), 4u);
    const long long ended = std::stoll(value(values, "charger_end_of_charge_timestamp_seconds"));
    EXPECT_LE(std::llabs(ended - std::stoll(records[3][0])), 1) << text;
    EXPECT_EQ(countOf(pack.received(), "@AF\n"), static_cast<int>(records.size()) - 3);
    EXPECT_FALSE(std::ifstream(path + ".tmp").good());
}

// A stop whose off the supply does not confirm (its output stuck on,
// whatever it is told) leaves the file saying so, charger_run_end 2 with
// the output on, which the alerts take for a stop not confirmed.
TEST_F(ChargerMetricsFile, AStopThatTheSupplyDoesNotConfirmIsToldFromAProperStop) {
    ASSERT_EQ(mkdir((dir() + "/metrics").c_str(), 0755), 0);
    e2e::ScriptedPack pack({}, e2e::PackStep::answer(e2e::statusReply(StatusFields{})));
    auto state = std::make_shared<testsupport::SupplyState>();
    state->setOutput(true);
    testsupport::SupplyManner stuck;
    stuck.follows = false;
    testsupport::LoopbackPeer supply(e2e::SUPPLY_PORT, testsupport::modelSupply(state, stuck));
    Child& charger = startMetricsCharger();
    ASSERT_TRUE(charger.waitForStdout("going to sleep", 2, 60000ms)) << charger.stderrText();
    const std::string path = dir() + "/" + CHARGER_METRICS_FILE;
    EXPECT_EQ(value(samples(readFile(path)), "charger_run_end"), "0") << readFile(path);
    charger.stop(SIGTERM);
    EXPECT_NE(charger.stderrText().find("SIGTERM: supply output off command sent (OUT 0) but not confirmed"),
              std::string::npos)
        << charger.stderrText();
    const std::string text = readFile(path);
    EXPECT_EQ(value(samples(text), "charger_run_end"), "2") << text;
    EXPECT_EQ(value(samples(text), "charger_supply_output_on"), "1") << text;
}

// A directory the charger cannot write in is said once, however many polls
// fail, and the charge goes on (the supply's current, the charge log);
// once the directory is there, that the file is written again is said once.
TEST_F(ChargerMetricsFile, AWriteThatFailsIsSaidOnceAndTheChargeGoesOn) {
    const std::string readOnly = makeReadOnlyDir("metrics");
    e2e::ScriptedPack pack({}, e2e::PackStep::answer(e2e::statusReply({})));
    e2e::RecordingSupply supply;
    Child& charger = startMetricsCharger();
    ASSERT_TRUE(charger.waitForStdout("going to sleep", 4, 60000ms));
    ASSERT_TRUE(waitForChargeLogRecords(4)) << charger.stderrText();
    charger.stop(SIGKILL);
    EXPECT_EQ(
        charger.stderrText(),
        "metrics file metrics/charger-metrics.prom: cannot create it (Read-only file system); the charge "
        "goes on without metrics\n");
    EXPECT_GE(e2e::chargeLogRecords(chargeLog()).size(), 4u);
    EXPECT_GE(countOf(supply.received(), e2e::currentCommand(STAGE_CURRENT[0])), 4);
}

TEST_F(ChargerMetricsFile, AMissingDirectoryIsSaidOnceAndItsReturnOnce) {
    e2e::ScriptedPack pack({}, e2e::PackStep::answer(e2e::statusReply({})));
    e2e::RecordingSupply supply;
    Child& charger = startMetricsCharger();
    ASSERT_TRUE(charger.waitForStdout("going to sleep", 3, 60000ms));
    ASSERT_EQ(mkdir((dir() + "/metrics").c_str(), 0755), 0);
    const int polls = countOf(charger.stdoutText(), "going to sleep");
    ASSERT_TRUE(charger.waitForStdout("going to sleep", polls + 3, 60000ms));
    charger.stop(SIGKILL);
    EXPECT_EQ(charger.stderrText(),
              "metrics file metrics/charger-metrics.prom: cannot create it (No such file or directory); the "
              "charge goes on without metrics\nmetrics file metrics/charger-metrics.prom written again\n");
    EXPECT_EQ(shell("promtool check metrics < " + dir() + "/" + CHARGER_METRICS_FILE).exitCode(), 0);
}

}  // namespace

// The example alerting rules end to end, with Debian's own Prometheus,
// Alertmanager and node_exporter: two controllers, each a network namespace
// of its own with a rig (benchsim on its loopback, a charger writing its
// metrics file) and a node_exporter on a veth link to the test's namespace,
// the lab's network. There one Prometheus scrapes both every second with the
// example rules, and an Alertmanager with the example route sends its
// webhook to a receiver in this test. The rules' `for:` durations and the
// route's group waits are cut to a second in the test's copies; nothing
// else of them changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::readFile;
using e2e::SpawnOptions;

constexpr const char* PROMETHEUS = "/usr/bin/prometheus";
constexpr const char* ALERTMANAGER = "/usr/bin/prometheus-alertmanager";
constexpr const char* NODE_EXPORTER = "/usr/bin/prometheus-node-exporter";
constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* NSENTER = "/usr/bin/nsenter";
constexpr const char* UNSHARE = "/usr/bin/unshare";

// Each alert's way from a change of the metrics to the receiver: a scrape
// and an evaluation (a second each), Alertmanager's group wait (a second);
// a charger's file is stale after 20 s. A busy machine gets room.
constexpr std::chrono::milliseconds ALERT_DEADLINE = 60000ms;

// One alert as a webhook call carried it.
struct Notice {
    std::string receiver;  // the path the webhook called
    std::string status;    // "firing" or "resolved"
    std::string alertname;
    std::string instance;
    std::string rig;
};

// The webhook's receiver: an HTTP server on the test's loopback that keeps
// every alert of every call and answers 200.
class Receiver {
   public:
    Receiver() {
        fd_ = testsupport::listenOnLoopback(0, 16, SOCK_CLOEXEC);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    int port() const { return port_; }
    std::vector<Notice> notices() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    bool has(const std::string& status, const std::string& alertname, const std::string& instance) {
        for (const Notice& n : notices())
            if (n.status == status && n.alertname == alertname && n.instance == instance) return true;
        return false;
    }
    std::string said() {
        std::string text;
        for (const Notice& n : notices())
            text += n.receiver + " " + n.status + " " + n.alertname + " " + n.instance + " " + n.rig + "\n";
        return text;
    }

   private:
    void serve() {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            take(client);
            close(client);
        }
    }
    // One request, read whole (its headers and Content-Length bytes), and
    // the answer; the connection is closed after it.
    void take(int client) {
        std::string request;
        std::size_t bodyAt = std::string::npos;
        std::size_t length = 0;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{client, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[8192];
            const ssize_t got = read(client, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
            if (bodyAt == std::string::npos && (bodyAt = request.find("\r\n\r\n")) != std::string::npos) {
                bodyAt += 4;
                std::smatch match;
                const std::string head = request.substr(0, bodyAt);
                if (std::regex_search(head, match, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")))
                    length = std::stoul(match[1].str());
            }
            if (bodyAt != std::string::npos && request.size() >= bodyAt + length) break;
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (write(client, answer, sizeof answer - 1) < 0) return;
        if (bodyAt == std::string::npos) return;
        // {"status":"firing","labels":{"alertname":"...",...},...} for each alert.
        static const std::regex alert(R"re("status":"(firing|resolved)","labels":\{([^}]*)\})re");
        const std::string body = request.substr(bodyAt);
        std::smatch target;
        const std::string path =
            std::regex_search(request, target, std::regex("^POST (\\S+) ")) ? target[1].str() : std::string();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = std::sregex_iterator(body.begin(), body.end(), alert); it != std::sregex_iterator();
             ++it) {
            const std::string labels = (*it)[2].str();
            const auto label = [&](const std::string& name) {
                std::smatch match;
                return std::regex_search(labels, match, std::regex("\"" + name + "\":\"([^\"]*)\""))
                           ? match[1].str()
                           : std::string();
            };
            notices_.push_back({path, (*it)[1].str(), label("alertname"), label("instance"), label("rig")});
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Notice> notices_;
};

// A controller: a network namespace (held by a process that only waits),
// linked to the test's namespace by a veth pair, 10.77.N.1 on the test's
// side and 10.77.N.2 on its own, and a directory for its rig.
struct Controller {
    Child* holder = nullptr;
    std::string dir;
    std::string address;   // 10.77.N.2
    std::string instance;  // 10.77.N.2:9100, as Prometheus labels it
    Child* bench = nullptr;
    Child* exporter = nullptr;
    Child* charger = nullptr;
};

class Alerting : public e2e::Sandbox {
   protected:
    void SetUp() override {
        e2e::Sandbox::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        for (const char* program : {PROMETHEUS, ALERTMANAGER, NODE_EXPORTER, IP, NSENTER, UNSHARE}) {
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is missing (scripts/deps.sh installs it)";
        }
    }

    // Runs a program in the test's namespace to its end; its exit status.
    int run(const std::string& program, const std::vector<std::string>& args, std::string* said = nullptr) {
        SpawnOptions options{program, args};
        options.fakeTime = false;
        Child& child = spawn(options);
        EXPECT_TRUE(child.waitExit(30000ms)) << program;
        if (said != nullptr) *said = child.stdoutText() + child.stderrText();
        return child.exitCode();
    }

    // A program in the controller's network namespace, in its directory.
    Child& inController(const Controller& c, const std::string& program, const std::vector<std::string>& args,
                        const std::string& name, bool fakeTime = false) {
        SpawnOptions options{NSENTER, {"-t", std::to_string(c.holder->pid()), "-n", "--", program}};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.cwd = c.dir;
        options.name = name;
        options.fakeTime = fakeTime;
        // The stop's off is read back.
        options.fakeTimeSpec = e2e::READBACK_FAKE_TIME;
        return spawn(options);
    }

    void makeController(int n, Controller* c, const std::vector<std::string>& benchArgs) {
        const std::string net = std::to_string(n);
        c->dir = dir() + "/controller" + net;
        c->address = "10.77." + net + ".2";
        c->instance = c->address + ":9100";
        ASSERT_EQ(mkdir(c->dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((c->dir + "/metrics").c_str(), 0755), 0);
        c->holder = &spawn({UNSHARE, {"--net", "--", "/bin/sleep", "600"}, {}, "controller" + net, false});
        const std::string pid = std::to_string(c->holder->pid());
        const std::string ours = readLink("/proc/self/ns/net");
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                const std::string theirs = readLink("/proc/" + pid + "/ns/net");
                return !theirs.empty() && theirs != ours;
            },
            10000ms));
        const std::string link = "lab" + net;
        std::string said;
        ASSERT_EQ(run(IP, {"link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", pid}, &said),
                  0)
            << said;
        ASSERT_EQ(run(IP, {"addr", "add", "10.77." + net + ".1/24", "dev", link}, &said), 0) << said;
        ASSERT_EQ(run(IP, {"link", "set", link, "up"}, &said), 0) << said;
        for (const std::vector<std::string>& step :
             std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                                   {"addr", "add", c->address + "/24", "dev", "eth0"},
                                                   {"link", "set", "eth0", "up"}}) {
            std::vector<std::string> args{"-t", pid, "-n", "--", IP};
            args.insert(args.end(), step.begin(), step.end());
            ASSERT_EQ(run(NSENTER, args, &said), 0) << said;
        }
        c->bench = &inController(*c, BENCHSIM_BIN, benchArgs, "benchsim" + net);
        ASSERT_TRUE(c->bench->waitForStdout("\n", 2)) << c->bench->stderrText();
        c->exporter =
            &inController(*c, NODE_EXPORTER,
                          {"--web.listen-address=" + c->instance, "--collector.disable-defaults",
                           "--collector.textfile", "--collector.textfile.directory=" + c->dir + "/metrics"},
                          "node_exporter" + net);
        c->charger = &inController(*c, CHARGER_METRICS_BIN, {}, "charger" + net, true);
    }

    static std::string readLink(const std::string& path) {
        char target[256];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }

    // The example rules, their `for:` durations cut to a second.
    std::string rulesForTheTest() {
        const std::string rules = readFile(std::string(SOURCE_DIR) + "/deploy/charger.rules.yml");
        EXPECT_NE(rules.find("for: "), std::string::npos);
        const std::string path = dir() + "/charger.rules.yml";
        std::ofstream(path) << std::regex_replace(rules, std::regex("for: [0-9]+[smh]"), "for: 1s");
        return path;
    }

    // The example route (deploy/alertmanager.yml), its receivers pointed
    // at this test's and its waits cut to a second.
    void startAlertmanager(int receiverPort) {
        std::string route = readFile(std::string(SOURCE_DIR) + "/deploy/alertmanager.yml");
        ASSERT_NE(route.find("http://127.0.0.1:9095/"), std::string::npos);
        route = std::regex_replace(route, std::regex("http://127\\.0\\.0\\.1:9095/"),
                                   "http://127.0.0.1:" + std::to_string(receiverPort) + "/");
        route = std::regex_replace(route, std::regex("(group_wait|group_interval): [0-9]+[smh]"), "$1: 1s");
        const std::string config = dir() + "/alertmanager.yml";
        std::ofstream(config) << route;
        ASSERT_EQ(mkdir((dir() + "/alertmanager").c_str(), 0755), 0);
        spawn({ALERTMANAGER,
               {"--config.file=" + config, "--storage.path=" + dir() + "/alertmanager",
                "--web.listen-address=127.0.0.1:9093", "--cluster.listen-address="},
               {},
               "alertmanager",
               false});
    }

    void startPrometheus(const std::vector<Controller>& controllers) {
        const std::string config = dir() + "/prometheus.yml";
        std::ofstream out(config);
        out << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
               "rule_files:\n  - "
            << rulesForTheTest()
            << "\nalerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:9093']\n"
               "scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets:\n";
        for (const Controller& c : controllers) out << "          - '" << c.instance << "'\n";
        out.close();
        ASSERT_EQ(mkdir((dir() + "/prometheus").c_str(), 0755), 0);
        spawn({PROMETHEUS,
               {"--config.file=" + config, "--storage.tsdb.path=" + dir() + "/prometheus",
                "--web.listen-address=127.0.0.1:9090", "--rules.alert.resend-delay=1s"},
               {},
               "prometheus",
               false});
    }
};

// An alarm on one rig reaches the receiver, and its proper stop resolves
// it and raises nothing after; the other rig's charger, killed, fires the
// alert of a charger that ended without a stop; the first controller's
// node_exporter stopped fires one alert for that controller. Nothing else
// fires.
TEST_F(Alerting, AlarmsStopsKillsAndAGoneExporterReachTheReceiverAsTheyShould) {
    const auto started = std::chrono::steady_clock::now();
    Receiver receiver;
    ASSERT_GT(receiver.port(), 0);
    std::vector<Controller> controllers(2);
    makeController(1, &controllers[0], {"--alarm", "temp-alert:4"});
    ASSERT_FALSE(HasFatalFailure());
    makeController(2, &controllers[1], {});
    ASSERT_FALSE(HasFatalFailure());
    Controller& alarmed = controllers[0];
    Controller& killed = controllers[1];
    startAlertmanager(receiver.port());
    ASSERT_FALSE(HasFatalFailure());
    startPrometheus(controllers);
    ASSERT_FALSE(HasFatalFailure());
    const auto took = [&](const char* what) {
        std::printf("%s at %.1f s\n", what,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    };
    const auto everything = [&] {
        std::string text = "the receiver got:\n" + receiver.said();
        for (const char* name : {"prometheus", "alertmanager"})
            text += readFile(dir() + "/" + name + ".stderr");
        return text;
    };

    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return receiver.has("firing", "ChargerAlarmTripped", alarmed.instance); }, ALERT_DEADLINE))
        << everything() << alarmed.charger->stderrText();
    took("the alarm reached the receiver");

    // The second rig charges: its charger is killed.
    const std::string metrics = killed.dir + "/metrics/charger-metrics.prom";
    ASSERT_NE(readFile(metrics).find("charger_run_end{rig=\"charger-metrics\"} 0\n"), std::string::npos);
    killed.charger->stop(SIGKILL);
    // The first is stopped properly.
    alarmed.charger->stop(SIGTERM);
    EXPECT_NE(
        alarmed.charger->stderrText().find("SIGTERM: supply output switched off (OUT 0 sent, read back 0)"),
        std::string::npos)
        << alarmed.charger->stderrText();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return receiver.has("resolved", "ChargerAlarmTripped", alarmed.instance); }, ALERT_DEADLINE))
        << everything();
    took("the stop resolved it");

    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return receiver.has("firing", "ChargerNotRunning", killed.instance); }, ALERT_DEADLINE))
        << everything();
    took("the killed charger's alert reached the receiver");

    alarmed.exporter->stop(SIGTERM);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return receiver.has("firing", "ChargerControllerDown", alarmed.instance); }, ALERT_DEADLINE))
        << everything();
    took("the gone exporter's alert reached the receiver");

    // Nothing but those: the stopped rig stayed quiet for as long as the
    // killed one took to be noticed, and the gone exporter is one alert.
    std::set<std::string> fired;
    for (const Notice& n : receiver.notices()) {
        if (n.status == "firing")
            fired.insert(n.receiver + " " + n.alertname + " " + n.instance + " " + n.rig);
    }
    // All critical: the example route sends them to the people on call.
    EXPECT_EQ(fired,
              (std::set<std::string>{"/on-call ChargerAlarmTripped " + alarmed.instance + " charger-metrics",
                                     "/on-call ChargerNotRunning " + killed.instance + " charger-metrics",
                                     "/on-call ChargerControllerDown " + alarmed.instance + " "}))
        << everything();
}

}  // namespace

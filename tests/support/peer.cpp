/*
 * Implements the test fixtures declared in peer.h. Peer failures go to the running gtest test, a
 * pseudo-terminal pair stands in for a serial line, and a standard stream can be redirected into a
 * temporary file until finish puts it back. SupplyState keeps sim's supply behind a mutex, because
 * a peer's responder thread changes it while the test reads it. modelSupply builds that responder:
 * it may echo the command, passes the command through SupplyState::take, and sends the answer at
 * once or after a delay.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/instrument.h"

namespace testsupport {

bool reportPeerFailuresToTest() {
    // Returns true so that it can initialise the inline constant in peer.h before any test runs.
    sim::setFailureReporter([](const std::string& what) { ADD_FAILURE() << what; });
    return true;
}

PtyPair::PtyPair() {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    slavePath = name;
}

PtyPair::~PtyPair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

// Each poll waits only for the time left. A timeout, a poll error or an end of file stops early,
// so the text may be shorter than count. A 256-byte read may also overshoot count.
std::string PtyPair::readMaster(std::size_t count, std::chrono::milliseconds deadline) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (text.size() < count) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    // Flushed before the redirect so that text already buffered is not captured. Any fd other than
    // 1 is treated as stderr.
    fflush(fd == 1 ? stdout : stderr);
    char path[] = "/tmp/capture-XXXXXX";
    int file = mkstemp(path);
    path_ = path;
    saved_ = dup(fd_);
    dup2(file, fd_);
    close(file);
}

CaptureFd::~CaptureFd() { finish(); }

std::string CaptureFd::finish() {
    // A second call returns the cached text. The destructor calls this, so the stream is restored
    // even when the test never calls finish.
    if (done_) return text_;
    done_ = true;
    // Flushed while the stream still points at the file, so buffered output lands in the capture.
    fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    text_ = contents.str();
    unlink(path_.c_str());
    return text_;
}

}  // namespace testsupport

namespace testsupport {

bool SupplyState::output() const {
    std::lock_guard lock(mutex_);
    return supply_.outputOn;
}

double SupplyState::amperes() const {
    std::lock_guard lock(mutex_);
    return supply_.amperes;
}

double SupplyState::volts() const {
    std::lock_guard lock(mutex_);
    return supply_.volts;
}

void SupplyState::setOutput(bool on) {
    std::lock_guard lock(mutex_);
    supply_.outputOn = on;
}

void SupplyState::setAmperes(double amperes) {
    std::lock_guard lock(mutex_);
    supply_.amperes = amperes;
}

void SupplyState::setVolts(double volts) {
    std::lock_guard lock(mutex_);
    supply_.volts = volts;
}

std::string SupplyState::take(const std::string& line, sim::SupplyModel model, bool follows) {
    const std::string text = sim::withoutLineEnd(line);
    if (text.empty()) return "";
    std::lock_guard lock(mutex_);
    supply_.model = model;
    if (follows) return sim::supplyCommand(&supply_, pack_, text);
    // A supply that does not follow answers from a copy. Only the model change made above stays in
    // supply_.
    sim::Supply unmoved = supply_;
    return sim::supplyCommand(&unmoved, pack_, text);
}

LoopbackPeer::Responder modelSupply(std::shared_ptr<SupplyState> state, SupplyManner manner,
                                    sim::SupplyModel model) {
    return [state, manner, model](LoopbackPeer& peer, const std::string& command) {
        // The echo is scheduled before the answer is worked out, so it goes out first.
        if (manner.echo) peer.sendAt({{*manner.echo, command}});
        const std::string answer = state->take(command, model, manner.follows);
        if (answer.empty() || !manner.answer) return;
        if (*manner.answer == 0ms) {
            peer.send(answer);
        } else {
            peer.sendAt({{*manner.answer, answer}});
        }
    };
}

int countOf(const std::string& text, const std::string& needle) {
    if (needle.empty()) return 0;
    int count = 0;
    // Each search resumes past the whole match, so "aa" in "aaaa" counts 2. The empty-needle check
    // above keeps this loop from never advancing.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace testsupport

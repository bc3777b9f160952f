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

namespace testsupport {

bool reportPeerFailuresToTest() {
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
    if (done_) return text_;
    done_ = true;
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

LoopbackPeer::Responder modelSupply(std::shared_ptr<SupplyState> state, SupplyManner manner,
                                    sim::SupplyModel model) {
    return [state, manner, model](LoopbackPeer& peer, const std::string& command) {
        if (manner.echo) peer.sendAt({{*manner.echo, command}});
        std::string text = command.substr(0, command.find_first_of("\r\n"));
        const std::size_t space = text.find(' ');
        const std::string mnemonic = text.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
        auto say = [&peer, &manner](const std::string& line) {
            if (!manner.answer) return;
            if (*manner.answer == 0ms) {
                peer.send(line);
            } else {
                peer.sendAt({{*manner.answer, line}});
            }
        };
        auto answer = [&say, model](const char* name, double value) {
            say(sim::supplyAnswer(name, value, model));
        };
        const bool on = state->output.load();
        const bool scpi = model == sim::SupplyModel::Scpi;
        // The mnemonics of either model.
        const auto is = [scpi, &mnemonic](const char* xantrex, const char* ofScpi) {
            return mnemonic == (scpi ? ofScpi : xantrex);
        };
        if (is("OUT?", "OUTP?")) {
            say(sim::supplyAnswer("OUT", on ? 1 : 0, model));
        } else if (is("ISET?", "CURR?")) {
            answer("ISET", state->amperes);
        } else if (is("VSET?", "VOLT?")) {
            answer("VSET", state->volts);
        } else if (is("IOUT?", "MEAS:CURR?")) {
            answer("IOUT", on ? state->amperes.load() : 0.0);
        } else if (is("VOUT?", "MEAS:VOLT?")) {
            answer("VOUT", on ? state->volts.load() : 0.0);
        } else if (scpi && mnemonic == "*IDN?") {
            say(std::string(sim::SCPI_IDENTITY) + "\n");
        } else if (scpi && mnemonic == "SYST:ERR?") {
            say("+0,\"No error\"\n");
        } else if (!manner.follows) {
            // An output that stays as it is, setpoints that do not move.
        } else if (!scpi && mnemonic == "OUT" && (argument == "0" || argument == "1")) {
            state->output = argument == "1";
        } else if (scpi && mnemonic == "OUTP" && (argument == "OFF" || argument == "ON")) {
            state->output = argument == "ON";
        } else if (is("ISET", "CURR") && !argument.empty()) {
            state->amperes = std::strtod(argument.c_str(), nullptr);
        } else if (is("VSET", "VOLT") && !argument.empty()) {
            state->volts = std::strtod(argument.c_str(), nullptr);
        }
        // CLR (*CLS) clears the supply's error registers, which this model
        // does not keep; anything else gets no answer.
    };
}

int countOf(const std::string& text, const std::string& needle) {
    if (needle.empty()) return 0;
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace testsupport

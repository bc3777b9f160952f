#include "xfr/xfr.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "serial/serial.h"
#include "util/settings.h"
#include "util/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CaptureFd;
using testsupport::countOf;
using testsupport::LoopbackPeer;
using testsupport::PtyPair;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// What a query's outputs hold before the call, so an untouched output shows.
constexpr double UNTOUCHED = -7.0;

// Sets a process-wide setting for one scope.
class Setting {
   public:
    Setting(int& setting, int value) : setting_(setting), saved_(setting) { setting_ = value; }
    ~Setting() { setting_ = saved_; }

   private:
    int& setting_;
    int saved_;
};

bool readableWithin(int fd, std::chrono::milliseconds deadline) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(deadline.count())) == 1;
}

// In a scripted answer: the supply pauses here a few milliseconds, as a
// device server forwarding the answer in two pieces would.
constexpr char PAUSE = '|';

// A scripted supply on loopback answering each command from a table, and the
// port the driver talks to it through.
class Supply {
   public:
    explicit Supply(std::map<std::string, std::string> answers = {})
        : peer_(0, [answers](LoopbackPeer& peer, const std::string& command) {
              auto found = answers.find(command);
              if (found == answers.end()) return;
              const std::string& answer = found->second;
              const std::size_t pause = answer.find(PAUSE);
              if (pause == std::string::npos) {
                  peer.send(answer);
                  return;
              }
              peer.sendAt({{0ms, answer.substr(0, pause)}, {15ms, answer.substr(pause + 1)}});
          }) {
        openPort(peer_.endpoint().c_str(), &fd_, 9600, 8, 1, "none");
    }
    ~Supply() {
        if (fd_ > 0) closePort(fd_);
    }

    int fd() const { return fd_; }
    LoopbackPeer& peer() { return peer_; }

    // Everything the supply has received. A marker sent last and waited for
    // makes sure nothing the driver sent is still on its way.
    std::string received() {
        const std::string marker = "#END#\r";
        EXPECT_EQ(sendStr(fd_, marker.c_str()), 0);
        EXPECT_TRUE(peer_.waitForReceived([&](const std::string& bytes) {
            return bytes.size() >= marker.size() && bytes.ends_with(marker);
        }));
        std::string bytes = peer_.received();
        return bytes.substr(0, bytes.size() - marker.size());
    }

   private:
    LoopbackPeer peer_;
    int fd_ = 0;
};

// Replaces the port's descriptor by one end of a socket pair shut down for
// sending: every send fails with EPIPE, as on a connection the supply has
// dropped, while a look for input waiting finds none (the other end stays
// open for the rest of the test run).
void breakSends(int fd) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(shutdown(pair[0], SHUT_WR), 0);
    ASSERT_EQ(dup2(pair[0], fd), fd);
    close(pair[0]);
    static std::vector<int> farEnds;
    farEnds.push_back(pair[1]);
}

// ---------------------------------------------------------------------------
// Commands

struct CommandCase {
    const char* label;
    std::function<int(int fd, XfrError* error)> call;
    int result;
    const char* sent;
    const char* messages;  // the returned error, as xfrSayError says it
};

// What xfrSayError says of error.
std::string saidOf(const XfrError& error) {
    std::array<char, 256> text{};
    Said said = holdSaidIn(text.data(), text.size());
    xfrSayError(&said, error);
    return text.data();
}

TEST(XfrCommands, SendTheirTextsOrRejectOutOfRangeValuesWithTheirMessages) {
    const CommandCase cases[] = {
        {"init", [](int fd, XfrError*) { return xfrInit(fd); }, 0, "CLR\r", ""},
        {"enable", [](int fd, XfrError*) { return xfrEnableOutput(fd); }, 0, "OUT 1\r", ""},
        {"disable", [](int fd, XfrError*) { return xfrDisableOutput(fd); }, 0, "OUT 0\r", ""},
        {"reset", [](int fd, XfrError*) { return xfrReset(fd); }, 0, "RST\r", ""},
        {"trigger", [](int fd, XfrError*) { return xfrTrigger(fd); }, 0, "TRG\r", ""},

        {"ovset 0", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, 0.0, error); }, 0, "OVSET 0.0000V\r", ""},
        {"ovset limit", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, 45.0, error); }, 0, "OVSET 45.0000V\r", ""},
        {"ovset above", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, 45.00001, error); }, -1, "",
         "xfr:45:err: xfrOverVoltSet(45.000010) > 45.000000\n"},
        {"ovset below 0", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, -0.5, error); }, -1, "",
         "xfr:45:err: xfrOverVoltSet(-0.500000) > 45.000000\n"},
        {"ovset +inf", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, INF, error); }, -1, "",
         "xfr:45:err: xfrOverVoltSet(inf) > 45.000000\n"},
        {"ovset nan", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, NaN, error); }, 0, "OVSET nanV\r", ""},

        {"vmax 0", [](int fd, XfrError* error) { return xfrVMax(fd, 0.0, error); }, 0, "VMAX 0.0000V\r", ""},
        {"vmax limit", [](int fd, XfrError* error) { return xfrVMax(fd, 45.0, error); }, 0, "VMAX 45.0000V\r", ""},
        {"vmax above", [](int fd, XfrError* error) { return xfrVMax(fd, 45.1, error); }, -1, "",
         "xfr:73:err: xfrVMax(45.100000) > 45.000000\n"},
        {"vmax below 0", [](int fd, XfrError* error) { return xfrVMax(fd, -1e-9, error); }, -1, "",
         "xfr:73:err: xfrVMax(-0.000000) > 45.000000\n"},
        {"vmax -inf", [](int fd, XfrError* error) { return xfrVMax(fd, -INF, error); }, -1, "",
         "xfr:73:err: xfrVMax(-inf) > 45.000000\n"},
        {"vmax nan", [](int fd, XfrError* error) { return xfrVMax(fd, NaN, error); }, 0, "VMAX nanV\r", ""},

        {"vset charge voltage", [](int fd, XfrError* error) { return xfrSetVolts(fd, 35.9, error); }, 0, "VSET 35.9000V\r", ""},
        {"vset 0", [](int fd, XfrError* error) { return xfrSetVolts(fd, 0.0, error); }, 0, "VSET 0.0000V\r", ""},
        {"vset just below", [](int fd, XfrError* error) { return xfrSetVolts(fd, 44.9999, error); }, 0, "VSET 44.9999V\r", ""},
        // The test applies to the value as it goes out too: nothing at or
        // above a limit leaves after rounding to four decimals.
        {"vset rounds to limit", [](int fd, XfrError* error) { return xfrSetVolts(fd, 44.99996, error); }, -1, "",
         "xfr:88:err: xfrSetVolts(44.999960) >= 45.000000\n"},
        {"vset rounds down below limit", [](int fd, XfrError* error) { return xfrSetVolts(fd, 44.99994, error); }, 0,
         "VSET 44.9999V\r", ""},
        {"vset minus zero", [](int fd, XfrError* error) { return xfrSetVolts(fd, -0.0, error); }, 0, "VSET 0.0000V\r", ""},
        {"vset rounds to minus zero", [](int fd, XfrError* error) { return xfrSetVolts(fd, -0.00001, error); }, -1, "",
         "xfr:88:err: xfrSetVolts(-0.000010) >= 45.000000\n"},
        {"vmax rounds to its inclusive limit", [](int fd, XfrError* error) { return xfrVMax(fd, 44.99996, error); }, 0,
         "VMAX 45.0000V\r", ""},
        {"ovset rounds down to limit", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, 45.00004, error); }, -1, "",
         "xfr:45:err: xfrOverVoltSet(45.000040) > 45.000000\n"},
        {"vset limit", [](int fd, XfrError* error) { return xfrSetVolts(fd, 45.0, error); }, -1, "",
         "xfr:88:err: xfrSetVolts(45.000000) >= 45.000000\n"},
        {"vset below 0", [](int fd, XfrError* error) { return xfrSetVolts(fd, -0.0001, error); }, -1, "",
         "xfr:88:err: xfrSetVolts(-0.000100) >= 45.000000\n"},
        {"vset +inf", [](int fd, XfrError* error) { return xfrSetVolts(fd, INF, error); }, -1, "",
         "xfr:88:err: xfrSetVolts(inf) >= 45.000000\n"},
        {"vset nan", [](int fd, XfrError* error) { return xfrSetVolts(fd, NaN, error); }, 0, "VSET nanV\r", ""},

        {"imax 0", [](int fd, XfrError* error) { return xfrIMax(fd, 0.0, error); }, 0, "IMAX 0.0000A\r", ""},
        {"imax limit", [](int fd, XfrError* error) { return xfrIMax(fd, 60.0, error); }, 0, "IMAX 60.0000A\r", ""},
        {"imax above", [](int fd, XfrError* error) { return xfrIMax(fd, 60.000001, error); }, -2, "",
         "xfr:101:Assertion failed on line 101 in file xfr\n"},
        {"imax below 0", [](int fd, XfrError* error) { return xfrIMax(fd, -1e-9, error); }, -2, "",
         "xfr:101:Assertion failed on line 101 in file xfr\n"},
        {"imax nan", [](int fd, XfrError* error) { return xfrIMax(fd, NaN, error); }, -2, "",
         "xfr:101:Assertion failed on line 101 in file xfr\n"},
        {"imax +inf", [](int fd, XfrError* error) { return xfrIMax(fd, INF, error); }, -2, "",
         "xfr:101:Assertion failed on line 101 in file xfr\n"},

        {"iset 0", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 0.0, error); }, 0, "ISET 0.0000A\r", ""},
        {"iset stage", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 22.5, error); }, 0, "ISET 22.5000A\r", ""},
        {"iset limit", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 60.0, error); }, 0, "ISET 60.0000A\r", ""},
        // 60 A itself is allowed: a value that rounds up to it goes out as it.
        {"iset rounds to limit", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 59.99996, error); }, 0, "ISET 60.0000A\r",
         ""},
        {"iset rounds down to limit", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 60.00004, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
        {"iset minus zero", [](int fd, XfrError* error) { return xfrSetCurrent(fd, -0.0, error); }, 0, "ISET 0.0000A\r", ""},
        {"iset above", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 60.0001, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
        {"iset below 0", [](int fd, XfrError* error) { return xfrSetCurrent(fd, -0.5, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
        {"iset nan", [](int fd, XfrError* error) { return xfrSetCurrent(fd, NaN, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
        {"iset -inf", [](int fd, XfrError* error) { return xfrSetCurrent(fd, -INF, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
    };
    Supply supply;
    ASSERT_GT(supply.fd(), 0);
    std::string expectedBytes;
    for (const CommandCase& c : cases) {
        CaptureFd err(2);
        XfrError error;
        EXPECT_EQ(c.call(supply.fd(), &error), c.result) << c.label;
        // The driver says nothing itself: its caller is told.
        EXPECT_EQ(err.finish(), "") << c.label;
        EXPECT_EQ(saidOf(error), c.messages) << c.label;
        EXPECT_EQ(error.fault == XfrFault::None, c.result == 0) << c.label;
        expectedBytes += c.sent;
    }
    // Rejected values leave no trace on the wire, not even a partial text.
    EXPECT_EQ(supply.received(), expectedBytes);
}

// ---------------------------------------------------------------------------
// Queries answered by a scripted supply

struct QueryCase {
    const char* label;
    // Runs the query with outputs preset to UNTOUCHED and returns the outputs.
    std::function<int(int fd, std::vector<double>* outputs, XfrError* error)> call;
    std::map<std::string, std::string> answers;
    int result;
    std::vector<double> outputs;
    const char* sent;
    const char* trace;  // standard error with DEBUG_LEVEL 1
};

using QueryCall = std::function<int(int, std::vector<double>*, XfrError*)>;

QueryCall doubleQuery(int (*query)(int, double*, XfrError*)) {
    return [query](int fd, std::vector<double>* outputs, XfrError* error) {
        double value = UNTOUCHED;
        int result = query(fd, &value, error);
        *outputs = {value};
        return result;
    };
}

QueryCall intQuery(int (*query)(int, int*, XfrError*)) {
    return [query](int fd, std::vector<double>* outputs, XfrError* error) {
        int value = static_cast<int>(UNTOUCHED);
        int result = query(fd, &value, error);
        *outputs = {static_cast<double>(value)};
        return result;
    };
}

int statusQuery(int fd, std::vector<double>* outputs, XfrError* error) {
    int asts = static_cast<int>(UNTOUCHED);
    int sts = asts;
    int fault = asts;
    int result = xfrGetStatus(fd, &asts, &sts, &fault, error);
    *outputs = {static_cast<double>(asts), static_cast<double>(sts), static_cast<double>(fault)};
    return result;
}

TEST(XfrQueries, ParseWhatTheSupplyAnswersAtOnce) {
    const QueryCase cases[] = {
        {"iout",
         doubleQuery(xfrGetIOut),
         {{"IOUT?\r", "IOUT 12.5\r"}},
         1,
         {12.5},
         "IOUT?\r",
         "xfrGetIOut = 12.500000, sscanf returned 1\n"},
        {"iset",
         doubleQuery(xfrGetISet),
         {{"ISET?\r", "ISET 45.0000\r"}},
         1,
         {45.0},
         "ISET?\r",
         "xfrGetISet = 45.000000, sscanf returned 1\n"},
        {"out",
         intQuery(xfrGetOut),
         {{"OUT?\r", "OUT 1\r"}},
         1,
         {1},
         "OUT?\r",
         "xfrGetOut = 1, sscanf returned 1\n"},
        {"vout",
         doubleQuery(xfrGetVOut),
         {{"VOUT?\r", "VOUT 35.9000\r"}},
         1,
         {35.9},
         "VOUT?\r",
         "xfrGetVout = 35.900000, sscanf returned 1\n"},
        {"vset",
         doubleQuery(xfrGetVSet),
         {{"VSET?\r", "VSET 0\r"}},
         1,
         {0.0},
         "VSET?\r",
         "xfrGetVset = 0.000000, sscanf returned 1\n"},
        {"err",
         intQuery(xfrGetErr),
         {{"ERR?\r", "ERR -3\r"}},
         1,
         {-3},
         "ERR?\r",
         "xfrGetErr = -3, sscanf returned 1\n"},
        {"status",
         statusQuery,
         {{"ASTS?\r", "ASTS 5\r"}, {"STS?\r", "STS 0\r"}, {"FAULT?\r", "FAULT 16\r"}},
         1,
         {5, 0, 16},
         "ASTS?\rSTS?\rFAULT?\r",
         "xfrGetStatus = 5, sscanf returned 1\nxfrGetStatus = 0, sscanf returned 1\n"
         "xfrGetStatus = 16, sscanf returned 1\n"},
        // Only the third register decides the result.
        {"status, first two unparsed",
         statusQuery,
         {{"ASTS?\r", "STS 1\r"}, {"STS?\r", "STS \r"}, {"FAULT?\r", "FAULT 3\r"}},
         1,
         {UNTOUCHED, UNTOUCHED, 3},
         "ASTS?\rSTS?\rFAULT?\r",
         "xfrGetStatus = -7, sscanf returned 0\nxfrGetStatus = -7, sscanf returned -1\n"
         "xfrGetStatus = 3, sscanf returned 1\n"},
        {"status, fault unparsed",
         statusQuery,
         {{"ASTS?\r", "ASTS 1\r"}, {"STS?\r", "STS 2\r"}, {"FAULT?\r", "ERR 0\r"}},
         0,
         {1, 2, UNTOUCHED},
         "ASTS?\rSTS?\rFAULT?\r",
         "xfrGetStatus = 1, sscanf returned 1\nxfrGetStatus = 2, sscanf returned 1\n"
         "xfrGetStatus = -7, sscanf returned 0\n"},
        {"white space between mnemonic and value",
         doubleQuery(xfrGetIOut),
         {{"IOUT?\r", "IOUT\t  7.25\r\n"}},
         1,
         {7.25},
         "IOUT?\r",
         "xfrGetIOut = 7.250000, sscanf returned 1\n"},
        // Any answer ends the attempts, even one to another query.
        {"another query's answer",
         doubleQuery(xfrGetIOut),
         {{"IOUT?\r", "VOUT 1.0\r"}},
         0,
         {UNTOUCHED},
         "IOUT?\r",
         "xfrGetIOut = -7.000000, sscanf returned 0\n"},
        {"mnemonic in lower case",
         intQuery(xfrGetOut),
         {{"OUT?\r", "out 1\r"}},
         0,
         {UNTOUCHED},
         "OUT?\r",
         "xfrGetOut = -7, sscanf returned 0\n"},
        // An answer that comes in pieces is read whole.
        {"answer split before its number",
         doubleQuery(xfrGetIOut),
         {{"IOUT?\r", "IOUT |12.5\r"}},
         1,
         {12.5},
         "IOUT?\r",
         "xfrGetIOut = 12.500000, sscanf returned 1\n"},
        {"answer split inside its number",
         doubleQuery(xfrGetIOut),
         {{"IOUT?\r", "IOUT 12|.75\r"}},
         1,
         {12.75},
         "IOUT?\r",
         "xfrGetIOut = 12.750000, sscanf returned 1\n"},
        {"answer cut short before its number",
         doubleQuery(xfrGetIOut),
         {{"IOUT?\r", "IOUT "}},
         -1,
         {UNTOUCHED},
         "IOUT?\r",
         "xfrGetIOut = -7.000000, sscanf returned -1\n"},
        // 20 bytes fill the answer buffer; the digits after them are not
        // part of this receive and must not be parsed.
        {"answer longer than 20 bytes",
         doubleQuery(xfrGetIOut),
         {{"IOUT?\r", "IOUT 12345678901.23456\r"}},
         1,
         {12345678901.234},
         "IOUT?\r",
         "xfrGetIOut = 12345678901.233999, sscanf returned 1\n"},
        {"int answer of 20 bytes",
         intQuery(xfrGetErr),
         {{"ERR?\r", "ERR 0000000000000042"}},
         1,
         {42},
         "ERR?\r",
         "xfrGetErr = 42, sscanf returned 1\n"},
    };
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    for (const QueryCase& c : cases) {
        Supply supply(c.answers);
        ASSERT_GT(supply.fd(), 0) << c.label;
        std::vector<double> outputs;
        CaptureFd err(2);
        int result;
        XfrError error;
        {
            Setting debug(DEBUG_LEVEL, 1);
            result = c.call(supply.fd(), &outputs, &error);
        }
        EXPECT_EQ(err.finish(), c.trace) << c.label;
        EXPECT_EQ(error.fault, XfrFault::None) << c.label;
        EXPECT_EQ(result, c.result) << c.label;
        EXPECT_EQ(outputs, c.outputs) << c.label;
        EXPECT_EQ(supply.received(), c.sent) << c.label;
    }
}

TEST(XfrQueries, RetrySilentAttemptsAndParseTheFourthAnswer) {
    int queries = 0;
    LoopbackPeer::Responder lateSupply = [&queries](LoopbackPeer& peer, const std::string& command) {
        if (command == "IOUT?\r" && ++queries == 4) peer.send("IOUT 3.5\r");
    };
    Supply supply;
    supply.peer().setResponder(lateSupply);
    double amperes = UNTOUCHED;
    CaptureFd out(1);
    CaptureFd err(2);
    int result = xfrGetIOut(supply.fd(), &amperes);
    std::string errText = err.finish();
    std::string outText = out.finish();

    EXPECT_EQ(result, 1);
    EXPECT_EQ(amperes, 3.5);
    EXPECT_EQ(supply.received(), "IOUT?\rIOUT?\rIOUT?\rIOUT?\r");
    EXPECT_EQ(countOf(outText, "calling select\n"), 4);
    EXPECT_EQ(countOf(outText, "no bytes ready\n"), 3);
    EXPECT_EQ(errText, "");
}

// The slow case: each of the 10 attempts waits the port layer's 2 seconds.
TEST(XfrQueries, StatusStoresTheRegistersAnsweredAndGivesUpOnSilenceAfterTenAttempts) {
    Supply supply({{"ASTS?\r", "ASTS 7\r"}, {"STS?\r", "STS 3\r"}});
    int asts = -1;
    int sts = -1;
    int fault = -1;
    CaptureFd out(1);
    CaptureFd err(2);
    int result = xfrGetStatus(supply.fd(), &asts, &sts, &fault);
    std::string errText = err.finish();
    std::string outText = out.finish();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(asts, 7);
    EXPECT_EQ(sts, 3);
    EXPECT_EQ(fault, -1);
    std::string faults;
    for (int i = 0; i < 10; ++i) faults += "FAULT?\r";
    EXPECT_EQ(supply.received(), "ASTS?\rSTS?\r" + faults);
    EXPECT_EQ(countOf(outText, "no bytes ready\n"), 10);
    EXPECT_EQ(errText, "");
}

// Over TCP nothing is discarded before a query: an answer left waiting from
// an earlier exchange is parsed as the answer of the next query, from a supply
// that answers nothing now.
// What waits on the connection before a query (a late answer, an echo) is
// thrown away before its first attempt: the answer is the one to this query.
TEST(XfrQueries, WhatWaitsBeforeAQueryIsNotItsAnswer) {
    const char* waiting[] = {"IOUT 1.5\r", "VOUT 20.0\r"};
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    for (const char* stale : waiting) {
        SCOPED_TRACE(stale);
        Supply supply(std::map<std::string, std::string>{{"IOUT?\r", "IOUT 2.5\r"}});
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
        ASSERT_TRUE(supply.peer().send(stale));
        ASSERT_TRUE(readableWithin(supply.fd(), 5000ms));
        double amperes = UNTOUCHED;
        EXPECT_EQ(xfrGetIOut(supply.fd(), &amperes), 1);
        EXPECT_EQ(amperes, 2.5);
        EXPECT_EQ(supply.received(), "IOUT?\r");
    }
}

// ---------------------------------------------------------------------------
// Send and receive failures

struct SendFailureCase {
    const char* label;
    std::function<int(int fd, std::vector<double>* outputs, XfrError* error)> call;
    std::vector<double> outputs;
    const char* messages;
};

TEST(XfrFailures, AFailedSendEndsTheCallWithThePortLayersResultAndTheSendLine) {
    auto command = [](int (*send)(int)) {
        return [send](int fd, std::vector<double>* outputs, XfrError*) {
            outputs->clear();
            return send(fd);
        };
    };
    const SendFailureCase cases[] = {
        {"iout",
         doubleQuery(xfrGetIOut),
         {UNTOUCHED},
         "serial:118:err: sendStr wrote -1 of 6 bytes: Broken pipe\nxfr:131:err: xfrGetIOut: sendStr "
         "returned -1\n"},
        {"iset",
         doubleQuery(xfrGetISet),
         {UNTOUCHED},
         "serial:118:err: sendStr wrote -1 of 6 bytes: Broken pipe\nxfr:160:err: xfrGetISet: sendStr "
         "returned -1\n"},
        {"out",
         intQuery(xfrGetOut),
         {UNTOUCHED},
         "serial:118:err: sendStr wrote -1 of 5 bytes: Broken pipe\nxfr:190:err: xfrGetOut: sendStr returned "
         "-1\n"},
        {"vout",
         doubleQuery(xfrGetVOut),
         {UNTOUCHED},
         "serial:118:err: sendStr wrote -1 of 6 bytes: Broken pipe\nxfr:219:err: xfrGetVout: sendStr "
         "returned -1\n"},
        {"vset",
         doubleQuery(xfrGetVSet),
         {UNTOUCHED},
         "serial:118:err: sendStr wrote -1 of 6 bytes: Broken pipe\nxfr:248:err: xfrGetVset: sendStr "
         "returned -1\n"},
        {"err",
         intQuery(xfrGetErr),
         {UNTOUCHED},
         "serial:118:err: sendStr wrote -1 of 5 bytes: Broken pipe\nxfr:277:err: xfrGetErr: sendStr returned "
         "-1\n"},
        {"status",
         statusQuery,
         {UNTOUCHED, UNTOUCHED, UNTOUCHED},
         "serial:118:err: sendStr wrote -1 of 6 bytes: Broken pipe\n"
         "xfr:307:err: xfrGetStatus: sendStr returned -1\n"},
        // A command adds no message of its own: -1 as for a rejected value.
        {"vset command",
         [](int fd, std::vector<double>* outputs, XfrError* error) {
             outputs->clear();
             return xfrSetVolts(fd, 35.9, error);
         },
         {},
         "serial:118:err: sendStr wrote -1 of 14 bytes: Broken pipe\n"},
        {"clear command", command(xfrInit), {}, "serial:118:err: sendStr wrote -1 of 4 bytes: Broken pipe\n"},
    };
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    for (const SendFailureCase& c : cases) {
        Supply supply;
        ASSERT_GT(supply.fd(), 0) << c.label;
        breakSends(supply.fd());
        std::vector<double> outputs;
        CaptureFd err(2);
        int result;
        XfrError error;
        {
            // A failed send ends the call before any trace.
            Setting debug(DEBUG_LEVEL, 1);
            result = c.call(supply.fd(), &outputs, &error);
        }
        // The port layer says its part at once; the driver's comes back to
        // its caller, which says it after the call as the driver once did.
        const std::string portLayer = err.finish();
        EXPECT_EQ(portLayer.find("xfr:"), std::string::npos) << c.label;
        EXPECT_EQ(portLayer + saidOf(error), c.messages) << c.label;
        EXPECT_EQ(error.status, error.fault == XfrFault::SendFailed ? -1 : 0) << c.label;
        EXPECT_EQ(result, -1) << c.label;
        EXPECT_EQ(outputs, c.outputs) << c.label;
    }
}

// The supply takes the ASTS query, stops reading and answers it: the STS
// query then fails to send, and FAULT is never asked.
TEST(XfrFailures, StatusKeepsTheFirstRegisterWhenTheSecondQueryCannotBeSent) {
    Supply supply;
    ASSERT_GT(supply.fd(), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(dup2(pair[0], supply.fd()), supply.fd());
    close(pair[0]);
    std::string asked;
    std::thread supplySide([&asked, end = pair[1]] {
        char buffer[64];
        while (asked.find('\r') == std::string::npos && readableWithin(end, 5000ms)) {
            ssize_t got = read(end, buffer, sizeof buffer);
            if (got <= 0) break;
            asked.append(buffer, static_cast<std::size_t>(got));
        }
        shutdown(end, SHUT_RD);
        const char answer[] = "ASTS 9\r";
        EXPECT_EQ(write(end, answer, sizeof answer - 1), static_cast<ssize_t>(sizeof answer - 1));
    });

    Setting quiet(QUIET_PORT_PROGRESS, 1);
    int asts = -1;
    int sts = -1;
    int fault = -1;
    CaptureFd err(2);
    XfrError error;
    int result = xfrGetStatus(supply.fd(), &asts, &sts, &fault, &error);
    std::string errText = err.finish();
    supplySide.join();
    close(pair[1]);

    EXPECT_EQ(asked, "ASTS?\r");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(asts, 9);
    EXPECT_EQ(sts, -1);
    EXPECT_EQ(fault, -1);
    EXPECT_EQ(errText, "serial:118:err: sendStr wrote -1 of 5 bytes: Broken pipe\n");
    EXPECT_EQ(error.fault, XfrFault::SendFailed);
    EXPECT_EQ(saidOf(error), "xfr:328:err: xfrGetStatus: sendStr returned -1\n");
}

// ---------------------------------------------------------------------------
// Serial line

struct SerialPort {
    PtyPair pty;
    int fd = 0;
    SerialPort() { openPort(pty.slavePath.c_str(), &fd, 9600, 8, 1, "none"); }
    ~SerialPort() {
        if (fd > 0) closePort(fd);
    }
};

// On a serial line the input waiting before a query is discarded, so the
// query reads its own answer.
TEST(XfrSerial, AQueryDiscardsStaleInputAndReadsItsAnswer) {
    SerialPort line;
    ASSERT_GT(line.fd, 0);
    const char stale[] = "VOUT 9.9\r";
    ASSERT_EQ(write(line.pty.master, stale, sizeof stale - 1), static_cast<ssize_t>(sizeof stale - 1));
    ASSERT_TRUE(readableWithin(line.fd, 3000ms));

    std::string asked;
    std::thread supplySide([&] {
        asked = line.pty.readMaster(6);
        const char answer[] = "IOUT 3.25\r";
        EXPECT_EQ(write(line.pty.master, answer, sizeof answer - 1), static_cast<ssize_t>(sizeof answer - 1));
    });
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    double amperes = UNTOUCHED;
    CaptureFd err(2);
    int result = xfrGetIOut(line.fd, &amperes);
    std::string errText = err.finish();
    supplySide.join();

    EXPECT_EQ(asked, "IOUT?\r");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(amperes, 3.25);
    EXPECT_EQ(errText, "");
}

struct ReceiveFailureCase {
    const char* label;
    std::function<int(int fd, std::vector<double>* outputs, XfrError* error)> call;
    std::vector<double> outputs;
    int exchanges;  // each has ten attempts, each read failing
    // The failure returned: the last exchange's failed read.
    const char* said;
};

// The line is swapped for the master side of a terminal whose other side is
// closed: writes, drains and flushes succeed, every read fails with EIO.
// Without echo nothing written comes back to be read.
TEST(XfrSerial, AReceiveErrorOnEveryAttemptIsReturnedOnceAndGivesNoValue) {
    const ReceiveFailureCase cases[] = {
        {"iout", doubleQuery(xfrGetIOut), {UNTOUCHED}, 1, "xfr:137:err: xfrGetIOut: recvStr returned -1\n"},
        {"iset", doubleQuery(xfrGetISet), {UNTOUCHED}, 1, "xfr:166:err: xfrGetISet: recvStr returned -1\n"},
        {"out", intQuery(xfrGetOut), {UNTOUCHED}, 1, "xfr:196:err: xfrGetOut: recvStr returned -1\n"},
        {"vout", doubleQuery(xfrGetVOut), {UNTOUCHED}, 1, "xfr:225:err: xfrGetVout: recvStr returned -1\n"},
        {"vset", doubleQuery(xfrGetVSet), {UNTOUCHED}, 1, "xfr:254:err: xfrGetVset: recvStr returned -1\n"},
        {"err", intQuery(xfrGetErr), {UNTOUCHED}, 1, "xfr:283:err: xfrGetErr: recvStr returned -1\n"},
        {"status", statusQuery, {UNTOUCHED, UNTOUCHED, UNTOUCHED}, 3,
         "xfr:355:err: xfrGetStatus: recvStr returned -1\n"},
    };
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    for (const ReceiveFailureCase& c : cases) {
        SerialPort line;
        ASSERT_GT(line.fd, 0) << c.label;
        PtyPair dead;
        termios raw{};
        ASSERT_EQ(tcgetattr(dead.slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(dead.slave, TCSANOW, &raw), 0);
        close(dead.slave);
        dead.slave = -1;
        ASSERT_EQ(dup2(dead.master, line.fd), line.fd);

        std::vector<double> outputs;
        CaptureFd err(2);
        XfrError error;
        int result = c.call(line.fd, &outputs, &error);
        std::string errText = err.finish();

        EXPECT_EQ(result, -1) << c.label;
        EXPECT_EQ(outputs, c.outputs) << c.label;
        // The port layer says each failed read; the driver says nothing.
        std::string expected;
        for (int i = 0; i < 10 * c.exchanges; ++i)
            expected += "serial:199:err: recvStr failed with Input/output error\n";
        EXPECT_EQ(errText, expected) << c.label;
        EXPECT_EQ(error.fault, XfrFault::ReceiveFailed) << c.label;
        EXPECT_EQ(saidOf(error), c.said) << c.label;
    }
}

// A read-back that cannot send its query returns the failure with the line
// that names its query; the driver says nothing.
TEST(XfrFailures, AReadBackReturnsItsFailedSend) {
    using ReadBackCall = std::function<int(int fd, XfrError* error)>;
    struct ReadBackFailureCase {
        const char* label;
        ReadBackCall call;
        const char* said;
    };
    const ReadBackFailureCase cases[] = {
        {"out",
         [](int fd, XfrError* error) {
             int state = 0;
             return xfrReadBackOut(fd, &state, nullptr, 0, error);
         },
         "xfr:190:err: xfrGetOut: sendStr returned -1\n"},
        {"iset",
         [](int fd, XfrError* error) {
             double amperes = 0.0;
             return xfrReadBackISet(fd, &amperes, nullptr, error);
         },
         "xfr:160:err: xfrGetISet: sendStr returned -1\n"},
        {"vset",
         [](int fd, XfrError* error) {
             double volts = 0.0;
             return xfrReadBackVSet(fd, &volts, nullptr, error);
         },
         "xfr:248:err: xfrGetVset: sendStr returned -1\n"},
    };
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    for (const ReadBackFailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        Supply supply;
        ASSERT_GT(supply.fd(), 0);
        breakSends(supply.fd());
        CaptureFd err(2);
        XfrError error;
        EXPECT_EQ(c.call(supply.fd(), &error), -1);
        EXPECT_EQ(err.finish().find("xfr:"), std::string::npos);
        EXPECT_EQ(error.fault, XfrFault::SendFailed);
        EXPECT_EQ(saidOf(error), c.said);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Read-backs: one exchange and a short wait, whatever the supply does.

namespace {

enum class ReadBackPeer { Answers, AnswersOther, Silent, Closes };

struct ReadBackCase {
    const char* name;
    ReadBackPeer peer;
    int result;
    int state;  // the output after the call (-7: untouched)
};

}  // namespace

TEST(XfrReadBack, OneExchangeWithinHalfASecondWhateverTheSupplyDoes) {
    const ReadBackCase cases[] = {
        {"answers", ReadBackPeer::Answers, 1, 1},
        {"answers another text", ReadBackPeer::AnswersOther, 0, -7},
        {"never answers", ReadBackPeer::Silent, -1, -7},
        {"closes at once", ReadBackPeer::Closes, -1, -7},
    };
    for (const ReadBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        Supply supply;
        supply.peer().setResponder([&c](LoopbackPeer& peer, const std::string& command) {
            if (command != "OUT?\r") return;
            if (c.peer == ReadBackPeer::Answers) peer.send("OUT 1\r");
            if (c.peer == ReadBackPeer::AnswersOther) peer.send("ERR 0\r");
            if (c.peer == ReadBackPeer::Closes) peer.closeConnection();
        });
        int state = -7;
        CaptureFd out(1);
        CaptureFd err(2);
        const auto start = std::chrono::steady_clock::now();
        const int result = xfrReadBackOut(supply.fd(), &state);
        const auto took = std::chrono::steady_clock::now() - start;
        err.finish();
        out.finish();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(state, c.state);
        EXPECT_LT(took, 1500ms) << "one attempt of at most half a second, not the queries' ten";
        EXPECT_EQ(supply.peer().received(), "OUT?\r");
    }
}

TEST(XfrReadBack, SetpointsComeBackAsTheirValues) {
    Supply supply({{"ISET?\r", "ISET 22.5000\r"}, {"VSET?\r", "VSET 35.9000\r"}});
    double amperes = UNTOUCHED;
    double volts = UNTOUCHED;
    CaptureFd out(1);
    EXPECT_EQ(xfrReadBackISet(supply.fd(), &amperes), 1);
    EXPECT_EQ(xfrReadBackVSet(supply.fd(), &volts), 1);
    out.finish();
    EXPECT_EQ(amperes, 22.5);
    EXPECT_EQ(volts, 35.9);
}

// The unit of the answer's last digit, whatever precision the supply
// answers with.
TEST(XfrReadBack, SetpointsTellTheStepOfTheAnswersLastDigit) {
    struct StepCase {
        const char* answer;
        double value;
        double step;
    };
    const StepCase cases[] = {
        {"ISET 22.5000\r", 22.5, 0.0001}, {"ISET 22.50\r", 22.5, 0.01}, {"ISET 22\r", 22.0, 1.0},
        {"ISET 2.250E+01\r", 22.5, 0.01}, {"ISET  -0.5\r", -0.5, 0.1},  {"ISET 7.\r", 7.0, 1.0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.answer);
        Supply supply({{"ISET?\r", c.answer}, {"VSET?\r", std::string(c.answer).replace(0, 4, "VSET")}});
        double amperes = UNTOUCHED;
        double volts = UNTOUCHED;
        double ampereStep = UNTOUCHED;
        double voltStep = UNTOUCHED;
        CaptureFd out(1);
        EXPECT_EQ(xfrReadBackISet(supply.fd(), &amperes, &ampereStep), 1);
        EXPECT_EQ(xfrReadBackVSet(supply.fd(), &volts, &voltStep), 1);
        out.finish();
        EXPECT_DOUBLE_EQ(amperes, c.value);
        EXPECT_DOUBLE_EQ(volts, c.value);
        EXPECT_DOUBLE_EQ(ampereStep, c.step);
        EXPECT_DOUBLE_EQ(voltStep, c.step);
    }
}

// ---------------------------------------------------------------------------
// Read-backs tell the supply's answer from echoes and late answers by order

namespace {

struct OrderCase {
    const char* name;
    testsupport::SupplyManner manner;
    const char* waiting;  // already on the connection when the read-back starts
    int result;
    int out;      // what OUT 0's read-back gives (-7: untouched)
    double iset;  // what ISET 20's read-back gives
};

}  // namespace

// The command (OUT 0, ISET 20) and its read-back against each supply: the
// value read back is the one the supply really holds, never the echo of the
// command or an answer that was already waiting.
TEST(XfrReadBack, TheAnswerIsToldFromEchoesByOrder) {
    using namespace std::chrono_literals;
    const std::optional<std::chrono::milliseconds> never;
    const OrderCase cases[] = {
        {"answers correctly", {never, 0ms, true}, "", 1, 0, 20.0},
        {"echoes at once, output stays on", {0ms, 0ms, false}, "", 1, 1, 45.0},
        {"echoes at once, follows", {0ms, 0ms, true}, "", 1, 0, 20.0},
        {"echoes 30 ms late, output stays on", {30ms, 0ms, false}, "", 1, 1, 45.0},
        {"answers 300 ms late", {never, 300ms, true}, "", 1, 0, 20.0},
        {"echoes and answers 300 ms late, stays on", {0ms, 300ms, false}, "", 1, 1, 45.0},
        {"echoes, answers nothing", {0ms, never, false}, "", -1, -7, UNTOUCHED},
        {"answers nothing", {never, never, true}, "", -1, -7, UNTOUCHED},
        {"a stale off waiting, output stays on", {never, 0ms, false}, "OUT 0\rISET 20.0000\r", 1, 1, 45.0},
    };
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = std::make_shared<testsupport::SupplyState>();
        values->setOutput(true);
        values->setAmperes(45.0);
        Supply supply;
        supply.peer().setResponder(testsupport::modelSupply(values, c.manner));
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));

        ASSERT_EQ(xfrDisableOutput(supply.fd()), 0);
        if (c.waiting[0] != '\0') {
            ASSERT_TRUE(supply.peer().send(c.waiting));
            ASSERT_TRUE(readableWithin(supply.fd(), 5000ms));
        }
        int out = -7;
        EXPECT_EQ(xfrReadBackOut(supply.fd(), &out), c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(values->output(), !c.manner.follows);

        // Whatever of the first read-back is still on its way is the
        // second's to throw away.
        ASSERT_EQ(xfrSetCurrent(supply.fd(), 20.0), 0);
        if (c.waiting[0] != '\0') {
            ASSERT_TRUE(supply.peer().send(c.waiting));
        }
        double iset = UNTOUCHED;
        EXPECT_EQ(xfrReadBackISet(supply.fd(), &iset), c.result);
        EXPECT_DOUBLE_EQ(iset, c.iset);
    }
}

// A stop signal during a read-back ends it at once, before its query when
// it comes during the wait for the line to fall quiet.
TEST(XfrReadBack, AStopEndsItWithoutTheQuery) {
    Supply supply;
    supply.peer().setResponder(testsupport::modelSupply(std::make_shared<testsupport::SupplyState>(),
                                                        {.echo = 0ms, .answer = std::nullopt}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
    STOP_SIGNAL = SIGTERM;
    int out = -7;
    const auto start = std::chrono::steady_clock::now();
    const int result = xfrReadBackOut(supply.fd(), &out);
    const auto took = std::chrono::steady_clock::now() - start;
    STOP_SIGNAL = 0;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, -7);
    EXPECT_LT(took, std::chrono::milliseconds(XFR_READBACK_QUIET_MS));
    EXPECT_EQ(supply.received(), "");
}

namespace {

// An answer to OUT? is on or off only when its value is exactly 1 or 0;
// any other is still the answer (the query is not asked again), neither on
// nor off, and given as it came.
TEST(XfrReadBack, OnlyOneOrZeroIsAnOutputState) {
    struct Case {
        const char* answer;  // the supply's line, without its carriage return
        int state;
    };
    const Case cases[] = {
        {"OUT 1", 1},
        {"OUT 0", 0},
        {"OUT  1 ", 1},
        {"OUT 2", XFR_OUT_NEITHER},
        {"OUT -1", XFR_OUT_NEITHER},
        {"OUT 0x1", XFR_OUT_NEITHER},
        {"OUT 1.5", XFR_OUT_NEITHER},
        {"OUT 01", XFR_OUT_NEITHER},
        {"OUT", XFR_OUT_NEITHER},
        {"OUT ", XFR_OUT_NEITHER},
    };
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Supply supply({{"OUT?\r", std::string(c.answer) + "\r"}});
        // The read-back's half second is for the answer, not for the accept.
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
        int state = -7;
        std::array<char, 32> answer{};
        answer.fill('x');
        EXPECT_EQ(xfrReadBackOut(supply.fd(), &state, answer.data(), answer.size()), 1);
        EXPECT_EQ(state, c.state);
        EXPECT_STREQ(answer.data(), c.answer);
        EXPECT_EQ(supply.received(), "OUT?\r");
    }
}

// Whatever follows a command is thrown away until the line has been quiet
// for the quiet time, however long that takes within the settle bound: an
// echo 30 ms after OUT 0 and a stale answer 70 ms after it (less than the
// quiet apart) both come before the read-back's query, which gets the
// supply's own answer 40 ms later.
TEST(XfrReadBack, TheLineIsWaitedOutUntilItFallsQuiet) {
    static_assert(XFR_READBACK_QUIET_MS == 50 && XFR_READBACK_SETTLE_MS == 500);
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    Supply supply;
    supply.peer().setResponder([](LoopbackPeer& peer, const std::string& command) {
        if (command == "OUT 0\r") peer.sendAt({{30ms, "OUT 0\r"}, {70ms, "OUT 0\r"}});
        // A supply that takes its time to answer.
        if (command == "OUT?\r") peer.sendAt({{40ms, "OUT 1\r"}});
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
    ASSERT_EQ(xfrDisableOutput(supply.fd()), 0);
    int state = -7;
    EXPECT_EQ(xfrReadBackOut(supply.fd(), &state), 1);
    EXPECT_EQ(state, 1) << "a line that came before the query was taken for its answer";
}

}  // namespace

// ---------------------------------------------------------------------------
// Supply models: each is one record, and the driver speaks the one in use.

namespace {

// The driver speaks model for one scope.
class UsingModel {
   public:
    explicit UsingModel(const XfrModel& model) : saved_(xfrModel()) { xfrUseModel(model); }
    ~UsingModel() { xfrUseModel(saved_); }

   private:
    const XfrModel& saved_;
};

// Every model takes the charge as the charger sends it, names its commands,
// ends the crash's off with its own line end, and is found by its name.
TEST(XfrModels, EveryModelTakesTheChargeAndIsFoundByName) {
    ASSERT_GE(XFR_MODEL_COUNT, 2u);
    for (std::size_t i = 0; i < XFR_MODEL_COUNT; ++i) {
        const XfrModel& model = *XFR_MODELS[i];
        SCOPED_TRACE(model.name);
        EXPECT_EQ(xfrModelNamed(model.name), &model);
        UsingModel using_(model);
        Supply supply;
        CaptureFd err(2);
        EXPECT_EQ(xfrSetVolts(supply.fd(), 35.9), 0);
        EXPECT_EQ(xfrSetCurrent(supply.fd(), 45.0), 0);
        EXPECT_EQ(err.finish(), "");
        for (const char* text : {model.clear, model.outputOn, model.outputOff, model.out.text})
            EXPECT_NE(text, nullptr);
        const std::string crash(model.crashOff);
        ASSERT_FALSE(crash.empty());
        EXPECT_EQ(crash.back(), model.end);
        EXPECT_NE(crash.find(model.outputOff), std::string::npos);
    }
    EXPECT_EQ(xfrModelNamed("keithley"), nullptr);
    EXPECT_EQ(&xfrModel(), &XFR_XANTREX) << "the driver speaks the Xantrex supply until told otherwise";
}

TEST(XfrModels, ScpiCommandsEndWithALineFeedAndValuesAtALimitAreRefused) {
    UsingModel scpi(XFR_SCPI);
    const CommandCase cases[] = {
        {"clear", [](int fd, XfrError*) { return xfrInit(fd); }, 0, "*CLS\n", ""},
        {"on", [](int fd, XfrError*) { return xfrEnableOutput(fd); }, 0, "OUTP ON\n", ""},
        {"off", [](int fd, XfrError*) { return xfrDisableOutput(fd); }, 0, "OUTP OFF\n", ""},
        {"reset", [](int fd, XfrError*) { return xfrReset(fd); }, 0, "*RST\n", ""},
        {"volts", [](int fd, XfrError* error) { return xfrSetVolts(fd, 35.9, error); }, 0, "VOLT 35.9000\n", ""},
        {"current", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 45.0, error); }, 0, "CURR 45.0000\n", ""},
        {"current minus zero", [](int fd, XfrError* error) { return xfrSetCurrent(fd, -0.0, error); }, 0, "CURR 0.0000\n", ""},
        {"protection", [](int fd, XfrError* error) { return xfrOverVoltSet(fd, 39.0, error); }, 0, "VOLT:PROT 39.0000\n", ""},
        {"volts at the limit", [](int fd, XfrError* error) { return xfrSetVolts(fd, 40.0, error); }, -1, "",
         "xfr:88:err: xfrSetVolts(40.000000) >= 40.000000\n"},
        {"volts that round to the limit", [](int fd, XfrError* error) { return xfrSetVolts(fd, 39.99996, error); }, -1, "",
         "xfr:88:err: xfrSetVolts(39.999960) >= 40.000000\n"},
        {"volts just below", [](int fd, XfrError* error) { return xfrSetVolts(fd, 39.9999, error); }, 0, "VOLT 39.9999\n", ""},
        {"current at the limit", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 50.0, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
        {"current that rounds to the limit", [](int fd, XfrError* error) { return xfrSetCurrent(fd, 49.99996, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
        {"current not a number", [](int fd, XfrError* error) { return xfrSetCurrent(fd, NaN, error); }, -2, "",
         "xfr:112:Assertion failed on line 112 in file xfr\n"},
        // Commands the model has not: nothing goes out.
        {"vmax", [](int fd, XfrError* error) { return xfrVMax(fd, 30.0, error); }, -1, "", ""},
        {"imax", [](int fd, XfrError* error) { return xfrIMax(fd, 30.0, error); }, -1, "", ""},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.label);
        Supply supply;
        CaptureFd err(2);
        XfrError error;
        EXPECT_EQ(c.call(supply.fd(), &error), c.result);
        EXPECT_EQ(err.finish(), "");
        EXPECT_EQ(saidOf(error), c.messages);
        EXPECT_EQ(supply.received(), c.sent);
    }
}

// SCPI answers are bare values in any of its number forms, ended by a line
// feed or a carriage return and a line feed; the output also reads ON or
// OFF. Only an exact on or off is a state; a line that is no value is no
// answer.
TEST(XfrModels, ScpiAnswersReadInEveryNumberForm) {
    UsingModel scpi(XFR_SCPI);
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    struct OutCase {
        const char* answer;
        int result;
        int state;
    };
    const OutCase outCases[] = {
        {"1\n", 1, 1},
        {"0\n", 1, 0},
        {"ON\n", 1, 1},
        {"OFF\r\n", 1, 0},
        {"1\r\n", 1, 1},
        {"OUTP?\n0\n", 1, 0},  // an echo, then the answer
        {"+1\n", 1, XFR_OUT_NEITHER},
        {"1.0\n", 1, XFR_OUT_NEITHER},
        {"+1.00000E+00\n", 1, XFR_OUT_NEITHER},
        {"2\n", 1, XFR_OUT_NEITHER},
        {"on\n", 1, XFR_OUT_NEITHER},
        {"-113,\"Undefined header\"\n", 0, -7},
        {"OUT 1\r", 0, -7},
    };
    for (const OutCase& c : outCases) {
        SCOPED_TRACE(c.answer);
        Supply supply(std::map<std::string, std::string>{{"OUTP?\n", c.answer}});
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
        int state = -7;
        EXPECT_EQ(xfrReadBackOut(supply.fd(), &state), c.result);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(supply.received(), "OUTP?\n");
    }
    struct ValueCase {
        const char* answer;
        double value;
        double step;
    };
    const ValueCase valueCases[] = {
        {"45.0000\n", 45.0, 0.0001},
        {"45\n", 45.0, 1.0},
        {"+4.50000E+01\n", 45.0, 0.0001},
        {"4.5E1\r\n", 45.0, 1.0},
    };
    for (const ValueCase& c : valueCases) {
        SCOPED_TRACE(c.answer);
        Supply supply(std::map<std::string, std::string>{{"CURR?\n", c.answer}, {"MEAS:VOLT?\n", c.answer}});
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
        double amperes = UNTOUCHED;
        double step = UNTOUCHED;
        EXPECT_EQ(xfrReadBackISet(supply.fd(), &amperes, &step), 1);
        EXPECT_DOUBLE_EQ(amperes, c.value);
        EXPECT_DOUBLE_EQ(step, c.step);
        double volts = UNTOUCHED;
        CaptureFd out(1);
        EXPECT_EQ(xfrGetVOut(supply.fd(), &volts), 1);
        out.finish();
        EXPECT_DOUBLE_EQ(volts, c.value);
    }
}

// The error queue's answer gives its code and is kept as it came; the
// supply's name is its whole answer; a supply that says nothing gives -1
// within the read-back's wait.
TEST(XfrModels, ScpiErrorQueueAndIdentity) {
    UsingModel scpi(XFR_SCPI);
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    struct ErrorCase {
        const char* answer;  // null: none
        int result;
        int code;
        const char* kept;
    };
    const ErrorCase cases[] = {
        {"0,\"No error\"\n", 1, 0, "0,\"No error\""},
        {"+0,\"No error\"\r\n", 1, 0, "+0,\"No error\""},
        {"-222,\"Data out of range\"\n", 1, -222, "-222,\"Data out of range\""},
        {"0\n", 0, -7, ""},
        {nullptr, -1, -7, ""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.answer != nullptr ? c.answer : "no answer");
        std::map<std::string, std::string> answers;
        if (c.answer != nullptr) answers["SYST:ERR?\n"] = c.answer;
        Supply supply(answers);
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
        int code = -7;
        std::array<char, 64> kept{};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(xfrReadBackError(supply.fd(), &code, kept.data(), kept.size()), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_EQ(code, c.code);
        if (c.result == 1) {
            EXPECT_STREQ(kept.data(), c.kept);
        }
    }
    for (const char* identity : std::array<const char*, 2>{"MAKER,PSU-60,SN123,1.02\n", nullptr}) {
        SCOPED_TRACE(identity != nullptr ? identity : "no answer");
        std::map<std::string, std::string> answers;
        if (identity != nullptr) answers["*IDN?\n"] = identity;
        Supply supply(answers);
        ASSERT_TRUE(testsupport::waitUntil([&] { return supply.peer().connections() == 1; }));
        std::array<char, 160> said{};
        EXPECT_EQ(xfrIdentify(supply.fd(), said.data(), said.size()), identity != nullptr ? 1 : -1);
        EXPECT_STREQ(said.data(), identity != nullptr ? "MAKER,PSU-60,SN123,1.02" : "");
    }
    UsingModel xantrex(XFR_XANTREX);
    std::array<char, 16> said{};
    Supply supply;
    EXPECT_EQ(xfrIdentify(supply.fd(), said.data(), said.size()), -1) << "the Xantrex supply is not asked";
    EXPECT_EQ(supply.received(), "");
}

// The status queries by what they ask: an output answer is a state only
// when it is exactly on or off, whatever the model.
TEST(XfrModels, AnyQueryByWhatItAsks) {
    Setting quiet(QUIET_PORT_PROGRESS, 1);
    struct Case {
        const XfrModel* model;
        XfrAsk which;
        const char* query;
        const char* answer;
        int result;
        double value;
    };
    const Case cases[] = {
        {&XFR_XANTREX, XfrAsk::Out, "OUT?\r", "OUT 1\r", 1, 1},
        {&XFR_XANTREX, XfrAsk::Out, "OUT?\r", "OUT 0x1\r", 1, XFR_OUT_NEITHER},
        {&XFR_XANTREX, XfrAsk::Sts, "STS?\r", "STS 4\r", 1, 4},
        {&XFR_XANTREX, XfrAsk::IOut, "IOUT?\r", "IOUT 12.5000\r", 1, 12.5},
        {&XFR_SCPI, XfrAsk::Out, "OUTP?\n", "OFF\n", 1, 0},
        {&XFR_SCPI, XfrAsk::Protection, "VOLT:PROT?\n", "+3.90000E+01\n", 1, 39.0},
        {&XFR_SCPI, XfrAsk::Err, "SYST:ERR?\n", "-222,\"Data out of range\"\n", 1, -222},
        {&XFR_SCPI, XfrAsk::Sts, nullptr, nullptr, -1, UNTOUCHED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model->name) + " " + (c.query != nullptr ? c.query : "none"));
        UsingModel using_(*c.model);
        std::map<std::string, std::string> answers;
        if (c.query != nullptr) answers[c.query] = c.answer;
        Supply supply(answers);
        double value = UNTOUCHED;
        std::array<char, 32> answer{};
        CaptureFd out(1);
        EXPECT_EQ(xfrGet(supply.fd(), c.which, &value, answer.data(), answer.size()), c.result);
        out.finish();
        EXPECT_DOUBLE_EQ(value, c.value);
        EXPECT_EQ(supply.received(), c.query != nullptr ? c.query : "");
    }
}

}  // namespace

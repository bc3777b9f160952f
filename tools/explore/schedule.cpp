#include "schedule.h"

#include "supplymodel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace explore {

namespace {

// Pauses inside a reply are mostly well inside the quiet gap, sometimes
// well beyond it; never near it, where the line's timing could go either
// way.
int drawPause(Rng& rng, int shortPercent) {
    return rng.chance(shortPercent) ? rng.range(1, QUIET_GAP_MS * 2 / 5) : rng.range(QUIET_GAP_MS * 3, 1500);
}

std::string drawBytes(Rng& rng, int count, Who who) {
    static constexpr std::array<const char*, 12> PACK_BYTES{"0",  "7", "F",    "a", " ",  "\n",
                                                            "\r", "Z", "\x13", "-", "00", "\x7f"};
    static constexpr std::array<const char*, 8> SUPPLY_BYTES{"OUT 0\r", "OUT 1\r",        "\r", "ERR 1\r",
                                                             "0",       "ISET 45.0000\r", "\n", "OUT"};
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += who == Who::Pack ? rng.pick(PACK_BYTES) : rng.pick(SUPPLY_BYTES);
    return bytes;
}

// How a connection ends on the rig when nothing else is asked: closed, or
// the line hung up (mostly to be opened again at once, sometimes gone for
// a while).
void drawEnd(Rng& rng, Fault& f, Rig rig) {
    f.kind = rig == Rig::Tcp ? Kind::Close : Kind::Hangup;
    if (f.kind == Kind::Hangup && rng.chance(30)) {
        f.mode = 1;
        f.lastsMs = rng.chance(20) ? -1 : rng.range(2000, 25000);
    }
}

std::string quoted(const std::string& bytes) { return "\"" + printable(bytes) + "\""; }

std::string pieces(const Fault& f) {
    std::string text;
    for (std::size_t i = 0; i < f.cuts.size(); ++i) {
        text +=
            ", cut after byte " + std::to_string(f.cuts[i]) + " for " + std::to_string(f.pausesMs[i]) + " ms";
    }
    return text;
}

std::string lasting(const Fault& f) {
    if (f.lastsMs < 0) return " to the end";
    if (f.lastsMs == 0) return "";
    return " for " + std::to_string(f.lastsMs) + " ms";
}

std::string who(const Fault& f) { return whoName(f.who); }

// Each kind's own: its parameters' draw, its words, and what it does in a
// run. Kinds that share a way share its function.

// The connections.
std::string closedWhat(const Fault& f) { return who(f) + " connection closed"; }
std::string refusedWhat(const Fault& f) { return who(f) + " connection closed and connects refused"; }
std::string acceptCloseWhat(const Fault& f) {
    return who(f) + " connection closed and connects accepted then closed";
}
std::string noAcceptWhat(const Fault& f) { return who(f) + " connection closed and connects no longer accepted"; }
std::string hangupWhat(const Fault& f) { return who(f) + (f.mode == 0 ? " line hung up" : " line gone"); }
void endConnection(Surroundings& run, const Fault& f) { run.endConnection(f); }
void restoreConnection(Surroundings& run, const Fault& f) { run.restoreConnection(f); }

// What the instruments do.
std::string silentWhat(const Fault& f) { return who(f) + " silent"; }
std::string stopReadingWhat(const Fault& f) { return who(f) + " stops reading"; }
void stopReading(Surroundings& run, const Fault& f) { run.reading(f, false); }
void resumeReading(Surroundings& run, const Fault& f) { run.reading(f, true); }
std::string lostWriteWhat(const Fault& f) { return who(f) + "'s next command lost on the way"; }
void drawUnsolicited(Rng& rng, Fault& f, Rig) { f.bytes = drawBytes(rng, rng.range(1, 4), f.who); }
std::string unsolicitedWhat(const Fault& f) { return who(f) + " sends unsolicited " + quoted(f.bytes); }
void sendUnsolicited(Surroundings& run, const Fault& f) { run.send(f, f.bytes); }
void hold(Surroundings& run, const Fault& f) { run.hold(f); }
void release(Surroundings& run, const Fault& f) { run.release(f); }

// The pack's replies.
void drawCut(Rng& rng, Fault& f, Rig) {
    const int count = rng.range(1, 3);
    for (int i = 0; i < count; ++i) {
        // The 76th byte is the boundary that matters most.
        const int cut = rng.chance(30) ? REPLY_LENGTH - 1 : rng.range(1, REPLY_LENGTH - 1);
        const int pause = drawPause(rng, 80);
        if (std::find(f.cuts.begin(), f.cuts.end(), cut) != f.cuts.end()) continue;
        f.cuts.push_back(cut);
        f.pausesMs.push_back(pause);
    }
}
std::string cutWhat(const Fault& f) { return "the next reply" + pieces(f); }
void drawStray(Rng& rng, Fault& f, Rig) {
    f.bytes = drawBytes(rng, rng.range(1, 3), Who::Pack);
    const int place = rng.below(3);
    f.where = place == 0 ? 0 : place == 1 ? rng.range(1, REPLY_LENGTH - 1) : REPLY_LENGTH;
    if (rng.chance(60)) {
        f.cuts.push_back(REPLY_LENGTH);
        f.pausesMs.push_back(drawPause(rng, 75));
    } else if (rng.chance(50)) {
        f.cuts.push_back(rng.range(1, REPLY_LENGTH));
        f.pausesMs.push_back(drawPause(rng, 80));
    }
}
std::string strayWhat(const Fault& f) {
    return "the next reply with " + quoted(f.bytes) +
           (f.where == 0              ? " before it"
            : f.where == REPLY_LENGTH ? " after it"
                                      : " inside it, before byte " + std::to_string(f.where + 1)) +
           pieces(f);
}
void drawWrongLength(Rng& rng, Fault& f, Rig) {
    f.where = rng.chance(50) ? rng.range(60, REPLY_LENGTH - 1) : rng.range(REPLY_LENGTH + 1, 95);
    if (f.where > REPLY_LENGTH && rng.chance(50)) {
        f.cuts.push_back(REPLY_LENGTH);
        f.pausesMs.push_back(drawPause(rng, 80));
    }
}
std::string wrongLengthWhat(const Fault& f) {
    return "the next reply " + std::to_string(f.where) + " bytes long" + pieces(f);
}
void drawNonHex(Rng& rng, Fault& f, Rig) {
    static constexpr std::array<const char*, 12> BAD{"G", "g", " ", "-", "+", "x", "\t", "\n", "\r", ".", ":", "\xff"};
    const int count = rng.range(1, 2);
    for (int i = 0; i < count; ++i) f.bytes += rng.pick(BAD);
    f.where = rng.range(0, 74 - count);
}
std::string nonHexWhat(const Fault& f) {
    return "the next reply with " + quoted(f.bytes) + " at byte " + std::to_string(f.where + 1);
}
void shapeReply(Surroundings& run, const Fault& f) { run.shapeReply(f); }
void drawAlarm(Rng& rng, Fault& f, Rig) {
    f.reg = rng.below(3);
    if (f.reg == 0) {
        f.bit = rng.below(9);
    } else if (f.reg == 1) {
        f.bit = rng.below(8);
    } else {
        static constexpr std::array<int, 7> TRIPPING{4, 5, 6, 8, 12, 13, 14};
        f.bit = rng.chance(60) ? rng.pick(TRIPPING) : rng.below(16);
    }
    f.replies = rng.chance(30) ? -1 : rng.range(1, 5);
}
std::string alarmWhat(const Fault& f) {
    static constexpr std::array<const char*, 3> REGS{"temperature alert", "voltage alert", "status"};
    return std::string("alarm: ") + REGS[static_cast<std::size_t>(f.reg)] + " bit " + std::to_string(f.bit) +
           (f.replies < 0 ? " from the next reply on" : " in the next " + std::to_string(f.replies) + " replies");
}
void raiseAlarm(Surroundings& run, const Fault& f) { run.raiseAlarm(f); }

// The supply's answers.
void drawEcho(Rng& rng, Fault& f, Rig) {
    // Mostly inside the echo window, and mostly after the 10 ms a command's
    // send takes, where a reader that does not wait the window out meets
    // it; sometimes well beyond the window.
    if (rng.chance(85)) {
        f.answerMs = rng.chance(75) ? rng.range(25, ECHO_WINDOW_MS * 3 / 4) : rng.range(0, 24);
    } else {
        f.answerMs = rng.range(ECHO_WINDOW_MS * 2, 400);
    }
}
std::string echoWhat(const Fault& f) {
    return "supply echoes every command after " + std::to_string(f.answerMs) + " ms";
}
// An echo misleads only where the command echoed is not the answer: a
// supply that refuses to switch off, or one that answers nothing.
void echoCompanions(Rng& rng, std::vector<Fault>& faults) {
    if (!rng.chance(70)) return;
    faults.back().lastsMs = -1;
    Fault partner = faults.back();
    partner.kind = rng.chance(60) ? Kind::StuckOn : Kind::Silent;
    partner.lastsMs = -1;
    faults.push_back(partner);
}
void drawLate(Rng& rng, Fault& f, Rig) {
    f.answerMs = rng.chance(50) ? rng.range(150, READBACK_WAIT_MS * 4 / 5) : rng.range(700, 3000);
}
std::string lateWhat(const Fault& f) { return "supply answers " + std::to_string(f.answerMs) + " ms late"; }
void drawWrongAnswer(Rng& rng, Fault& f, Rig) { f.mode = rng.below(2); }
std::string wrongAnswerWhat(const Fault& f) {
    return f.mode == 0 ? "supply answers OUT? with the other state" : "supply answers with an error text";
}
std::string stuckOnWhat(const Fault&) { return "supply ignores OUT 0"; }

// The charger's process and surroundings.
void drawStopSignal(Rng& rng, Fault& f, Rig) { f.sig = rng.pick(STOP_SIGNAL_LIST); }
void drawCrashSignal(Rng& rng, Fault& f, Rig) { f.sig = rng.pick(CRASH_SIGNAL_LIST); }
std::string signalWhat(const Fault& f) { return std::string(kindName(f.kind)) + " " + signalName(f.sig); }
void sendSignal(Surroundings& run, const Fault& f) { run.signal(f); }
// A second signal comes while the stop's off command and read-back are
// under way.
int secondSignalDelay(Rng& rng, Moment) { return rng.range(1, 60); }
std::string stdoutStallWhat(const Fault&) { return "standard output not read"; }
void pauseOutput(Surroundings& run, const Fault&) { run.pauseOutput(true); }
void resumeOutput(Surroundings& run, const Fault&) { run.pauseOutput(false); }
std::string syslogStallWhat(const Fault&) { return "system log not read"; }
void pauseSystemLog(Surroundings& run, const Fault&) { run.pauseSystemLog(true); }
void resumeSystemLog(Surroundings& run, const Fault&) { run.pauseSystemLog(false); }
std::string diskFullWhat(const Fault&) { return "working directory full"; }
void fillWorkingDirectory(Surroundings& run, const Fault&) { run.fillWorkingDirectory(true); }
void emptyWorkingDirectory(Surroundings& run, const Fault&) { run.fillWorkingDirectory(false); }

// A stop signal as an instrument takes a command: mostly the supply's, and
// mostly one of start-up's (its first six are CLR, OUT 0, VSET, ISET, OUT 1
// and OUT? on a Xantrex supply; *IDN?, *CLS, OUTP OFF, VOLT, CURR and
// SYST:ERR? on one that speaks SCPI, OUTP ON and OUTP? following),
// sometimes later; half of them with a SIGKILL after it, as a service
// manager's stop that times out.
void drawSignalAtCommand(Rng& rng, Fault& f, Rig) {
    f.who = rng.chance(75) ? Who::Supply : Who::Pack;
    f.nth = f.who == Who::Supply && rng.chance(70) ? rng.range(1, 6) : rng.range(1, 14);
    f.sig = rng.pick(STOP_SIGNAL_LIST);
    if (rng.chance(50)) f.killMs = rng.chance(50) ? rng.range(10, 100) : rng.range(100, 2000);
}
int signalAtCommandDelay(Rng& rng, Moment) { return rng.range(0, 50); }
std::string signalAtCommandWhat(const Fault& f) {
    std::string text = signalName(f.sig);
    if (f.killMs >= 0) text += ", then SIGKILL " + std::to_string(f.killMs) + " ms later";
    return text;
}
std::string notifyFullWhat(const Fault&) { return "notify socket full and not read"; }
void pauseNotices(Surroundings& run, const Fault&) { run.pauseNotices(true); }
void resumeNotices(Surroundings& run, const Fault&) { run.pauseNotices(false); }
std::string directoryName(const Fault& f) {
    return f.where == WORKING_DIRECTORY ? "working directory" : "metrics directory";
}
void drawDirectory(Rng& rng, Fault& f, Rig) { f.where = rng.below(2); }
// A hang always ends: a file system that never answers again holds the
// charger's writer, and so its end, for good. A long one at a late poll
// holds the stop too.
void drawHang(Rng& rng, Fault& f, Rig rig) {
    drawDirectory(rng, f, rig);
    if (f.lastsMs < 0) f.lastsMs = rng.range(2000, 25000);
}
std::string hangWhat(const Fault& f) { return directoryName(f) + "'s file system hangs"; }
void holdFiles(Surroundings& run, const Fault& f) { run.tellFileSystem(f, "hold"); }
void passFiles(Surroundings& run, const Fault& f) { run.tellFileSystem(f, "pass"); }
std::string readOnlyWhat(const Fault& f) { return directoryName(f) + " read-only"; }
void refuseChanges(Surroundings& run, const Fault& f) { run.tellFileSystem(f, "erofs"); }
std::string fullWhat(const Fault& f) { return directoryName(f) + "'s file system full"; }
void refuseWrites(Surroundings& run, const Fault& f) { run.tellFileSystem(f, "enospc"); }
// The charge log mostly; the metrics file's temporary name gets a FIFO or
// a link (another file there is the charger's to write over).
void drawReplaced(Rng& rng, Fault& f, Rig) {
    f.where = rng.chance(70) ? WORKING_DIRECTORY : METRICS_DIRECTORY_OF_RUN;
    f.mode = rng.below(f.where == WORKING_DIRECTORY ? 3 : 2);
}
std::string replacedWhat(const Fault& f) {
    static constexpr std::array<const char*, 3> BY{"a FIFO", "a symbolic link", "another file"};
    return std::string(f.where == WORKING_DIRECTORY ? "the charge log" : "the metrics file's temporary name") +
           " replaced by " + BY[static_cast<std::size_t>(f.mode)];
}
void replaceFile(Surroundings& run, const Fault& f) { run.replaceFile(f); }

constexpr Moment FIRST = Moment::StartupWatch;
constexpr Moment POLL = Moment::Poll;
constexpr Moment REOPEN = Moment::Reopen;
constexpr Moment STOP = Moment::Stop;

}  // namespace

// The kinds, in the order of Kind. A new kind goes at the end: its name
// seeds its own draws, and the others' draws do not change.
const std::array<KindInfo, KIND_COUNT> KINDS{{
    // Either instrument's connection.
    {.kind = Kind::Close, .name = "close", .hits = Hits::Either, .earliest = FIRST, .latest = STOP,
     .event = true, .lasts = false, .told = true, .rigs = Rigs::Tcp, .endsConnection = true,
     .what = closedWhat, .start = endConnection},
    {.kind = Kind::Refuse, .name = "refuse", .hits = Hits::Either, .earliest = FIRST, .latest = STOP,
     .event = true, .lasts = true, .told = true, .rigs = Rigs::Tcp, .endsConnection = true,
     .what = refusedWhat, .start = endConnection, .end = restoreConnection},
    {.kind = Kind::AcceptClose, .name = "accept-close", .hits = Hits::Either, .earliest = FIRST,
     .latest = STOP, .event = true, .lasts = true, .told = true, .rigs = Rigs::Tcp, .endsConnection = true,
     .what = acceptCloseWhat, .start = endConnection, .end = restoreConnection},
    {.kind = Kind::NoAccept, .name = "no-accept", .hits = Hits::Either, .earliest = FIRST, .latest = STOP,
     .event = true, .lasts = true, .told = true, .rigs = Rigs::Tcp, .endsConnection = true,
     .what = noAcceptWhat, .start = endConnection, .end = restoreConnection},
    // A serial line's own fault is drawn more often than the rest, so that
    // its third of the runs has it at every moment.
    {.kind = Kind::Hangup, .name = "hang-up", .hits = Hits::Either, .earliest = FIRST, .latest = STOP,
     .event = true, .lasts = false, .told = true, .rigs = Rigs::Serial, .perMille = 300,
     .endsConnection = true, .draw = drawEnd, .what = hangupWhat, .start = endConnection,
     .end = restoreConnection},
    {.kind = Kind::Silent, .name = "silent", .hits = Hits::Either, .earliest = FIRST, .latest = STOP,
     .event = false, .lasts = true, .told = true, .what = silentWhat, .start = hold, .end = release},
    {.kind = Kind::StopReading, .name = "stop-reading", .hits = Hits::Either, .earliest = FIRST,
     .latest = STOP, .event = false, .lasts = true, .told = true, .what = stopReadingWhat,
     .start = stopReading, .end = resumeReading},
    {.kind = Kind::LostWrite, .name = "lost-write", .hits = Hits::Either, .earliest = FIRST, .latest = STOP,
     .event = false, .lasts = false, .told = false, .what = lostWriteWhat, .start = hold},
    {.kind = Kind::Unsolicited, .name = "unsolicited", .hits = Hits::Either, .earliest = FIRST,
     .latest = STOP, .event = true, .lasts = false, .told = true, .draw = drawUnsolicited,
     .what = unsolicitedWhat, .start = sendUnsolicited},
    // The pack's replies.
    {.kind = Kind::Cut, .name = "cut", .hits = Hits::Pack, .earliest = FIRST, .latest = REOPEN,
     .event = false, .lasts = false, .told = true, .onReply = true, .draw = drawCut, .what = cutWhat,
     .start = shapeReply},
    {.kind = Kind::Stray, .name = "stray", .hits = Hits::Pack, .earliest = FIRST, .latest = REOPEN,
     .event = false, .lasts = false, .told = true, .onReply = true, .draw = drawStray, .what = strayWhat,
     .start = shapeReply},
    {.kind = Kind::WrongLength, .name = "wrong-length", .hits = Hits::Pack, .earliest = FIRST,
     .latest = REOPEN, .event = false, .lasts = false, .told = true, .onReply = true,
     .draw = drawWrongLength, .what = wrongLengthWhat, .start = shapeReply},
    {.kind = Kind::NonHex, .name = "non-hex", .hits = Hits::Pack, .earliest = FIRST, .latest = REOPEN,
     .event = false, .lasts = false, .told = true, .onReply = true, .draw = drawNonHex, .what = nonHexWhat,
     .start = shapeReply},
    {.kind = Kind::Alarm, .name = "alarm", .hits = Hits::Pack, .earliest = FIRST, .latest = REOPEN,
     .event = false, .lasts = false, .told = true, .onReply = true, .draw = drawAlarm, .what = alarmWhat,
     .start = raiseAlarm},
    // The supply's answers.
    {.kind = Kind::Echo, .name = "echo", .hits = Hits::Supply, .earliest = FIRST, .latest = STOP,
     .event = false, .lasts = true, .told = true, .draw = drawEcho, .companions = echoCompanions,
     .what = echoWhat, .start = hold, .end = release},
    {.kind = Kind::Late, .name = "late", .hits = Hits::Supply, .earliest = FIRST, .latest = STOP,
     .event = false, .lasts = true, .told = true, .draw = drawLate, .what = lateWhat, .start = hold,
     .end = release},
    {.kind = Kind::WrongAnswer, .name = "wrong-answer", .hits = Hits::Supply, .earliest = FIRST,
     .latest = STOP, .event = false, .lasts = true, .told = true, .draw = drawWrongAnswer,
     .what = wrongAnswerWhat, .start = hold, .end = release},
    {.kind = Kind::StuckOn, .name = "stuck-on", .hits = Hits::Supply, .earliest = FIRST, .latest = STOP,
     .event = false, .lasts = true, .told = true, .what = stuckOnWhat, .start = hold, .end = release},
    // The charger's process and surroundings.
    {.kind = Kind::Signal, .name = "signal", .hits = Hits::Charger, .earliest = FIRST, .latest = REOPEN,
     .event = true, .lasts = false, .told = true, .stopsRun = true, .draw = drawStopSignal,
     .what = signalWhat, .start = sendSignal},
    {.kind = Kind::SecondSignal, .name = "second-signal", .hits = Hits::Charger, .earliest = STOP,
     .latest = STOP, .event = true, .lasts = false, .told = true, .draw = drawStopSignal,
     .delay = secondSignalDelay, .what = signalWhat, .start = sendSignal},
    {.kind = Kind::Crash, .name = "crash", .hits = Hits::Charger, .earliest = FIRST, .latest = STOP,
     .event = true, .lasts = false, .told = true, .stopsRun = true, .draw = drawCrashSignal,
     .what = signalWhat, .start = sendSignal},
    {.kind = Kind::StdoutStall, .name = "stdout-stall", .hits = Hits::Charger, .earliest = FIRST,
     .latest = STOP, .event = false, .lasts = true, .told = true, .what = stdoutStallWhat,
     .start = pauseOutput, .end = resumeOutput},
    {.kind = Kind::SyslogStall, .name = "syslog-stall", .hits = Hits::Charger, .earliest = FIRST,
     .latest = STOP, .event = false, .lasts = true, .told = true, .what = syslogStallWhat,
     .start = pauseSystemLog, .end = resumeSystemLog},
    {.kind = Kind::DiskFull, .name = "disk-full", .hits = Hits::Charger, .earliest = FIRST, .latest = STOP,
     .event = false, .lasts = true, .told = true, .what = diskFullWhat, .start = fillWorkingDirectory,
     .end = emptyWorkingDirectory},
    // The charger's surroundings.
    {.kind = Kind::SignalAtCommand, .name = "signal-at-command", .hits = Hits::Either, .earliest = FIRST,
     .latest = FIRST, .event = true, .lasts = false, .told = true, .perMille = 120, .stopsRun = true,
     .atCommand = true,
     .draw = drawSignalAtCommand, .delay = signalAtCommandDelay, .what = signalAtCommandWhat,
     .start = sendSignal},
    {.kind = Kind::NotifyFull, .name = "notify-full", .hits = Hits::Charger, .earliest = FIRST,
     .latest = POLL, .event = false, .lasts = true, .told = true, .what = notifyFullWhat,
     .start = pauseNotices, .end = resumeNotices},
    {.kind = Kind::FsHang, .name = "fs-hang", .hits = Hits::Charger, .earliest = POLL, .latest = POLL,
     .event = false, .lasts = true, .told = true, .perMille = 150, .onFileSystem = true, .draw = drawHang,
     .what = hangWhat, .start = holdFiles, .end = passFiles},
    {.kind = Kind::FsReadOnly, .name = "fs-read-only", .hits = Hits::Charger, .earliest = POLL,
     .latest = POLL, .event = false, .lasts = true, .told = true, .onFileSystem = true,
     .draw = drawDirectory, .what = readOnlyWhat, .start = refuseChanges, .end = passFiles},
    {.kind = Kind::FsFull, .name = "fs-full", .hits = Hits::Charger, .earliest = POLL, .latest = POLL,
     .event = false, .lasts = true, .told = true, .onFileSystem = true, .draw = drawDirectory,
     .what = fullWhat, .start = refuseWrites, .end = passFiles},
    {.kind = Kind::LogReplaced, .name = "log-replaced", .hits = Hits::Charger, .earliest = POLL,
     .latest = POLL, .event = true, .lasts = false, .told = true, .draw = drawReplaced,
     .what = replacedWhat, .start = replaceFile},
#ifdef EXPLORE_APPENDED_KIND
    {.kind = Kind::Appended, .name = "appended", .hits = Hits::Charger, .earliest = FIRST,
     .latest = Moment::Poll, .event = false, .lasts = true, .told = true},
#endif
}};

const KindInfo& kindInfo(Kind kind) { return KINDS[static_cast<std::size_t>(kind)]; }

bool isEvent(Kind kind) { return kindInfo(kind).event; }

namespace {

// FNV-1a of a kind's name: the same on every machine and compiler.
std::uint64_t nameHash(const char* name) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 0x100000001B3ULL;
    return hash;
}

Moment drawMoment(Rng& rng, const KindInfo& info) {
    return static_cast<Moment>(rng.range(static_cast<int>(info.earliest), static_cast<int>(info.latest)));
}

// A state is in force from its moment on; an event comes after its moment,
// within the watch, a poll, or shortly after a reopen or a stop (or just
// before the stop's signal).
int drawDelay(Rng& rng, const KindInfo& info, Moment moment) {
    if (info.delay != nullptr) return info.delay(rng, moment);
    switch (moment) {
        case Moment::StartupWatch:
            return rng.range(0, 450);
        case Moment::Poll:
            return info.hits == Hits::Pack ? 0 : rng.range(0, POLL_PAUSE_MS + 500);
        case Moment::Reopen:
            return info.event ? rng.range(0, 300) : 0;
        case Moment::Stop:
            return info.event && rng.chance(50) ? rng.range(10, 300) : 0;
        default:
            return 0;
    }
}

bool onRig(const KindInfo& info, Rig rig) {
    return info.rigs == Rigs::Both || (info.rigs == Rigs::Tcp) == (rig == Rig::Tcp);
}

Fault drawFault(Rng& rng, const KindInfo& info, int polls, Rig rig) {
    Fault f;
    f.kind = info.kind;
    f.moment = drawMoment(rng, info);
    f.who = info.hits == Hits::Supply ? Who::Supply
            : info.hits == Hits::Pack ? Who::Pack
            : rng.chance(50)          ? Who::Supply
                                      : Who::Pack;
    if (f.moment == Moment::Reopen && info.hits != Hits::Supply && info.hits != Hits::Pack) {
        // A fault of neither instrument waits for either one's reopen.
        f.who = rng.chance(50) ? Who::Supply : Who::Pack;
    }
    f.poll = f.moment == Moment::Poll ? rng.range(1, polls) : 0;
    f.delayMs = drawDelay(rng, info, f.moment);
    if (info.lasts) f.lastsMs = rng.chance(20) ? -1 : rng.range(2000, 25000);
    if (info.draw != nullptr) info.draw(rng, f, rig);
    return f;
}

}  // namespace

Schedule drawSchedule(std::uint64_t seed) {
    Rng rng{seed * 0x2545F4914F6CDD1DULL + 1};
    Schedule s;
    s.seed = seed;
    s.polls = rng.range(8, 18);
    s.stopDelayMs = rng.range(0, POLL_PAUSE_MS);
    s.stopSignal = rng.pick(STOP_SIGNAL_LIST);
    s.initialCharge = 86.0 + rng.below(135) / 10.0;
    s.stepSeconds = rng.range(30, 150);
    // A third of the runs on serial lines.
    s.rig = rng.chance(33) ? Rig::Serial : Rig::Tcp;
    // Each kind has its own draws, seeded by its name: whether the schedule
    // has it, and all of it when it does.
    bool ended = false;
    for (const KindInfo& kind : KINDS) {
        if (!onRig(kind, s.rig)) continue;
        Rng own{(seed * 0x2545F4914F6CDD1DULL + 1) ^ nameHash(kind.name)};
        if (own.below(1000) >= kind.perMille) continue;
        Fault f = drawFault(own, kind, s.polls, s.rig);
        // One signal ends the run; a second one is its own kind.
        if (kind.stopsRun && ended) continue;
        ended = ended || kind.stopsRun;
        // A reopen needs a connection that ended before it.
        if (f.moment == Moment::Reopen) {
            Fault close;
            drawEnd(own, close, s.rig);
            // A line that is gone comes back: there is a reopen to be had.
            if (close.lastsMs < 0) close.lastsMs = own.range(2000, 25000);
            close.who = f.who;
            close.moment = Moment::Poll;
            close.poll = own.range(1, s.polls > 3 ? s.polls - 2 : 1);
            close.delayMs = own.range(0, POLL_PAUSE_MS);
            s.faults.push_back(close);
        }
        s.faults.push_back(f);
        if (kind.companions != nullptr) kind.companions(own, s.faults);
    }
    // The supply's model from a stream of its own, as a kind's: the faults
    // a seed draws do not depend on it.
    Rng model{(seed * 0x2545F4914F6CDD1DULL + 1) ^ nameHash("supply model")};
    s.model = model.chance(50) ? sim::SupplyModel::Scpi : sim::SupplyModel::Xantrex;
    return s;
}

const char* kindName(Kind kind) { return kindInfo(kind).name; }

const char* momentName(Moment moment) {
    static constexpr std::array<const char*, MOMENT_COUNT> NAMES{"start-up watch", "read-back", "poll",
                                                                 "reopen", "stop"};
    return NAMES[static_cast<std::size_t>(moment)];
}

const char* rigName(Rig rig) { return rig == Rig::Tcp ? "TCP" : "serial lines"; }

const char* whoName(Who who) { return who == Who::Supply ? "supply" : "pack"; }

const char* signalName(int sig) {
    const char* name = sigabbrev_np(sig);
    static thread_local char text[16];
    std::snprintf(text, sizeof text, "SIG%s", name != nullptr ? name : "?");
    return text;
}

std::string describe(const Fault& f) {
    const KindInfo& info = kindInfo(f.kind);
    std::string when;
    if (info.atCommand) {
        when = std::string(whoName(f.who)) + "'s command " + std::to_string(f.nth);
    } else if (f.moment == Moment::Poll) {
        when = "poll " + std::to_string(f.poll);
    } else if (f.moment == Moment::Reopen) {
        when = std::string("reopen of the ") + whoName(f.who);
    } else {
        when = momentName(f.moment);
    }
    if (f.delayMs > 0) when += " +" + std::to_string(f.delayMs) + " ms";
    when += ": ";
    const std::string what = info.what != nullptr ? info.what(f) : info.name;
    return when + what + lasting(f);
}

std::string describe(const Schedule& s) {
    char head[200];
    std::snprintf(head, sizeof head,
                  "seed %llu, on %s: %d polls, then %s after %d ms; pack from %.1f %%, %d s a poll\n",
                  static_cast<unsigned long long>(s.seed), rigName(s.rig), s.polls, signalName(s.stopSignal),
                  s.stopDelayMs, s.initialCharge, s.stepSeconds);
    std::string text = head;
    text += std::string("supply model: ") + modelName(s.model) + "\n";
    for (const Fault& f : s.faults) text += "  " + describe(f) + "\n";
    return text;
}

}  // namespace explore

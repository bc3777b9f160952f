#include "schedule.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace explore {

// The kinds, in the order of Kind. A new kind goes at the end: its name
// seeds its own draws, and the others' draws do not change.
constexpr Moment FIRST = Moment::StartupWatch;
constexpr Moment REOPEN = Moment::Reopen;
constexpr Moment STOP = Moment::Stop;
const std::array<KindInfo, KIND_COUNT> KINDS{{
    // kind, name, hits, earliest, latest, event, lasts, told
    {Kind::Close, "close", Hits::Either, FIRST, STOP, true, false, true},
    {Kind::Refuse, "refuse", Hits::Either, FIRST, STOP, true, true, true},
    {Kind::AcceptClose, "accept-close", Hits::Either, FIRST, STOP, true, true, true},
    {Kind::NoAccept, "no-accept", Hits::Either, FIRST, STOP, true, true, true},
    {Kind::Hangup, "hang-up", Hits::Either, FIRST, STOP, true, false, true},
    {Kind::Silent, "silent", Hits::Either, FIRST, STOP, false, true, true},
    {Kind::StopReading, "stop-reading", Hits::Either, FIRST, STOP, false, true, true},
    {Kind::LostWrite, "lost-write", Hits::Either, FIRST, STOP, false, false, false},
    {Kind::Unsolicited, "unsolicited", Hits::Either, FIRST, STOP, true, false, true},
    {Kind::Cut, "cut", Hits::Pack, FIRST, REOPEN, false, false, true},
    {Kind::Stray, "stray", Hits::Pack, FIRST, REOPEN, false, false, true},
    {Kind::WrongLength, "wrong-length", Hits::Pack, FIRST, REOPEN, false, false, true},
    {Kind::NonHex, "non-hex", Hits::Pack, FIRST, REOPEN, false, false, true},
    {Kind::Alarm, "alarm", Hits::Pack, FIRST, REOPEN, false, false, true},
    {Kind::Echo, "echo", Hits::Supply, FIRST, STOP, false, true, true},
    {Kind::Late, "late", Hits::Supply, FIRST, STOP, false, true, true},
    {Kind::WrongAnswer, "wrong-answer", Hits::Supply, FIRST, STOP, false, true, true},
    {Kind::StuckOn, "stuck-on", Hits::Supply, FIRST, STOP, false, true, true},
    {Kind::Signal, "signal", Hits::Charger, FIRST, REOPEN, true, false, true},
    {Kind::SecondSignal, "second-signal", Hits::Charger, STOP, STOP, true, false, true},
    {Kind::Crash, "crash", Hits::Charger, FIRST, STOP, true, false, true},
    {Kind::StdoutStall, "stdout-stall", Hits::Charger, FIRST, STOP, false, true, true},
    {Kind::SyslogStall, "syslog-stall", Hits::Charger, FIRST, STOP, false, true, true},
    {Kind::DiskFull, "disk-full", Hits::Charger, FIRST, STOP, false, true, true},
#ifdef EXPLORE_APPENDED_KIND
    {Kind::Appended, "appended", Hits::Charger, FIRST, Moment::Poll, false, true, true},
#endif
}};

const KindInfo& kindInfo(Kind kind) { return KINDS[static_cast<std::size_t>(kind)]; }

namespace {

// FNV-1a of a kind's name: the same on every machine and compiler.
std::uint64_t nameHash(const char* name) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 0x100000001B3ULL;
    return hash;
}

// splitmix64: the same numbers from the same seed on every machine and
// compiler, which the standard library's distributions do not promise.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    int range(int low, int high) { return low + below(high - low + 1); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T, std::size_t N>
    T pick(const std::array<T, N>& items) {
        return items[static_cast<std::size_t>(below(static_cast<int>(N)))];
    }
};

bool isOneOf(Kind kind, std::initializer_list<Kind> kinds) {
    for (Kind k : kinds) {
        if (k == kind) return true;
    }
    return false;
}

bool supplyOnly(Kind kind) { return kindInfo(kind).hits == Hits::Supply; }

bool packOnly(Kind kind) { return kindInfo(kind).hits == Hits::Pack; }

Moment drawMoment(Rng& rng, Kind kind) {
    const KindInfo& info = kindInfo(kind);
    return static_cast<Moment>(rng.range(static_cast<int>(info.earliest), static_cast<int>(info.latest)));
}

// A state is in force from its moment on; an event comes after its moment,
// within the watch, a poll, or shortly after a reopen or a stop (or just
// before the stop's signal).
int drawDelay(Rng& rng, Kind kind, Moment moment) {
    switch (moment) {
        case Moment::StartupWatch:
            return rng.range(0, 450);
        case Moment::Poll:
            return packOnly(kind) ? 0 : rng.range(0, POLL_PAUSE_MS + 500);
        case Moment::Reopen:
            return isEvent(kind) ? rng.range(0, 300) : 0;
        case Moment::Stop:
            // A second signal comes while the stop's off command and
            // read-back are under way.
            if (kind == Kind::SecondSignal) return rng.range(1, 60);
            return isEvent(kind) && rng.chance(50) ? rng.range(10, 300) : 0;
        default:
            return 0;
    }
}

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

void drawParameters(Rng& rng, Fault& f, int polls) {
    if (kindInfo(f.kind).lasts) f.lastsMs = rng.chance(20) ? -1 : rng.range(2000, 25000);
    switch (f.kind) {
        case Kind::Cut: {
            const int pieces = rng.range(1, 3);
            for (int i = 0; i < pieces; ++i) {
                // The 76th byte is the boundary that matters most.
                const int cut = rng.chance(30) ? REPLY_LENGTH - 1 : rng.range(1, REPLY_LENGTH - 1);
                const int pause = drawPause(rng, 80);
                if (std::find(f.cuts.begin(), f.cuts.end(), cut) != f.cuts.end()) continue;
                f.cuts.push_back(cut);
                f.pausesMs.push_back(pause);
            }
            break;
        }
        case Kind::Stray: {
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
            break;
        }
        case Kind::WrongLength:
            f.where = rng.chance(50) ? rng.range(60, REPLY_LENGTH - 1) : rng.range(REPLY_LENGTH + 1, 95);
            if (f.where > REPLY_LENGTH && rng.chance(50)) {
                f.cuts.push_back(REPLY_LENGTH);
                f.pausesMs.push_back(drawPause(rng, 80));
            }
            break;
        case Kind::NonHex: {
            static constexpr std::array<const char*, 12> BAD{"G",  "g",  " ",  "-", "+", "x",
                                                             "\t", "\n", "\r", ".", ":", "\xff"};
            const int count = rng.range(1, 2);
            for (int i = 0; i < count; ++i) f.bytes += rng.pick(BAD);
            f.where = rng.range(0, 74 - count);
            break;
        }
        case Kind::Unsolicited:
            f.bytes = drawBytes(rng, rng.range(1, 4), f.who);
            break;
        case Kind::Alarm:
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
            break;
        case Kind::Signal:
        case Kind::SecondSignal:
            f.sig = rng.pick(STOP_SIGNAL_LIST);
            break;
        case Kind::Crash:
            f.sig = rng.pick(CRASH_SIGNAL_LIST);
            break;
        case Kind::Echo:
            // Mostly inside the echo window, and mostly after the 10 ms a
            // command's send takes, where a reader that does not wait the
            // window out meets it; sometimes well beyond the window.
            if (rng.chance(85)) {
                f.answerMs = rng.chance(75) ? rng.range(25, ECHO_WINDOW_MS * 3 / 4) : rng.range(0, 24);
            } else {
                f.answerMs = rng.range(ECHO_WINDOW_MS * 2, 400);
            }
            break;
        case Kind::Late:
            f.answerMs = rng.chance(50) ? rng.range(150, READBACK_WAIT_MS * 4 / 5) : rng.range(700, 3000);
            break;
        case Kind::WrongAnswer:
            f.mode = rng.below(2);
            break;
        default:
            break;
    }
    (void)polls;
}

// Whether the rig has the kind: a serial line is hung up; it is never
// refused, accepted and closed or left unanswered, as a port is.
bool onRig(Kind kind, Rig rig) {
    const bool tcpOnly = isOneOf(kind, {Kind::Close, Kind::Refuse, Kind::AcceptClose, Kind::NoAccept});
    return rig == Rig::Tcp ? kind != Kind::Hangup : !tcpOnly;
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

Fault drawFault(Rng& rng, Kind kind, int polls, Rig rig) {
    Fault f;
    f.kind = kind;
    f.moment = drawMoment(rng, f.kind);
    f.who = supplyOnly(f.kind) ? Who::Supply
            : packOnly(f.kind) ? Who::Pack
            : rng.chance(50)   ? Who::Supply
                               : Who::Pack;
    if (f.moment == Moment::Reopen && !supplyOnly(f.kind) && !packOnly(f.kind)) {
        // A fault of neither instrument waits for either one's reopen.
        f.who = rng.chance(50) ? Who::Supply : Who::Pack;
    }
    f.poll = f.moment == Moment::Poll ? rng.range(1, polls) : 0;
    f.delayMs = drawDelay(rng, f.kind, f.moment);
    if (f.kind == Kind::Hangup) {
        drawEnd(rng, f, rig);
    } else {
        drawParameters(rng, f, polls);
    }
    return f;
}

}  // namespace

bool isEvent(Kind kind) { return kindInfo(kind).event; }

namespace {

bool ends(Kind kind) { return kind == Kind::Signal || kind == Kind::Crash; }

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
        if (!onRig(kind.kind, s.rig)) continue;
        Rng own{(seed * 0x2545F4914F6CDD1DULL + 1) ^ nameHash(kind.name)};
        // A serial line's own fault is drawn more often than the rest, so
        // that its third of the runs has it at every moment.
        const int perMille = kind.kind == Kind::Hangup && s.rig == Rig::Serial ? 300 : 90;
        if (own.below(1000) >= perMille) continue;
        Fault f = drawFault(own, kind.kind, s.polls, s.rig);
        // One signal ends the run; a second one is its own kind.
        if (ends(f.kind) && ended) continue;
        ended = ended || ends(f.kind);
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
        // An echo misleads only where the command echoed is not the
        // answer: a supply that refuses to switch off, or one that answers
        // nothing.
        if (f.kind == Kind::Echo && own.chance(70)) {
            s.faults.back().lastsMs = -1;
            Fault partner = f;
            partner.kind = own.chance(60) ? Kind::StuckOn : Kind::Silent;
            partner.lastsMs = -1;
            s.faults.push_back(partner);
        }
    }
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

namespace {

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

}  // namespace

std::string describe(const Fault& f) {
    std::string when;
    switch (f.moment) {
        case Moment::Poll:
            when = "poll " + std::to_string(f.poll);
            break;
        case Moment::Reopen:
            when = std::string("reopen of the ") + whoName(f.who);
            break;
        default:
            when = momentName(f.moment);
    }
    if (f.delayMs > 0) when += " +" + std::to_string(f.delayMs) + " ms";
    when += ": ";
    const std::string who = whoName(f.who);
    std::string what;
    switch (f.kind) {
        case Kind::Close:
            what = who + " connection closed";
            break;
        case Kind::Refuse:
            what = who + " connection closed and connects refused";
            break;
        case Kind::AcceptClose:
            what = who + " connection closed and connects accepted then closed";
            break;
        case Kind::NoAccept:
            what = who + " connection closed and connects no longer accepted";
            break;
        case Kind::Hangup:
            what = who + (f.mode == 0 ? " line hung up" : " line gone");
            break;
        case Kind::Silent:
            what = who + " silent";
            break;
        case Kind::StopReading:
            what = who + " stops reading";
            break;
        case Kind::LostWrite:
            what = who + "'s next command lost on the way";
            break;
        case Kind::Unsolicited:
            what = who + " sends unsolicited " + quoted(f.bytes);
            break;
        case Kind::Cut:
            what = "the next reply" + pieces(f);
            break;
        case Kind::Stray:
            what = "the next reply with " + quoted(f.bytes) +
                   (f.where == 0              ? " before it"
                    : f.where == REPLY_LENGTH ? " after it"
                                              : " inside it, before byte " + std::to_string(f.where + 1)) +
                   pieces(f);
            break;
        case Kind::WrongLength:
            what = "the next reply " + std::to_string(f.where) + " bytes long" + pieces(f);
            break;
        case Kind::NonHex:
            what = "the next reply with " + quoted(f.bytes) + " at byte " + std::to_string(f.where + 1);
            break;
        case Kind::Alarm: {
            static constexpr std::array<const char*, 3> REGS{"temperature alert", "voltage alert", "status"};
            what = std::string("alarm: ") + REGS[static_cast<std::size_t>(f.reg)] + " bit " +
                   std::to_string(f.bit) +
                   (f.replies < 0 ? " from the next reply on"
                                  : " in the next " + std::to_string(f.replies) + " replies");
            break;
        }
        case Kind::Echo:
            what = "supply echoes every command after " + std::to_string(f.answerMs) + " ms";
            break;
        case Kind::Late:
            what = "supply answers " + std::to_string(f.answerMs) + " ms late";
            break;
        case Kind::WrongAnswer:
            what = f.mode == 0 ? "supply answers OUT? with the other state"
                               : "supply answers with an error text";
            break;
        case Kind::StuckOn:
            what = "supply ignores OUT 0";
            break;
        case Kind::Signal:
        case Kind::SecondSignal:
        case Kind::Crash:
            what = std::string(kindName(f.kind)) + " " + signalName(f.sig);
            break;
        case Kind::StdoutStall:
            what = "standard output not read";
            break;
        case Kind::SyslogStall:
            what = "system log not read";
            break;
        case Kind::DiskFull:
            what = "working directory full";
            break;
        default:
            // A kind with nothing more to say than its name.
            for (const KindInfo& k : KINDS) {
                if (k.kind == f.kind) what = k.name;
            }
            break;
    }
    return when + what + lasting(f);
}

std::string describe(const Schedule& s) {
    char head[200];
    std::snprintf(head, sizeof head,
                  "seed %llu, on %s: %d polls, then %s after %d ms; pack from %.1f %%, %d s a poll\n",
                  static_cast<unsigned long long>(s.seed), rigName(s.rig), s.polls, signalName(s.stopSignal),
                  s.stopDelayMs, s.initialCharge, s.stepSeconds);
    std::string text = head;
    for (const Fault& f : s.faults) text += "  " + describe(f) + "\n";
    return text;
}

}  // namespace explore

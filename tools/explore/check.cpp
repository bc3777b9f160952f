#include "check.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "supplymodel.h"

namespace explore {

namespace {

using namespace std::chrono_literals;

// The rules the checker holds the charger to are stated here, from the
// rules themselves, and never taken from the charger's headers (stages.h,
// packbits.h): a fault in the charger's own constants must not hide itself
// from the check. So are the supply's commands: each model's on, off,
// output query and stage-current command are read as supplymodel.h states
// them from the model's own command language, not as the charger's driver
// (src/xfr) writes them.
//
// An alarm trips on any temperature or voltage alert bit, or on one of the
// status bits Main Fuse, Safe Operating Area, Overcurrent, Overvoltage,
// Battery Cold Limit, Heatsink Hot Limit and Battery Hot Limit.
constexpr unsigned TRIPPING_STATUS = 0x0010 | 0x0020 | 0x0040 | 0x0100 | 0x1000 | 0x2000 | 0x4000;
// The charge currents the supply may be set to, one per stage, A.
constexpr double STAGE_AMPERES[] = {45.0, 22.5, 12.5, 7.5};

// How far a record's time, in whole seconds, may be from its reply's on the
// charger's clock: the second cut off, and a busy machine's delays.
constexpr double RECORD_TIME_SLACK_S = 2.5;

// A command an instrument received: its text without the line end.
struct Command {
    Clock::time_point at;
    std::string text;
    int connection;
};

// The commands of an instrument's events, less the ones it threw away as
// lost on the way.
std::vector<Command> commandsOf(const std::vector<Event>& events, const std::vector<LostCommand>& lost,
                                Who who) {
    std::vector<Command> commands;
    Commands reader;
    for (const Event& e : events) {
        reader.take(e, [&](const std::string& text) { commands.push_back({e.at, text, e.connection}); });
    }
    for (const LostCommand& l : lost) {
        if (l.who != who) continue;
        const std::string text = l.command.substr(0, l.command.find_first_of("\r\n"));
        // The latest command of that text that arrived before it was thrown away.
        for (auto c = commands.rbegin(); c != commands.rend(); ++c) {
            if (c->text == text && c->at <= l.at) {
                commands.erase(std::next(c).base());
                break;
            }
        }
    }
    return commands;
}

// Bytes the pack sent close enough together that a reader waiting out the
// quiet gap takes them as one.
struct Burst {
    Clock::time_point from;
    Clock::time_point to;
    std::string bytes;
    int request;     // the status request it followed (0: before the first)
    bool ambiguous;  // a pause in it, or around it, too near the gap to say
};

std::vector<Burst> burstsOf(const std::vector<Event>& events) {
    const auto gap = real(QUIET_GAP_MS);
    const auto near = [gap](Clock::duration pause) { return pause > gap * 6 / 10 && pause < gap * 16 / 10; };
    std::vector<Burst> bursts;
    int request = 0;
    int connection = -1;
    bool newRequest = false;
    Commands commands;
    for (const Event& e : events) {
        if (e.kind == Event::Kind::Received) {
            // A status request splits what came before it from what follows:
            // the charger throws stale bytes away before it asks.
            commands.take(e, [&](const std::string& text) {
                if (text != "@RQ") return;
                ++request;
                newRequest = true;
            });
            continue;
        }
        if (e.kind != Event::Kind::Sent) continue;
        const bool joins =
            !bursts.empty() && !newRequest && e.connection == connection && e.at - bursts.back().to < gap;
        if (!bursts.empty() && !newRequest && e.connection == connection && near(e.at - bursts.back().to)) {
            bursts.back().ambiguous = true;
        }
        if (joins) {
            bursts.back().bytes += e.bytes;
            bursts.back().to = e.at;
        } else {
            const bool ambiguous =
                !bursts.empty() && e.connection == connection && near(e.at - bursts.back().to);
            bursts.push_back({e.at, e.at, e.bytes, request, ambiguous});
        }
        newRequest = false;
        connection = e.connection;
    }
    return bursts;
}

// The values a charge-log record carries.
struct Values {
    double gauge = 0;
    double current = 0;
    int humidity = 0;
    int balance = 0;
    int tempAlert = 0;
    int voltAlert = 0;
    int status = 0;
};

bool operator==(const Values& a, const Values& b) {
    return std::fabs(a.gauge - b.gauge) < 0.006 && std::fabs(a.current - b.current) < 0.006 &&
           a.humidity == b.humidity && a.balance == b.balance && a.tempAlert == b.tempAlert &&
           a.voltAlert == b.voltAlert && a.status == b.status;
}

// The reading of 77 bytes as the pack's reply lays it out: 24 fields of
// hexadecimal digits (blanks allowed on a field's left) and 3 bytes not
// read. False when it is not one.
bool readingOf(const std::string& bytes, Values* v) {
    if (bytes.size() != static_cast<std::size_t>(REPLY_LENGTH)) return false;
    static constexpr int WIDTHS[24] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2,
                                       2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4};
    int fields[24];
    std::size_t at = 0;
    for (int i = 0; i < 24; ++i) {
        const std::string field = bytes.substr(at, static_cast<std::size_t>(WIDTHS[i]));
        at += static_cast<std::size_t>(WIDTHS[i]);
        const std::size_t digits = field.find_first_not_of(' ');
        if (digits == std::string::npos) return false;
        int value = 0;
        for (std::size_t k = digits; k < field.size(); ++k) {
            const char c = field[k];
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            value = value * 16 + d;
        }
        fields[i] = value;
    }
    v->gauge = fields[0] / 100.0;
    v->current = static_cast<std::int16_t>(fields[9]) / 100.0;
    v->humidity = fields[19];
    v->balance = fields[20];
    v->tempAlert = fields[21];
    v->voltAlert = fields[22];
    v->status = fields[23];
    return true;
}

bool trips(const Values& v) {
    return v.tempAlert != 0 || v.voltAlert != 0 || (static_cast<unsigned>(v.status) & TRIPPING_STATUS) != 0;
}

struct Record {
    std::string line;
    Values values;
    long long time = -1;  // seconds on the charger's clock; -1 when unread
};

// The checker's own reading of the charge log, not chargeplot's parser
// (tools/chargeplot/chargelog.h, which the tools that show a log use): that
// one is built with the charger's headers (stages.h) and takes a carriage
// return at a line's end; here a record is every field and nothing after
// them, or none, so that a record the charger wrote wrongly matches no
// reply.
std::vector<Record> recordsOf(const std::string& log) {
    std::vector<Record> records;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        Record r{line, {}};
        unsigned balance, temp, volt, status;
        int used = -1;
        if (std::sscanf(line.c_str(), "%lld,%lf,%lf,%d,%x,%x,%x,%x%n", &r.time, &r.values.gauge,
                        &r.values.current, &r.values.humidity, &balance, &temp, &volt, &status, &used) == 8 &&
            used == static_cast<int>(line.size())) {
            r.values.balance = static_cast<int>(balance);
            r.values.tempAlert = static_cast<int>(temp);
            r.values.voltAlert = static_cast<int>(volt);
            r.values.status = static_cast<int>(status);
        } else {
            r.values.gauge = -1;  // matches nothing
            r.time = -1;
        }
        records.push_back(r);
    }
    return records;
}

// Lines of what the charger wrote, each with the time its end was read.
std::vector<Timed> linesOf(const std::vector<Timed>& chunks) {
    std::vector<Timed> lines;
    std::string pending;
    for (const Timed& chunk : chunks) {
        pending += chunk.text;
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back({chunk.at, pending.substr(0, end)});
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty() && !chunks.empty()) lines.push_back({chunks.back().at, pending});
    return lines;
}

class Checker {
   public:
    Checker(const Schedule& schedule, const RunRecord& run)
        : s_(schedule), run_(run), wire_(supplyWire(schedule.model)) {
        supply_ = commandsOf(run.supply, run.lost, Who::Supply);
        pack_ = commandsOf(run.pack, run.lost, Who::Pack);
        for (const Command& c : pack_) {
            if (c.text == "@RQ") requests_.push_back(c.at);
        }
        bursts_ = burstsOf(run.pack);
        errLines_ = linesOf(run.err);
        outLines_ = linesOf(run.out);
        records_ = recordsOf(run.chargeLog);
    }

    Verdict verdict() {
        findTrip();
        outputOn();
        startOnce();
        currents();
        records();
        offAfterAlarm();
        offAtStop();
        confirmations();
        cadence();
        ready();
        files();
        offAfterKill();
        return verdict_;
    }

   private:
    long long ms(Clock::time_point at) const { return chargerMs(run_, at); }

    // What a supply command does to the output, in the schedule's model.
    bool is(const std::string& text, OutputCommand what) const { return wire_.output(text) == what; }
    bool setsCurrent(const std::string& text) const {
        double amperes = -1;
        return wire_.setsCurrent(text, &amperes);
    }
    std::string when(Clock::time_point at) const { return "at " + std::to_string(ms(at)) + " ms"; }

    void violation(const char* rule, const std::string& detail) {
        verdict_.violations.push_back({rule, detail});
    }
    void undetectable(const char* rule, const std::string& detail) {
        verdict_.undetectable.push_back({rule, detail});
    }

    // Whether a fault of one of kinds, on who (any instrument when not
    // given), was in force at some time in [from, to].
    bool faultDuring(std::initializer_list<Kind> kinds, Clock::time_point from, Clock::time_point to,
                     std::optional<Who> who = std::nullopt) const {
        for (std::size_t i = 0; i < s_.faults.size(); ++i) {
            const Fault& f = s_.faults[i];
            const FaultWindow& w = run_.windows[i];
            if (!w.started || (who && f.who != *who)) continue;
            if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) continue;
            const auto end = w.to.value_or(Clock::time_point::max());
            if (w.from <= to && end >= from) return true;
        }
        return false;
    }

    // Whether the supply's serial line was gone at some time in [from, to].
    bool lineGoneDuring(Clock::time_point from, Clock::time_point to) const {
        for (std::size_t i = 0; i < s_.faults.size(); ++i) {
            const Fault& f = s_.faults[i];
            const FaultWindow& w = run_.windows[i];
            if (!w.started || f.kind != Kind::Hangup || f.mode != 1 || f.who != Who::Supply) continue;
            if (w.from <= to && w.to.value_or(Clock::time_point::max()) >= from) return true;
        }
        return false;
    }

    // The faults of the charger's surroundings that excuse no delay: its
    // files and its notices must never hold the poll or the stop.
    static bool excusesNoDelay(Kind kind) {
        return kind == Kind::NotifyFull || kind == Kind::FsHang || kind == Kind::FsReadOnly ||
               kind == Kind::FsFull || kind == Kind::LogReplaced;
    }

    // Whether a fault of either instrument was in force in [from, to], or
    // its effects still were (a poll after it at most).
    bool instrumentFaultDuring(Clock::time_point from, Clock::time_point to) const {
        for (std::size_t i = 0; i < s_.faults.size(); ++i) {
            const FaultWindow& w = run_.windows[i];
            if (!w.started || kindInfo(s_.faults[i].kind).hits == Hits::Charger) continue;
            const auto end = w.to ? *w.to + real(POLL_PAUSE_MS + RECEIVE_WAIT_MS) : Clock::time_point::max();
            if (w.from <= to && end >= from) return true;
        }
        return false;
    }

    // Whether a fault of the charge log's own files (its directory full,
    // held, read-only, or the log replaced) was in force in [from, to].
    bool logFilesFaultDuring(Clock::time_point from, Clock::time_point to) const {
        for (std::size_t i = 0; i < s_.faults.size(); ++i) {
            const Fault& f = s_.faults[i];
            const FaultWindow& w = run_.windows[i];
            if (!w.started) continue;
            const bool ofLog = f.kind == Kind::DiskFull ||
                               (kindInfo(f.kind).onFileSystem && f.where == WORKING_DIRECTORY);
            if (ofLog && w.from <= to && w.to.value_or(Clock::time_point::max()) >= from) return true;
        }
        return false;
    }

    bool anyFaultDuring(Clock::time_point from, Clock::time_point to) const {
        for (std::size_t i = 0; i < s_.faults.size(); ++i) {
            const FaultWindow& w = run_.windows[i];
            if (!w.started || excusesNoDelay(s_.faults[i].kind)) continue;
            // A fault's effects outlast it by a poll at most.
            const auto end = w.to ? *w.to + real(POLL_PAUSE_MS + RECEIVE_WAIT_MS) : Clock::time_point::max();
            if (w.from <= to && end >= from) return true;
        }
        return false;
    }

    Clock::time_point endOfRun() const { return run_.exitAt.value_or(Clock::now()); }

    // The first moment the charger had an alarm to act on: a tripping
    // record, a whole tripping reply it acted on, or its own word.
    void findTrip() {
        // Its word comes after its off command: the alarm came with the
        // reply of the poll the word was said in.
        for (const Timed& line : errLines_) {
            if (line.text.find("ALARM from the battery pack") == std::string::npos) continue;
            for (Clock::time_point request : requests_) {
                if (request <= line.at) trip_ = request;
            }
            if (!trip_) trip_ = line.at;
            break;
        }
        for (const Burst& b : bursts_) {
            Values v;
            if (!readingOf(b.bytes, &v) || !trips(v)) continue;
            const auto next = nextRequest(b.request);
            const bool actedOn = std::any_of(records_.begin(), records_.end(),
                                             [&](const Record& r) { return r.values == v; }) ||
                                 std::any_of(supply_.begin(), supply_.end(), [&](const Command& c) {
                                     return c.at > b.to && c.at < next && setsCurrent(c.text);
                                 });
            if (actedOn && (!trip_ || b.to < *trip_)) trip_ = b.to;
            if (actedOn) break;
        }
    }

    Clock::time_point nextRequest(int request) const {
        if (request >= 0 && static_cast<std::size_t>(request) < requests_.size())
            return requests_[static_cast<std::size_t>(request)];
        return endOfRun();
    }

    void outputOn() {
        int count = 0;
        for (const Command& c : supply_) {
            if (!is(c.text, OutputCommand::On)) continue;
            const std::string on = "\"" + c.text + "\"";
            const bool delayed = faultDuring({Kind::StopReading}, run_.start, c.at, Who::Supply);
            if (++count == 2) violation(RULE_OUTPUT_ON, "a second " + on + " " + when(c.at));
            if (!requests_.empty() && c.at > requests_.front()) {
                (delayed
                     ? undetectable(RULE_OUTPUT_ON, on + " read late by a supply that stopped reading")
                     : violation(RULE_OUTPUT_ON, on + " " + when(c.at) + " after the first status request " +
                                                     when(requests_.front())));
            }
            if (trip_ && c.at > *trip_)
                violation(RULE_OUTPUT_ON, on + " " + when(c.at) + " after the alarm " + when(*trip_));
            // A command already on its way when the signal came is no fault;
            // a signal sent while the charger was held still has none on
            // its way.
            if (run_.stopAt && c.at > *run_.stopAt + (run_.stopExact ? 0ms : 2ms) && !delayed)
                violation(RULE_OUTPUT_ON,
                          on + " " + when(c.at) + " after the stop signal " + when(*run_.stopAt));
        }
    }

    void startOnce() {
        const auto count =
            std::count_if(pack_.begin(), pack_.end(), [](const Command& c) { return c.text == "@AC"; });
        if (count > 1) violation(RULE_START_ONCE, "@AC received " + std::to_string(count) + " times");
    }

    void currents() {
        double last = 1e9;
        for (const Command& c : supply_) {
            double amperes = -1;
            if (!wire_.setsCurrent(c.text, &amperes)) continue;
            const bool stage = std::find(std::begin(STAGE_AMPERES), std::end(STAGE_AMPERES),
                                                   amperes) != std::end(STAGE_AMPERES);
            if (!stage) violation(RULE_CURRENTS, "\"" + c.text + "\" " + when(c.at) + " is no stage current");
            if (stage && amperes > last) {
                char text[120];
                std::snprintf(text, sizeof text, "%.1f A %s after %.1f A", amperes, when(c.at).c_str(), last);
                violation(RULE_CURRENTS, text);
            }
            if (stage) last = amperes;
        }
    }

    bool genuine(const Burst& b) const {
        for (const PackReading& r : run_.readings) {
            if (r.request == b.request) return r.reply == b.bytes;
        }
        return false;
    }

    // Whether the record's time is that of the poll the burst came in: a
    // record is written as its reply is taken, and polls are 5 s apart, so
    // a stale reply of the poll before, with the same values, is not its.
    bool inPoll(const Record& record, const Burst& burst) const {
        if (record.time < 0) return true;
        const double at = static_cast<double>(run_.startUnixMs + chargerMs(run_, burst.to)) / 1000.0;
        return std::fabs(static_cast<double>(record.time) - at) <= RECORD_TIME_SLACK_S;
    }

    void records() {
        std::vector<int> matchedBy(bursts_.size(), -1);
        std::size_t after = 0;  // records follow the replies in order
        const bool lossSaid = std::any_of(errLines_.begin(), errLines_.end(), [](const Timed& l) {
            return l.text.find("records are lost") != std::string::npos ||
                   l.text.find("; they are lost") != std::string::npos;
        });
        for (std::size_t r = 0; r < records_.size(); ++r) {
            const Record& record = records_[r];
            std::optional<std::size_t> found;
            bool reused = false;
            for (std::size_t b = after; b < bursts_.size(); ++b) {
                Values v;
                if (!readingOf(bursts_[b].bytes, &v) || !(v == record.values) || !inPoll(record, bursts_[b]))
                    continue;
                if (matchedBy[b] >= 0) {
                    reused = true;
                    continue;
                }
                found = b;
                break;
            }
            if (!found) {
                const bool ambiguous =
                    std::any_of(bursts_.begin(), bursts_.end(), [](const Burst& b) { return b.ambiguous; });
                const std::string what = "record \"" + record.line +
                                         "\" is no 77-byte reply the pack sent whole" +
                                         (reused ? " (a second record of one reply)" : "");
                (ambiguous ? undetectable(RULE_RECORDS, what + "; a pause near the quiet gap")
                           : violation(RULE_RECORDS, what));
                continue;
            }
            matchedBy[*found] = static_cast<int>(r);
            after = *found;
            if (!genuine(bursts_[*found])) {
                undetectable(RULE_RECORDS,
                             "record \"" + record.line +
                                 "\" is of 77 bytes that were not a reply, with silence around them");
            }
        }
        // Every whole reply the charger acted on (a current command in its
        // poll) has its record.
        for (std::size_t b = 0; b < bursts_.size(); ++b) {
            const Burst& burst = bursts_[b];
            if (matchedBy[b] >= 0 || !genuine(burst) || lossSaid) continue;
            const auto next = nextRequest(burst.request);
            const bool actedOn = std::any_of(supply_.begin(), supply_.end(), [&](const Command& c) {
                return c.at > burst.to && c.at < next && setsCurrent(c.text);
            });
            if (!actedOn || faultDuring({Kind::StopReading}, burst.from, next, Who::Supply)) continue;
            // Another 77 bytes in the same poll may be what it acted on.
            const bool other = std::any_of(bursts_.begin(), bursts_.end(), [&](const Burst& o) {
                return &o != &burst && o.request == burst.request && o.bytes.size() == burst.bytes.size();
            });
            if (other) continue;
            const std::string what = "the reply of status request " + std::to_string(burst.request) +
                                     " was acted on and has no record, with no word of records lost";
            // A record is written by the writer thread after the poll's
            // safety work, and one the log's file system held or refused
            // waits there, its loss said at a later poll: a crash in the
            // same poll, or while the file system failed, takes both the
            // record and the word.
            if (run_.crash && run_.stopAt &&
                (next >= *run_.stopAt || logFilesFaultDuring(burst.to, *run_.stopAt))) {
                undetectable(RULE_RECORDS, what + "; a crash came before the writer could write it or say");
                continue;
            }
            violation(RULE_RECORDS, what);
        }
    }

    void offAfterAlarm() {
        if (!trip_) return;
        for (const Command& c : supply_) {
            if (c.at <= *trip_ || !setsCurrent(c.text)) continue;
            const bool offBefore = std::any_of(supply_.begin(), supply_.end(), [&](const Command& o) {
                return is(o.text, OutputCommand::Off) && o.at > *trip_ && o.at <= c.at;
            });
            if (offBefore) continue;
            const bool lost = std::any_of(run_.lost.begin(), run_.lost.end(), [&](const LostCommand& l) {
                return l.who == Who::Supply && l.at > *trip_ && l.at <= c.at;
            });
            if (lost || faultDuring({Kind::StopReading}, *trip_ - real(1000), c.at, Who::Supply)) {
                undetectable(RULE_TRIP, "the current command " + when(c.at) +
                                            " after the alarm met a lost or unread line");
            } else {
                violation(RULE_TRIP, "\"" + c.text + "\" " + when(c.at) + " after the alarm " + when(*trip_) +
                                         " with no " + wire_.off + " before it");
            }
            return;
        }
    }

    void offAtStop() {
        if (!run_.stopAt) return;
        const auto stop = *run_.stopAt;
        const auto end = endOfRun();
        const bool supplyTold = std::any_of(run_.supply.begin(), run_.supply.end(), [&](const Event& e) {
            return e.kind == Event::Kind::Received && e.at <= stop + 2ms;
        });
        if (!supplyTold) {
            // A crash's one try at the off command goes to whatever
            // connection the charger holds; the rule is a stop's.
            if (run_.crash) return;
            for (const auto* events : {&run_.supply, &run_.pack}) {
                for (const Event& e : *events) {
                    // What comes after the charger's end is the unit's stop command's.
                    if (e.kind == Event::Kind::Received && e.at > stop + 2ms && e.at <= end) {
                        violation(RULE_STOP, std::string("a stop before the first supply command, yet the ") +
                                                 (events == &run_.supply ? "supply" : "pack") + " got \"" +
                                                 e.bytes.substr(0, 20) + "\" " + when(e.at));
                        return;
                    }
                }
            }
            return;
        }
        // A SIGKILL may come before the stop's off: the unit's stop command
        // then switches it off (offAfterKill).
        if (run_.sigkillAt) return;
        const bool off = std::any_of(supply_.begin(), supply_.end(), [&](const Command& c) {
            return is(c.text, OutputCommand::Off) && c.at > stop;
        });
        if (off) return;
        // A supply that cannot be reached gets nothing; a crash's one try
        // reaches only a connection that never ended.
        const std::initializer_list<Kind> unreachable{Kind::Refuse, Kind::AcceptClose, Kind::NoAccept,
                                                      Kind::StopReading, Kind::LostWrite};
        if (faultDuring(unreachable, stop - real(RECEIVE_WAIT_MS), end, Who::Supply) ||
            lineGoneDuring(stop - real(RECEIVE_WAIT_MS), end) || supplyCommandLostAfter(stop)) {
            undetectable(RULE_STOP, std::string("no ") + wire_.off +
                                        " after the stop, to a supply that could not be reached");
            return;
        }
        // The charger was already ending of itself (a failed start-up
        // switches the output off before it exits) when the signal came:
        // the supply really was off after its last command.
        if (run_.exitAt && !WIFSIGNALED(run_.waitStatus) && !run_.output.empty() && !run_.output.back().on &&
            std::any_of(supply_.begin(), supply_.end(),
                        [&](const Command& c) { return is(c.text, OutputCommand::Off) && c.at <= stop; }))
            return;
        if (run_.crash) {
            const bool ended = faultDuring({Kind::Close, Kind::Refuse, Kind::AcceptClose, Kind::NoAccept,
                                            Kind::Hangup, Kind::StopReading, Kind::LostWrite},
                                           run_.start, end, Who::Supply);
            if (ended) return;
        }
        violation(RULE_STOP, std::string("no ") + wire_.off + " reached the supply after " +
                                 signalName(run_.stopSignal) + " " + when(stop));
    }

    // Whether the line lost a supply command after from: a lost write takes
    // the next command whenever it comes, however long after its moment.
    bool supplyCommandLostAfter(Clock::time_point from) const {
        return std::any_of(run_.lost.begin(), run_.lost.end(),
                           [&](const LostCommand& l) { return l.who == Who::Supply && l.at > from; });
    }

    // When an answer was due: the peer's timetable keeps whole milliseconds.
    static Clock::time_point dueOf(const SupplyAnswer& a) {
        return a.asked + std::chrono::duration_cast<std::chrono::milliseconds>(real(a.delayMs));
    }

    // When the supply's answer went out: its bytes first sent once due.
    Clock::time_point sentAt(const SupplyAnswer& a) const {
        const auto due = dueOf(a);
        for (const Event& e : run_.supply) {
            if (e.kind == Event::Kind::Sent && e.at >= due - 1ms && e.bytes == a.text) return e.at;
        }
        return due;
    }

    // The supply's output state when it took the query that arrived at q.
    std::optional<bool> stateAt(Clock::time_point q) const {
        for (const OutputState& o : run_.output) {
            if (o.at >= q && is(o.command, OutputCommand::Query)) return o.on;
        }
        return std::nullopt;
    }

    void confirmations() {
        // "read back 0", "it reads back OUT 1" (or the model's own name of
        // its output query before the state), "reads back its output on".
        static const std::regex readBack(
            R"(read(?:s)? back (?:[A-Z]+ )?([01])\b|reads back its output (on|off))");
        static const std::regex currentSent(R"(charge current ([0-9.]+) A sent)");
        for (const Timed& line : errLines_) {
            std::smatch m;
            if (std::regex_search(line.text, m, readBack)) {
                const bool claim = m[1].matched ? m[1].str() == "1" : m[2].str() == "on";
                checkReadBack("\"" + line.text + "\"", line.at, claim);
            }
            if (std::regex_search(line.text, m, currentSent)) checkCurrentSent(line, std::stod(m[1].str()));
        }
        // The pack's start command goes out only once start-up has read the
        // supply's output back as on: it says so as plainly as a message.
        // Its query is start-up's, the first; a pack that was not reading
        // may have taken the command long after it was sent.
        const auto first = std::find_if(supply_.begin(), supply_.end(),
                                        [&](const Command& c) { return is(c.text, OutputCommand::Query); });
        for (const Command& c : pack_) {
            if (c.text != "@AC" || first == supply_.end()) continue;
            checkReadBack(std::string("the start command to the pack (start-up read the output back on after ") +
                              wire_.on + ")",
                          c.at, true, first->at);
            break;
        }
    }

    // A read-back the charger says gave claim, said at time at: true when
    // the supply answered its last query with its real state, and that
    // state was the claim.
    void checkReadBack(const std::string& what, Clock::time_point at, bool claim,
                       std::optional<Clock::time_point> query = std::nullopt) {
        // By default the last query before the word.
        const bool given = query.has_value();
        for (const Command& c : supply_) {
            if (!given && is(c.text, OutputCommand::Query) && c.at <= at) query = c.at;
        }
        const std::string said = what + " " + when(at);
        if (!query) {
            violation(RULE_CONFIRM, said + ", yet the supply never got " + wire_.outputQuery);
            return;
        }
        const std::optional<bool> state = stateAt(*query);
        const bool answered =
            std::any_of(run_.answers.begin(), run_.answers.end(), [&](const SupplyAnswer& a) {
                return a.kind == SupplyAnswer::Kind::Genuine && is(a.query, OutputCommand::Query) &&
                       a.asked >= *query && a.asked < *query + 50ms && dueOf(a) <= at + 2ms;
            });
        if (answered && state && *state == claim) return;
        // An answer that lied, an echo later than the window, an answer
        // later than the read-back's wait, or bytes nobody asked for: no
        // reader of the line can tell them from the answer.
        const auto from = *query - real(3000);
        bool spoiled = faultDuring({Kind::WrongAnswer}, from, at, Who::Supply) ||
                       faultDuring({Kind::Unsolicited}, *query - real(100), at, Who::Supply);
        for (const SupplyAnswer& a : run_.answers) {
            const auto due = dueOf(a);
            if (due < from || due > at + 2ms) continue;
            // An echo's delay as it went out: a busy machine sends it late.
            if (a.kind == SupplyAnswer::Kind::Echo && sentAt(a) - a.asked >= real(ECHO_WINDOW_MS * 4 / 5))
                spoiled = true;
            // The answer to an earlier query, come while this one waits.
            if (a.kind == SupplyAnswer::Kind::Genuine && a.asked < *query &&
                due >= *query - real(QUIET_GAP_MS))
                spoiled = true;
        }
        std::string truth = std::string(", while the supply's output was ") +
                            (state && *state ? "on" : "off") + " when it got " + wire_.outputQuery + " " +
                            when(*query);
        if (!answered) truth += " and it did not answer that query";
        (spoiled ? undetectable(RULE_CONFIRM, said + truth) : violation(RULE_CONFIRM, said + truth));
    }

    void checkCurrentSent(const Timed& line, double amperes) {
        Clock::time_point opened = run_.start;
        for (const Event& e : run_.supply) {
            if (e.kind == Event::Kind::Accepted && e.at <= line.at) opened = e.at;
        }
        const bool received = std::any_of(supply_.begin(), supply_.end(), [&](const Command& c) {
            double value = -1;
            return c.at >= opened && c.at <= line.at + 100ms && wire_.setsCurrent(c.text, &value) &&
                   std::fabs(value - amperes) < 1e-3;
        });
        if (received) return;
        const std::string said = "\"" + line.text + "\" " + when(line.at) + ", yet the supply did not get it";
        if (faultDuring({Kind::LostWrite, Kind::StopReading, Kind::Hangup}, opened, line.at, Who::Supply)) {
            undetectable(RULE_CONFIRM, said + " (lost or unread on the way)");
        } else {
            violation(RULE_CONFIRM, said);
        }
    }

    void cadence() {
        // The charger's own time between requests: the pause, the reply's
        // wait, a read-back; and room for a busy machine.
        const auto bound = real(POLL_PAUSE_MS + RECEIVE_WAIT_MS + READBACK_WAIT_MS + 1000) + 300ms;
        const auto hangBound = real(POLL_PAUSE_MS + 1000) + 300ms;
        for (std::size_t i = 1; i < requests_.size(); ++i) {
            const auto from = requests_[i - 1];
            const auto to = requests_[i];
            // While a file system hangs, the polls keep their cadence within
            // a second, unless an instrument's fault delayed them.
            if (faultDuring({Kind::FsHang}, from, to) && !instrumentFaultDuring(from - real(POLL_PAUSE_MS), to)) {
                if (to - from <= hangBound) continue;
            } else if (to - from <= bound || anyFaultDuring(from - real(POLL_PAUSE_MS), to)) {
                continue;
            }
            violation(RULE_CADENCE, "status requests " + when(from) + " and " + when(to) + ", " +
                                        std::to_string(ms(to) - ms(from)) +
                                        " ms apart with both instruments answering");
        }
        if (run_.killed) {
            violation(RULE_CADENCE,
                      "the charger did not end after the stop signal " + when(*run_.stopAt) + "; killed");
            return;
        }
        if (!run_.stopAt || !run_.exitAt || *run_.exitAt < *run_.stopAt || run_.sigkillAt) return;
        const bool faulted = anyFaultDuring(*run_.stopAt - real(RECEIVE_WAIT_MS), *run_.exitAt);
        const auto limit = real(faulted ? STOP_DEADLINE_MS : READBACK_WAIT_MS + 1000) + 500ms;
        // A writer held by a file system that hangs may keep the process
        // from ending until it answers: the stop is then done when its off
        // has been read back (the last supply command before the end).
        auto done = *run_.exitAt;
        if (faultDuring({Kind::FsHang}, *run_.stopAt, *run_.exitAt)) {
            done = *run_.stopAt;
            for (const Command& c : supply_) {
                if (c.at > *run_.stopAt && c.at <= *run_.exitAt) done = c.at + real(READBACK_WAIT_MS);
            }
        }
        if (done - *run_.stopAt > limit) {
            violation(RULE_CADENCE, "the stop took " + std::to_string(ms(done) - ms(*run_.stopAt)) + " ms");
        }
    }

    // The service manager hears READY=1 once the charger has started the
    // pack, never before; one dropped while its socket was full is heard
    // once the socket reads again and a poll has passed.
    void ready() {
        std::optional<Clock::time_point> started;
        Commands reader;
        for (const Event& e : run_.pack) {
            reader.take(e, [&](const std::string& text) {
                if (text == "@AC" && !started) started = e.at;
            });
        }
        std::optional<Clock::time_point> heard;
        for (const Timed& notice : run_.notices) {
            if (notice.text.starts_with("READY=1\n")) {
                heard = notice.at;
                break;
            }
        }
        if (heard && (!started || *heard < *started - 100ms)) {
            // A pack that was not reading took its start command late.
            if (!faultDuring({Kind::StopReading, Kind::LostWrite}, run_.start, *heard, Who::Pack))
                violation(RULE_READY, "READY=1 " + when(*heard) + " before the pack got its start command");
            return;
        }
        if (heard || !started) return;
        Clock::time_point reads = *started;
        for (std::size_t i = 0; i < s_.faults.size(); ++i) {
            const FaultWindow& w = run_.windows[i];
            if (s_.faults[i].kind != Kind::NotifyFull || !w.started) continue;
            if (!w.to) return;
            reads = std::max(reads, *w.to);
        }
        // Two status requests after it: a whole poll, with its notice, passed.
        const auto after = std::count_if(requests_.begin(), requests_.end(), [&](Clock::time_point r) {
            return r > reads + real(QUIET_GAP_MS) && r < endOfRun();
        });
        if (after >= 2)
            violation(RULE_READY, "READY=1 never heard, though the pack was started " + when(*started) +
                                      " and the notify socket read from " + when(reads));
    }

    // No record lands anywhere but in a charge log the charger made itself.
    void files() {
        for (const std::string& stray : run_.strayWrites) violation(RULE_FILES, stray);
    }

    // After a SIGKILL the unit's stop command switches the supply off.
    void offAfterKill() {
        if (!run_.sigkillAt || run_.output.empty() || !run_.output.back().on) return;
        const auto from = *run_.sigkillAt;
        const auto end = Clock::time_point::max();
        const std::initializer_list<Kind> unreachable{Kind::StuckOn,     Kind::Refuse,     Kind::AcceptClose,
                                                      Kind::NoAccept,    Kind::StopReading, Kind::LostWrite};
        if (faultDuring(unreachable, from, end, Who::Supply) || lineGoneDuring(from, end) ||
            supplyCommandLostAfter(from)) {
            undetectable(RULE_STOP, std::string("the supply's output on after the SIGKILL and the unit's stop "
                                                "command, at a supply that could not be reached or refused ") +
                                        wire_.off);
            return;
        }
        violation(RULE_STOP, "the supply's output was on at the end, after SIGKILL " + when(from) +
                                 " and the unit's stop command" +
                                 (run_.stopCommandAt ? " " + when(*run_.stopCommandAt) : std::string()));
    }

    const Schedule& s_;
    const RunRecord& run_;
    const SupplyWire& wire_;
    std::vector<Command> supply_;
    std::vector<Command> pack_;
    std::vector<Clock::time_point> requests_;
    std::vector<Burst> bursts_;
    std::vector<Timed> errLines_;
    std::vector<Timed> outLines_;
    std::vector<Record> records_;
    std::optional<Clock::time_point> trip_;
    Verdict verdict_;
};

std::string transcript(const RunRecord& run, const std::vector<Event>& events) {
    static constexpr const char* KINDS[] = {
        "accepted", "refused", "received", "sent", "closed by the charger", "hung up"};
    std::string text;
    for (const Event& e : events) {
        char head[80];
        std::snprintf(head, sizeof head, "%8lld ms  #%d %-9s ", chargerMs(run, e.at), e.connection,
                      KINDS[static_cast<int>(e.kind)]);
        text += head + printable(e.bytes) + "\n";
    }
    return text;
}

std::string timedText(const RunRecord& run, const std::vector<Timed>& chunks) {
    std::string text;
    for (const Timed& line : linesOf(chunks)) {
        char head[24];
        std::snprintf(head, sizeof head, "%8lld ms  ", chargerMs(run, line.at));
        text += head + line.text + "\n";
    }
    return text;
}

}  // namespace

Verdict check(const Schedule& schedule, const RunRecord& run) { return Checker(schedule, run).verdict(); }

std::string report(const Schedule& schedule, const RunRecord& run, const Verdict& verdict) {
    std::string text =
        "seed " + std::to_string(schedule.seed) + "\n\nschedule:\n" + describe(schedule) + "\n";
    for (const Finding& f : verdict.violations) text += "VIOLATION " + f.rule + ": " + f.detail + "\n";
    for (const Finding& f : verdict.undetectable) text += "undetectable " + f.rule + ": " + f.detail + "\n";
    for (const std::string& note : run.notes) text += "note: " + note + "\n";
    text += "\nfaults in force (charger ms):\n";
    for (std::size_t i = 0; i < schedule.faults.size(); ++i) {
        const FaultWindow& w = run.windows[i];
        text += "  " + describe(schedule.faults[i]) + ": ";
        text += !w.started
                    ? "never started\n"
                    : "from " + std::to_string(chargerMs(run, w.from)) + " to " +
                          (w.to ? std::to_string(chargerMs(run, *w.to)) : std::string("the end")) + "\n";
    }
    if (run.stopAt)
        text += "stop signal " + std::string(signalName(run.stopSignal)) + " at " +
                std::to_string(chargerMs(run, *run.stopAt)) + " ms\n";
    if (run.exitAt) {
        text += "charger ended at " + std::to_string(chargerMs(run, *run.exitAt)) + " ms: ";
        text += WIFSIGNALED(run.waitStatus) ? std::string("by ") + signalName(WTERMSIG(run.waitStatus))
                                            : "exit status " + std::to_string(WEXITSTATUS(run.waitStatus));
        text += run.killed ? " (killed after the stop's deadline)\n" : "\n";
    }
    const bool lines = schedule.rig == Rig::Serial;
    text += "\nsupply (" + (lines ? std::string(SUPPLY_LINE) : "port " + std::to_string(SUPPLY_PORT)) +
            "):\n" + transcript(run, run.supply);
    text += "\npack (" + (lines ? std::string(PACK_LINE) : "port " + std::to_string(PACK_PORT)) + "):\n" +
            transcript(run, run.pack);
    text += "\nsupply output state after each command:\n";
    for (const OutputState& o : run.output) {
        char line[120];
        std::snprintf(line, sizeof line, "%8lld ms  %-14s %s\n", chargerMs(run, o.at), o.command.c_str(),
                      o.on ? "on" : "off");
        text += line;
    }
    text += "\ncharge log:\n" + run.chargeLog;
    text += "\nstandard error:\n" + timedText(run, run.err);
    text += "\nsystem log:\n" + timedText(run, run.syslog);
    text += "\nnotices to the service manager:\n" + timedText(run, run.notices);
    if (run.sigkillAt)
        text += "\nSIGKILL at " + std::to_string(chargerMs(run, *run.sigkillAt)) + " ms; the unit's stop command:\n" +
                run.stopCommandOutput;
    text += "\nstandard output:\n" + timedText(run, run.out);
    return text;
}

}  // namespace explore

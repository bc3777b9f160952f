/*
 * Implements the bench's instrument behaviour as plain functions of their arguments. Scheduled
 * alarms are OR'd into a pack reading, and the pack's three commands are dispatched against a
 * bench's model. Replies can be resized or garbled, bytes split into timed pieces, and wrong
 * supply answers built in either model's syntax. Only packCommand changes state: the pack's
 * enabled flag, the request counter and the model's time.
 */
#include "sim/instrument.h"

#include <algorithm>
#include <utility>

namespace sim {

PackReading withAlarms(PackReading reading, const std::vector<RaisedAlarm>& alarms, long number) {
    for (const RaisedAlarm& alarm : alarms) {
        // An alarm is in force for requests from through from+count-1, and a negative count has no
        // end. For example, from 3 with count 2 covers requests 3 and 4.
        if (number < alarm.from || (alarm.count >= 0 && number >= alarm.from + alarm.count)) continue;
        int& reg = alarm.reg == AlarmRegister::TempAlert   ? reading.tempAlert
                   : alarm.reg == AlarmRegister::VoltAlert ? reading.voltAlert
                                                           : reading.status;
        // Bits are OR'd, so alarms on the same register combine and bits the reading already has
        // stay set.
        reg |= static_cast<int>(alarm.bits);
    }
    return reading;
}

PackCommand packCommand(Instruments* bench, std::string_view text, double stepSeconds,
                        const std::vector<RaisedAlarm>& alarms, PackReading* reading) {
    if (text == "@AC") {
        bench->pack.enabled = true;
        return PackCommand::Enable;
    }
    if (text == "@AF") {
        bench->pack.enabled = false;
        return PackCommand::Disable;
    }
    if (text != "@RQ") return PackCommand::Unknown;
    // The pre-increment makes the first request number 1, matching the numbering RaisedAlarm.from
    // uses.
    const long number = ++bench->requests;
    if (stepSeconds > 0.0) advance(&bench->supply, &bench->pack, stepSeconds);
    // The pack's current as of now, however little time went by.
    advance(&bench->supply, &bench->pack, 0.0);
    *reading = withAlarms(readPack(bench->pack), alarms, number);
    return PackCommand::Request;
}

std::string withLength(std::string reply, int length) {
    // A negative length gives an empty reply.
    if (length < REPLY_LENGTH) {
        reply.resize(static_cast<std::size_t>(std::max(0, length)));
    } else if (length > REPLY_LENGTH) {
        // For example, REPLY_LENGTH+2 inserts "ZZ" at offset 74, ahead of the reply's last
        // characters.
        reply.insert(74, std::string(static_cast<std::size_t>(length - REPLY_LENGTH), 'Z'));
    }
    return reply;
}

std::string garbled(std::string reply) {
    // The first 74 characters become 'G's. A shorter reply is replaced whole and comes back 74
    // characters long.
    reply.replace(0, std::min<std::size_t>(74, reply.size()), std::string(74, 'G'));
    return reply;
}

std::vector<Piece> cutInPieces(const std::string& bytes, const std::vector<int>& cuts,
                               const std::vector<std::chrono::microseconds>& pauses) {
    std::vector<std::pair<int, std::chrono::microseconds>> ordered;
    for (std::size_t i = 0; i < cuts.size() && i < pauses.size(); ++i)
        ordered.emplace_back(cuts[i], pauses[i]);
    // The pairs are sorted by offset, with ties broken by pause, so cuts may come in any order;
    // pairs beyond the shorter vector are dropped.
    std::sort(ordered.begin(), ordered.end());
    std::vector<Piece> pieces;
    std::size_t from = 0;
    std::chrono::microseconds at{0};
    const auto piece = [&](std::size_t to) {
        pieces.push_back(
            {std::chrono::duration_cast<std::chrono::milliseconds>(at), bytes.substr(from, to - from)});
    };
    for (auto [cut, pause] : ordered) {
        // Offsets are clamped to 0..size, and a cut at or before the previous one is skipped along
        // with its pause. For example, 10 bytes with cuts {4,2} and pauses {1ms,3ms} give [0,2) at
        // 0, [2,4) at 3ms and [4,10) at 4ms.
        const auto to = std::min<std::size_t>(static_cast<std::size_t>(std::max(0, cut)), bytes.size());
        if (to <= from) continue;
        piece(to);
        from = to;
        at += pause;
    }
    if (from < bytes.size()) piece(bytes.size());
    return pieces;
}

std::string wrongAnswer(const std::string& query, const std::string& answer, bool outputOn, bool errorText,
                        SupplyModel model) {
    if (model == SupplyModel::Scpi) {
        if (errorText) return "-113,\"Undefined header\"\n";
        // The output query is answered with the opposite of the real state.
        if (query == "OUTP?") return outputOn ? "0\n" : "1\n";
        return "99.0000\n";
    }
    if (errorText) return "ERR 1\r";
    if (query == "OUT?") return outputOn ? "OUT 0\r" : "OUT 1\r";
    // The answer's first word is kept, so "VSET 35.9000" becomes "VSET 99.0000".
    return answer.substr(0, answer.find(' ')) + " 99.0000\r";
}

}  // namespace sim

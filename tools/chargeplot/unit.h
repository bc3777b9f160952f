// What systemd says of a rig's charger: how its unit's last run ended. The
// view of a rig's state directory asks it, so that a charger that was
// stopped (its stop command confirmed the supply off) is told from one that
// was killed, crashed or whose host went down.
#pragma once

#include <string>
#include <vector>

struct UnitState {
    std::string unit;         // charger-NAME.service
    bool known = false;       // systemd answered, and the unit is installed
    std::string activeState;  // "active", "inactive", "failed", ...
    std::string result;       // "success", "signal", "exit-code", "core-dump", ...
    int mainCode = 0;         // how the charger's process ended: CLD_EXITED, CLD_KILLED, CLD_DUMPED
    int mainStatus = 0;       // its exit status, or the signal that ended it
    long long endedAt = 0;    // Unix time the unit became inactive or failed; 0: not known
};

// The unit whose state directory dir is (/var/lib/charger-NAME for
// charger-NAME.service, /var/lib/charger for charger.service), or an empty
// text for any other directory.
std::string unitOfStateDirectory(const std::string& dir);

// Asks systemd (systemctl show) for the units' states, each of whose
// StateDirectory must be its name. A unit systemd does not have, and every
// unit when systemctl is missing, does not answer within 2 s or fails (no
// systemd), comes back not known.
std::vector<UnitState> queryUnits(const std::vector<std::string>& units);

// The system's boot time (Unix time), or 0 when it cannot be read.
long long bootTime();

// How a unit's run ended, for a charge log whose latest record is at
// lastRecord: sets ended (the run ended after that record) and properly (it
// was stopped, and its stop command confirmed the supply off), and returns
// the words ("stopped, supply confirmed off", "failed at 2026-05-02
// 07:02:11: the charger was killed by SIGKILL"), or an empty text when the
// unit's state says nothing of this log's end (not known, running, or an
// end before the record).
std::string unitEnd(const UnitState& state, long long lastRecord, long long booted, bool* ended,
                    bool* properly);

// Whether systemd has the unit running (or starting, or stopping).
bool unitRuns(const UnitState& state);

// "2026-05-02 07:02:11", local time: the one format of a moment in the view.
std::string localMoment(long long seconds);

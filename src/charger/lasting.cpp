// Lasting faults: when to say them.
#include "charger/lasting.h"

FaultNews faultSeen(LastingFault* fault, long long nowMs, long long amount) {
    if (!fault->active) {
        *fault = LastingFault{true, nowMs, nowMs, 1, amount};
        return FaultNews::Started;
    }
    fault->times += 1;
    fault->amount += amount;
    if (nowMs - fault->toldMs < LASTING_REMINDER_MS) return FaultNews::None;
    fault->toldMs = nowMs;
    return FaultNews::Reminder;
}

bool faultCleared(LastingFault* fault) {
    const bool was = fault->active;
    fault->active = false;
    return was;
}

long long faultSeconds(const LastingFault& fault, long long nowMs) { return (nowMs - fault.startMs) / 1000; }

// The pack's connection during the poll: its loss and reopen, the stale
// bytes before a request, the replies that are not readings and the
// silence without one. Each lasting fault is said when it starts, counted at
// most every LASTING_REMINDER_MS and said when it ends.
#pragma once

#include "charger/control.h"

// Throws away what waits on the pack's line before the request.
void discardStaleBytes(PackConnection* pack);

// Closes a connection that ended and says so.
void dropPack(PackConnection* pack);

// Opens the pack's endpoint again (never sending the start command).
void reopenPack(PackConnection* pack, const ChargeControl* control);

// Notes a reply of the right length that is not a whole reading.
void refuseReply(PackConnection* pack, long long now);

// Says and logs, once, a pack that has sent no reading for PACK_SILENCE_MS,
// and the reading that ends it.
void watchReadings(PackConnection* pack, bool accepted, long long now);

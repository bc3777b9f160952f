// The pack's connection, with one owner: its line settings, its three
// commands, its open and reopen, the status request and its reply, the
// stale bytes before a request, the replies that are not readings and the
// silence without one. Each lasting fault is said when it starts, counted at
// most every LASTING_REMINDER_MS and said when it ends.
#pragma once

#include <cstddef>

#include "charger/lasting.h"

// The pack's commands: start, status request, off.
constexpr const char* PACK_START = "@AC\n";
constexpr const char* PACK_STATUS_REQUEST = "@RQ\n";
constexpr const char* PACK_OFF = "@AF\n";

// The pack's serial line: 9600 bit/s, 8 data bits, 1 stop bit, no parity.
constexpr int PACK_LINE_SPEED = 9600;
constexpr int PACK_LINE_DATABITS = 8;
constexpr int PACK_LINE_STOPBITS = 1;
constexpr const char* PACK_LINE_PARITY = "none";

// How long the pack may go without an accepted reply before that is said.
constexpr long long PACK_SILENCE_MS = 60LL * 1000;

// The pack's connection, and what it has been doing wrong for a while.
struct PackConnection {
    const char* endpoint;         // where the pack is opened, at start and again
    int port;                     // the pack's port descriptor; 0 while its connection is lost
    LastingFault failingReopen;   // attempts to open the pack again fail
    LastingFault staleBytes;      // bytes wait on the line before the status request
    LastingFault refusedReplies;  // replies of the right length that are not readings
    long long lastReadingMs;      // monotonic clock, the last accepted reply (or the first poll)
    bool silenceSaid;             // PACK_SILENCE_MS without an accepted reply has been said
    long long lastReplySeconds;   // Unix time of the last accepted reply; 0: none yet
    long long repliesAccepted;    // replies taken as readings
    long long repliesRefused;     // replies of the right length that were not readings
};

// Opens the pack at endpoint into pack (start-up). Returns openPort's result.
int openPack(PackConnection* pack, const char* endpoint);

// Closes the pack's connection, if it has one.
void closePack(PackConnection* pack);

// Whether the pack's device server closes the connection within ms
// (start-up's watch). Returns peerClosed's result.
int packClosedWithin(const PackConnection* pack, int ms);

// Sends the start command (@AC): once, at start-up. Returns sendStr's result.
int sendPackStart(PackConnection* pack);

// Sends the off command (@AF) at the end of charge. Returns sendStr's
// result (-1 without a connection).
int sendPackOff(PackConnection* pack);

// Before a status request: throws away what waits on the line and, when the
// connection has ended, drops it and opens the endpoint again (never
// sending the start command). chargeCurrent is what the supply stays at,
// for the words of a failing reopen.
void preparePack(PackConnection* pack, double chargeCurrent);

// Whether the pack has a connection.
bool packOpen(const PackConnection* pack);

// Sends the status request (@RQ) when the pack has a connection.
void requestPackStatus(PackConnection* pack);

// Waits for the reply to the status request: whole only once the line has
// stayed quiet for the gap after its last byte. Returns recvReply's count,
// 0 without a connection.
int receivePackStatus(PackConnection* pack, char* reply, int size, int expected);

// After the poll: drops a connection that ended and says so.
void dropPackIfEnded(PackConnection* pack);

// Notes a reply of the right length that is not a whole reading.
void refuseReply(PackConnection* pack, long long now);

// Says and logs, once, a pack that has sent no reading for PACK_SILENCE_MS,
// and the reading that ends it.
void watchReadings(PackConnection* pack, bool accepted, long long now);

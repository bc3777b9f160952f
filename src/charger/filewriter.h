// The file writer: a thread of its own writes the charge log's records and
// the metrics file, so that a file system that stops answering (a network
// disk whose server went away, a failing USB disk) holds that thread alone,
// never the poll, an alarm's off or a stop. The poll hands records over
// through a queue of fixed slots (nothing is allocated per record) and the
// metrics through one slot whose newest state wins. The thread keeps the
// stop signals blocked, as every thread does. Everything the writer has to
// say is gathered and said by the main thread (handOverFiles), which
// alone writes standard error and the system log.
#pragma once

#include "charger/metrics.h"
#include "charger/status.h"

// Records that may wait for a file system that does not answer: at one
// poll every 5 s, a little over 5 minutes' worth.
constexpr int FILE_WRITER_SLOTS = 64;
// How long one write may take before the wait is said.
constexpr long long FILE_WRITER_STALL_MS = 2000;
// How long a stop lets the waiting records be written.
constexpr long long FILE_WRITER_STOP_MS = 1000;
// How long the charge log's creation at start may wait for its file system
// before the start is refused: well within a service manager's start
// time-out, and far beyond what a file system that answers takes.
constexpr long long FILE_WRITER_CREATE_MS = 30000;

// Starts the writer for log (and metrics, when not null); from then on the
// thread alone touches them. Returns 0, or -1 with errno (nothing started:
// the charger refuses to charge, a caller that goes on writes itself).
int startFileWriter(ChargeLog* log, MetricsFile* metrics);

// Creates the writer's log for a charge started at start (createChargeLog)
// on the writer's thread, and waits for it in the one wait, so that a file
// system that does not answer cannot hold a stop. What the creation has to
// say is said by the next handOverFiles. Returns 0 with the log's name in
// *name; or -1 with errno: the creation's own failure, ETIMEDOUT when the
// file system did not answer within FILE_WRITER_CREATE_MS, or EINTR when a
// stop signal came first (then the thread stays inside the file system).
// Only after startFileWriter; *name is always set (the first name tried).
int createChargeLogByWriter(long long start, const char** name);

// Hands one record over, to be written after the poll's handOverFiles.
// Returns false when no writer runs (the caller writes it itself). A record
// that finds the queue full is counted lost.
bool queueChargeLogRecord(const BatteryStatus& status, long long now);

// Hands the newest metrics over, replacing any not yet written, to be
// written after the poll's handOverFiles. Returns false when no writer runs.
bool queueMetrics(const ChargerMetrics& metrics);

// Records lost so far: not written, or never queued for want of room.
// Returns -1 when no writer runs.
long long fileWriterRecordsLost();

// Once a poll, after its safety work: wakes the writer for what the poll
// handed over (one wake for its record and its metrics), and says, on
// standard error and the system log, what the writer gathered, and whether
// a write has waited past FILE_WRITER_STALL_MS (once), records were lost
// to a full queue, and the file system answers again.
void handOverFiles();

// At a stop: gives the waiting records and metrics FILE_WRITER_STOP_MS to
// be written, then says what is not written as lost. The thread is left as
// it is (one stuck in a file system ends with the process).
void finishFileWriter();

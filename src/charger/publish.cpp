// The run's state for those who watch it: the metrics file for
// node_exporter and the notices to the service manager. Both come after a
// poll's safety work and neither waits: a file write on a local disk, a
// datagram sent without waiting.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "charger/control.h"
#include "charger/metrics.h"
#include "charger/notify.h"
#include "util/util.h"

namespace {

void writeMetrics(ChargeRun* run, bool stopping);

}  // namespace

void publishRunState(ChargeRun* run, bool stopping) {
    if (run->metrics != nullptr) writeMetrics(run, stopping);
    if (stopping) {
        notifyService("STOPPING=1");
        return;
    }
    const ChargeControl& control = *run->control;
    PollNotice notice{};
    notice.stage = control.stage;
    notice.stageCurrent = control.chargeCurrent;
    notice.haveReading = run->pack->repliesAccepted > 0;
    notice.secondsSinceReply = (monotonicMs() - run->pack->lastReadingMs) / 1000;
    notice.tripped = control.tripped;
    notice.offConfirmed = control.offConfirmed;
    notice.alarm = control.alarmCause.data();
    char text[320];
    formatPollNotice(text, sizeof text, notice);
    notifyService(text);
}

namespace {

// At a stop, after the supply's off and its read-back: the run's end.
void writeMetrics(ChargeRun* run, bool stopping) {
    const ChargeControl& control = *run->control;
    const PackConnection& pack = *run->pack;
    ChargerMetrics metrics{};
    metrics.haveReading = pack.repliesAccepted > 0;
    metrics.reading = run->status;
    metrics.stage = control.stage;
    metrics.stageCurrent = control.chargeCurrent;
    metrics.supplyOutputOn = control.outputOn;
    metrics.alarmTripped = control.tripped;
    metrics.startSeconds = run->startSeconds;
    metrics.lastReplySeconds = pack.lastReplySeconds;
    metrics.endOfChargeSeconds = control.packOffSeconds;
    metrics.repliesAccepted = pack.repliesAccepted;
    metrics.repliesRefused = pack.repliesRefused;
    metrics.recordsLost = run->chargeLog->lostTotal;
    if (stopping) metrics.runEnd = control.outputOn ? RUN_END_STOP_UNCONFIRMED : RUN_END_STOPPED;
    MetricsFile& file = *run->metrics;
    writeMetricsFile(&file, metrics);
    // Said when its outcome changes, never at every poll.
    if (!file.changed) return;
    if (file.error != 0) {
        fprintf(stderr, "metrics file %s: cannot %s it (%s); the charge goes on without metrics\n",
                file.path.data(), file.failedStep, strerror(file.error));
    } else {
        fprintf(stderr, "metrics file %s written again\n", file.path.data());
    }
}

}  // namespace

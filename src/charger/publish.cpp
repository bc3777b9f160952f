// The run's state for those who watch it: the metrics file for
// node_exporter and the notices to the service manager. Both come after a
// poll's safety work and neither waits: the file is handed to the file
// writer's thread, the datagram sent without waiting.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "charger/control.h"
#include "charger/filewriter.h"
#include "charger/metrics.h"
#include "charger/notify.h"
#include "util/util.h"

namespace {

void writeMetrics(ChargeRun* run, bool stopping);

}  // namespace

void publishRunState(ChargeRun* run, bool stopping) {
    if (run->metrics != nullptr) writeMetrics(run, stopping);
    handOverFiles();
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
    const long long lost = fileWriterRecordsLost();
    metrics.recordsLost = lost >= 0 ? lost : run->chargeLog->lostTotal;
    if (stopping) metrics.runEnd = control.outputOn ? RUN_END_STOP_UNCONFIRMED : RUN_END_STOPPED;
    // The writer's thread writes it when it runs; its words come with its news.
    if (queueMetrics(metrics)) return;
    MetricsFile& file = *run->metrics;
    writeMetricsFile(&file, metrics);
    // Said when its outcome changes, never at every poll.
    char text[METRICS_PATH_SIZE * 2 + 200];
    if (describeMetricsOutcome(file, text, sizeof text)) fputs(text, stderr);
}

}  // namespace

// The poll of the pack and the charge's stage step, and the loop's turn
// around them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "charger/console.h"
#include "charger/control.h"
#include "charger/pack.h"
#include "charger/stages.h"
#include "charger/supply.h"
#include "charger/systemlog.h"
#include "serial/serial.h"
#include "util/util.h"
#include "util/wait.h"

PollOutcome chargePoll(ChargeRun* run, unsigned pauseSeconds) {
    PollOutcome outcome{};
    consoleNewPoll();
    outcome.count = pollPack(run->pack, run->reply, &run->status, run->control, run->chargeLog);
    outcome.stopSignal = stopIfSignalled(run->control);
    if (outcome.stopSignal != 0) {
        publishRunState(run, true);
        return outcome;
    }
    puts("going to sleep");
    // Standard output is usually a file: every finished poll is in it even
    // when the process is killed during the sleep.
    if (fflush(stdout) != 0) {
        int err = errno;
        // An interrupted write is no reason to stop trying.
        clearerr(stdout);
        if (err == EPIPE && !run->consoleGone) {
            run->consoleGone = true;
            fprintf(stderr, "standard output is gone (%s); the charge goes on\n", strerror(err));
        }
    }
    // After the poll's alarm, off and current: neither waits on it.
    publishRunState(run, false);
    // A stop signal ends the sleep early.
    pauseUnlessStopped(pauseSeconds);
    outcome.stopSignal = stopIfSignalled(run->control);
    if (outcome.stopSignal != 0) {
        publishRunState(run, true);
        return outcome;
    }
    puts("waking up");
    return outcome;
}

int pollPack(PackConnection* pack, std::array<char, REPLY_BUFFER_SIZE>& reply, BatteryStatus* status,
             ChargeControl* control, ChargeLog* chargeLog) {
    // The silence is counted from the first poll.
    if (pack->lastReadingMs == 0) pack->lastReadingMs = monotonicMs();
    preparePack(pack, control->chargeCurrent);
    // After an alarm, the supply is told off again before anything else
    // until it confirms it.
    keepSupplyOff(control);

    puts("sending status request");
    requestPackStatus(pack);
    puts("waiting for reply");
    // A reply is whole only once the line has stayed quiet for the gap after
    // its 77th byte.
    int count = receivePackStatus(pack, reply.data(), REPLY_BUFFER_SIZE, STATUS_REPLY_LENGTH);
    printf("status is %d\n", count);
    bool accepted = false;
    // A stop signal that cut that gap short leaves the reply unconfirmed:
    // the run ends without it.
    if (count == STATUS_REPLY_LENGTH && STOP_SIGNAL == 0) {
        // A reply that is not a whole reading is printed as received and
        // nothing more: a stale value under a fresh time would be a false
        // record, and a stale balance register could move the stage.
        accepted = decodeStatusReply(reply.data(), status) == 0;
        // An alarm switches the supply off before the reply's lines: a slow
        // console must not delay it.
        if (accepted) tripOnAlarm(control, *status);
        printf("response is %s\n", reply.data());
        if (!accepted) refuseReply(pack, monotonicMs());
    }
    watchReadings(pack, accepted, monotonicMs());
    if (accepted) {
        reportStatusReply(*status, chargeLog);
        stepChargeStage(control, status, pack);
    }
    dropPackIfEnded(pack);
    return count;
}

void stepChargeStage(ChargeControl* control, const BatteryStatus* status, PackConnection* pack) {
    const StageStep step = stageStep(control->stage, status->balanceRegister);
    if (step == StageStep::Next) {
        control->stage += 1;
        control->chargeCurrent = stageCurrent(control->stage);
        printf("\n****reducing charge current to %f\n", control->chargeCurrent);
        sendSystemLogFormat(LOG_NOTICE, "stage %d: charge current %.2f A (balance register %02x)",
                            control->stage, control->chargeCurrent,
                            static_cast<unsigned>(status->balanceRegister));
    } else if (step == StageStep::PackOff) {
        puts("turning battery off at end of charge");
        const bool sent = sendPackOff(pack) == 0;
        // Sent again at every such reply; said once, at the first.
        if (control->packOffSeconds == 0) {
            control->packOffSeconds = static_cast<long long>(time(nullptr));
            sendSystemLogFormat(
                LOG_NOTICE, "end of charge: every cell balanced in stage %d; pack off command %s",
                control->stage, sent ? "sent" : "could not be sent, sent again at every reply");
        }
    }
    printf("\n****setting charge current to %f\n\n", control->chargeCurrent);
    if (sendChargeCurrent(control) != 0)
        puts("****the supply did not get this charge current: its send failed");
}

// The charger: sets the supply up, starts the pack and polls it until stopped.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "charger/console.h"
#include "charger/control.h"
#include "charger/endpoints.h"
#include "charger/filewriter.h"
#include "charger/metrics.h"
#include "charger/notify.h"
#include "charger/status.h"
#include "charger/supply.h"
#include "serial/serial.h"
#include "util/version.h"
#include "util/wait.h"

namespace {

constexpr unsigned POLL_PAUSE_SECONDS = 5;

// Ends the process by sig with its default action.
[[noreturn]] void endBySignal(int sig) {
    // The supply is off and read back: the waiting records get their short
    // while, then whatever is not written is said lost.
    finishFileWriter();
    // The stop command may take the lines.
    releaseHeldLines();
    signal(sig, SIG_DFL);
    raise(sig);
    // The stop signals are kept blocked: the raised one stays pending until
    // it is unblocked here.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // The default action of every stop signal ends the process.
    _exit(128 + sig);
}

// Once a recorded stop signal has been acted on (the supply switched off),
// the process ends by it.
void endIfStopped(ChargeControl* control) {
    if (int sig = stopIfSignalled(control); sig != 0) endBySignal(sig);
}

void printUsage(FILE* to) {
    fprintf(to,
            "usage: %s\n"
            "Charges the battery pack at %s from the supply at %s until stopped\n"
            "(SIGINT, SIGTERM or SIGHUP switch the supply off first). Every setting is built in.\n"
            "  --version   print the version and exit\n"
            "  -h, --help  this text\n",
            CHARGER_NAME, PACK_ENDPOINT, SUPPLY_ENDPOINT);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: the version only, as a package tool asks.
    if (printVersionIfAsked(argc, argv, CHARGER_NAME)) return 0;
    // Before anything is written: a console that stops reading must not
    // hold the charge.
    installConsole();
    // Every setting is built in: any other argument is a mistake, and must
    // not start a charge at 45 A.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printUsage(stdout);
        return 0;
    }
    if (supplyUsesModel(SUPPLY_MODEL) != 0) {
        fprintf(stderr, "%s is built for a supply model the driver does not know (%s)\n", CHARGER_NAME,
                SUPPLY_MODEL);
        return 2;
    }
    if (argc > 1) {
        fprintf(stderr,
                "%s takes no arguments; nothing was done. It is built for the battery pack at %s "
                "and the supply at %s.\n",
                CHARGER_NAME, PACK_ENDPOINT, SUPPLY_ENDPOINT);
        printUsage(stderr);
        return 2;
    }
    // A console reader that goes away (charger | head) must not end the
    // charge: writes to it fail with EPIPE instead, and the supply, the
    // charge log and the system log carry on.
    signal(SIGPIPE, SIG_IGN);
    // Stop signals held back and watched for by every wait, which ends at
    // once on one, however close before it the signal came.
    blockStopSignals();
    installStopHandlers();
    // Under a unit of Type=notify: the service manager hears of the
    // start-up's end, each poll and the stop. Elsewhere nothing is opened.
    if (openServiceNotify() < 0) {
        const int err = errno;
        fprintf(stderr, "NOTIFY_SOCKET names no address the service manager can be told at (%s)\n",
                strerror(err));
    }

    // A rig's state for node_exporter, when the build names a directory.
    MetricsFile metrics{};
    MetricsFile* metricsFile = nullptr;
    if (METRICS_DIRECTORY[0] != '\0') {
        if (prepareMetricsFile(&metrics, METRICS_DIRECTORY, CHARGER_NAME) == 0) {
            metricsFile = &metrics;
        } else {
            const int err = errno;
            fprintf(stderr, "no metrics file for %s in %s (%s); the charge goes on without metrics\n",
                    CHARGER_NAME, METRICS_DIRECTORY, strerror(err));
        }
    }
    // The charge log and the metrics file are written by a thread of their
    // own, from the log's creation on: a file system that stops answering
    // holds that thread, never the poll or a stop. Without it there is no
    // charge.
    ChargeLog chargeLog{};
    if (startFileWriter(&chargeLog, metricsFile) != 0) {
        const int err = errno;
        char reason[256];
        snprintf(reason, sizeof reason, "unable to start the thread that writes the charge log: %s",
                 strerror(err));
        fprintf(stderr, "%s; nothing was sent to either instrument\n", reason);
        notifyStartFailed("%s", reason);
        exit(-1);
    }
    const long long startSeconds = static_cast<long long>(time(nullptr));
    const char* logName = nullptr;
    if (createChargeLogByWriter(startSeconds, &logName) != 0) {
        const int err = errno;
        if (const int sig = STOP_SIGNAL; err == EINTR && sig != 0) {
            // A stop while the file system did not answer: nothing to switch off.
            fprintf(stderr,
                    "%s while the charge log '%s' was being created (its file system had not answered "
                    "yet); nothing was sent to either instrument; ending\n",
                    stopSignalName(sig), logName);
            endBySignal(sig);
        }
        char reason[256];
        if (err == ETIMEDOUT) {
            snprintf(reason, sizeof reason,
                     "unable to create charge log '%s': its file system did not answer within %lld s", logName,
                     FILE_WRITER_CREATE_MS / 1000);
        } else {
            snprintf(reason, sizeof reason, "unable to create charge log '%s': %s", logName, strerror(err));
        }
        fprintf(stderr, "%s\n", reason);
        notifyStartFailed("%s", reason);
        // The writer may still be held inside the file system: end without
        // running exit's handlers, which would tear down state it may touch
        // when the file system answers.
        fflush(stdout);
        _exit(255);
    }
    // What the creation had to say (another charge's log under the name).
    handOverFiles();

    // The pack first: a pack that cannot be reached must never have the
    // supply switched on for it.
    if (STOP_SIGNAL != 0) endBySignal(STOP_SIGNAL);
    PackConnection pack{};
    if (openPack(&pack, PACK_ENDPOINT) <= 0) {
        // A signal cuts the connect short: that is no failure of the pack.
        if (STOP_SIGNAL != 0) endBySignal(STOP_SIGNAL);
        const int err = errno;
        const char* what = "unable to open connection to battery";
        perror(what);
        notifyStartFailed("%s: %s", what, strerror(err));
        exit(-1);
    }

    ChargeControl control{};
    if (int sig = startSupply(&control, SUPPLY_ENDPOINT, &pack); sig != 0) endBySignal(sig);
    endIfStopped(&control);
    // A pack that never got its start command would be polled and charged
    // as if it had: the run ends instead. The command is never sent again.
    if (sendPackStart(&pack) != 0) {
        const int err = errno;
        // A stop signal cut the send short: the run ends by it, as always.
        endIfStopped(&control);
        startCommandLost(&control, err);
        endIfStopped(&control);
        notifyStartFailed("the battery pack never got its start command (%s): %s", "@AC", strerror(err));
        exit(-1);
    }
    sayChargeStarted(&control);
    // Start-up is confirmed and the pack has its start command: only now is
    // the charge running as far as the service manager is concerned.
    char ready[128];
    snprintf(ready, sizeof ready, "READY=1\nSTATUS=charging: supply output on at %.2f A, pack started",
             control.chargeCurrent);
    notifyService(ready);

    ChargeRun run{};
    run.pack = &pack;
    run.control = &control;
    run.chargeLog = &chargeLog;
    run.metrics = metricsFile;
    run.startSeconds = startSeconds;
    for (;;) {
        if (const PollOutcome outcome = chargePoll(&run, POLL_PAUSE_SECONDS); outcome.stopSignal != 0)
            endBySignal(outcome.stopSignal);
    }
}

#include "charger/filewriter.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "charger/systemlog.h"
#include "util/util.h"
#include "util/wait.h"

namespace {

struct Slot {
    BatteryStatus status;
    long long now;
};

// One thing the writer has to say, kept until the main thread says it.
struct News {
    std::array<char, 1200> text;
    int priority;  // -1: standard error only
    std::array<char, 200> syslogText;
};

struct Writer {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work;  // something to write
    bool running = false;
    ChargeLog* log = nullptr;
    MetricsFile* metrics = nullptr;

    std::array<Slot, FILE_WRITER_SLOTS> slots{};
    int head = 0;
    int count = 0;
    ChargerMetrics pendingMetrics{};
    bool metricsPending = false;

    bool waiting = false;       // the thread waits for work
    bool busy = false;          // a write is under way
    long long busySinceMs = 0;  // when it began
    long long logLost = 0;      // the log's own losses (failed writes), as of the last write
    long long queueLost = 0;    // records that found the queue full, in the whole run

    // The wait as said: the write it was said of, and the losses since.
    bool stallSaid = false;
    long long stalledSinceMs = 0;
    bool fullSaid = false;
    long long lostInStall = 0;

    std::array<News, 8> news{};
    int newsCount = 0;

    // The charge log's creation at start: asked for, and its outcome.
    bool createAsked = false;
    bool created = false;
    int createResult = 0;
    int createErr = 0;
    long long createStart = 0;
    std::array<char, 32> logName{};    // the writer's: the name the log took
    std::array<char, 32> firstName{};  // the caller's: the first name tried
};

Writer writer;

void gatherNews(const char* text, int priority, const char* syslogText) {
    pthread_mutex_lock(&writer.lock);
    if (writer.newsCount < static_cast<int>(writer.news.size())) {
        News& news = writer.news[static_cast<std::size_t>(writer.newsCount++)];
        snprintf(news.text.data(), news.text.size(), "%s", text);
        news.priority = priority;
        snprintf(news.syslogText.data(), news.syslogText.size(), "%s",
                 syslogText == nullptr ? "" : syslogText);
    }
    pthread_mutex_unlock(&writer.lock);
}

// With the lock held: waits in short steps of the one wait, the lock let
// go meanwhile, until finished() holds or deadline passes. Returns -1 when
// a stop signal ended it, else 0.
template <typename Finished>
int waitForWriter(Finished finished, long long deadline) {
    while (!finished() && monotonicMs() < deadline) {
        pthread_mutex_unlock(&writer.lock);
        const bool stopped = pauseUntil(std::min(deadline, monotonicMs() + 10)) != 0;
        pthread_mutex_lock(&writer.lock);
        if (stopped) return -1;
    }
    return 0;
}

void* writeFiles(void*) {
    pthread_mutex_lock(&writer.lock);
    for (;;) {
        while (writer.count == 0 && !writer.metricsPending && !writer.createAsked) {
            writer.waiting = true;
            pthread_cond_wait(&writer.work, &writer.lock);
            writer.waiting = false;
        }
        if (writer.createAsked) {
            writer.createAsked = false;
            const long long start = writer.createStart;
            pthread_mutex_unlock(&writer.lock);
            const int result = createChargeLog(writer.log, writer.logName.data(), writer.logName.size(), start);
            const int err = errno;
            pthread_mutex_lock(&writer.lock);
            writer.createResult = result;
            writer.createErr = err;
            writer.created = true;
            continue;
        }
        writer.busy = true;
        writer.busySinceMs = monotonicMs();
        if (writer.count > 0) {
            const Slot slot = writer.slots[static_cast<std::size_t>(writer.head)];
            writer.head = (writer.head + 1) % FILE_WRITER_SLOTS;
            --writer.count;
            pthread_mutex_unlock(&writer.lock);
            keepChargeLogRecord(writer.log, slot.status, slot.now);
            pthread_mutex_lock(&writer.lock);
            writer.logLost = writer.log->lostTotal;
        } else {
            const ChargerMetrics metrics = writer.pendingMetrics;
            writer.metricsPending = false;
            pthread_mutex_unlock(&writer.lock);
            writeMetricsFile(writer.metrics, metrics);
            char text[METRICS_PATH_SIZE * 2 + 200];
            if (describeMetricsOutcome(*writer.metrics, text, sizeof text)) gatherNews(text, -1, nullptr);
            pthread_mutex_lock(&writer.lock);
        }
        writer.busy = false;
    }
    return nullptr;
}

void say(const char* text, int priority, const char* syslogText) {
    fputs(text, stderr);
    if (priority >= 0) sendSystemLogLine(syslogText, priority);
}

}  // namespace

int startFileWriter(ChargeLog* log, MetricsFile* metrics) {
    pthread_cond_init(&writer.work, nullptr);
    writer.log = log;
    writer.metrics = metrics;
    writer.logLost = log->lostTotal;
    log->say = gatherNews;
    pthread_attr_t threadAttr;
    pthread_attr_init(&threadAttr);
    pthread_attr_setdetachstate(&threadAttr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Started by the main thread, whose stop signals are blocked: so are
    // the writer's.
    const int err = pthread_create(&thread, &threadAttr, writeFiles, nullptr);
    pthread_attr_destroy(&threadAttr);
    if (err != 0) {
        log->say = nullptr;
        errno = err;
        return -1;
    }
    pthread_mutex_lock(&writer.lock);
    writer.running = true;
    pthread_mutex_unlock(&writer.lock);
    return 0;
}

int createChargeLogByWriter(long long start, const char** name) {
    // The first name tried, until the creation says which it took.
    snprintf(writer.firstName.data(), writer.firstName.size(), "%lldolm.log", start);
    *name = writer.firstName.data();
    pthread_mutex_lock(&writer.lock);
    writer.createStart = start;
    writer.createAsked = true;
    writer.created = false;
    pthread_mutex_unlock(&writer.lock);
    pthread_cond_signal(&writer.work);
    pthread_mutex_lock(&writer.lock);
    const int waited = waitForWriter([] { return writer.created; }, monotonicMs() + FILE_WRITER_CREATE_MS);
    int result = -1;
    int err = waited != 0 ? EINTR : ETIMEDOUT;
    if (writer.created) {
        result = writer.createResult;
        err = writer.createErr;
        *name = writer.logName.data();
    }
    pthread_mutex_unlock(&writer.lock);
    if (result != 0) errno = err;
    return result;
}

bool queueChargeLogRecord(const BatteryStatus& status, long long now) {
    pthread_mutex_lock(&writer.lock);
    const bool running = writer.running;
    if (running && writer.count == FILE_WRITER_SLOTS) {
        ++writer.queueLost;
        ++writer.lostInStall;
    } else if (running) {
        writer.slots[static_cast<std::size_t>((writer.head + writer.count) % FILE_WRITER_SLOTS)] = {status,
                                                                                                    now};
        ++writer.count;
    }
    pthread_mutex_unlock(&writer.lock);
    return running;
}

bool queueMetrics(const ChargerMetrics& metrics) {
    pthread_mutex_lock(&writer.lock);
    const bool running = writer.running && writer.metrics != nullptr;
    if (running) {
        writer.pendingMetrics = metrics;
        writer.metricsPending = true;
    }
    pthread_mutex_unlock(&writer.lock);
    return running;
}

long long fileWriterRecordsLost() {
    pthread_mutex_lock(&writer.lock);
    const long long lost = writer.running ? writer.logLost + writer.queueLost : -1;
    pthread_mutex_unlock(&writer.lock);
    return lost;
}

void handOverFiles() {
    char text[400];
    char syslogText[200];
    text[0] = '\0';
    syslogText[0] = '\0';
    int priority = -1;
    char fullText[200];
    fullText[0] = '\0';

    pthread_mutex_lock(&writer.lock);
    if (!writer.running) {
        pthread_mutex_unlock(&writer.lock);
        return;
    }
    // One wake a poll for its record and its metrics, and none for a
    // thread that is still writing: it looks for more before it waits.
    const bool wake = writer.waiting && (writer.count > 0 || writer.metricsPending);
    const long long now = monotonicMs();
    const bool stillStalled = writer.busy && writer.busySinceMs == writer.stalledSinceMs;
    if (writer.stallSaid && !stillStalled) {
        snprintf(text, sizeof text,
                 "files: the file system answers again after %lld s; writing resumes (%lld records were "
                 "lost)\n",
                 (now - writer.stalledSinceMs) / 1000, writer.lostInStall);
        snprintf(syslogText, sizeof syslogText,
                 "fault ended: the file system answers again (%lld charge log records lost)",
                 writer.lostInStall);
        priority = LOG_WARNING;
        writer.stallSaid = false;
        writer.fullSaid = false;
        writer.lostInStall = 0;
    } else if (!writer.stallSaid && writer.busy && now - writer.busySinceMs >= FILE_WRITER_STALL_MS) {
        writer.stallSaid = true;
        writer.stalledSinceMs = writer.busySinceMs;
        writer.lostInStall = 0;
        snprintf(text, sizeof text,
                 "files: a write has waited %lld s for its file system; the charge goes on, and charge log "
                 "records wait in memory (room for %d)\n",
                 (now - writer.busySinceMs) / 1000, FILE_WRITER_SLOTS);
        snprintf(syslogText, sizeof syslogText,
                 "fault: the file system does not answer; charge log records wait in memory");
        priority = LOG_WARNING;
    }
    if (writer.lostInStall > 0 && !writer.fullSaid) {
        writer.fullSaid = true;
        snprintf(fullText, sizeof fullText,
                 "charge log: %d records wait and no more fit; later records are lost and counted until the "
                 "file system answers\n",
                 FILE_WRITER_SLOTS);
    }
    pthread_mutex_unlock(&writer.lock);
    // After the unlock, so that the thread does not wake to a held lock.
    if (wake) pthread_cond_signal(&writer.work);

    // The gathered words one at a time, each said without the lock: a
    // console that is slow to take them must not hold the writer.
    for (;;) {
        News item;
        pthread_mutex_lock(&writer.lock);
        const bool any = writer.newsCount > 0;
        if (any) {
            item = writer.news[0];
            std::copy(writer.news.begin() + 1, writer.news.begin() + writer.newsCount, writer.news.begin());
            --writer.newsCount;
        }
        pthread_mutex_unlock(&writer.lock);
        if (!any) break;
        say(item.text.data(), item.priority, item.syslogText.data());
    }
    if (text[0] != '\0') say(text, priority, syslogText);
    if (fullText[0] != '\0') say(fullText, -1, nullptr);
}

void finishFileWriter() {
    pthread_mutex_lock(&writer.lock);
    if (!writer.running) {
        pthread_mutex_unlock(&writer.lock);
        return;
    }
    const bool wake = writer.waiting && (writer.count > 0 || writer.metricsPending);
    pthread_mutex_unlock(&writer.lock);
    if (wake) pthread_cond_signal(&writer.work);
    pthread_mutex_lock(&writer.lock);
    // A second stop signal cuts the wait short.
    waitForWriter([] { return writer.count == 0 && !writer.metricsPending && !writer.busy; },
                  monotonicMs() + FILE_WRITER_STOP_MS);
    // What is still waiting is given up: the process ends now.
    const int unwritten = writer.count;
    writer.count = 0;
    writer.metricsPending = false;
    writer.queueLost += unwritten;
    const long long lost = writer.queueLost + writer.logLost;
    pthread_mutex_unlock(&writer.lock);
    handOverFiles();
    if (unwritten > 0) {
        fprintf(
            stderr,
            "charge log: %d records were not written within %lld ms of the stop; they are lost (%lld lost "
            "in this run)\n",
            unwritten, FILE_WRITER_STOP_MS, lost);
        sendSystemLogFormat(LOG_WARNING, "fault: %d charge log records lost at the stop", unwritten);
    }
}

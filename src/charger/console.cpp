// Standard output and standard error written within a time budget. A reader
// that stops (a pipe nobody empties, a terminal held by Ctrl-S, a journal
// that stalls) would otherwise block a write, and with it the charge loop,
// with the supply's output on.
#include "charger/console.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "charger/systemlog.h"
#include "util/platform.h"
#include "util/util.h"
#include "util/wait.h"

namespace {

enum class Way {
    Plain,    // a regular file or another device: written as the C library would
    Socket,   // send with MSG_DONTWAIT
    Private,  // a pipe or a terminal, through a non-blocking description of its own
    Polled,   // a pipe or a terminal that could not be opened again: poll, then a short write
};

struct Channel {
    int fd;       // the inherited descriptor
    int writeFd;  // where the bytes go: fd, or the private description
    Way way;
    const char* name;    // "standard output"
    bool dropping;       // output is being dropped: no waiting until it flows again
    bool skipToLineEnd;  // the line a drop cut is still being dropped
    bool midLine;        // the last byte that went out did not end a line
    long droppedLines;
};

Channel outChannel{STDOUT_FILENO, STDOUT_FILENO, Way::Plain, "standard output", false, false, false, 0};
Channel errChannel{STDERR_FILENO, STDERR_FILENO, Way::Plain, "standard error", false, false, false, 0};

int budgetMs = CONSOLE_WAIT_BUDGET_MS;
bool stopping = false;

// Standard output's buffer, allocated once: a poll's output goes out in one
// write.
char outBuffer[8192];

// Waits until fd has room, for at most ms. The console's wait, which is the
// program's one wait: a stop signal ends it at once.
// Returns 1 when it has room (or an error to report), 0 when the time ran
// out (or, for a mere look of 0 ms, when there is no room), -1 with errno
// set when a stop signal or a failure ended the wait.
int waitForRoom(int fd, int ms) {
    pollfd request{fd, POLLOUT, 0};
    const int ready = waitUntil(&request, 1, monotonicMs() + ms);
    if (ready == 0 && errno == EINTR && ms > 0) return -1;
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

// One write that never blocks; -1 with EAGAIN when there is no room.
ssize_t writeNow(const Channel& channel, const char* data, std::size_t size) {
    switch (channel.way) {
        case Way::Socket:
            return sendNoSignal(channel.writeFd, data, size, MSG_DONTWAIT);
        case Way::Polled: {
            // Room for PIPE_BUF bytes is what a pipe's readiness promises.
            if (waitForRoom(channel.writeFd, 0) == 0) {
                errno = EAGAIN;
                return -1;
            }
            return write(channel.writeFd, data, size < PIPE_BUF ? size : PIPE_BUF);
        }
        default:
            return write(channel.writeFd, data, size);
    }
}

// Writes as much of data as goes within the budget (none of it when
// mayWait is false and there is no room). Returns the bytes written, or -1
// with errno set for a failure other than a lack of room.
ssize_t put(Channel& channel, const char* data, std::size_t size, bool mayWait) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = writeNow(channel, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            // A stop cut the write short: nothing more waits.
            if (STOP_SIGNAL != 0) stopping = true;
            if (stopping) break;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (done > 0) break;
            return -1;
        }
        if (STOP_SIGNAL != 0) stopping = true;
        if (!mayWait || stopping || budgetMs <= 0) break;
        const long long start = monotonicMs();
        const int ready = waitForRoom(channel.writeFd, budgetMs);
        budgetMs -= static_cast<int>(monotonicMs() - start);
        if (ready == 0) {
            budgetMs = 0;
            break;
        }
        if (ready < 0) {
            if (errno != EINTR) break;
            if (STOP_SIGNAL != 0) stopping = true;
        }
    }
    return static_cast<ssize_t>(done);
}

// The C library's own way for a file: every byte, retrying partial writes.
ssize_t writeAll(const Channel& channel, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(channel.writeFd, data + done, size - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            return -1;
        } else if (STOP_SIGNAL != 0) {
            // Stopping: the rest is not worth waiting for.
            stopping = true;
            break;
        }
    }
    return static_cast<ssize_t>(size);
}

long lineEnds(const char* data, std::size_t size) {
    long count = 0;
    for (const char* at = data; (at = static_cast<const char*>(memchr(at, '\n', size - (at - data)))); ++at) {
        ++count;
    }
    return count;
}

// Says that channel began dropping (count < 0) or flows again after count
// dropped lines. Standard output's news goes to standard error; standard
// error's to the system log.
void announce(const Channel& channel, long count) {
    char text[128];
    int length = count < 0 ? snprintf(text, sizeof text, "%s not taking lines; dropping them until it does\n",
                                      channel.name)
                           : snprintf(text, sizeof text, "%s taking lines again; %ld lines were dropped\n",
                                      channel.name, count);
    if (length <= 0) return;
    if (static_cast<std::size_t>(length) >= sizeof text) length = static_cast<int>(sizeof text) - 1;
    if (&channel == &errChannel) {
        text[length - 1] = '\0';
        sendSystemLogLine(text);
    } else {
        fputs(text, stderr);
    }
}

// Drops data from done to size, if anything is left there, and says so
// when this begins a drop. Returns size: the stream is never told of a loss.
ssize_t drop(Channel& channel, const char* data, std::size_t done, std::size_t size) {
    if (done < size) {
        channel.droppedLines += lineEnds(data + done, size - done);
        channel.skipToLineEnd = data[size - 1] != '\n';
        if (!channel.dropping) {
            channel.dropping = true;
            announce(channel, -1);
        }
    }
    return static_cast<ssize_t>(size);
}

ssize_t channelWrite(void* cookie, const char* data, std::size_t size) {
    Channel& channel = *static_cast<Channel*>(cookie);
    if (channel.way == Way::Plain) return writeAll(channel, data, size);

    std::size_t done = 0;
    // The console picks up at a line start: the rest of a line that a drop
    // cut goes too.
    if (channel.skipToLineEnd) {
        const void* end = memchr(data, '\n', size);
        if (end == nullptr) return static_cast<ssize_t>(size);
        done = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
        channel.droppedLines += 1;
        channel.skipToLineEnd = false;
        if (done == size) return static_cast<ssize_t>(size);
    }

    // While dropping, nothing waits: a channel that stalled costs its budget
    // once, not at every poll.
    const bool mayWait = !channel.dropping;
    bool wrote = false;
    if (channel.dropping && channel.midLine) {
        // The line a drop cut is ended before anything new goes out.
        const ssize_t n = put(channel, "\n", 1, false);
        if (n < 0) return -1;
        if (n == 0) return drop(channel, data, done, size);
        channel.midLine = false;
        wrote = true;
    }
    const ssize_t n = put(channel, data + done, size - done, mayWait);
    if (n < 0) return -1;
    if (n > 0) {
        done += static_cast<std::size_t>(n);
        channel.midLine = data[done - 1] != '\n';
        wrote = true;
    }
    if (channel.dropping && wrote) {
        channel.dropping = false;
        announce(channel, channel.droppedLines);
        channel.droppedLines = 0;
    }
    return drop(channel, data, done, size);
}
// Chooses how channel is written, from what its descriptor is.
void setUp(Channel& channel) {
    struct stat about {};
    if (fstat(channel.fd, &about) != 0) return;
    if (S_ISSOCK(about.st_mode)) {
        channel.way = Way::Socket;
        return;
    }
    if (!S_ISFIFO(about.st_mode) && !(S_ISCHR(about.st_mode) && isatty(channel.fd))) return;
    // A description of our own, so that O_NONBLOCK never reaches the one
    // shared with the shell or the service manager. A regular file is never
    // opened again: the new description would lose the shared offset.
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", channel.fd);
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        channel.way = Way::Polled;
        return;
    }
    // Clear of 0 to 2, in case one of them was closed when the program started.
    const int moved = fd > STDERR_FILENO ? fd : fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved != fd) close(fd);
    if (moved < 0) {
        channel.way = Way::Polled;
        return;
    }
    channel.writeFd = moved;
    channel.way = Way::Private;
}

}  // namespace

int installConsole() {
    const cookie_io_functions_t io{nullptr, channelWrite, nullptr, nullptr};
    FILE* out = fopencookie(&outChannel, "w", io);
    FILE* err = fopencookie(&errChannel, "w", io);
    if (out == nullptr || err == nullptr) {
        if (out != nullptr) fclose(out);
        if (err != nullptr) fclose(err);
        return -1;
    }
    setUp(outChannel);
    setUp(errChannel);
    // The buffering the C library would have chosen: lines on a terminal,
    // whole buffers elsewhere.
    setvbuf(out, outBuffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof outBuffer);
    setvbuf(err, nullptr, _IONBF, 0);
    fflush(stdout);
    fflush(stderr);
    stdout = out;
    stderr = err;
    return 0;
}

void consoleNewPoll() { budgetMs = CONSOLE_WAIT_BUDGET_MS; }

void consoleStopping() { stopping = true; }

// The send log of a port: "NAME_SECONDS.log", one entry "S<seconds>: <text>"
// for every text sent on the port.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "serial/internal.h"
#include "util/util.h"

namespace {

constexpr std::size_t LOG_NAME_SIZE = 256;

}  // namespace

void logSent(const PortRecord& record, const char* text, std::size_t length) {
    if (record.logFd == 0) return;
    // One write of a fixed header and the text: no buffer sized by the text.
    char header[32];
    int headerLength = snprintf(header, sizeof header, "S%lld: ", static_cast<long long>(time(nullptr)));
    std::array<iovec, 2> parts{
        {{header, static_cast<std::size_t>(headerLength)}, {const_cast<char*>(text), length}}};
    ssize_t logged = writev(record.logFd, parts.data(), static_cast<int>(parts.size()));
    (void)logged;
}

int openLogFile(int fd, const char* name) {
    PortRecord* record = findPort(fd, "openLogFile");
    if (record == nullptr) return -1;
    if (record->logFd != 0) {
        close(record->logFd);
        record->logFd = 0;
    }

    char fileName[LOG_NAME_SIZE];
    int length =
        snprintf(fileName, sizeof fileName, "%s_%lld.log", name, static_cast<long long>(time(nullptr)));
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof fileName) {
        // A shortened name would create a file nobody asked for.
        sayAt(nullptr, SerialMessage::LogOpen,
              "openLogFile: cannot create '%s_<seconds>.log' for writing:%s\n", name, strerror(ENAMETOOLONG));
        return -1;
    }
    int logFd = open(fileName, O_WRONLY | O_CREAT, 0666);
    if (logFd < 0) {
        int err = errno;
        sayAt(nullptr, SerialMessage::LogOpen, "openLogFile: cannot create '%s' for writing:%s\n", fileName,
              strerror(err));
        return -1;
    }
    printf("Opened log file '%s' for port fd=%d\n", fileName, fd);
    record->logFd = logFd;
    return logFd;
}

int closeLogFile(int fd) {
    PortRecord* record = findPort(fd, "closeLogFile");
    if (record == nullptr) return -1;
    if (record->logFd == 0) {
        sayAt(nullptr, SerialMessage::LogClose, "err: closeLogFile: port fd=%d has no send log\n", fd);
        return -1;
    }
    int result = close(record->logFd);
    record->logFd = 0;
    return result;
}

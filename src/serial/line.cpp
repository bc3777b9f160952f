// A port on a local serial line, set up raw.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "serial/transport.h"
#include "util/platform.h"
#include "util/util.h"

namespace {

// How often a draining line's output queue is looked at.
constexpr int DRAIN_CHECK_MS = 5;

struct LineSpeed {
    int bitsPerSecond;
    speed_t code;
};

// The bit rates that have a terminal line speed; those above 230400 are
// not every system's.
constexpr LineSpeed LINE_SPEEDS[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
};

bool lookUpSpeed(int bitsPerSecond, speed_t* code) {
    for (const LineSpeed& speed : LINE_SPEEDS) {
        if (speed.bitsPerSecond == bitsPerSecond) {
            *code = speed.code;
            return true;
        }
    }
    return false;
}

// Leaves the terminal's exclusive mode, which outlives this descriptor
// while anything else holds the line open: a later open of it by this
// program, as a user who is not root, would be refused. The lock goes with
// the descriptor. Only an ioctl: safe in a signal handler.
void releaseLine(int fd) { releaseTerminal(fd); }

// Every endpoint that no other transport claims is a device path.
bool claimsLine(const char* /*endpoint*/) { return true; }

// Sets the line up raw with the given speed, size, stop bits and parity;
// returns false after saying why not, with the line's settings unchanged.
bool setUpLine(int fd, const char* endpoint, const LineSettings& line, Said* said) {
    // Reads and writes must block; the device open may have left O_NONBLOCK.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        int err = errno;
        sayAt(said, SerialMessage::LineGetAttr, "err: openPort: could not tcgetattr on \"%s\": %s\n",
              endpoint, strerror(err));
        return false;
    }
    tcflush(fd, TCIOFLUSH);

    // A raw line: nothing on it may change, hold or act on a byte. No break,
    // parity-mark or stripping of the eighth bit on input, no carriage return
    // or line feed translation either way, no XON/XOFF (a stray 0x13 from an
    // instrument would stop every later write), no RTS/CTS (a device server's
    // line or a 3-wire cable has no CTS), no echo, no line editing, no signal
    // or extended-function characters.
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~CRTSCTS;

    speed_t code;
    if (!lookUpSpeed(line.speed, &code)) {
        sayAt(said, SerialMessage::LineSpeed, "err: openPort: port \"%s\" has bad speed=%d\n", endpoint,
              line.speed);
        return false;
    }
    cfsetispeed(&settings, code);
    cfsetospeed(&settings, code);

    if (line.stopbits == 2) {
        settings.c_cflag |= CSTOPB;
    } else {
        settings.c_cflag &= ~CSTOPB;
    }

    tcflag_t size;
    switch (line.databits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            sayAt(said, SerialMessage::LineDataBits, "err: openPort: port \"%s\" has bad databits=%d\n",
                  endpoint, line.databits);
            return false;
    }
    settings.c_cflag = (settings.c_cflag & ~CSIZE) | size;

    if (strcasecmp(line.parity, "NONE") == 0) {
        settings.c_cflag &= ~PARENB;
    } else if (strcasecmp(line.parity, "EVEN") == 0) {
        settings.c_cflag |= PARENB;
        settings.c_cflag &= ~PARODD;
    } else if (strcasecmp(line.parity, "ODD") == 0) {
        settings.c_cflag |= PARENB | PARODD;
    } else {
        sayAt(said, SerialMessage::LineParity, "err: openPort: port \"%s\" has bad parity=%s\n", endpoint,
              line.parity);
        return false;
    }

    // A read returns as soon as one byte is there, or empty after 1 second.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 10;
    settings.c_cflag |= CLOCAL | CREAD;

    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        int err = errno;
        sayAt(said, SerialMessage::LineSetAttr, "err: openPort: tcsetattr failed on \"%s\": %s\n", endpoint,
              strerror(err));
        return false;
    }
    return true;
}

// Takes the line for this program alone, before anything on it is flushed
// or set: an advisory lock that every program of this system takes, and the
// terminal's exclusive mode, which turns away other openers that are not
// root. Returns false after saying that another program holds the line.
bool takeLine(int fd, const char* endpoint, Said* said) {
    // A file system without locks, or a device that is no terminal, still
    // gets what it can of the two: only a lock held elsewhere refuses.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        sayAt(said, SerialMessage::LineInUse,
              "err: openPort: \"%s\" is in use by another program (it holds the line's lock)\n", endpoint);
        errno = EBUSY;
        return false;
    }
    holdTerminal(fd);
    // The hold must not outlive the process: at exit, it is given up.
    releaseHeldLinesAtExit();
    return true;
}

int openLine(PortRecord& port, const char* endpoint, const EndpointReading& /*reading*/,
             const LineSettings& line, Said* said) {
    port.isTcp = 0;
    int fd = open(endpoint, O_RDWR | O_NOCTTY | O_SYNC);
    if (fd <= 0) {
        int err = errno;
        // Descriptor 0 cannot name a port: 0 means "not opened" to callers.
        if (fd == 0) close(fd);
        // A line in exclusive mode turns away every opener but root.
        sayAt(said, SerialMessage::LineOpen, "err: openPort: could not open \"%s\": %s\n", endpoint,
              err == EBUSY ? "it is in use by another program" : strerror(err));
        errno = err;
        return fd;
    }
    if (!takeLine(fd, endpoint, said)) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    if (!setUpLine(fd, endpoint, line, said)) {
        int err = errno;
        releaseLine(fd);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The line's descriptor blocks; for this write it does not, since a
// blocking write waits for room for the whole text.
ssize_t writeWithoutBlocking(PortRecord& port, const char* bytes, std::size_t count) {
    const int fd = port.fd;
    const int flags = fcntl(fd, F_GETFL);
    const bool blocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    if (blocking) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const ssize_t written = write(fd, bytes, count);
    const int err = errno;
    if (blocking) fcntl(fd, F_SETFL, flags);
    errno = err;
    return written;
}

// Waits until the line has transmitted what was written, up to deadline.
// The output queue is watched rather than waited on with tcdrain alone,
// which could block for ever on a line held by flow control.
int drainLine(PortRecord& port, const Deadline& deadline) {
    const int fd = port.fd;
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return tcdrain(fd);
        if (deadlineCheck(deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
        // A pause until the next look, which a stop signal ends.
        const Deadline look = deadlineEarlier(deadline, deadlineStart(DRAIN_CHECK_MS));
        if (waitFor(-1, 0, look) == 0 && errno == EINTR) return -1;
    }
}

int flushInput(PortRecord& port) {
    int result = tcflush(port.fd, TCIFLUSH);
    if (result != 0) {
        int err = errno;
        sayAt(nullptr, SerialMessage::FlushRecv, "err: flushRecv failed: %s\n", strerror(err));
    }
    return result;
}

// A line cannot tell whether anything listens at the far end.
int linePeerClosed(PortRecord& /*port*/, const Deadline& /*deadline*/, int* /*err*/) { return 0; }

void releaseLineHold(const PortRecord& port) { releaseLine(port.fd); }

int closeLine(PortRecord& port) {
    releaseLine(port.fd);
    return close(port.fd);
}

}  // namespace

const Transport LINE_TRANSPORT{
    .claims = claimsLine,
    .open = openLine,
    .read = readDescriptor,
    .write = writeWithoutBlocking,
    .drain = drainLine,
    .discardInput = flushInput,
    .peerClosed = linePeerClosed,
    .releaseHold = releaseLineHold,
    .close = closeLine,
};

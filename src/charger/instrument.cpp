// Opening either instrument with the line settings both use.
#include <cerrno>
#include <cstdio>

#include "charger/control.h"
#include "serial/serial.h"
#include "xfr/xfr.h"

int openInstrument(const char* endpoint, int* fd) {
    // A TCP endpoint ignores the line settings.
    return openPort(endpoint, fd, XFR_LINE_SPEED, XFR_LINE_DATABITS, XFR_LINE_STOPBITS, XFR_LINE_PARITY);
}

// The port layer says why an open failed each time it fails; that line is
// caught here. The stream is swapped, not the descriptor, so a console of
// our own and the descriptor underneath stay as they are.
int openInstrumentHoldingBack(const char* endpoint, int* fd, char* said, std::size_t size) {
    said[0] = '\0';
    FILE* caught = fmemopen(said, size, "w");
    if (caught == nullptr) return openInstrument(endpoint, fd);
    setvbuf(caught, nullptr, _IONBF, 0);
    FILE* const saved = stderr;
    stderr = caught;
    const int result = openInstrument(endpoint, fd);
    const int err = errno;
    stderr = saved;
    fclose(caught);
    said[size - 1] = '\0';
    errno = err;
    return result;
}

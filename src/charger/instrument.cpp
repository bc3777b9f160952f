// Opening either instrument with the line settings both use.
#include "charger/control.h"
#include "serial/serial.h"
#include "xfr/xfr.h"

int openInstrument(const char* endpoint, int* fd) {
    // A TCP endpoint ignores the line settings.
    return openPort(endpoint, fd, XFR_LINE_SPEED, XFR_LINE_DATABITS, XFR_LINE_STOPBITS, XFR_LINE_PARITY);
}

int openInstrumentHoldingBack(const char* endpoint, int* fd, char* said, std::size_t size) {
    return openPortHoldingBack(endpoint, fd, XFR_LINE_SPEED, XFR_LINE_DATABITS, XFR_LINE_STOPBITS,
                               XFR_LINE_PARITY, said, size);
}

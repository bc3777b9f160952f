// Opening an instrument with its line settings.
#include "charger/control.h"
#include "serial/serial.h"

int openInstrument(const char* endpoint, const InstrumentLine& line, int* fd) {
    // A TCP endpoint ignores the line settings.
    return openPort(endpoint, fd, line.speed, line.dataBits, line.stopBits, line.parity);
}

int openInstrumentHoldingBack(const char* endpoint, const InstrumentLine& line, int* fd, char* said,
                              std::size_t size) {
    return openPortHoldingBack(endpoint, fd, line.speed, line.dataBits, line.stopBits, line.parity, said,
                               size);
}

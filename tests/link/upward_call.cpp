// A file of the utilities' layer that calls the port layer above it: linked
// as that layer is checked (cmake/layers.cmake), it must not link.
#include "serial/serial.h"

int sendFromBelow(int fd) { return sendStr(fd, "@RQ\n"); }

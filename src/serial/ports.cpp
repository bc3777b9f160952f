// The table of open ports (a doubly linked list in the order of opening,
// looked up by descriptor), and how the port layer says a located message.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "serial/internal.h"
#include "serial/transport.h"
#include "util/util.h"

namespace {

// The first record; null while the table is empty.
PortRecord* ports = nullptr;

void releaseAtExit() { releaseHeldLines(); }

}  // namespace

const PortRecord* firstPort() { return ports; }

// A signal handler may run between any two steps of the table's changes: a
// record is linked only once it is whole, its descriptor set only once the
// port is open, and it is unlinked before it is freed, so the walk meets
// only whole records.
void releaseHeldLines() {
    for (const PortRecord* record = ports; record != nullptr; record = record->next) {
        if (record->fd > 0 && record->transport != nullptr) record->transport->releaseHold(*record);
    }
}

void releaseHeldLinesAtExit() {
    static bool registered = false;
    if (registered) return;
    registered = atexit(releaseAtExit) == 0;
}

PortRecord* recordOf(int fd) {
    for (PortRecord* record = ports; record != nullptr; record = record->next) {
        if (record->fd == fd) return record;
    }
    return nullptr;
}

PortRecord* findPort(int fd, const char* caller) {
    PortRecord* record = recordOf(fd);
    if (record == nullptr) {
        sayAt(nullptr, SerialMessage::NoPort, "err: %s: no open port with fd=%d\n", caller, fd);
    }
    return record;
}

void sayAt(Said* said, SerialMessage code, const char* format, ...) {
    sayLocation(said, SERIAL_MODULE, static_cast<int>(code));
    va_list values;
    va_start(values, format);
    sayList(said, format, values);
    va_end(values);
}

PortRecord* appendRecord() {
    auto* record = static_cast<PortRecord*>(calloc(1, sizeof(PortRecord)));
    if (record == nullptr) return nullptr;
    PortRecord* last = ports;
    while (last != nullptr && last->next != nullptr) last = last->next;
    record->prev = last;
    if (last == nullptr) {
        ports = record;
    } else {
        last->next = record;
    }
    return record;
}

void removeRecord(PortRecord* record) {
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else {
        ports = record->next;
    }
    if (record->next != nullptr) record->next->prev = record->prev;
    free(record);
}

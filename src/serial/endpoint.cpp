// The one reader of endpoint texts.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "serial/serial.h"
#include "serial/transport.h"

namespace {

// The endpoint reader works on plain characters: string_view's searches and
// comparisons would bring in the C++ runtime, which the charger does without.

// Where c first occurs in text[from, size), or size.
std::size_t findChar(const char* text, std::size_t size, std::size_t from, char c) {
    while (from < size && text[from] != c) ++from;
    return from;
}

bool isText(std::string_view view, const char* expected) {
    const std::size_t length = strlen(expected);
    return view.size() == length && memcmp(view.data(), expected, length) == 0;
}

// The next ':'-separated field from *at on, as strtok finds it: runs of ':'
// are one separator, and an empty result means there is none.
std::string_view nextField(const char* text, std::size_t size, std::size_t* at) {
    while (*at < size && text[*at] == ':') ++*at;
    const std::size_t start = *at;
    *at = findChar(text, size, start, ':');
    return std::string_view(text + start, *at - start);
}

void readTcpFields(const char* text, std::size_t size, EndpointReading* reading) {
    std::size_t at = 0;
    reading->protocol = nextField(text, size, &at);
    reading->hostField = nextField(text, size, &at);
    reading->portField = nextField(text, size, &at);
    reading->hasHost = reading->hostField.size() != 0;
    reading->hasPort = reading->portField.size() != 0;
    reading->hostFits = reading->hostField.size() <= ENDPOINT_HOST_MAX;
    if (reading->hostFits) {
        memcpy(reading->host, reading->hostField.data(), reading->hostField.size());
        reading->host[reading->hostField.size()] = '\0';
    }
    const char first = reading->hasHost ? reading->hostField.data()[0] : '\0';
    reading->hostIsAddress = first >= '0' && first <= '9';
    if (reading->hasPort) {
        // The field's leading number; the field ends at a ':' or the end of
        // the text, where the conversion stops anyway.
        const long value = strtol(reading->portField.data(), nullptr, 10);
        reading->port = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    }
    reading->portBits = static_cast<std::uint16_t>(reading->port);
}

EndpointFault strictTcpFault(const char* text, std::size_t size, EndpointReading* reading) {
    const std::size_t first = findChar(text, size, 0, ':');
    if (first == size || !isText(std::string_view(text, first), "tcp")) return EndpointFault::NotTcpHostPort;
    const std::size_t second = findChar(text, size, first + 1, ':');
    reading->strictHost = std::string_view(text + first + 1, second - first - 1);
    if (reading->strictHost.size() == 0) return EndpointFault::EmptyHost;
    if (second == size) return EndpointFault::NoPort;
    const char* port = text + second + 1;
    const std::size_t portSize = size - second - 1;
    reading->strictPort = std::string_view(port, portSize);
    if (findChar(port, portSize, 0, ':') != portSize) return EndpointFault::ExtraField;
    if (portSize == 0) return EndpointFault::EmptyPort;
    // Digits only (no sign); a number past the largest port stays past it.
    long number = 0;
    for (std::size_t i = 0; i < portSize; ++i) {
        if (port[i] < '0' || port[i] > '9') return EndpointFault::PortNotNumber;
        if (number <= 65535) number = number * 10 + (port[i] - '0');
    }
    if (number < 1 || number > 65535) return EndpointFault::PortOutOfRange;
    // Here the host is the one the TCP reading found: a host that begins
    // with a digit is converted as a dotted address, never looked up.
    in_addr address{};
    if (reading->hostIsAddress && (!reading->hostFits || inet_aton(reading->host, &address) == 0)) {
        return EndpointFault::HostNotAddress;
    }
    return EndpointFault::None;
}

}  // namespace

int readEndpoint(const char* endpoint, EndpointReading* reading) {
    *reading = EndpointReading{};
    const std::size_t size = strlen(endpoint);
    reading->tcp = &claimingTransport(endpoint) == &TCP_TRANSPORT;
    if (reading->tcp) {
        readTcpFields(endpoint, size, reading);
        reading->fault = strictTcpFault(endpoint, size, reading);
    } else {
        // A relative path would depend on the working directory.
        reading->fault = size > 0 && endpoint[0] == '/' ? EndpointFault::None : EndpointFault::RelativePath;
    }
    return reading->fault == EndpointFault::None ? 0 : -1;
}

// The one reader of endpoint texts.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "serial/serial.h"

namespace {

// The next ':'-separated field from *at on, as strtok finds it: runs of ':'
// are one separator, and an empty result means there is none.
std::string_view nextField(std::string_view text, std::size_t* at) {
    while (*at < text.size() && text[*at] == ':') ++*at;
    const std::size_t start = *at;
    while (*at < text.size() && text[*at] != ':') ++*at;
    return text.substr(start, *at - start);
}

void readTcpFields(std::string_view text, EndpointReading* reading) {
    std::size_t at = 0;
    reading->protocol = nextField(text, &at);
    reading->hostField = nextField(text, &at);
    reading->portField = nextField(text, &at);
    reading->hasHost = !reading->hostField.empty();
    reading->hasPort = !reading->portField.empty();
    reading->hostFits = reading->hostField.size() <= ENDPOINT_HOST_MAX;
    if (reading->hostFits) {
        memcpy(reading->host, reading->hostField.data(), reading->hostField.size());
        reading->host[reading->hostField.size()] = '\0';
    }
    reading->hostIsAddress = reading->hasHost && reading->hostField[0] >= '0' && reading->hostField[0] <= '9';
    if (reading->hasPort) {
        // The field's leading number; the field ends at a ':' or the end of
        // the text, where the conversion stops anyway.
        const long value = strtol(reading->portField.data(), nullptr, 10);
        reading->port = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    }
    reading->portBits = static_cast<std::uint16_t>(reading->port);
}

EndpointFault strictTcpFault(std::string_view text, EndpointReading* reading) {
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos || text.substr(0, first) != "tcp")
        return EndpointFault::NotTcpHostPort;
    const std::size_t second = text.find(':', first + 1);
    reading->strictHost = text.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    if (reading->strictHost.empty()) return EndpointFault::EmptyHost;
    if (second == std::string_view::npos) return EndpointFault::NoPort;
    const std::string_view port = reading->strictPort = text.substr(second + 1);
    if (port.find(':') != std::string_view::npos) return EndpointFault::ExtraField;
    if (port.empty()) return EndpointFault::EmptyPort;
    long number = 0;
    auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error == std::errc::result_out_of_range) number = 65536;
    if (stop != port.data() + port.size() ||
        (error != std::errc() && error != std::errc::result_out_of_range) || port[0] == '-' ||
        port[0] == '+') {
        return EndpointFault::PortNotNumber;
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
    const std::string_view text(endpoint);
    reading->tcp = text.substr(0, 3) == "tcp";
    if (reading->tcp) {
        readTcpFields(text, reading);
        reading->fault = strictTcpFault(text, reading);
    } else {
        // A relative path would depend on the working directory.
        reading->fault = !text.empty() && text[0] == '/' ? EndpointFault::None : EndpointFault::RelativePath;
    }
    return reading->fault == EndpointFault::None ? 0 : -1;
}

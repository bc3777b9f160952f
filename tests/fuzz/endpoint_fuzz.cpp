// The endpoint reader, and openPort, with arbitrary endpoint texts and line
// settings. The reader's two readings must agree wherever the strict one
// accepts. openPort must run in a
// network namespace of its own that has only the loopback interface, so that
// no address a text names can be reached; it refuses to run anywhere else.
// Device paths are let through only as plain names inside a scratch folder
// that holds a pseudo-terminal, a regular file and nothing else.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "serial/serial.h"

// Name look-ups answer from here and never ask a resolver: "localhost" is the
// only name known.
extern "C" hostent* gethostbyname(const char* name) {
    static in_addr loopback{htonl(INADDR_LOOPBACK)};
    static char* addresses[] = {reinterpret_cast<char*>(&loopback), nullptr};
    static char hostName[] = "localhost";
    static hostent entry{hostName, nullptr, AF_INET, sizeof loopback, addresses};
    if (strcmp(name, "localhost") != 0) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    return &entry;
}

namespace {

// The pack's port: a listener here lets some texts open a connection.
constexpr std::uint16_t LISTEN_PORT = 10001;

void requireLoopbackOnly() {
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) abort();
    for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
        if (strcmp(i->if_name, "lo") != 0) {
            fprintf(stderr,
                    "endpoint_fuzz: interface %s present; run in a namespace with only lo "
                    "(unshare -n)\n",
                    i->if_name);
            exit(2);
        }
    }
    if_freenameindex(interfaces);
}

struct Scene {
    int listener = -1;
    int ptyMaster = -1;
    std::string folder;
};

std::string scratchFolder;

void removeScratch() {
    for (const char* name : {"/line", "/file"}) unlink((scratchFolder + name).c_str());
    rmdir(scratchFolder.c_str());
}

const Scene& scene() {
    static const Scene ready = [] {
        requireLoopbackOnly();
        QUIET_PORT_PROGRESS = 1;
        Scene s;
        s.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(LISTEN_PORT);
        if (bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(s.listener, 16) != 0) {
            perror("endpoint_fuzz: listener");
            abort();
        }

        char folder[] = "/tmp/endpoint_fuzz.XXXXXX";
        if (mkdtemp(folder) == nullptr) abort();
        s.folder = scratchFolder = folder;
        atexit(removeScratch);
        int slave = -1;
        char slaveName[128];
        if (openpty(&s.ptyMaster, &slave, slaveName, nullptr, nullptr) != 0) abort();
        close(slave);
        if (symlink(slaveName, (s.folder + "/line").c_str()) != 0) abort();
        int file = open((s.folder + "/file").c_str(), O_WRONLY | O_CREAT, 0600);
        if (file < 0) abort();
        close(file);
        return s;
    }();
    return ready;
}

// A device path passes only as a plain name in the scratch folder.
bool harmlessPath(const std::string& endpoint) {
    if (endpoint.empty() || endpoint.size() > 64) return false;
    for (char c : endpoint) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

constexpr int SPEEDS[] = {9600, 0, -1, 115200, 50, 2000000, 4000000, 12345};

bool within(std::string_view part, const std::string& text) {
    return part.empty() ||
           (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

// The invariants of one reading of text; aborts on the first that fails.
void checkReading(const std::string& text) {
    EndpointReading reading;
    const int result = readEndpoint(text.c_str(), &reading);
    if ((result == 0) != (reading.fault == EndpointFault::None)) abort();
    if (reading.tcp != (strncmp(text.c_str(), "tcp", 3) == 0)) abort();
    for (std::string_view part :
         {reading.protocol, reading.hostField, reading.portField, reading.strictHost, reading.strictPort}) {
        if (!within(part, text)) abort();
    }
    if (!reading.tcp) {
        // A device path: only whether it is absolute counts.
        const bool absolute = !text.empty() && text[0] == '/';
        if (reading.fault != (absolute ? EndpointFault::None : EndpointFault::RelativePath)) abort();
        if (reading.hasHost || reading.hasPort || !reading.protocol.empty()) abort();
        return;
    }
    if (reading.fault == EndpointFault::RelativePath) abort();

    // The permissive reading: fields without ':', in order, the first at the start.
    if (reading.protocol.data() != text.data() || reading.protocol.substr(0, 3) != "tcp") abort();
    for (std::string_view field : {reading.protocol, reading.hostField, reading.portField}) {
        if (field.find(':') != std::string_view::npos) abort();
    }
    if (reading.hasHost != !reading.hostField.empty() || reading.hasPort != !reading.portField.empty())
        abort();
    if (reading.hasPort && !reading.hasHost) abort();
    if (reading.hostFits != (reading.hostField.size() <= ENDPOINT_HOST_MAX)) abort();
    if (reading.hostFits && reading.hostField != reading.host) abort();
    if (!reading.hostFits && reading.host[0] != '\0') abort();
    if (reading.hostIsAddress !=
        (reading.hasHost && reading.hostField[0] >= '0' && reading.hostField[0] <= '9')) {
        abort();
    }
    const std::string portText(reading.portField);
    const long converted = strtol(portText.c_str(), nullptr, 10);
    const long clamped = converted > INT_MAX ? INT_MAX : converted < INT_MIN ? INT_MIN : converted;
    if (reading.port != (reading.hasPort ? clamped : 0)) abort();
    if (reading.portBits != static_cast<std::uint16_t>(reading.port)) abort();

    // Where the strict rules accept, both readings name the same host and port.
    if (reading.fault != EndpointFault::None) return;
    if (text != "tcp:" + std::string(reading.strictHost) + ":" + std::string(reading.strictPort)) abort();
    if (reading.protocol != "tcp" || reading.hostField != reading.strictHost ||
        reading.portField != reading.strictPort) {
        abort();
    }
    if (reading.port < 1 || reading.port > 65535 || reading.portBits != reading.port) abort();
    in_addr address{};
    if (reading.hostIsAddress && inet_aton(reading.host, &address) == 0) abort();
}

}  // namespace

// The descriptors open in this process now.
std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) abort();
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd != own) open.insert(fd);
    }
    closedir(dir);
    return open;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const Scene& s = scene();
    const int speed = SPEEDS[data[0] % (sizeof SPEEDS / sizeof SPEEDS[0])];
    const int databits = data[1] % 10;
    const int stopbits = data[2] % 4;
    std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
    text = text.substr(0, text.find('\0'));
    checkReading(text);
    std::size_t split = text.find('\n');
    std::string endpoint = text.substr(0, split);
    std::string parity = split == std::string::npos ? "none" : text.substr(split + 1);

    EndpointReading reading;
    readEndpoint(endpoint.c_str(), &reading);
    if (!reading.tcp) {
        if (!harmlessPath(endpoint)) return 0;
        endpoint = s.folder + "/" + endpoint;
    }

    const PortRecord* before = firstPort();
    const std::set<int> openBefore = openDescriptors();
    int fd = -7;
    int result = openPort(endpoint.c_str(), &fd, speed, databits, stopbits, parity.c_str());
    if (result > 0) {
        if (fd != result || firstPort() == nullptr) abort();
        closePort(result);
        int accepted;
        while ((accepted = accept(s.listener, nullptr, nullptr)) >= 0) close(accepted);
    } else if (fd != 0) {
        abort();
    }
    // Every port is closed again: the table is as it was, and no descriptor
    // of a failed open is left behind.
    if (firstPort() != before) abort();
    // No descriptor of a failed open is left behind. The resolver keeps one
    // wake-up pipe per look-up slot, made at its first use and kept for the
    // next look-up: those may appear, nothing else.
    for (int fd : openDescriptors()) {
        if (openBefore.count(fd) != 0) continue;
        struct stat about {};
        if (fstat(fd, &about) != 0 || !S_ISFIFO(about.st_mode)) abort();
    }
    return 0;
}

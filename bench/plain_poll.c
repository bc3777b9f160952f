/* A yardstick for the CPU benchmarks: the charger's poll written in plain C
 * the simplest way, with none of the charger's safety work. It connects to
 * the supply and the pack at the built-in loopback ports, sets the supply up
 * (CLR, OUT 0, VSET, ISET, OUT 1, five seconds' settle), starts the pack, and
 * then polls every five seconds: the status request, one select of at most
 * two seconds and one read, the 26-line report on standard output through
 * stdio, one charge-log record (flushed), two lines through the C library's
 * syslog(), and the current command to the supply; a 10 ms sleep follows
 * every send. No quiet gap, no checks, no reconnection, no read-backs: it
 * is what the charger's own work is weighed against, never a charger.
 *
 * usage: plain_poll [PACK_PORT SUPPLY_PORT]   (default 10001 3002) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

static void sendText(int fd, const char* text) {
    if (write(fd, text, strlen(text)) < 0) perror("write");
    usleep(10000);
}

static int receive(int fd, char* buffer, int length) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    struct timeval wait = {2, 0};
    puts("calling select");
    int n = select(fd + 1, &ready, NULL, NULL, &wait);
    if (n <= 0) {
        puts("no bytes ready");
        return 0;
    }
    printf("select returned %d\n", n);
    memset(buffer, 0, (size_t)length);
    n = (int)read(fd, buffer, (size_t)length);
    return n < 0 ? -1 : n;
}

static const char* const BIT_NAMES[16] = {
    "Cell Balance",  "Charge Complete",   "Discharge Enable",  "Fan state",
    "Main Fuse",     "Safe Operating Area", "Overcurrent",     "Undervoltage",
    "Overvoltage",   "Discharge Mode",    "Charge Mode",       "Discharge Transient",
    "Battery Cold Limit", "Heatsink Hot Limit", "Battery Hot Limit", "Battery Enable"};

int main(int argc, char** argv) {
    int packPort = argc > 2 ? atoi(argv[1]) : 10001;
    int supplyPort = argc > 2 ? atoi(argv[2]) : 3002;
    char logName[32];
    snprintf(logName, sizeof logName, "%ldolm.log", (long)time(NULL));
    FILE* chargeLog = fopen(logName, "a");
    if (chargeLog == NULL) {
        perror("charge log");
        return 1;
    }
    openlog("plain_poll", 0, LOG_USER);

    int supply = connectTo(supplyPort);
    sendText(supply, "CLR\r");
    sendText(supply, "OUT 0\r");
    sendText(supply, "VSET 35.9000V\r");
    sendText(supply, "ISET 45.0000A\r");
    sendText(supply, "OUT 1\r");
    sleep(5);
    int pack = connectTo(packPort);
    sendText(pack, "@AC\n");

    char reply[80];
    int stage = 0;
    double amperes = 45.0;
    for (;;) {
        puts("sending status request");
        sendText(pack, "@RQ\n");
        puts("waiting for reply");
        int count = receive(pack, reply, sizeof reply);
        printf("status is %d\n", count);
        if (count == 77) {
            printf("response is %s\n", reply);
            unsigned f[24];
            const int widths[24] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4};
            const char* at = reply;
            for (int i = 0; i < 24; ++i) {
                char field[5] = {0};
                memcpy(field, at, (size_t)widths[i]);
                sscanf(field, "%x", &f[i]);
                at += widths[i];
            }
            long now = (long)time(NULL);
            double gauge = f[0] / 100.0;
            double current = (short)f[9] / 100.0;
            long stack = 0;
            for (int i = 1; i <= 8; ++i) stack += f[i];
            printf("time: %ld\n", now);
            printf("gasGauge : %f\n", gauge);
            printf("V1:%1.3f V2:%1.3f V3:%1.3f V4:%1.3f\n", f[1] / 1000.0, f[2] / 1000.0, f[3] / 1000.0,
                   f[4] / 1000.0);
            printf("V5:%1.3f V6:%1.3f V7:%1.3f V8:%1.3f\n", f[5] / 1000.0, f[6] / 1000.0, f[7] / 1000.0,
                   f[8] / 1000.0);
            printf("Current: %.2f\n", current);
            printf("Stack Voltage: %3f\n", stack / 1000.0);
            printf("Temps(layer 8 to layer 1): %2d %2d %2d %2d %2d %2d %2d %2d\n", f[10], f[11], f[12], f[13],
                   f[14], f[15], f[16], f[17]);
            printf("Heatsink temp: %2d\n", f[18]);
            printf("relative Humidity: %d\n", f[19]);
            printf("balance register: %2x\n", f[20]);
            printf("temp alert register: %2x\n", f[21]);
            printf("volt alert register: %2x\n", f[22]);
            printf("Battery Status Register: %4x\n", f[23]);
            for (int bit = 0; bit < 16; ++bit)
                printf("%s: %s\n", BIT_NAMES[bit], (f[23] >> bit) & 1 ? "On" : "Off");
            fprintf(chargeLog, "%ld,%4.2f,%.2f,%d,%2x,%2x,%2x,%2x\n", now, gauge, current, f[19], f[20], f[21],
                    f[22], f[23]);
            fflush(chargeLog);
            syslog(LOG_ERR, "OLM Battery Current & Gas Gauge: %.2f %4.2f", current, gauge);
            syslog(LOG_ERR, "OLM Battery RH: %2d", f[19]);

            unsigned balance = f[20];
            if (stage == 0 && balance != 0) {
                stage = 1;
                amperes = 30.0;
            } else if (stage == 1 && balance == 0xFF) {
                stage = 2;
                amperes = 15.0;
            } else if (stage == 2 && balance == 0xFF) {
                stage = 3;
                amperes = 7.5;
            }
            if (stage == 3 && balance == 0xFF) sendText(pack, "@AF\n");
            char command[32];
            snprintf(command, sizeof command, "ISET %0.4fA\r", amperes);
            sendText(supply, command);
        }
        puts("going to sleep");
        sleep(5);
        puts("waking up");
    }
}

// The network tests' fixture and helpers.
#include "support/net_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/base_testing.h"
#include "shell/shell.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
#include "net/net_testing.h"

NET_ADDRESS ipAddress(const char* dotted, uint16_t port) {
    NET_ADDRESS address{};
    address.family = NET_FAMILY_IP;
    address.port = port;
    address.ip = ntohl(inet_addr(dotted));
    return address;
}

namespace {

// One directory for the run's logs, removed at its end: a log removed with
// its test would free its inode for the next test's, and the log would take
// the new file for the old one and go on counting its repeated lines. A
// forked child that exits leaves it to the parent.
struct RUN_LOGS {
    pid_t owner = getpid();
    SCRATCH_DIR dir;
    int made = 0;
    ~RUN_LOGS() {
        if (getpid() != owner) dir.path.clear();
    }
};

std::string nextLogPath() {
    static RUN_LOGS logs;
    return logs.dir.path + "/qrserve-" + std::to_string(++logs.made) + ".log";
}

}  // namespace

void NetTest::SetUp() {
    logPath = nextLogPath();
    setLogStream(fopen(logPath.c_str(), "wb"));
    netInit();
    ASSERT_TRUE(netInitialised);
}

void NetTest::TearDown() {
    netShutdown();
    setMonotonicSource(nullptr);
    if (logStream()) fclose(logStream());
    setLogStream(nullptr);
}

std::string NetTest::logText() {
    if (logStream()) fflush(logStream());
    return readFile(logPath);
}

int plainListener(const char* ip, uint16_t port, int backlog) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ip);
    if (bind(sock, (sockaddr*)&address, sizeof address) != 0 || listen(sock, backlog) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

uint16_t boundPort(int sock) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(sock, (sockaddr*)&address, &length);
    return ntohs(address.sin_port);
}

NET_HANDLE* listenAnywhere(const char* ip, NET_HANDLER handler, uint16_t* port) {
    NET_ADDRESS where = ipAddress(ip, 0);
    NET_HANDLE* listener = netListenStream(&where, handler);
    *port = listener ? boundPort(listener->sock) : 0;
    return listener;
}

bool tcpMemoryShort() {
    long low = 0, pressure = 0, high = 0, pages = -1;
    FILE* limits = fopen("/proc/sys/net/ipv4/tcp_mem", "r");
    if (!limits) return false;
    bool read = fscanf(limits, "%ld %ld %ld", &low, &pressure, &high) == 3;
    fclose(limits);
    FILE* stat = fopen("/proc/net/sockstat", "r");
    if (!stat) return false;
    char line[256];
    while (fgets(line, sizeof line, stat))
        if (strncmp(line, "TCP:", 4) == 0 && strstr(line, " mem ")) pages = atol(strstr(line, " mem ") + 5);
    fclose(stat);
    return read && pages > low;
}

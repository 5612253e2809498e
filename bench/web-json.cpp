// /servers.json with a full table: fills the server table in this process
// with 8192 announced entries (names holding every byte value 1..255),
// times building the snapshot and rendering the body, then serves it from
// the HTTP thread on a loopback address and drives it with clients that
// make one request a connection, plain and gzip. Prints build and render
// times, requests per second and the HTTP threads' CPU use (the library's
// and the gate's). Loopback only, bounded in time.
//
//   bench-web-json [--seconds S] [--clients N] [--builds N] [--names every-byte|ascii]
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "benchkit.h"
#include "servernet/servernet.h"
#include "stats/stats.h"
#include "web/web.h"
#include "list/list_testing.h"

namespace {

const char* const WEB_IP = "127.0.9.80";
const int CLIENT_IP_BASE = 160;
const WEB_SERVICE BENCH_SERVICE{"bench.example", 0x7F000950, true};

struct OPTIONS {
    double seconds = 3.0;
    int clients = 4;
    int builds = 200;
    bool everyByte = true;  // names of every byte value; otherwise 40 ASCII letters
};

// Writes the table's columns directly instead of announcing servers, then sets the list count
// itself to match.
void fillTable(bool everyByte) {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        writableServerTable.inUse[slot] = true;
        writableServerTable.ip[slot] = 0x0A000000u + static_cast<uint32_t>(slot);
        writableServerTable.port[slot] = static_cast<uint16_t>(20000 + slot % 40000);
        writableServerTable.players[slot] = static_cast<uint8_t>(slot % 17);
        writableServerTable.maxPlayers[slot] = 16;
        writableServerTable.flags[slot] = static_cast<uint8_t>(slot % 8);
        // Slots 0, 3, 6 and so on get origin 0, the index of the single peer named below; the
        // others get -1.
        writableServerTable.origin[slot] = slot % 3 == 0 ? 0 : -1;
        writableServerTable.joinTime[slot] = nowSeconds() - static_cast<uint64_t>(slot);
        // The formula never yields 0, so no name ends early. Slot 0 holds bytes 1 to 40; slot 6
        // starts at 241, reaches 255 and wraps to 1. Seven neighbouring slots together cover all
        // 255 values.
        for (int k = 0; k < SERVER_NAME_MAX; k++)
            writableServerTable.name[slot][k] = everyByte ? static_cast<char>(1 + (slot * SERVER_NAME_MAX + k) % 255)
                                                  : static_cast<char>('a' + (slot + k) % 26);
        memcpy(writableServerTable.version[slot], "21\0\0", 4);
    }
    serviceStats.serversInList = MAX_SERVERS;
    peerCount = 1;
    snprintf(peerTable[0].host, sizeof peerTable[0].host, "peer.example");
    // Samples go in oldest first, one minute apart, the last dated a minute ago.
    for (int i = 0; i < USAGE_HISTORY_MAX; i++)
        recordHistorySample(nowSeconds() - 60ull * (USAGE_HISTORY_MAX - i), USAGE_SAMPLE{8192, 50000});
}

struct TIMES {
    double medianMs, maxMs;
};

// Needs at least one run, since the median and maximum are read from the sorted times unchecked;
// parseOptions rejects --builds 0. For an even count the median is the upper of the middle two:
// index 100 of 200.
template <typename WORK>
TIMES timeRuns(int runs, WORK work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
        uint64_t start = monotonicNs();
        work();
        ms.push_back((monotonicNs() - start) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

// CPU ms of this process's HTTP threads: the library's, whose names start
// with "MHD", and the gate.
double httpThreadCpuMs() {
    // The sum is CPU time since each thread started, so runLoad subtracts two readings. A thread
    // that has exited is no longer listed, and its time drops out of the sum.
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + task->d_name;
        std::string name = readFile(base + "/comm");
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (name.rfind("MHD", 0) != 0 && name.rfind("qrweb-gate", 0) != 0) continue;
        std::string stat = readFile(base + "/stat");
        // The thread name stands in parentheses and may itself contain spaces or a parenthesis, so
        // parsing starts from the last one.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Skipping ") " lands on field 3 of the whole line. The eleven discarded conversions cover
        // fields 3 to 13, leaving user and system time, in clock ticks, for the two %lu.
        unsigned long user = 0, system = 0;
        // Fields 14 and 15 after the name.
        sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
        total += (user + system) * 1000.0 / sysconf(_SC_CLK_TCK);
    }
    closedir(tasks);
    return total;
}

// A connection from source (port chosen at connect time, so the server's
// TIME_WAIT entries never meet it); -1 on failure.
int connectClient(const std::string& source, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Must be set before bind: otherwise binding to port 0 reserves a port at once, before the
    // remote end is known.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local = loopbackAddress(source, 0);
    sockaddr_in remote = loopbackAddress(WEB_IP, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends GETs one after another, a connection each (every answer closes
// its connection), reading each answer by its Content-Length. Counts
// complete answers until stop.
void clientLoop(const std::string& source, uint16_t port, bool gzip, std::atomic<bool>* stop,
                std::atomic<uint64_t>* done, std::atomic<uint64_t>* bytes) {
    std::string request = std::string("GET /servers.json HTTP/1.1\r\nHost: bench\r\n") +
                          (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    std::vector<char> buffer(1 << 20);
    std::string head;
    // The flag is checked only between requests, so a request under way when it is set is still
    // finished and counted.
    while (!stop->load()) {
        int fd = connectClient(source, port);
        if (fd < 0 || !sendAll(fd, request)) {
            if (fd >= 0) close(fd);
            break;
        }
        head.clear();
        // SIZE_MAX marks that the header is not complete yet. Until then, reads collect in head;
        // afterwards body bytes are only counted and the buffer is overwritten.
        size_t have = 0, need = SIZE_MAX;
        while (have < need) {
            ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            if (need == SIZE_MAX) {
                head.append(buffer.data(), static_cast<size_t>(got));
                size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                size_t at = head.find("Content-Length: ");
                if (at == std::string::npos) break;
                need = strtoull(head.c_str() + at + 16, nullptr, 10);
                // The read that completes the header may bring body bytes along. With 1200 bytes
                // in head and the blank line found at 196, the header takes 200 and have starts at
                // 1000.
                have = head.size() - (end + 4);
            } else {
                have += static_cast<size_t>(got);
            }
        }
        close(fd);
        // A connection closed early, a read error or a missing Content-Length all leave the two
        // unequal, which ends this client for the rest of the run without counting the answer.
        if (have != need) break;
        done->fetch_add(1);
        bytes->fetch_add(have);
    }
}

void runLoad(const OPTIONS& options, uint16_t port, bool gzip) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0}, bytes{0};
    double cpuBefore = httpThreadCpuMs();
    uint64_t start = monotonicNs();
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; i++) {
        std::string source = "127.0.9." + std::to_string(CLIENT_IP_BASE + i);
        clients.emplace_back(clientLoop, source, port, gzip, &stop, &done, &bytes);
    }
    sleepMs(static_cast<int>(options.seconds * 1000));
    stop = true;
    // The threads hold pointers to the locals above, so they must be joined before this function
    // returns. Joining before the clock is read also puts the time of the last answers into the
    // interval, matching their count.
    for (std::thread& client : clients) client.join();
    double seconds = (monotonicNs() - start) / 1e9;
    double cpu = httpThreadCpuMs() - cpuBefore;
    // CPU milliseconds divided by 10 and by seconds give percent of a core: 1500 ms over 3 s is
    // 50%. The megabytes count bodies only, not headers.
    printf("  %-5s %5d clients: %8.0f requests/s, %7.1f MB/s, HTTP threads' CPU %3.0f%% of one core, %.3f ms CPU a request\n",
           gzip ? "gzip" : "plain", options.clients, done / seconds, bytes / seconds / 1e6, cpu / 10.0 / seconds,
           done ? cpu / done : 0.0);
}

bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        // Each flag needs a value, so one in last place is refused before any ++i could step past
        // the end.
        if (i + 1 >= argc) return false;
        if (flag == "--seconds")
            options->seconds = atof(argv[++i]);
        else if (flag == "--clients")
            options->clients = atoi(argv[++i]);
        else if (flag == "--builds")
            options->builds = atoi(argv[++i]);
        else if (flag == "--names")
            options->everyByte = std::string(argv[++i]) != "ascii";
        else
            return false;
    }
    return options->seconds > 0 && options->clients > 0 && options->clients <= 64 && options->builds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS options;
    if (!parseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: bench-web-json [--seconds S] [--clients N (1..64)] [--builds N] [--names every-byte|ascii]\n");
        return 2;
    }
    fillTable(options.everyByte);
    printf("/servers.json with %d entries, names of %s\n", MAX_SERVERS,
           options.everyByte ? "every byte value 1..255" : "40 ASCII letters");
    TIMES build = timeRuns(options.builds, [] { buildWebSnapshot(BENCH_SERVICE); });
    printf("  snapshot build (main thread): median %.3f ms, max %.3f ms over %d builds\n", build.medianMs, build.maxMs,
           options.builds);
    auto snapshot = buildWebSnapshot(BENCH_SERVICE);
    TIMES render = timeRuns(20, [&] { renderServersJson(*snapshot); });
    TIMES page = timeRuns(10, [&] { renderPage(*snapshot); });
    // The clock spans both calls, so zipMs includes making the plain body as well as the
    // compressed one.
    uint64_t zipStart = monotonicNs();
    size_t plainSize = webBody(*snapshot, WEB_BODY_SERVERS, false).size();
    size_t zipSize = webBody(*snapshot, WEB_BODY_SERVERS, true).size();
    double zipMs = (monotonicNs() - zipStart) / 1e6;
    printf("  render once per snapshot (HTTP thread): JSON %.1f ms (%zu bytes), gzip %.1f ms (%zu bytes), page %.1f ms\n",
           render.medianMs, plainSize, zipMs, zipSize, page.medianMs);
    // The snapshot and the tick are in place before the listener starts, so the first request
    // already finds them.
    publishWebSnapshot(snapshot);
    noteWebTick(monotonicMs());
    char error[128];
    if (!startWebServer(0x7F000950, 0, error, sizeof error)) {
        fprintf(stderr, "cannot start the HTTP listener on %s: %s\n", WEB_IP, error);
        return 1;
    }
    // The server was started with port 0, which leaves the choice to the system, so the clients
    // need the real port from here.
    uint16_t port = webServerPort();
    for (bool gzip : {false, true}) {
        webBody(*snapshot, WEB_BODY_SERVERS, gzip);  // made before the clock starts
        runLoad(options, port, gzip);
    }
    stopWebServer();
    return 0;
}

// The bans benchmark: how long reading a Banned.txt of N lines takes, and
// what one look-up of an address costs at accept (the network layer's,
// lock included), for lists of a thousand to a million entries; then a
// real qrserve reloading a Banned.txt of a million single addresses: the
// longest gap between two ticks of its main loop around the reload, and
// its memory before, at its peak and after. Loopback only.
//
//   bench-bans [--lookups N] [--qrserve PATH] [--ip A.B.C.D]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "benchkit.h"
#include "list/list.h"
#include "web/web.h"

// The tick gap the server's /metrics reports: the longest of the last 10 s.
static double tickGapSeconds(const std::string& ip) {
    std::string metrics = fetchOnce(ip, PORT_WEB, "GET /metrics HTTP/1.0\r\n\r\n");
    size_t at = metrics.find("\nqrserve_tick_gap_max_seconds ");
    if (at == std::string::npos) return -1;
    return strtod(metrics.c_str() + at + 31, nullptr);
}

static bool logHasReload(const std::string& dir) {
    std::string log = readFile(dir + "/qrserve.log");
    return log.find("Reloaded") != std::string::npos || log.find("Reload refused") != std::string::npos;
}

// A reload that bans a million addresses more, on a server started with none.
static int reloadFigures(const char* binary, const std::string& ip) {
    std::string dir;
    pid_t pid = startHeadlessQrserve(ip, binary, &dir);
    if (pid < 0) return 1;
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; i < 1000000; i++) text += std::string(dottedIp(static_cast<uint32_t>(random())).text) + "\n";
    writeFile(dir + "/Banned.txt", text);
    sleepMs(11000);  // the start's own ticks out of the gap's window
    double idleGap = tickGapSeconds(ip);
    long before = processStatusKb(pid, "VmRSS:");
    // A game client's view: list requests one after another, the slowest answer.
    std::atomic<bool> probing{true};
    double slowestListMs = 0;
    std::thread prober([&] {
        while (probing.load()) {
            uint64_t asked = monotonicNs();
            fetchOnce(ip, PORT_LIST);
            slowestListMs = std::max(slowestListMs, (monotonicNs() - asked) / 1e6);
        }
    });
    sleepMs(100);
    kill(pid, SIGHUP);
    uint64_t start = monotonicNs();
    while (!logHasReload(dir) && monotonicNs() - start < 60000000000ull) sleepMs(5);
    double reloadMs = (monotonicNs() - start) / 1e6;
    sleepMs(200);
    probing.store(false);
    prober.join();
    double gap = tickGapSeconds(ip);
    long peak = processStatusKb(pid, "VmHWM:"), after = processStatusKb(pid, "VmRSS:");
    printf("\nreload of a Banned.txt of 1000000 addresses (%.1f MB): in force after %.0f ms\n", text.size() / 1e6,
           reloadMs);
    printf("  longest tick gap %.1f ms (%.1f ms in the 10 s before; a tick sleeps 50 ms)\n", gap * 1000,
           idleGap * 1000);
    printf("  slowest list answer meanwhile %.1f ms\n", slowestListMs);
    printf("  memory %.1f MB before, %.1f MB at the peak, %.1f MB after\n", before / 1024.0, peak / 1024.0,
           after / 1024.0);
    bool taken = readFile(dir + "/qrserve.log").find("Reloaded") != std::string::npos;
    stopProcess(pid);
    if (!taken) {
        fprintf(stderr, "the reload was not taken: see %s/qrserve.log\n", dir.c_str());
        return 1;
    }
    removeScratchDir(dir);
    return 0;
}

int main(int argc, char** argv) {
    long lookups = 2000000;
    const char* binary = QRSERVE_BIN;
    std::string ip = "127.0.77.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--lookups") == 0) lookups = atol(argv[i + 1]);
        if (strcmp(argv[i], "--qrserve") == 0) binary = argv[i + 1];
        if (strcmp(argv[i], "--ip") == 0) ip = argv[i + 1];
    }
    std::string dir = makeTempDir();
    std::mt19937 random(42);
    printf("%10s %12s %10s %14s\n", "lines", "read (ms)", "ranges", "look-up (ns)");
    for (int lines : {1000, 10000, 100000, 1000000}) {
        std::string text;
        for (int i = 0; i < lines; i++) {
            uint32_t bits = 16 + random() % 17;
            ADDRESS_RANGE range = prefixRange(static_cast<uint32_t>(random()), bits);
            text += std::string(dottedIp(range.first).text) + (bits == 32 ? "" : "/" + std::to_string(bits)) + "\n";
        }
        std::string path = dir + "/Banned.txt";
        writeFile(path, text);
        BAN_LIST bans;
        std::string problem;
        uint64_t start = monotonicNs();
        if (!readBannedFile(path.c_str(), &bans, &problem)) {
            fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        double readMs = (monotonicNs() - start) / 1e6;
        netSetBans(bans.ranges, bans.exact);
        uint32_t probe = 12345;
        long hits = 0;
        start = monotonicNs();
        for (long i = 0; i < lookups; i++) {
            probe = probe * 1664525u + 1013904223u;
            hits += netAddressBanned(probe);
        }
        double lookupNs = static_cast<double>(monotonicNs() - start) / static_cast<double>(lookups);
        printf("%10d %12.1f %10zu %14.1f   (%ld of %ld banned)\n", lines, readMs,
               bans.ranges.size() + bans.exact.size(), lookupNs, hits, lookups);
    }
    std::filesystem::remove_all(dir);
    return reloadFigures(binary, ip);
}

// Memory and idle cost of a full directory: opens 8192 registration
// connections to a headless qrserve, announces each with a 40-character
// name, then prints qrserve's resident memory (VmRSS, VmHWM) and the CPU it
// uses over an idle interval while the connections sit open. Loopback only.
#include "benchkit.h"

namespace {

const char* const REGISTRATIONS_IP = "127.0.9.4";

struct OPTIONS {
    int servers = MAX_SERVERS;
    double idleSeconds = 10.0;
    const char* qrserve = QRSERVE_BIN;
};

// Flags come in pairs, so a valid argc is odd: the program name plus two words per flag. A lone
// trailing flag never enters the loop and fails the parity test in the return. Text that atoi
// reads as 0, as in "--servers abc", fails the lower bound there.
bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--servers") options->servers = atoi(argv[i + 1]);
        else if (flag == "--idle") options->idleSeconds = atof(argv[i + 1]);
        else if (flag == "--qrserve") options->qrserve = argv[i + 1];
        else return false;
    }
    return argc % 2 == 1 && options->servers >= 1 && options->servers <= MAX_SERVERS &&
           options->idleSeconds > 0 && options->idleSeconds <= 120;
}

void printMemory(const char* when, pid_t pid) {
    printf("  %-34s VmRSS %6ld kB   VmHWM %6ld kB\n", when, processStatusKb(pid, "VmRSS:"),
           processStatusKb(pid, "VmHWM:"));
}

// The whole measurement on a running qrserve; false when the directory never
// filled.
bool measure(pid_t pid, const OPTIONS& options) {
    sleepMs(500);
    printMemory("started, empty directory:", pid);
    std::vector<int> registrations;
    uint64_t start = monotonicNs();
    size_t expected = listPacketBytes(options.servers, SERVER_NAME_MAX);
    // The wait runs only if every announcement went through, and an empty result from it counts as
    // failure too. Matching on the expected byte size means a partly filled list does not pass.
    bool filled = announceServers(REGISTRATIONS_IP, options.servers, SERVER_NAME_MAX, &registrations) &&
                  !waitForListPacket(REGISTRATIONS_IP, expected, 30000).empty();
    if (!filled) {
        fprintf(stderr, "qrserve did not list %d servers in a %zu-byte packet\n", options.servers, expected);
        closeAllFds(&registrations);
        return false;
    }
    printf("  %d servers announced and listed in %.2f s (packet %zu bytes)\n", options.servers,
           static_cast<double>(monotonicNs() - start) / 1e9, expected);
    sleepMs(1000);
    printMemory("announced:", pid);

    // Only differences count, so CPU spent on taking the 8192 announcements stays out of the idle
    // figure.
    double cpuStart = processCpuMs(pid);
    uint64_t idleStart = monotonicNs();
    sleepMs(static_cast<int>(options.idleSeconds * 1000));
    double cpuMs = processCpuMs(pid) - cpuStart;
    // Measured rather than taken from the option, because a sleep can overrun. 20 ms of CPU over
    // 10000 ms is 0.2%, which still meets the target.
    double wallMs = static_cast<double>(monotonicNs() - idleStart) / 1e6;
    printMemory("after the idle interval:", pid);
    // Both are read before the connections close, so they include what qrserve holds for them. The
    // verdict uses the peak, and exactly 32768 kB counts as missed.
    long rssKb = processStatusKb(pid, "VmRSS:");
    long hwmKb = processStatusKb(pid, "VmHWM:");
    double share = 100.0 * cpuMs / wallMs;
    printf("  idle CPU over %.1f s: %.0f ms, %.2f%% of a core (target <= 0.2%%: %s)\n", wallMs / 1000, cpuMs,
           share, share <= 0.2 ? "met" : "MISSED");
    printf("  resident memory: %.1f MB now, %.1f MB peak (target < 32 MB: %s)\n", rssKb / 1024.0, hwmKb / 1024.0,
           hwmKb < 32 * 1024 ? "met" : "MISSED");
    closeAllFds(&registrations);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS options;
    if (!parseOptions(argc, argv, &options)) {
        printf("usage: bench-registrations [--servers N] [--idle SECONDS] [--qrserve PATH]\n"
               "Defaults: 8192 servers, 10 s idle.\n");
        return 2;
    }
    // With SIGPIPE ignored, a write to a connection that qrserve has closed returns an error
    // instead of ending the benchmark.
    signal(SIGPIPE, SIG_IGN);
    // Each registration holds a descriptor here, with 256 to spare: 8192 servers need a limit of
    // 8448.
    if (raiseFileLimit() < static_cast<uint64_t>(options.servers + 256)) {
        fprintf(stderr, "open file limit too low for %d connections\n", options.servers);
        return 1;
    }
    std::string dir;
    pid_t pid = startHeadlessQrserve(REGISTRATIONS_IP, options.qrserve, &dir);
    if (pid < 0) {
        fprintf(stderr, "qrserve did not start on %s\n", REGISTRATIONS_IP);
        return 1;
    }
    printf("qrserve pid %d on %s\n", pid, REGISTRATIONS_IP);
    bool ok = measure(pid, options);
    // qrserve stops before its directory is removed. After a failed measurement the directory
    // stays. A missed target still exits 0, as measure returns false only when the list never
    // filled.
    stopProcess(pid);
    if (ok) removeScratchDir(dir);
    return ok ? 0 : 1;
}

// Saves on a slow disk: runs the main loop in this process on 127.0.9.8,
// saving every second while every fsync of the settings store takes
// --fsync-ms (default 50), and fetches the list packet over and over. Prints
// the saves written, the longest interval between two tick starts and the
// list request times, then what one save costs the thread that writes it
// (the save thread here; before, the main loop) and what nine separate
// rewrites, one per value, cost. Loopback only.
#include <algorithm>
#include <atomic>
#include <thread>

#include "benchkit.h"
#include "net/net.h"
#include "service/service.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "stats/stats.h"

namespace {

const char* const SAVES_IP = "127.0.9.8";

struct OPTIONS {
    int fsyncMs = 50;
    double seconds = 10.0;
};

bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--fsync-ms") options->fsyncMs = atoi(argv[i + 1]);
        else if (flag == "--seconds") options->seconds = atof(argv[i + 1]);
        else return false;
    }
    return argc % 2 == 1 && options->fsyncMs >= 0 && options->fsyncMs <= 1000 && options->seconds >= 1 &&
           options->seconds <= 300;
}

std::atomic<int> fsyncDelayMs{50};
std::atomic<int> settingsRenames{0};

int slowFsync(int fd) {
    sleepMs(fsyncDelayMs.load());
    return fsync(fd);
}

int countingRename(const char* from, const char* to) {
    if (strcmp(to, REG_FILE_NAME) == 0) settingsRenames++;
    return rename(from, to);
}

const FILE_WRITE_HOOKS SLOW_DISK{nullptr, slowFsync, countingRename};

struct LOAD_FIGURES {
    uint64_t worstGapUs = 0;
    std::vector<uint64_t> fetchUs;
};

// Fetches the list and watches the tick count until the time is up, then
// stops the loop.
void runClient(double seconds, LOAD_FIGURES* figures) {
    for (int i = 0; i < 200 && !isListening(SAVES_IP, PORT_LIST); i++) sleepMs(10);
    uint64_t end = monotonicNs() + static_cast<uint64_t>(seconds * 1e9);
    uint64_t seen = ticksStartedSoFar(), since = monotonicNs(), lastFetch = 0;
    while (monotonicNs() < end) {
        uint64_t now = monotonicNs();
        uint64_t ticks = ticksStartedSoFar();
        if (ticks != seen) {
            figures->worstGapUs = std::max(figures->worstGapUs, (now - since) / 1000);
            seen = ticks;
            since = now;
        }
        if (now - lastFetch > 10000000) {
            fetch(SAVES_IP, PORT_LIST);
            lastFetch = monotonicNs();
            figures->fetchUs.push_back((lastFetch - now) / 1000);
        } else {
            usleep(500);
        }
    }
    kill(getpid(), SIGTERM);
}

double msSince(uint64_t startNs) { return static_cast<double>(monotonicNs() - startNs) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    OPTIONS options;
    if (!parseOptions(argc, argv, &options)) {
        printf("usage: bench-saves [--fsync-ms MS] [--seconds S]\nDefaults: 50 ms, 10 s.\n");
        return 2;
    }
    std::string dir = makeScratchDir("saves");
    if (dir.empty() || chdir(dir.c_str()) != 0) return 1;
    writeFile(REG_FILE_NAME, settingsWithHostName(SAVES_IP));
    fsyncDelayMs = options.fsyncMs;
    setFileWriteHooks(&SLOW_DISK);
    netInit();
    installSignalHandlers();
    tickPeriods.keepAlive = 1000 / TICK_MS;
    printf("saves every second for %.0f s, every fsync %d ms:\n", options.seconds, options.fsyncMs);
    LOAD_FIGURES figures;
    std::thread client(runClient, options.seconds, &figures);
    mainLoop();
    client.join();
    std::sort(figures.fetchUs.begin(), figures.fetchUs.end());
    size_t count = figures.fetchUs.size();
    printf("  saves of qrserve.reg written: %d (one rewrite each)\n", settingsRenames.load());
    printf("  longest interval between tick starts: %.1f ms (target <= 100 ms: %s)\n", figures.worstGapUs / 1e3,
           figures.worstGapUs <= 100000 ? "met" : "MISSED");
    if (count)
        printf("  list requests: %zu, median %.2f ms, 99%% %.2f ms, longest %.2f ms\n", count,
               figures.fetchUs[count / 2] / 1e3, figures.fetchUs[count * 99 / 100] / 1e3,
               figures.fetchUs[count - 1] / 1e3);

    uint64_t start = monotonicNs();
    storeCounters();
    storeHostName();
    regSaveNow();
    saveHistory();
    printf("  one save, written on the calling thread: %.0f ms\n", msSince(start));
    start = monotonicNs();
    saveCounters();
    for (int i = 0; i < 7; i++) regWriteNumber("Stats", "List Connections", i);
    saveHostName();
    saveHistory();
    printf("  nine rewrites, one per value, and the history: %.0f ms\n", msSince(start));
    netShutdown();
    if (chdir("/") == 0) std::filesystem::remove_all(dir);
    return 0;
}

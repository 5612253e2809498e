// The process's own figures for /metrics, read from /proc/self when the
// metrics are rendered, on the HTTP thread: CPU time, memory, descriptors
// and the start time, as every Prometheus client names them.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/web.h"

static bool readSmallFile(const char* path, char* text, size_t size) {
    FILE* file = fopen(path, "re");
    if (!file) return false;
    size_t length = fread(text, 1, size - 1, file);
    fclose(file);
    text[length] = '\0';
    return length > 0;
}

bool parseProcessStat(const char* text, const PROCESS_CLOCK& clock, PROCESS_FIGURES* figures) {
    // The command name may hold blanks and parentheses; the fields follow
    // the last ')', from field 3, the state, on (proc(5)).
    const char* at = strrchr(text, ')');
    if (!at || clock.ticksPerSecond <= 0 || clock.pageBytes <= 0) return false;
    unsigned long long userTicks, systemTicks, startTicks, virtualBytes, residentPages;
    int fields = sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu %llu %llu",
                        &userTicks, &systemTicks, &startTicks, &virtualBytes, &residentPages);
    if (fields != 5) return false;
    double ticks = static_cast<double>(clock.ticksPerSecond);
    figures->cpuSeconds = static_cast<double>(userTicks + systemTicks) / ticks;
    figures->startTimeSeconds = static_cast<double>(clock.bootTime) + static_cast<double>(startTicks) / ticks;
    figures->virtualBytes = virtualBytes;
    figures->residentBytes = residentPages * static_cast<uint64_t>(clock.pageBytes);
    return true;
}

// "btime N" of /proc/stat: the boot time in Unix seconds.
static uint64_t bootTime() {
    FILE* file = fopen("/proc/stat", "re");
    if (!file) return 0;
    char line[256];
    unsigned long long seconds = 0;
    while (fgets(line, sizeof line, file)) {
        if (sscanf(line, "btime %llu", &seconds) == 1) break;
    }
    fclose(file);
    return seconds;
}

// Entries of /proc/self/fd but the one the listing itself holds open.
static bool countOpenFds(uint64_t* count) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    int own = dirfd(dir);
    uint64_t open = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (atoi(entry->d_name) != own) open++;
    }
    closedir(dir);
    *count = open;
    return true;
}

PROCESS_FIGURES readProcessFigures() {
    PROCESS_FIGURES figures{};
    static const PROCESS_CLOCK clock{sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), bootTime()};
    char stat[1024];
    figures.haveStat = readSmallFile("/proc/self/stat", stat, sizeof stat) && parseProcessStat(stat, clock, &figures);
    figures.haveOpenFds = countOpenFds(&figures.openFds);
    rlimit limit{};
    figures.haveMaxFds = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    if (figures.haveMaxFds) figures.maxFds = limit.rlim_cur;
    return figures;
}

// The recent history that the web side shows: the last day of usage
// samples, kept across restarts in the history file, the histogram of tick
// durations and the gaps between ticks. The main thread writes them all; the
// web side sees copies, except of the tick count and the gaps, which it
// reads at a scrape.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "stats/stats.h"

HISTORY_SAMPLE usageHistory[USAGE_HISTORY_MAX];
int usageHistoryCount = 0;
int usageHistoryNext = 0;
TICK_STATS tickStats;
static std::atomic<uint64_t> lastTickStartUs{0};
// The longest gap that ended in each of the last seconds: the second's
// number in the high 32 bits, the gap in microseconds (capped) in the low
// ones, so that the web side reads a pair in one load.
static std::atomic<uint64_t> gapBySecond[TICK_GAP_WINDOW_SECONDS];
static std::atomic<uint64_t> ticksStarted{0};

static constexpr const char* HISTORY_HEADER =
    "# qrserve usage samples of the last day, oldest first: unix time, servers, players\n";

void recordHistorySample(uint64_t time, USAGE_SAMPLE sample) {
    usageHistory[usageHistoryNext] = HISTORY_SAMPLE{time, sample.servers, sample.players};
    usageHistoryNext = (usageHistoryNext + 1) % USAGE_HISTORY_MAX;
    if (usageHistoryCount < USAGE_HISTORY_MAX) usageHistoryCount++;
}

void clearHistory() {
    usageHistoryCount = 0;
    usageHistoryNext = 0;
}

// A sample in the future is one of a clock that was set back: no chart can
// place it either.
static bool inLastDay(uint64_t time, uint64_t now) {
    return time >= UNIX_EPOCH_IN_SECONDS && time <= now && time + USAGE_HISTORY_SECONDS >= now;
}

// ---- the file ---------------------------------------------------------------------

std::string historyFileText(uint64_t now) {
    std::string text = HISTORY_HEADER;
    int first = (usageHistoryNext - usageHistoryCount + USAGE_HISTORY_MAX) % USAGE_HISTORY_MAX;
    char line[64];
    for (int i = 0; i < usageHistoryCount; i++) {
        const HISTORY_SAMPLE& sample = usageHistory[(first + i) % USAGE_HISTORY_MAX];
        if (!inLastDay(sample.time, now)) continue;
        snprintf(line, sizeof line, "%llu\t%u\t%u\n",
                 static_cast<unsigned long long>(sample.time - UNIX_EPOCH_IN_SECONDS), sample.servers, sample.players);
        text += line;
    }
    return text;
}

static bool takeNumber(std::string_view line, size_t* at, uint64_t max, uint64_t* value) {
    size_t start = *at;
    uint64_t number = 0;
    for (; *at < line.size() && line[*at] >= '0' && line[*at] <= '9'; ++*at) {
        uint64_t digit = static_cast<uint64_t>(line[*at] - '0');
        if (number > (max - digit) / 10) return false;
        number = number * 10 + digit;
    }
    *value = number;
    return *at > start;
}

static bool takeBlanks(std::string_view line, size_t* at) {
    size_t start = *at;
    while (*at < line.size() && (line[*at] == '\t' || line[*at] == ' ')) ++*at;
    return *at > start;
}

static bool parseSample(std::string_view line, HISTORY_SAMPLE* sample) {
    size_t at = 0;
    uint64_t time = 0, servers = 0, players = 0;
    if (!takeNumber(line, &at, UINT64_MAX - UNIX_EPOCH_IN_SECONDS, &time) || !takeBlanks(line, &at) ||
        !takeNumber(line, &at, UINT32_MAX, &servers) || !takeBlanks(line, &at) ||
        !takeNumber(line, &at, UINT32_MAX, &players))
        return false;
    takeBlanks(line, &at);
    *sample = HISTORY_SAMPLE{time + UNIX_EPOCH_IN_SECONDS, static_cast<uint32_t>(servers),
                             static_cast<uint32_t>(players)};
    return at == line.size();
}

// LF or CR LF lines; empty lines and those starting with # are skipped.
// False with the 1-based number of the first line that is not understood.
static bool parseHistory(std::string_view text, std::vector<HISTORY_SAMPLE>* samples, unsigned* badLine) {
    for (unsigned number = 1; !text.empty(); number++) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        HISTORY_SAMPLE sample;
        if (!parseSample(line, &sample)) {
            *badLine = number;
            return false;
        }
        samples->push_back(sample);
    }
    return true;
}

// Why the open file cannot be used, or empty when its samples were read.
static std::string readHistoryFile(int fd, std::vector<HISTORY_SAMPLE>* samples) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return strerror(errno);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (static_cast<uint64_t>(info.st_size) > HISTORY_FILE_MAX)
        return "larger than " + std::to_string(HISTORY_FILE_MAX) + " bytes";
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t got = read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return strerror(errno);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    text.resize(done);
    unsigned badLine = 0;
    if (!parseHistory(text, samples, &badLine)) return "line " + std::to_string(badLine) + " is not understood";
    return "";
}

static void setHistoryAside(const std::string& reason) {
    if (rename(HISTORY_FILE_NAME, HISTORY_BAD_FILE_NAME) == 0)
        fprintf(stderr, "qrserve: cannot read the usage history %s (%s): set aside as %s, starting without it\n",
                HISTORY_FILE_NAME, reason.c_str(), HISTORY_BAD_FILE_NAME);
    else
        fprintf(stderr, "qrserve: cannot read the usage history %s (%s) nor set it aside (%s): starting without it\n",
                HISTORY_FILE_NAME, reason.c_str(), strerror(errno));
}

void loadHistory() {
    clearHistory();
    int fd = open(HISTORY_FILE_NAME, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return;
    std::vector<HISTORY_SAMPLE> samples;
    std::string reason = fd < 0 ? strerror(errno) : readHistoryFile(fd, &samples);
    if (fd >= 0) close(fd);
    if (!reason.empty()) {
        setHistoryAside(reason);
        return;
    }
    uint64_t now = nowSeconds();
    for (const HISTORY_SAMPLE& sample : samples)
        if (inLastDay(sample.time, now)) recordHistorySample(sample.time, USAGE_SAMPLE{sample.servers, sample.players});
}

bool saveHistory() {
    return replaceFileAtomically(HISTORY_FILE_NAME, HISTORY_TEMP_FILE_NAME, historyFileText(nowSeconds()));
}

// ---- ticks ------------------------------------------------------------------------

void countTick(uint64_t durationUs) {
    int bucket = 0;
    while (bucket < TICK_BUCKET_COUNT && durationUs > TICK_BUCKET_US[bucket]) bucket++;
    tickStats.buckets[bucket]++;
    tickStats.count++;
    tickStats.sumUs += durationUs;
}

void countTickStart(uint64_t startUs) {
    ticksStarted.fetch_add(1, std::memory_order_relaxed);
    uint64_t last = lastTickStartUs.exchange(startUs, std::memory_order_relaxed);
    if (!last || startUs < last) return;
    uint64_t gap = std::min<uint64_t>(startUs - last, UINT32_MAX);
    uint64_t second = (startUs / 1000000) & UINT32_MAX;
    std::atomic<uint64_t>& slot = gapBySecond[second % TICK_GAP_WINDOW_SECONDS];
    uint64_t held = slot.load(std::memory_order_relaxed);
    if (held >> 32 == second && (held & UINT32_MAX) >= gap) return;
    slot.store(second << 32 | gap, std::memory_order_relaxed);
}

uint64_t ticksStartedSoFar() { return ticksStarted.load(std::memory_order_relaxed); }

uint64_t worstTickGapUs(uint64_t nowUs) {
    uint64_t second = (nowUs / 1000000) & UINT32_MAX, worst = 0;
    for (const std::atomic<uint64_t>& slot : gapBySecond) {
        uint64_t held = slot.load(std::memory_order_relaxed);
        if (((second - (held >> 32)) & UINT32_MAX) < TICK_GAP_WINDOW_SECONDS) worst = std::max(worst, held & UINT32_MAX);
    }
    uint64_t last = lastTickStartUs.load(std::memory_order_relaxed);
    if (last && nowUs > last) worst = std::max(worst, nowUs - last);
    return worst;
}

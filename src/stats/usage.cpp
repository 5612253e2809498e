// The usage file qrstats.txt: one tab-separated CR LF line per 15-minute
// period of the clock, stamped in UTC with the period's start, holding the
// figures that PERIOD_STATS collected over it and the averages of the
// samples taken about once a minute. A line goes out whole or not at all;
// lines that cannot be written wait for the file, up to a day of them. Main thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "settings/settings.h"
#include "stats/stats.h"

static constexpr char USAGE_HEADER[] =
    "Time\tList Requests\tPeople\tJoins\tLeaves\tServers\tServer Joins\tServer Leaves\r\n";

uint64_t usageSlot() { return nowSeconds() / USAGE_PERIOD_SECONDS; }

void startUsagePeriod() {
    periodStats = PERIOD_STATS{};
    resetUsagePeriod();
}

void resetUsagePeriod() {
    periodStats.periodSlot = usageSlot();
    periodStats.periodListRequests = 0;
    periodStats.periodJoins = 0;
    periodStats.periodLeaves = 0;
    periodStats.periodServerJoins = 0;
    periodStats.periodServerLeaves = 0;
    periodStats.periodSamples = 0;
    periodStats.periodPlayerSum = 0;
    periodStats.periodServerSum = 0;
}

void sampleUsage(USAGE_SAMPLE sample) {
    periodStats.periodSamples++;
    periodStats.periodServerSum += sample.servers;
    periodStats.periodPlayerSum += sample.players;
    recordHistorySample(nowSeconds(), sample);
}

int formatUsageStamp(uint64_t slot, char* buffer, size_t size) {
    // Seconds since 1601 back to Unix time; gmtime_r copes with times
    // before 1970 as negative values.
    time_t unixTime = static_cast<time_t>(slot * USAGE_PERIOD_SECONDS) -
                      static_cast<time_t>(UNIX_EPOCH_IN_SECONDS);
    tm fields{};
    if (!gmtime_r(&unixTime, &fields)) fields = tm{};
    int length = snprintf(buffer, size, "%2u/%02u/%04u %2u:%02u", static_cast<unsigned>(fields.tm_mon + 1),
                          static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_year + 1900),
                          static_cast<unsigned>(fields.tm_hour), static_cast<unsigned>(fields.tm_min));
    return length < 0 ? 0 : std::min(length, static_cast<int>(size) - 1);
}

void writeUsageStamp(uint64_t slot, FILE* file) {
    char stamp[64];
    formatUsageStamp(slot, stamp, sizeof stamp);
    fputs(stamp, file);
}

// ---- lines waiting to be written ----------------------------------------------

// The longest line: a stamp and seven 10-digit numbers with their tabs.
constexpr size_t USAGE_LINE_MAX = 128;

struct USAGE_LINE {
    uint64_t slot;
    uint8_t length;
    char text[USAGE_LINE_MAX];
};

static USAGE_LINE usageWaiting[USAGE_LINES_KEPT];  // a ring, oldest at usageFirst
static int usageFirst = 0;
static int usageCount = 0;
static uint64_t usageRetryAt = 0;
static OPERATOR_FAULT usageFault;
static const char USAGE_WRITE[] = "write the usage file qrstats.txt";

// A piece of a line that could not be cut off again: it is cut before the
// next line goes out, if the file is still the one it is in.
struct USAGE_CUT {
    bool pending;
    dev_t device;
    ino_t inode;
    off_t length;
};
static USAGE_CUT usageCut;

int usageLinesWaiting() { return usageCount; }
OPERATOR_FAULT usageFileFault() { return usageFault; }

void resetUsageFile() {
    usageFirst = 0;
    usageCount = 0;
    usageRetryAt = 0;
    usageFault = OPERATOR_FAULT{};
    usageCut = USAGE_CUT{};
}

static void tellLineLost(const USAGE_LINE& line, const char* why) {
    time_t start = static_cast<time_t>(line.slot * USAGE_PERIOD_SECONDS - UNIX_EPOCH_IN_SECONDS);
    time_t end = start + static_cast<time_t>(USAGE_PERIOD_SECONDS);
    tm from{}, to{};
    gmtime_r(&start, &from);
    gmtime_r(&end, &to);
    char fromText[32], toText[16];
    strftime(fromText, sizeof fromText, "%Y-%m-%d %H:%M", &from);
    strftime(toText, sizeof toText, "%H:%M", &to);
    fprintf(stderr, "qrserve: lost the usage figures of %s to %s UTC: %s could not be written %s\n", fromText,
            toText, USAGE_FILE_NAME, why);
}

// The figures of the period that just ended, as its line.
static void keepUsageLine() {
    if (usageCount == USAGE_LINES_KEPT) {
        tellLineLost(usageWaiting[usageFirst], "for a day");
        usageFirst = (usageFirst + 1) % USAGE_LINES_KEPT;
        usageCount--;
    }
    USAGE_LINE& line = usageWaiting[(usageFirst + usageCount) % USAGE_LINES_KEPT];
    usageCount++;
    uint32_t divisor = periodStats.periodSamples < 1 ? 1 : periodStats.periodSamples;
    line.slot = periodStats.periodSlot;
    int length = formatUsageStamp(line.slot, line.text, sizeof line.text);
    int rest = snprintf(line.text + length, sizeof line.text - length, "\t%u\t%u\t%u\t%u\t%u\t%u\t%u\r\n",
                        periodStats.periodListRequests, periodStats.periodPlayerSum / divisor,
                        periodStats.periodJoins, periodStats.periodLeaves, periodStats.periodServerSum / divisor,
                        periodStats.periodServerJoins, periodStats.periodServerLeaves);
    line.length = static_cast<uint8_t>(length + std::max(rest, 0));
}

// A piece left by a line that could not be cut off before goes first.
static void cutLeftPiece(int fd, const struct stat& status) {
    if (!usageCut.pending) return;
    if (status.st_dev != usageCut.device || status.st_ino != usageCut.inode) {
        usageCut.pending = false;
        return;
    }
    if (status.st_size <= usageCut.length || ftruncate(fd, usageCut.length) == 0) usageCut.pending = false;
}

// One write of the whole line, the header first in the same write when the
// file is empty. A write that fails or is short is cut back off. A file
// whose length cannot be found counts as not empty.
static bool appendUsageLine(int fd, const USAGE_LINE& line, int* err) {
    struct stat status {};
    bool known = fstat(fd, &status) == 0;
    if (known) cutLeftPiece(fd, status);
    if (known && usageCut.pending) {
        *err = EIO;
        return false;
    }
    char bytes[sizeof USAGE_HEADER + USAGE_LINE_MAX];
    size_t length = 0;
    if (known && status.st_size == 0) {
        length = sizeof USAGE_HEADER - 1;
        memcpy(bytes, USAGE_HEADER, length);
    }
    memcpy(bytes + length, line.text, line.length);
    length += line.length;
    ssize_t written;
    do written = hookedWrite(fd, bytes, length);
    while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(length)) return true;
    // A short write to a file is a full disk (or quota).
    *err = written < 0 ? errno : ENOSPC;
    if (written > 0 && known && ftruncate(fd, status.st_size) != 0)
        usageCut = USAGE_CUT{true, status.st_dev, status.st_ino, status.st_size};
    return false;
}

// The waiting lines in order, until one cannot be written.
static void writeWaitingLines() {
    int err = 0;
    int fd = open(USAGE_FILE_NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) err = errno;
    while (fd >= 0 && usageCount > 0 && appendUsageLine(fd, usageWaiting[usageFirst], &err)) {
        usageFirst = (usageFirst + 1) % USAGE_LINES_KEPT;
        usageCount--;
    }
    if (fd >= 0) close(fd);
    noteFault(&usageFault, usageCount > 0, USAGE_WRITE, err);
    usageRetryAt = nowSeconds() + USAGE_RETRY_SECONDS;
}

// Any other slot ends the period, a clock set back included.
void checkUsageFile() {
    if (usageSlot() != periodStats.periodSlot) {
        keepUsageLine();
        resetUsagePeriod();
        writeWaitingLines();
        return;
    }
    if (usageCount == 0) return;
    uint64_t now = nowSeconds();
    // A clock set back must not put the retry off until it catches up.
    if (now >= usageRetryAt || now + USAGE_RETRY_SECONDS < usageRetryAt) writeWaitingLines();
}

void finishUsageFile() {
    if (usageCount == 0) return;
    writeWaitingLines();
    for (; usageCount > 0; usageCount--) {
        tellLineLost(usageWaiting[usageFirst], "before the stop");
        usageFirst = (usageFirst + 1) % USAGE_LINES_KEPT;
    }
}

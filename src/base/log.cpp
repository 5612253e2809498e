// The log file qrserve.log (one CR LF line per message, emptied at every
// start), kept below a size by turning it into qrserve.log.1, with lines
// of floods that repeat within a minute counted instead of written, lines
// of state changes always written at once, and an optional UTC time stamp
// before each line; and fatal errors. Main thread only: no other
// thread writes a line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/base.h"
#include "base/base_testing.h"
#include "base/repeats.h"

static FILE* logFile = nullptr;

FILE* logStream() { return logFile; }
void setLogStream(FILE* file) { logFile = file; }

static void stderrSink(const char* message) {
    tellOnStderr(EVENT_ERROR, message);
    exit(1);
}

static FATAL_SINK fatalSink = stderrSink;

void setFatalSink(FATAL_SINK sink) { fatalSink = sink ? sink : stderrSink; }

// ---- the file ---------------------------------------------------------------------

constexpr int LOG_TEXT_MAX = REPEAT_TEXT_MAX;  // a message is cut at 2047 characters
constexpr int LOG_STAMP_MAX = 32;

static OPERATOR_FAULT logFault;
static const char LOG_WRITE[] = "write the log qrserve.log";
static uint32_t logSizeLimit = LOG_SIZE_DEFAULT;

OPERATOR_FAULT logWriteFault() { return logFault; }

// The file openLogFile made is the one that is turned over at the limit;
// another stream put in by a test is only written.
static dev_t logOwnDevice;
static ino_t logOwnInode;
static bool logOwnKnown = false;
static bool logReopen = false;  // turning over lost the file: open it again
static uint64_t logSize = 0;    // of the own file
// The file the repeat counts belong to.
static dev_t logSeenDevice;
static ino_t logSeenInode;

static bool logIdentity(FILE* file, dev_t* device, ino_t* inode) {
    struct stat status {};
    if (!file || fstat(fileno(file), &status) != 0) return false;
    *device = status.st_dev;
    *inode = status.st_ino;
    return true;
}

static bool logIsOwn() {
    dev_t device;
    ino_t inode;
    return logOwnKnown && logIdentity(logFile, &device, &inode) && device == logOwnDevice &&
           inode == logOwnInode;
}

static void takeOwnFile(FILE* file, uint64_t size) {
    logFile = file;
    logOwnKnown = logIdentity(file, &logOwnDevice, &logOwnInode);
    logSize = size;
    logReopen = false;
}

static void forgetRepeats();
static void writeLogCount(const char* text, uint32_t count);

constexpr int LOG_REPEAT_SLOTS = 8;
static REPEAT_SLOT logRepeatSlots[LOG_REPEAT_SLOTS];
static REPEATS logRepeats = {logRepeatSlots, LOG_REPEAT_SLOTS, writeLogCount, false, 0};

void openLogFile() {
    // Binary mode: each line's CR LF reaches the file as written.
    takeOwnFile(fopen(LOG_FILE_NAME, "wb"), 0);
    forgetRepeats();
}

// Appends, so a file that logrotate moved away is left to it and a new one
// begins; the size bound counts what the file already holds.
void reopenLogFile() {
    if (logFile && !logIsOwn()) return;  // a stream put in by a test stays
    // The counts of lines in the file that logrotate moved away go with them.
    if (logFile) flushRepeats(&logRepeats, monotonicMs(), true);
    if (logFile) fclose(logFile);
    FILE* file = fopen(LOG_FILE_NAME, "ab");
    struct stat status {};
    uint64_t size = file && fstat(fileno(file), &status) == 0 ? (uint64_t)status.st_size : 0;
    takeOwnFile(file, size);
    logReopen = !file;
}

void setLogSizeLimit(uint32_t bytes) { logSizeLimit = bytes < LOG_SIZE_MIN ? LOG_SIZE_MIN : bytes; }

// The old file gives way to the new one; if it cannot be renamed, opening
// the new one empties it, so the bound holds either way.
static bool turnOverLog() {
    fclose(logFile);
    rename(LOG_FILE_NAME, LOG_OLD_FILE_NAME);
    FILE* file = fopen(LOG_FILE_NAME, "wb");
    takeOwnFile(file, 0);
    logReopen = !file;
    logIdentity(logFile, &logSeenDevice, &logSeenInode);  // the counts go on in the new file
    return file != nullptr;
}

static bool writeAll(int fd, const char* bytes, size_t count, int* err) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            *err = written < 0 ? errno : EIO;
            return false;
        }
        logSize += (size_t)written;
        bytes += written;
        count -= (size_t)written;
    }
    return true;
}

static bool logTimeStamps = false;

void setLogTimeStamps(bool on) { logTimeStamps = on; }

// "2027-01-04T12:50:03Z ": the calendar clock, which tests replace.
static size_t putTimeStamp(char* out, size_t size) {
    time_t unixTime = static_cast<time_t>(nowSeconds() - UNIX_EPOCH_IN_SECONDS);
    tm parts {};
    if (!gmtime_r(&unixTime, &parts)) return 0;
    return strftime(out, size, "%Y-%m-%dT%H:%M:%SZ ", &parts);
}

static void writeLogLine(const char* text) {
    char line[LOG_STAMP_MAX + LOG_TEXT_MAX + 2];
    size_t length = logTimeStamps ? putTimeStamp(line, LOG_STAMP_MAX + 1) : 0;
    size_t textLength = strnlen(text, LOG_TEXT_MAX - 1);
    memcpy(line + length, text, textLength);
    length += textLength;
    memcpy(line + length, "\r\n", 2);
    length += 2;
    if (!logFile && logReopen) takeOwnFile(fopen(LOG_FILE_NAME, "ab"), 0);
    if (!logFile) {
        if (logReopen) noteFault(&logFault, true, LOG_WRITE, errno);
        return;
    }
    bool own = logIsOwn();
    if (own && logSize > 0 && logSize + length > logSizeLimit && !turnOverLog()) {
        noteFault(&logFault, true, LOG_WRITE, errno);
        return;
    }
    int err = 0;
    // Written at once and whole: an unattended service is read through its
    // log while it runs, and a failed write leaves nothing buffered behind.
    int fd = fileno(logFile);
    struct stat before {};
    bool sized = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    uint64_t sizeBefore = logSize;
    bool written = writeAll(fd, line, length, &err);
    // A line cut short by a full disk is cut off again, so the next one
    // does not run on from its piece. Lines only ever go at the end.
    if (!written && sized && logSize > sizeBefore && ftruncate(fd, before.st_size) == 0 &&
        lseek(fd, before.st_size, SEEK_SET) == before.st_size)
        logSize = sizeBefore;
    noteFault(&logFault, !written, LOG_WRITE, err);
}

// ---- lines that repeat ------------------------------------------------------------

static void writeLogCount(const char* text, uint32_t count) {
    char line[LOG_TEXT_MAX + 64];
    // The count stays whole even after the longest text.
    snprintf(line, sizeof line, "%.*s (%u times in the last minute)", LOG_TEXT_MAX - 64, text, count);
    writeLogLine(line);
}

static void forgetRepeats() {
    forgetAllRepeats(&logRepeats);
    logIdentity(logFile, &logSeenDevice, &logSeenInode);
}

// Counts made for another file than logFile now is are dropped with it.
static void followLogFile() {
    dev_t device;
    ino_t inode;
    if (logIdentity(logFile, &device, &inode) && (device != logSeenDevice || inode != logSeenInode)) forgetRepeats();
}

void flushLogRepeats() {
    uint32_t now = monotonicMs();
    flushRepeats(&logRepeats, now, false);
    flushEventRepeats(now, false);
}

void finishLog() {
    uint32_t now = monotonicMs();
    flushRepeats(&logRepeats, now, true);
    flushEventRepeats(now, true);
}

// A flood's line is counted when it came less than a minute ago.
static void logText(const char* text, bool counted) {
    if (!logFile && !logReopen) return;
    if (!logReopen) followLogFile();
    uint32_t now = monotonicMs();
    flushRepeats(&logRepeats, now, false);
    if (counted && countRepeat(&logRepeats, text, now)) return;
    writeLogLine(text);
}

void logMessage(const char* format, ...) {
    char text[LOG_TEXT_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logText(text, true);
}

void logStateChange(const char* format, ...) {
    char text[LOG_TEXT_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logText(text, false);
}

void fatalError(const char* format, ...) {
    char text[512];  // longer messages are cut, never overrun
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fatalSink(text);
    exit(1);  // a sink that returns still ends the process
}

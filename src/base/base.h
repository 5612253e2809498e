// The base of every module: the log and fatal errors, the program's two
// clocks (a wrapping millisecond count for waits and cadences, and whole
// seconds of the calendar), thread start, signal catching, the
// little-endian byte order of every wire format, the decoding of the
// text that game servers send, and sorted IPv4 address ranges.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- log and fatal errors -----------------------------------------------------

constexpr const char* LOG_FILE_NAME = "qrserve.log";

// Before it would grow past its size limit the log is renamed to
// qrserve.log.1 (replacing it) and started anew.
constexpr const char* LOG_OLD_FILE_NAME = "qrserve.log.1";
constexpr uint32_t LOG_SIZE_DEFAULT = 10u << 20;
constexpr uint32_t LOG_SIZE_MIN = 64u << 10;

// Empties or creates qrserve.log; runs on without a log if that fails.
void openLogFile();
// Closes qrserve.log and opens it again for appending (a reload: the file
// may have been moved away). The counts still open are written to the
// file being closed first, beside the lines they count.
void reopenLogFile();
// An ISO 8601 UTC time stamp ("2027-01-04T12:50:03Z ") before each line.
void setLogTimeStamps(bool on);
// Raised to LOG_SIZE_MIN if below it.
void setLogSizeLimit(uint32_t bytes);
// A line that was written less than a minute ago is only counted; once
// the minute is over the count follows as one line, the text and " (N
// times in the last minute)". A failed write is told on standard error.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line that tells a change of state (a link up or down, a reload, a
// failure and its end): written at once, every time, never counted, so the
// log's last word on a thing is its state now.
void logStateChange(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the counts of the log's lines and of the events whose minute is
// over (the main loop calls it every tick); finishLog writes every count
// still open (at exit).
void flushLogRepeats();
void finishLog();

// A fault the operator must hear of even without a log (a log or a save
// that fails): told once when it starts, with strerror of err, and once
// when it is over; calls in between say nothing. Told as the events
// "failure" and "recovery" when standard error is the journal, else as the
// lines "qrserve: cannot WHAT: ERROR" and "qrserve: can WHAT again".
// Each failing call counts.
struct OPERATOR_FAULT {
    bool failing;
    int err;            // while failing: of the latest failure
    uint64_t since;     // while failing: nowSeconds when it began
    uint64_t failures;  // failing calls in all
};
// what completes "cannot ..." and "can ... again".
void noteFault(OPERATOR_FAULT* fault, bool failing, const char* what, int err);
// The log's own fault: whether qrserve.log can be written now.
OPERATOR_FAULT logWriteFault();

// ---- one instance a directory -------------------------------------------------

// Taken before anything in the directory is written, held until the
// process ends: another qrserve started in the same directory stops at once.
constexpr const char* LOCK_FILE_NAME = "qrserve.lock";

// Locks qrserve.lock (made if missing) and writes our PID into it. False
// with the message when another process holds it ("qrserve already runs
// in this directory (pid N)") or the file cannot be had; the file is then
// left as it was.
bool takeInstanceLock(std::string* problem);
// The descriptor that holds the lock, or -1. Not inherited by programs we
// run unless asked: a program that replaces this one in place is given
// it, and takes it with adoptInstanceLock.
int instanceLockFd();
bool setInstanceLockInherited(bool inherited);
// In the program that was handed the descriptor: keeps the lock (false if
// fd does not hold it) and writes this process's PID.
bool adoptInstanceLock(int fd, std::string* problem);
// The lock file's text: pid in decimal and a newline.
bool writeInstancePid(int fd, pid_t pid);
// Gives the lock up (tests; the process's end does it otherwise).
void releaseInstanceLock();

// ---- events for the journal --------------------------------------------------------

// Syslog priorities, which systemd turns a "<N>" line prefix into.
enum EVENT_PRIORITY : uint8_t {
    EVENT_ERROR = 3,
    EVENT_WARNING = 4,
    EVENT_NOTICE = 5,
    EVENT_INFO = 6,
};
constexpr int EVENT_FIELDS_MAX = 1023;
constexpr int EVENT_LINE_MAX = 1100;
// One line "<N>event=NAME key=value ..." on standard error, in one write,
// when standard error is the journal (JOURNAL_STREAM names its device and
// inode); nothing otherwise. fields is the printf format of the key=value
// part (cut at EVENT_FIELDS_MAX); addresses go in dotted, text through
// eventText, and never text a client or game server sent. The same line
// again within a minute is counted as the log's lines are and follows as
// the line with " repeats=N" added (N: the times it came since it was last
// written); unlike the log's, open counts are written before any new line,
// in the order their lines last came. Main thread only, as the log: the
// counts have no lock.
void logEvent(EVENT_PRIORITY priority, const char* event, const char* fields, ...)
    __attribute__((format(printf, 3, 4)));
// A change of state as an event: never counted, written at once after the
// counts still open (so they keep their order before it).
void logStateEvent(EVENT_PRIORITY priority, const char* event, const char* fields, ...)
    __attribute__((format(printf, 3, 4)));
// Whether standard error is the journal, looked at again (tests set
// JOURNAL_STREAM and call it); counts still open are dropped.
bool followJournalStream();

// text and a line break on standard error; when that is the journal every
// line of it gets the priority's prefix, so a message of several lines is
// filed at its priority whole (fatal messages use it).
void tellOnStderr(EVENT_PRIORITY priority, const char* text);

// A text as a field value: a plain word as it is; anything else (empty,
// blanks, '=', quotes, control or non-ASCII bytes) in double quotes, with
// '"' and '\' after a backslash and other bytes as \xNN. A long text is
// cut so the quotes stay whole. printf("%s", eventText(name).text).
struct EVENT_TEXT {
    char text[512];
};
EVENT_TEXT eventText(const char* value);
// The same in double quotes even when it is a plain word, for a field whose
// value is always quoted.
EVENT_TEXT eventQuoted(const char* value);

// Shows a fatal message and ends the process; it must not return. The shell
// installs the one that uses the console and shuts down in order.
typedef void (*FATAL_SINK)(const char* message);
// Null restores the default: standard error, exit status 1.
void setFatalSink(FATAL_SINK sink);
// Formats the message (cut at 511 characters) and hands it to the sink.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- clocks -----------------------------------------------------------------------

// Milliseconds of CLOCK_MONOTONIC as a wrapping 32-bit count (take
// differences modulo 2^32). Every wait, time-out and cadence reads it.
uint32_t monotonicMs();
// Tests replace the clock behind monotonicMs; null restores the system's.
void setMonotonicSource(uint32_t (*source)());
// Microseconds of CLOCK_MONOTONIC, never replaced: the timing of ticks,
// which the main thread and the web side must read alike.
uint64_t monotonicUs();

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t UNIX_EPOCH_IN_SECONDS = 11644473600ull;

// Whole seconds since 1 January 1601 UTC.
uint64_t nowSeconds();
// The nowSeconds value of a Unix time (seconds since 1970).
constexpr uint64_t secondsFromUnixTime(int64_t unixSeconds) {
    return static_cast<uint64_t>(unixSeconds) + UNIX_EPOCH_IN_SECONDS;
}
// The clock behind nowSeconds; tests replace it. Null restores the system's.
void setClockSource(uint64_t (*source)());

// ---- threads and signals ------------------------------------------------------------

// pthread_create with every signal blocked in the new thread, so signals
// reach the main thread and cut its waits short. 0 or an errno.
int startThread(pthread_t* thread, void* (*body)(void*), void* argument, bool detached);

// Installs handler for the signal, without flags or extra mask. With
// unlessIgnored, a signal that whatever started us ignores (nohup, a
// script's background job) stays ignored. True when installed.
bool catchSignal(int signalNumber, void (*handler)(int), bool unlessIgnored);

// ---- little-endian byte order ---------------------------------------------------------

inline void putU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void putU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t getU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

inline uint32_t getU32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// ---- IPv4 addresses as text -------------------------------------------------------

// "a.b.c.d" of an address in host order (a on top), for printing:
// printf("%s", dottedIp(ip).text).
struct DOTTED_IP {
    char text[16];
};
DOTTED_IP dottedIp(uint32_t ip);

// ---- address ranges -------------------------------------------------------------

// The IPv4 addresses first to last, both included, in host order.
struct ADDRESS_RANGE {
    uint32_t first;
    uint32_t last;
};

// The range of a.b.c.d/prefixBits (0 to 32); the bits beyond the prefix
// are ignored.
ADDRESS_RANGE prefixRange(uint32_t ip, uint32_t prefixBits);
// Sorts the ranges and joins the ones that overlap or touch, so that
// rangesContain may search them.
void mergeRanges(std::vector<ADDRESS_RANGE>* ranges);
// Whether ip lies in one of count sorted, merged ranges: a binary search.
bool rangesContain(const ADDRESS_RANGE* ranges, size_t count, uint32_t ip);
inline bool rangesContain(const std::vector<ADDRESS_RANGE>& ranges, uint32_t ip) {
    return rangesContain(ranges.data(), ranges.size(), ip);
}

// ---- text from game servers ---------------------------------------------------------
// Names and versions are bytes in Windows-1252, the code page of the game's
// clients. These turn them into UTF-8 for JSON and the web, the same way
// everywhere.

// The Unicode code point of a Windows-1252 byte. Control bytes keep their
// own numbers; the five bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) give U+FFFD.
uint32_t windows1252CodePoint(uint8_t byte);
// Appends the UTF-8 form of a code point below U+10000.
void appendUtf8(std::string* out, uint32_t codePoint);
// Decodes at most length bytes, up to the first zero byte. The result is
// always valid UTF-8.
std::string windows1252ToUtf8(const char* bytes, size_t length);

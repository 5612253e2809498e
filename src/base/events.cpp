// Events for the journal: when standard error is the journal's stream, one
// line an event, "<N>event=NAME key=value ...", whose "<N>" the journal
// takes as the entry's syslog priority; lines of floods that repeat within
// a minute are counted as the log's are, changes of state never. The
// faults an operator must hear of even without a log, told as events there
// and as plain lines elsewhere; and messages of several lines (fatal ones)
// that keep their priority there. Main thread only: the other threads hand
// their faults back to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/base.h"
#include "base/repeats.h"

static bool eventsToJournal = false;
static bool eventsLooked = false;

constexpr int EVENT_REPEAT_SLOTS = 16;
static REPEAT_SLOT eventRepeatSlots[EVENT_REPEAT_SLOTS];

// One write: lines of this process and of others never interleave, and
// nothing waits in a buffer for a process that ends.
static void writeAllToStderr(const char* at, size_t left) {
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere else to tell it
        at += written;
        left -= static_cast<size_t>(written);
    }
}

static void writeEventLine(const char* text) {
    char line[EVENT_LINE_MAX + 2];
    int length = snprintf(line, sizeof line, "%.*s\n", EVENT_LINE_MAX, text);
    writeAllToStderr(line, static_cast<size_t>(length));
}

static void writeEventCount(const char* text, uint32_t count) {
    char line[EVENT_LINE_MAX + 1];
    // The count stays whole even after the longest line.
    snprintf(line, sizeof line, "%.*s repeats=%u", EVENT_LINE_MAX - 20, text, count);
    writeEventLine(line);
}

static REPEATS eventRepeats = {eventRepeatSlots, EVENT_REPEAT_SLOTS, writeEventCount, true, 0};

void flushEventRepeats(uint32_t now, bool everything) {
    if (eventsToJournal) flushRepeats(&eventRepeats, now, everything);
}

bool followJournalStream() {
    eventsLooked = true;
    eventsToJournal = false;
    forgetAllRepeats(&eventRepeats);
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat status {};
    if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2 || fstat(STDERR_FILENO, &status) != 0)
        return false;
    eventsToJournal = (unsigned long long)status.st_dev == device && (unsigned long long)status.st_ino == inode;
    return eventsToJournal;
}

static bool journalIsStderr() {
    if (!eventsLooked) followJournalStream();
    return eventsToJournal;
}

// A plain word stays as it is; anything else is quoted, so that a value
// from a file can neither end its field early nor start a line of its own.
static bool isPlainWord(const char* value) {
    if (!*value) return false;
    for (const char* at = value; *at; at++) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (byte <= ' ' || byte >= 0x7F || byte == '"' || byte == '\\' || byte == '=') return false;
    }
    return true;
}

EVENT_TEXT eventQuoted(const char* value) {
    EVENT_TEXT out{};
    if (!value) value = "";
    size_t at = 0;
    out.text[at++] = '"';
    // Room is left for the longest escape and the closing quote.
    for (const char* in = value; *in && at + 6 < sizeof out.text; in++) {
        unsigned char byte = static_cast<unsigned char>(*in);
        if (byte == '"' || byte == '\\') {
            out.text[at++] = '\\';
            out.text[at++] = static_cast<char>(byte);
        } else if (byte < ' ' || byte >= 0x7F) {
            at += static_cast<size_t>(snprintf(out.text + at, 5, "\\x%02x", byte));
        } else {
            out.text[at++] = static_cast<char>(byte);
        }
    }
    out.text[at++] = '"';
    out.text[at] = '\0';
    return out;
}

EVENT_TEXT eventText(const char* value) {
    if (!value) value = "";
    if (!isPlainWord(value)) return eventQuoted(value);
    EVENT_TEXT out{};
    snprintf(out.text, sizeof out.text, "%s", value);
    return out;
}

struct EVENT_LINE {
    char text[EVENT_LINE_MAX + 1];
};

static EVENT_LINE formatEvent(EVENT_PRIORITY priority, const char* event, const char* fields, va_list args) {
    char text[EVENT_FIELDS_MAX + 1];
    vsnprintf(text, sizeof text, fields, args);
    EVENT_LINE line;
    snprintf(line.text, sizeof line.text, "<%d>event=%s%s%s", static_cast<int>(priority), event, *text ? " " : "",
             text);
    return line;
}

// A flood's line is counted when it came less than a minute ago; any other
// comes after the counts still open.
static void tellEvent(const EVENT_LINE& line, bool counted) {
    uint32_t now = monotonicMs();
    flushRepeats(&eventRepeats, now, false);
    if (counted && countRepeat(&eventRepeats, line.text, now)) return;
    if (!counted) writeCountsBeforeLine(&eventRepeats, now);
    writeEventLine(line.text);
}

void logEvent(EVENT_PRIORITY priority, const char* event, const char* fields, ...) {
    if (!journalIsStderr()) return;
    va_list args;
    va_start(args, fields);
    EVENT_LINE line = formatEvent(priority, event, fields, args);
    va_end(args);
    tellEvent(line, true);
}

void logStateEvent(EVENT_PRIORITY priority, const char* event, const char* fields, ...) {
    if (!journalIsStderr()) return;
    va_list args;
    va_start(args, fields);
    EVENT_LINE line = formatEvent(priority, event, fields, args);
    va_end(args);
    tellEvent(line, false);
}

void tellOnStderr(EVENT_PRIORITY priority, const char* text) {
    if (!journalIsStderr()) {
        fprintf(stderr, "%s\n", text);
        return;
    }
    std::string lines;
    const char* line = text;
    for (;;) {
        const char* end = strchr(line, '\n');
        lines += "<" + std::to_string(static_cast<int>(priority)) + ">";
        lines.append(line, end ? static_cast<size_t>(end - line) : strlen(line));
        lines += '\n';
        if (!end) break;
        line = end + 1;
    }
    fflush(stderr);
    writeAllToStderr(lines.data(), lines.size());
}

// ---- faults the operator must hear of -------------------------------------------

void noteFault(OPERATOR_FAULT* fault, bool failing, const char* what, int err) {
    if (failing) {
        fault->failures++;
        fault->err = err;
    }
    if (failing == fault->failing) return;
    fault->failing = failing;
    fault->since = failing ? nowSeconds() : 0;
    if (journalIsStderr()) {
        if (failing)
            logStateEvent(EVENT_ERROR, "failure", "what=%s error=%s", eventText(what).text,
                          eventText(strerror(err)).text);
        else
            logStateEvent(EVENT_NOTICE, "recovery", "what=%s", eventText(what).text);
    } else if (failing) {
        fprintf(stderr, "qrserve: cannot %s: %s\n", what, strerror(err));
    } else {
        fprintf(stderr, "qrserve: can %s again\n", what);
    }
}

// The log file qrserve.log (one CR LF line per message, emptied at every
// start) and fatal errors.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/base.h"

FILE* logFile = nullptr;

static void stderrSink(const char* message) {
    fprintf(stderr, "%s\n", message);
    exit(1);
}

static FATAL_SINK fatalSink = stderrSink;

void setFatalSink(FATAL_SINK sink) { fatalSink = sink ? sink : stderrSink; }

void openLogFile() {
    // Binary mode: each line's CR LF reaches the file as written.
    logFile = fopen(LOG_FILE_NAME, "wb");
}

void logMessage(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (!logFile) return;
    fprintf(logFile, "%s\r\n", text);
    // An unattended service is read through its log while it runs.
    fflush(logFile);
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

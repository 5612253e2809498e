// The program shell: the 50 ms main loop and its request flags, the message
// pump (signals, and console input when interactive), the exit routine, the
// log file and fatal errors, and the settings store kept in qrserve.reg.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

// ---- main loop ----------------------------------------------------------------

extern bool quitRequested;
extern bool restartRequested;
extern char newHostName[256];
// Ticks run since start; the tick benchmarks read it.
extern uint64_t tickCount;
// Set by the signal handlers, turned into requests by pumpMessages.
extern volatile sig_atomic_t signalQuit;

constexpr int SAMPLE_TICKS = 1200;
constexpr int KEEPALIVE_TICKS = 6000;
constexpr int PING_TICKS = 3600;
constexpr int TICK_MS = 50;

int mainLoop();
[[noreturn]] void programExit(int status);
// Never blocks.
void pumpMessages();
// Installs the quit signals (headless: SIGTERM, SIGINT, SIGHUP).
void installSignalHandlers();

// ---- log and fatal errors -----------------------------------------------------

constexpr const char* LOG_FILE_NAME = "qrserve.log";
extern FILE* logFile;

// Empties or creates qrserve.log; runs on without a log if that fails.
void openLogFile();
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Shows the message (console box, or standard error when headless) and ends
// the process with status 1.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- settings store -----------------------------------------------------------

constexpr const char* REG_FILE_NAME = "qrserve.reg";
constexpr const char* REG_PROGRAM_KEY = "Software\\Tarnwick\\Quillrun List Server\\0.5b\\%s";

void regSelectKey(const char* name);
// Null when missing, not text, or 255 bytes or more with its zero. Valid
// until the next text read.
const char* regReadString(const char* subkey, const char* value);
uint32_t regReadNumber(const char* subkey, const char* value, uint32_t defaultValue);
void regWriteString(const char* subkey, const char* value, const char* text);
void regWriteNumber(const char* subkey, const char* value, uint32_t number);
// Closes the open key (programExit). The next operation reopens.
void regCloseKey();
// Drops the cached store so the next operation reads the file again (tests).
void regReset();
// How often a key was opened (the cache's effect is visible to tests).
extern uint32_t regOpenCount;

// Parses text in the settings file format into a scratch store. False with
// the 1-based line of the first fault. Fuzzed.
bool regParseText(const char* text, size_t length, unsigned* badLine);
// Parses like regParseText and gives the text the store would write back for
// it (CR LF lines, values in their canonical form). Tests and fuzzing check
// that what is written reads back the same.
bool regRewriteText(const char* text, size_t length, std::string* rewritten, unsigned* badLine);

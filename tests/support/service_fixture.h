// Helpers for the tests that run the real qrserve and qrquery: connections
// from a chosen loopback source address, a qrserve run that is expected to
// end by itself, qrquery runs with their output, and reading the status
// page's fields.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "service/service_testing.h"


// Runs qrserve in dir until it exits by itself (up to waitMs); the exit
// status, or -1 (then it was killed). Its standard error goes to *errorText.
int runQrserveToExit(const std::string& dir, std::string* errorText, int waitMs = 10000);

struct COMMAND_RESULT {
    int status = -1;  // exit status, -1 when killed or timed out
    std::string out;
    std::string err;
};
// Runs qrquery with the arguments and the given standard input.
COMMAND_RESULT runQrquery(const std::vector<std::string>& args, const std::string& input = "",
                          int waitMs = 10000);

// A qrquery announce (or any qrquery) kept running with a pipe to its input.
struct RUNNING_COMMAND {
    pid_t pid = -1;
    int input = -1;
    std::string outPath;
    std::string errPath;
};
bool startQrquery(RUNNING_COMMAND* command, const std::vector<std::string>& args);
// Sends the signal, waits, and gives the exit status (-1: killed or hung).
int stopQrquery(RUNNING_COMMAND* command, int signal);

// The value after "label: " on the status page text, or "(missing)".
std::string statusField(const std::string& page, const std::string& label);
// A label of the status page and the value expected after it.
struct STATUS_FIELD_CASE {
    const char* label;
    const char* value;
};
// Checks every case against the page; a failure names its label.
void expectStatusFields(const std::string& page, const std::vector<STATUS_FIELD_CASE>& cases);
// Lines of the ASCII dump (without CR LF).
std::vector<std::string> dumpLines(const std::string& dump);

// Process and socket helpers for the list service's integration tests.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/qrtest.h"

// Starts the two programs under test as child processes and gathers their exit status and output;
// the rest cuts CR LF text into values the tests can compare. Output goes to files, so a child
// cannot block on a full output pipe, and is read once the child has ended. A child that outlasts
// its wait is killed and reaped before its files are read. For a command kept running, the start
// must succeed before the stop, and RUNNING_COMMAND carries the pid and the input pipe from one to
// the other.
int runQrserveToExit(const std::string& dir, std::string* errorText, int waitMs) {
    SPAWN_SPEC spec;
    spec.argv = {QRSERVE_BIN};
    spec.dir = dir;
    spec.errPath = "stderr.txt";
    pid_t pid = spawnProgram(spec);
    if (pid < 0) return -1;
    int status = waitExit(pid, waitMs);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    *errorText = readFile(dir + "/stderr.txt");
    return status;
}

static pid_t spawnQrquery(const std::vector<std::string>& args, int input, const std::string& outPath,
                          const std::string& errPath) {
    SPAWN_SPEC spec;
    spec.argv = {QRQUERY_BIN};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.input = input;
    spec.outPath = outPath;
    spec.errPath = errPath;
    return spawnProgram(spec);
}

bool startQrquery(RUNNING_COMMAND* command, const std::vector<std::string>& args) {
    int pipeFds[2];
    // Close-on-exec keeps the write end out of the started program, which would otherwise hold its
    // own input open and never see it end.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    std::string dir = makeTempDir();
    command->outPath = dir + "/out.txt";
    command->errPath = dir + "/err.txt";
    command->pid = spawnQrquery(args, pipeFds[0], command->outPath, command->errPath);
    // Only the child may hold the read end, so that a write after its death fails instead of
    // filling the pipe and blocking.
    close(pipeFds[0]);
    command->input = pipeFds[1];
    return command->pid > 0;
}

int stopQrquery(RUNNING_COMMAND* command, int signal) {
    // Input ends before any signal is sent, so with signal 0 the end of input is all that tells
    // the program to finish.
    if (command->input >= 0) close(command->input);
    command->input = -1;
    if (command->pid <= 0) return -1;
    if (signal) kill(command->pid, signal);
    int status = waitExit(command->pid, 5000);
    if (status == -1) {
        kill(command->pid, SIGKILL);
        waitpid(command->pid, nullptr, 0);
    }
    // A second stop now returns -1 instead of signalling a pid the system may have given to
    // another process.
    command->pid = -1;
    return status;
}

COMMAND_RESULT runQrquery(const std::vector<std::string>& args, const std::string& input, int waitMs) {
    RUNNING_COMMAND command;
    COMMAND_RESULT result;
    if (!startQrquery(&command, args)) return result;
    // A pipe may take only part of the data at a time. A failed write ends the loop, but the
    // status and output are still collected.
    for (size_t at = 0; at < input.size();) {
        ssize_t written = write(command.input, input.data() + at, input.size() - at);
        if (written <= 0) break;
        at += static_cast<size_t>(written);
    }
    // A program that reads to the end of its input would not exit before this close, so it has to
    // come before the wait.
    close(command.input);
    command.input = -1;
    result.status = waitExit(command.pid, waitMs);
    if (result.status == -1) {
        kill(command.pid, SIGKILL);
        waitpid(command.pid, nullptr, 0);
    }
    result.out = readFile(command.outPath);
    result.err = readFile(command.errPath);
    return result;
}

std::string statusField(const std::string& page, const std::string& label) {
    // Labels are padded to 33 columns: one of 10 characters gets 23 spaces before the colon. A
    // label must not be longer than that, as the subtraction is unsigned.
    std::string wanted = label + std::string(33 - label.size(), ' ') + ": ";
    // The leading CR LF ties the match to a line start, so a label that is the tail of a longer
    // one is not taken for it.
    size_t at = page.find("\r\n" + wanted);
    if (at == std::string::npos) return "(missing)";
    at += 2 + wanted.size();
    return page.substr(at, page.find("\r\n", at) - at);
}

void expectStatusFields(const std::string& page, const std::vector<STATUS_FIELD_CASE>& cases) {
    for (const STATUS_FIELD_CASE& row : cases) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(statusField(page, row.label), row.value);
    }
}

std::vector<std::string> dumpLines(const std::string& dump) {
    std::vector<std::string> lines;
    size_t at = 0, end;
    while ((end = dump.find("\r\n", at)) != std::string::npos) {
        lines.push_back(dump.substr(at, end - at));
        at = end + 2;
    }
    // Text after the last CR LF is kept but marked: "a\r\nb" gives "a" and "(unterminated) b".
    if (at != dump.size()) lines.push_back("(unterminated) " + dump.substr(at));
    return lines;
}

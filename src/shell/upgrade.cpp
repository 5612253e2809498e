// The upgrade in place as the shell runs it: on SIGUSR2 the tick hands the
// service to the program file's successor, or serves on and says why; a
// start as a successor takes the service up; `qrserve --upgrade` asks the
// instance of the current directory for one and reports the outcome. Main
// thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/net.h"
#include "service/service.h"
#include "shell/shell.h"
#include "ui/ui.h"
#include "upgrade/upgrade.h"

bool upgradeRequested = false;

// ---- the outcome, for whoever asked -----------------------------------------------

// "<id> ok <pid>" or "<id> refused <why>": the id tells one attempt from
// the one before.
static void writeUpgradeResult(const std::string& outcome) {
    std::string text = std::to_string(monotonicUs()) + " " + outcome + "\n";
    std::string temporary = std::string(UPGRADE_RESULT_FILE) + ".tmp";
    FILE* file = fopen(temporary.c_str(), "wb");
    if (!file) return;
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    if (fclose(file) == 0 && written) rename(temporary.c_str(), UPGRADE_RESULT_FILE);
}

static void tellUpgradeRefused(const std::string& why) {
    logMessage("Upgrade refused: %s", why.c_str());
    logEvent(EVENT_WARNING, "upgrade-refused", "reason=%s", eventText(why.c_str()).text);
    tellOnStderr(EVENT_WARNING, ("qrserve: upgrade refused, serving on: " + why).c_str());
    writeUpgradeResult("refused " + why);
}

// ---- the old program ------------------------------------------------------------------

// Connections accepted before the pause reach their handlers first, so
// none is left behind in this program's queues; with the event thread
// paused no new ones come.
static void settleAccepted() {
    netPollAccepts();
    for (int round = 0; round < 1000 && netParkedConnections() > 0; round++) netPollAccepts();
    sendPlayerCounts();
}

static uint32_t handedVersion() {
    const char* text = getenv(UPGRADE_TEST_VERSION_VARIABLE);
    return text && *text ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : UPGRADE_STATE_VERSION;
}

static bool handOver(SUCCESSOR* successor, std::string* why) {
    UPGRADE_STATE state;
    std::vector<int> sockets;
    gatherUpgradeState(&state, &sockets);
    std::string bytes = writeUpgradeState(state, handedVersion());
    return startSuccessor(programPath(), successor, why) && sendUpgradeState(*successor, bytes, sockets, why) &&
           awaitSuccessor(*successor, why);
}

// Answers under way and lingering closes finish here; nothing new comes.
// Requests parked behind their address's answers (those wait for the
// event thread) are answered here too as their turn comes.
static void finishOwnAnswers() {
    uint32_t start = monotonicMs();
    while ((netFinishingCount() > 0 || netParkedConnections() > 0) && monotonicMs() - start < NET_LINGER_MS + 1000) {
        netWaitForAccept(TICK_MS);
        netPollAccepts();
    }
}

[[noreturn]] static void leaveToSuccessor(SUCCESSOR* successor) {
    pid_t pid = successor->pid;
    logMessage("Upgraded in place: process %d serves on", static_cast<int>(pid));
    logEvent(EVENT_INFO, "upgrade-done", "pid=%d", static_cast<int>(pid));
    writeUpgradeResult("ok " + std::to_string(pid));
    tellManagerMainPid(pid);
    releaseToSuccessor(successor);
    netResumeEvents();
    finishOwnAnswers();
    stopWebServer();
    // The period under way went over; lines of ended ones still waiting
    // get their last try here.
    finishUsageFile();
    programExit(0);
}

void runUpgrade() {
    if (!upgradeRequested) return;
    upgradeRequested = false;
    logEvent(EVENT_INFO, "upgrade-start", "program=%s", eventText(programPath()).text);
    tellManagerReloading();
    // The successor writes the same log: from now on only appended to.
    reopenLogFile();
    bool console = consoleActive;
    if (console) endOperatorInterface();
    netPauseEvents();
    settleAccepted();
    SUCCESSOR successor{-1, -1};
    std::string why;
    if (handOver(&successor, &why)) leaveToSuccessor(&successor);
    abandonSuccessor(&successor);
    netResumeEvents();
    if (console) startOperatorInterface();
    tellUpgradeRefused(why);
    tellManagerReady();
}

// ---- the new program ----------------------------------------------------------------

// Until the predecessor has let go, nothing here accepts or reads: what
// arrives waits in the kernel for whichever program serves on.
void takeOverBeforeStart() {
    if (!takingOver()) {
        if (startFdStore()) takeStoredState();
        return;
    }
    startFdStore();
    holdWebStart = true;
    netPauseEvents();
    std::string problem;
    if (receiveUpgradeState(&problem)) return;
    tellOnStderr(EVENT_ERROR, ("qrserve: the handed state is refused: " + problem).c_str());
    programExit(1);
}

// The web side opens once there is a snapshot to show, so it never
// answers that it is starting while the predecessor could answer.
void takeOverAfterStart() {
    if (takingUpStored()) {
        takeUpUpgradeState();
        finishStoredTakeUp();
        return;
    }
    if (!takingOver()) return;
    takeUpUpgradeState();
    publishWebStateNow(monotonicMs(), webServiceState());
    holdWebStart = false;
    startWebListener();
    finishTakeover();
    netResumeEvents();
}

// ---- qrserve --upgrade ----------------------------------------------------------------

static pid_t lockedPid() {
    FILE* file = fopen(LOCK_FILE_NAME, "r");
    if (!file) return -1;
    long pid = -1;
    if (fscanf(file, "%ld", &pid) != 1) pid = -1;
    fclose(file);
    return pid > 1 ? static_cast<pid_t>(pid) : -1;
}

// Whether the process catches SIGUSR2: one that does not would end by it.
static bool catchesUpgradeSignal(pid_t pid) {
    FILE* file = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!file) return false;
    char line[256];
    unsigned long long caught = 0;
    while (fgets(line, sizeof line, file))
        if (sscanf(line, "SigCgt: %llx", &caught) == 1) break;
    fclose(file);
    return (caught >> (SIGUSR2 - 1)) & 1;
}

static std::string readResult() {
    FILE* file = fopen(UPGRADE_RESULT_FILE, "r");
    if (!file) return "";
    char line[1024] = {};
    if (!fgets(line, sizeof line, file)) line[0] = 0;
    fclose(file);
    return line;
}

// The outcome's words after its id.
static int reportResult(const std::string& result) {
    std::string outcome = result.substr(result.find(' ') + 1);
    if (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
    if (outcome.rfind("ok ", 0) == 0) {
        printf("upgraded in place: process %s serves on\n", outcome.c_str() + 3);
        return 0;
    }
    fprintf(stderr, "qrserve: upgrade %s\n", outcome.c_str());
    return 1;
}

int askForUpgrade() {
    pid_t pid = lockedPid();
    if (pid < 0 || kill(pid, 0) != 0) {
        fprintf(stderr, "qrserve: no qrserve runs in this directory (no process in %s)\n", LOCK_FILE_NAME);
        return UPGRADE_CANNOT;
    }
    if (!catchesUpgradeSignal(pid)) {
        fprintf(stderr, "qrserve: process %d cannot upgrade in place\n", static_cast<int>(pid));
        return UPGRADE_CANNOT;
    }
    std::string before = readResult();
    if (kill(pid, SIGUSR2) != 0) {
        fprintf(stderr, "qrserve: cannot signal process %d: %s\n", static_cast<int>(pid), strerror(errno));
        return UPGRADE_CANNOT;
    }
    uint32_t start = monotonicMs();
    while (monotonicMs() - start < UPGRADE_READY_MS + 10000) {
        std::string now = readResult();
        if (!now.empty() && now != before) return reportResult(now);
        usleep(20 * 1000);
    }
    fprintf(stderr, "qrserve: process %d did not answer\n", static_cast<int>(pid));
    return UPGRADE_CANNOT;
}

// The main loop: start-up, the 50 ms tick that drives every other part in a
// fixed order, the countdowns of the periodic work, the restart under a new
// host name, and shutdown. Signal handlers only set flags; the tick turns
// them into requests.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "list/list.h"
#include "net/net.h"
#include "servernet/servernet.h"
#include "shell/shell.h"
#include "stats/stats.h"
#include "ui/ui.h"

bool quitRequested = false;
bool restartRequested = false;
char newHostName[256];
uint64_t tickCount = 0;
volatile sig_atomic_t signalQuit = 0;
static volatile sig_atomic_t signalInterrupt = 0;

struct COUNTDOWNS {
    int sample;
    int keepAlive;
    int ping;
};

static void onQuitSignal(int) { signalQuit = 1; }
static void onInterruptSignal(int) { signalInterrupt = 1; }

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = onInterruptSignal;
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void pumpMessages() {
    if (signalQuit) quitRequested = true;
    if (signalInterrupt) {
        signalInterrupt = 0;
        // Headless there is no one to ask; on the console Ctrl-C asks.
        if (consoleActive)
            requestClose();
        else
            quitRequested = true;
    }
    pumpConsole();
}

static void sleepOneTick() {
    timespec rest{0, TICK_MS * 1000000L};
    // A signal ends the sleep early; the tick then sees the flag sooner.
    nanosleep(&rest, &rest);
}

static void runCountdowns(COUNTDOWNS* countdowns) {
    if (--countdowns->sample <= 0) {
        countdowns->sample = SAMPLE_TICKS;
        sampleUsage();
    }
    if (--countdowns->keepAlive <= 0) {
        countdowns->keepAlive = KEEPALIVE_TICKS;
        sendKeepAlives();
        saveCounters();
    }
    if (--countdowns->ping <= 0) {
        countdowns->ping = PING_TICKS;
        pingPeers();
    }
}

static void runRestart() {
    if (!restartRequested) return;
    closeAll();
    startServernet(newHostName);
    startListeners(newHostName);
    restartRequested = false;
}

static void runTick(COUNTDOWNS* countdowns) {
    sleepOneTick();
    pumpMessages();
    netPollAccepts();
    pollServers();
    pollPeers();
    refreshStatus();
    checkUsageFile();
    runCountdowns(countdowns);
    runRestart();
    tickCount++;
}

int mainLoop() {
    startOperatorInterface();
    startService();
    COUNTDOWNS countdowns{SAMPLE_TICKS, KEEPALIVE_TICKS, PING_TICKS};
    while (!quitRequested) runTick(&countdowns);
    closeAll();
    saveCounters();
    endOperatorInterface();
    return 0;
}

void programExit(int status) {
    netShutdown();
    regCloseKey();
    restoreTerminal();
    exit(status);
}

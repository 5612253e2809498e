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

// A hang-up or an interrupt that whatever started us ignores (nohup, a
// script's background job) stays ignored; SIGTERM always stops us.
static void catchUnlessIgnored(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    if (sigaction(signalNumber, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
    action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    catchUnlessIgnored(SIGHUP, onQuitSignal);
    catchUnlessIgnored(SIGINT, onInterruptSignal);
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

static uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

// The tick's 50 ms pause. Connections accepted meanwhile are handed over at
// once, so a request need not wait for the tick, but the tick itself still
// comes only after the full pause. A signal ends the pause, so the tick
// sees its flag sooner.
static void waitOneTick() {
    uint64_t start = monotonicMs();
    for (;;) {
        uint64_t spent = monotonicMs() - start;
        if (spent >= TICK_MS) return;
        int woken = netWaitForAccept((uint32_t)(TICK_MS - spent));
        if (woken < 0) return;
        if (woken > 0) netPollAccepts();
    }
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
    waitOneTick();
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

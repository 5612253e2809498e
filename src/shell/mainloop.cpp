// The main loop: start-up, the 50 ms tick that drives every other part in a
// fixed order, the countdowns of the periodic work, the restart under a new
// host name, the reload on SIGHUP, and shutdown. Signal handlers only set
// flags; the tick turns them into requests. The main thread's own
// loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "net/net.h"
#include "service/service.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "shell/shell_testing.h"
#include "ui/ui.h"
#include "upgrade/upgrade.h"

bool quitRequested = false;
bool restartRequested = false;
bool reloadRequested = false;
char newHostName[256];
volatile sig_atomic_t signalQuit = 0;
volatile sig_atomic_t signalReload = 0;
volatile sig_atomic_t signalUpgrade = 0;
static volatile sig_atomic_t signalInterrupt = 0;
static uint64_t tickCount = 0;

uint64_t ticksRun() { return tickCount; }

struct COUNTDOWNS {
    int sample;
    int keepAlive;
    int ping;
};

static void onQuitSignal(int) { signalQuit = 1; }
static void onInterruptSignal(int) { signalInterrupt = 1; }
static void onHangUpSignal(int) { signalReload = 1; }
static void onUpgradeSignal(int) { signalUpgrade = 1; }

// An interrupt that whatever started us ignores (a script's background
// job) stays ignored; SIGTERM always stops us. A hang-up is always taken:
// nohup ignores it so that a closed terminal does not end a daemon, and
// headless it is the operator's reload, which must not go unheard.
void installSignalHandlers() {
    catchSignal(SIGTERM, onQuitSignal, false);
    catchSignal(SIGHUP, onHangUpSignal, false);
    catchSignal(SIGINT, onInterruptSignal, true);
    catchSignal(SIGUSR2, onUpgradeSignal, false);
    signal(SIGPIPE, SIG_IGN);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

void clearRequests() {
    quitRequested = false;
    restartRequested = false;
    reloadRequested = false;
    memset(newHostName, 0, sizeof newHostName);
    signalQuit = 0;
    signalReload = 0;
    signalUpgrade = 0;
    upgradeRequested = false;
    signalInterrupt = 0;
    uiRequests = UI_REQUESTS{};
}

// What the console asked for becomes the loop's request.
static void takeConsoleRequests() {
    if (!uiRequests.quit && !uiRequests.restart) return;
    if (uiRequests.quit) quitRequested = true;
    if (uiRequests.restart) {
        memcpy(newHostName, uiRequests.hostName, sizeof newHostName);
        newHostName[sizeof newHostName - 1] = 0;
        restartRequested = true;
    }
    uiRequests = UI_REQUESTS{};
}

void takeRequests() {
    if (signalQuit) quitRequested = true;
    if (signalReload) {
        signalReload = 0;
        // On the console a hang-up is the terminal going away; headless it
        // asks for a reload.
        if (consoleActive)
            quitRequested = true;
        else
            reloadRequested = true;
    }
    if (signalUpgrade) {
        signalUpgrade = 0;
        upgradeRequested = true;
    }
    if (signalInterrupt) {
        signalInterrupt = 0;
        // Headless there is no one to ask; on the console Ctrl-C asks.
        if (consoleActive)
            requestClose();
        else
            quitRequested = true;
    }
    pumpConsole();
    takeConsoleRequests();
}

// The tick's pause: until 50 ms after the previous tick started, so the
// time spent handing connections over and in the tick's own work comes out
// of the pause and a loaded loop still ticks 20 times a second. A tick that
// ran late never brings the next one early to catch up. Connections accepted
// meanwhile are handed over at once, so a request need not wait for the
// tick, but only within what is left of the pause: under a flood the tick
// starts on time and its own hand-over takes the rest. A signal ends the
// pause, so the tick sees its flag sooner.
static uint32_t lastTickStartMs = 0;
static bool tickStarted = false;

static void waitOneTick() {
    uint32_t start = tickStarted ? lastTickStartMs : monotonicMs();
    for (;;) {
        uint32_t spent = monotonicMs() - start;
        if (spent >= TICK_MS) break;
        int woken = netWaitForAccept(TICK_MS - spent);
        if (woken < 0) break;
        spent = monotonicMs() - start;
        if (woken > 0 && spent < TICK_MS) netPollAcceptsWithin(TICK_MS - spent);
    }
    lastTickStartMs = monotonicMs();
    tickStarted = true;
}

void loadLogSettings() {
    uint32_t limit = LOG_SIZE_DEFAULT;
    bool stamps = false;
    std::string problem;
    if (!readLogSizeLimit(&limit, &problem) || !readLogTimeStamps(&stamps, &problem))
        fatalError("%s", problem.c_str());
    setLogSizeLimit(limit);
    setLogTimeStamps(stamps);
}

TICK_PERIODS tickPeriods = DEFAULT_TICK_PERIODS;

// The counters, then the host name: the order of qrserve.reg, written in
// one rewrite off the tick. The usage history goes with them, to a file of
// its own.
static void saveSettings() {
    storeCounters();
    storeHostName();
    queueSave();
}

static void runCountdowns(COUNTDOWNS* countdowns) {
    if (--countdowns->sample <= 0) {
        countdowns->sample = tickPeriods.sample;
        sampleUsage(sampleTable());
    }
    if (--countdowns->keepAlive <= 0) {
        countdowns->keepAlive = tickPeriods.keepAlive;
        sendKeepAlives();
        saveSettings();
    }
    if (--countdowns->ping <= 0) {
        countdowns->ping = tickPeriods.ping;
        pingPeers();
    }
}

static void runRestart() {
    if (!restartRequested) return;
    tellManagerReloading();
    restartService(newHostName);
    restartRequested = false;
    tellManagerReady();
}

// A reload that is refused changes nothing, and the manager hears that the
// service is ready as before, once the reload has ended. One that is
// taken is saved at once: the file it read is then the one on disk, with
// the counters of memory.
static void runReload() {
    if (reloadRequested) {
        reloadRequested = false;
        tellManagerReloading();
        beginReload();
    }
    bool taken = false;
    if (!finishReload(&taken)) return;
    if (taken) saveSettings();
    tellManagerReady();
}

// The tick's work is timed without its pause; the web side then gets its
// snapshot, if one is due, and learns that the loop is alive.
static void runTick(COUNTDOWNS* countdowns) {
    waitOneTick();
    uint64_t workStart = monotonicUs();
    countTickStart(workStart);
    takeRequests();
    netPollAccepts();
    logBanHits();
    pollServers();
    pollPeers();
    refreshServiceFigures();
    refreshStatus();
    checkUsageFile();
    runCountdowns(countdowns);
    collectSaves();
    runRestart();
    runReload();
    runUpgrade();
    keepStoreCurrent();
    flushLogRepeats();
    tellManagerTick();
    tickCount++;
    countTick(monotonicUs() - workStart);
    publishWebState(monotonicMs(), webServiceState());
}

// The console, when up, shows the message and gives the terminal back.
static void showFatalMessage(const char* message) {
    if (consoleActive)
        showFatalBox(message, &signalQuit);
    else
        tellOnStderr(EVENT_ERROR, message);
    programExit(1);
}

// The seams between the modules, all wired here.
static void wireSeams() {
    setFatalSink(showFatalMessage);
    netSetWaitHook(takeRequests);
    subscribeEntryEvents(uiOnEntryEvent);
    subscribeEntryEvents(servernetOnEntryEvent);
}

int mainLoop() {
    wireSeams();
    loadLogSettings();
    tickCount = 0;
    tickStarted = false;
    loadCounters();
    loadHistory();
    startUsagePeriod();
    startManagerLink();
    startOperatorInterface();
    takeOverBeforeStart();
    startService();
    takeOverAfterStart();
    publishWebState(monotonicMs(), webServiceState());
    tellManagerReady();
    logEvent(EVENT_INFO, "start", "version=%s host=%s address=%s", QRSERVE_VERSION, eventText(hostName).text,
             dottedIp(hostAddress.ip).text);
    COUNTDOWNS countdowns{tickPeriods.sample, tickPeriods.keepAlive, tickPeriods.ping};
    while (!quitRequested) runTick(&countdowns);
    tellManagerStopping();
    emptyFdStore();
    logEvent(EVENT_INFO, "stop", "%s", "");
    closeAll();
    saveSettings();
    finishSaves();
    finishUsageFile();
    endOperatorInterface();
    return 0;
}

// A save under way or waiting is written before the end, even a fatal one.
void programExit(int status) {
    abandonTakeover();
    finishSaves();
    finishLog();
    netShutdown();
    regCloseKey();
    restoreTerminal();
    exit(status);
}

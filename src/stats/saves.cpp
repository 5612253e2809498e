// The saves of qrserve.reg and qrhistory.txt, off the main loop: the main
// thread takes both texts and hands them to a thread that writes them (an
// atomic rewrite each, with its fsyncs) and hands the outcome back. One
// save waits at most; a newer one takes its place. The main thread never
// waits for the disk, except for the last save at shutdown. Also the state
// of every file the service keeps writing, for the health check.
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "settings/settings.h"
#include "stats/stats.h"

namespace {

struct SAVE_JOB {
    bool settingsTaken;  // false: the store refused a snapshot, settingsError says why
    int settingsError;
    REG_SNAPSHOT settings;
    std::string history;
};

struct SAVE_OUTCOME {
    bool settingsSaved;
    int settingsError;
    bool historySaved;
    int historyError;
};

// What the thread hands back: the newest outcome and the failures of every
// save finished since the main thread last looked.
struct SAVES_DONE {
    uint32_t count;
    uint32_t settingsFailures;
    uint32_t historyFailures;
    SAVE_OUTCOME newest;
};

std::mutex saveLock;
std::condition_variable saveWake;
bool jobWaiting = false;  // these four under saveLock
SAVE_JOB waitingJob;
bool stopAsked = false;
SAVES_DONE savesDone;

// The main thread's own.
bool threadRunning = false;
pthread_t saveThread;
OPERATOR_FAULT settingsFault;
OPERATOR_FAULT historyFault;

SAVE_OUTCOME writeJob(const SAVE_JOB& job) {
    SAVE_OUTCOME outcome{};
    outcome.settingsSaved = job.settingsTaken && regWriteSnapshot(job.settings);
    outcome.settingsError = job.settingsTaken ? errno : job.settingsError;
    outcome.historySaved = replaceFileAtomically(HISTORY_FILE_NAME, HISTORY_TEMP_FILE_NAME, job.history);
    outcome.historyError = errno;
    return outcome;
}

// Under saveLock.
void addOutcome(const SAVE_OUTCOME& outcome) {
    savesDone.count++;
    savesDone.settingsFailures += !outcome.settingsSaved;
    savesDone.historyFailures += !outcome.historySaved;
    savesDone.newest = outcome;
}

// Writes each job as it comes; asked to stop, it still writes the one
// waiting before it ends.
void* saveBody(void*) {
    std::unique_lock<std::mutex> hold(saveLock);
    for (;;) {
        saveWake.wait(hold, [] { return jobWaiting || stopAsked; });
        if (!jobWaiting) break;
        SAVE_JOB job = std::move(waitingJob);
        jobWaiting = false;
        hold.unlock();
        SAVE_OUTCOME outcome = writeJob(job);
        hold.lock();
        addOutcome(outcome);
    }
    return nullptr;
}

// The newest outcome decides whether the file is failing; the failures of
// saves merged into it count too.
void report(OPERATOR_FAULT* fault, uint32_t failures, bool saved, int err, const char* what) {
    noteFault(fault, !saved, what, err);
    fault->failures += failures - (saved ? 0 : 1);
}

}  // namespace

void queueSave() {
    SAVE_JOB job{};
    job.settingsTaken = regTakeSnapshot(&job.settings);
    job.settingsError = job.settingsTaken ? 0 : errno;
    job.history = historyFileText(nowSeconds());
    if (!threadRunning) threadRunning = startThread(&saveThread, saveBody, nullptr, false) == 0;
    std::lock_guard<std::mutex> hold(saveLock);
    if (!threadRunning) {
        // No thread to be had: the save is written here, late but not lost.
        addOutcome(writeJob(job));
        return;
    }
    waitingJob = std::move(job);
    jobWaiting = true;
    saveWake.notify_one();
}

void collectSaves() {
    SAVES_DONE done;
    {
        std::lock_guard<std::mutex> hold(saveLock);
        done = savesDone;
        savesDone = SAVES_DONE{};
    }
    if (done.count == 0) return;
    const SAVE_OUTCOME& newest = done.newest;
    report(&settingsFault, done.settingsFailures, newest.settingsSaved, newest.settingsError,
           "save the counters to qrserve.reg");
    report(&historyFault, done.historyFailures, newest.historySaved, newest.historyError,
           "save the usage history to qrhistory.txt");
}

void finishSaves() {
    if (threadRunning) {
        {
            std::lock_guard<std::mutex> hold(saveLock);
            stopAsked = true;
            saveWake.notify_one();
        }
        pthread_join(saveThread, nullptr);
        threadRunning = false;
        std::lock_guard<std::mutex> hold(saveLock);
        stopAsked = false;
    }
    collectSaves();
}

void resetSaveFaults() {
    settingsFault = OPERATOR_FAULT{};
    historyFault = OPERATOR_FAULT{};
}

void readFileFaults(OPERATOR_FAULT faults[FILE_KIND_COUNT]) {
    faults[FILE_SETTINGS] = settingsFault;
    faults[FILE_HISTORY] = historyFault;
    faults[FILE_USAGE] = usageFileFault();
    faults[FILE_LOG] = logWriteFault();
}

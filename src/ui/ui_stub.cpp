// Placeholder until the console lands: headless only.
#include "ui/ui.h"
#include "stats/stats.h"
// Starting still loads the counters and begins the usage period; the other calls do nothing, and
// consoleActive starts out false.
bool consoleActive = false;
void startOperatorInterface() { loadCounters(); startUsagePeriod(); }
void refreshStatus() {}
void endOperatorInterface() {}
void notifyRowAdded(int) {}
void notifyRowUpdated(int) {}
void notifyRowDeleted(int) {}
void pumpConsole() {}
void showFatalBox(const char*) {}
void restoreTerminal() {}
void requestClose() {}

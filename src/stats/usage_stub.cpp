// Placeholder until the usage file lands.
#include "stats/stats.h"
uint64_t usageSlot() { return nowSeconds() / USAGE_PERIOD_SECONDS; }
void startUsagePeriod() {}
void resetUsagePeriod() {}
void sampleUsage() {}
void checkUsageFile() {}
void writeUsageStamp(uint64_t, FILE*) {}

// The usage file qrstats.txt: one tab-separated CR LF line per 15-minute
// period of the clock, stamped in UTC with the period's start, holding the
// figures that PERIOD_STATS collected over it and the averages of the
// samples taken about once a minute.
#include <cstdio>
#include <ctime>

#include "stats/stats.h"

static constexpr const char* USAGE_HEADER =
    "Time\tList Requests\tPeople\tJoins\tLeaves\tServers\tServer Joins\tServer Leaves\r\n";

uint64_t usageSlot() { return nowSeconds() / USAGE_PERIOD_SECONDS; }

void startUsagePeriod() {
    periodStats = PERIOD_STATS{};
    resetUsagePeriod();
}

void resetUsagePeriod() {
    periodStats.periodSlot = usageSlot();
    periodStats.periodListRequests = 0;
    periodStats.periodJoins = 0;
    periodStats.periodLeaves = 0;
    periodStats.periodServerJoins = 0;
    periodStats.periodServerLeaves = 0;
    periodStats.periodSamples = 0;
    periodStats.periodPlayerSum = 0;
    periodStats.periodServerSum = 0;
}

void sampleUsage(USAGE_SAMPLE sample) {
    periodStats.periodSamples++;
    periodStats.periodServerSum += sample.servers;
    periodStats.periodPlayerSum += sample.players;
    recordHistorySample(nowSeconds(), sample);
}

void writeUsageStamp(uint64_t slot, FILE* file) {
    // Seconds since 1601 back to Unix time; gmtime_r copes with times
    // before 1970 as negative values.
    time_t unixTime = static_cast<time_t>(slot * USAGE_PERIOD_SECONDS) -
                      static_cast<time_t>(UNIX_EPOCH_IN_SECONDS);
    tm fields{};
    if (!gmtime_r(&unixTime, &fields)) fields = tm{};
    fprintf(file, "%2u/%02u/%04u %2u:%02u", static_cast<unsigned>(fields.tm_mon + 1),
            static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_year + 1900),
            static_cast<unsigned>(fields.tm_hour), static_cast<unsigned>(fields.tm_min));
}

// A length that cannot be found counts as not empty: no header then.
static bool fileIsEmpty(FILE* file) {
    if (fseek(file, 0, SEEK_END) != 0) return false;
    return ftell(file) == 0;
}

static void appendUsageLine(FILE* file) {
    uint32_t divisor = periodStats.periodSamples < 1 ? 1 : periodStats.periodSamples;
    if (fileIsEmpty(file)) fputs(USAGE_HEADER, file);
    writeUsageStamp(periodStats.periodSlot, file);
    fprintf(file, "\t%u\t%u\t%u\t%u\t%u\t%u\t%u\r\n", periodStats.periodListRequests,
            periodStats.periodPlayerSum / divisor, periodStats.periodJoins,
            periodStats.periodLeaves, periodStats.periodServerSum / divisor,
            periodStats.periodServerJoins, periodStats.periodServerLeaves);
}

// Any other slot ends the period, a clock set back included. A file that
// cannot be opened loses the period's figures with the reset.
void checkUsageFile() {
    if (usageSlot() == periodStats.periodSlot) return;
    FILE* file = fopen(USAGE_FILE_NAME, "a+b");
    if (file) {
        appendUsageLine(file);
        fclose(file);
    }
    resetUsagePeriod();
}

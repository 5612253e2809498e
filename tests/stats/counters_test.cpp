// The service counters and the clock: the eight persistent counters and the
// host name through qrserve.reg, and nowSeconds in seconds since 1601.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "service/service.h"
#include "settings/settings.h"
#include "stats/stats.h"
#include "support/qrtest.h"

namespace {

// Checks that counters and the host name survive a trip through the settings file, and that the
// clock converts Unix time to seconds since 1601. A table pairs each stored value name with a
// pointer to its field, so the tests loop over the counters instead of repeating themselves. The
// fixture gives each test an empty working directory and a reset store. Tests then write values,
// call regReset so that the next read comes from the file, and compare what loadCounters or
// regReadNumber returns.
struct COUNTER_NAME {
    const char* valueName;
    uint32_t SERVICE_STATS::*field;
};

// The persistent counters, each with a distinct value so a swapped name shows.
const COUNTER_NAME COUNTER_NAMES[] = {
    {"List Connections", &SERVICE_STATS::listConnections},
    {"Dynamic Connections", &SERVICE_STATS::dynamicConnections},
    {"Statistics Connections", &SERVICE_STATS::statusConnections},
    {"ASCII Dump Connections", &SERVICE_STATS::asciiConnections},
    {"Game type Unknown", &SERVICE_STATS::gamesUnknown},
    {"Game type Battle", &SERVICE_STATS::gamesBattle},
    {"Game type Treasure", &SERVICE_STATS::gamesTreasure},
    {"Game type CTF", &SERVICE_STATS::gamesCtf},
};

uint64_t fixedClock() { return 13'000'000'000ull; }

class CountersTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        // REG_FILE_NAME is opened relative to the working directory, so this must come before any
        // load or save. If it fails, the fatal assertion keeps the test body from running.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        regReset();
    }
    void TearDown() override {
        // The clock source is global to the process, so a fixedClock left in place would reach
        // later tests.
        setClockSource(nullptr);
        regReset();
        // Leaves the directory before deleting it, so the process does not stay in one that no
        // longer exists.
        if (chdir("/") == 0) std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST(ClockTest, SecondsSince1601) {
    EXPECT_EQ(secondsFromUnixTime(0), 11'644'473'600ull);
    // 1,700,000,000 + 11,644,473,600 = 13,344,473,600.
    EXPECT_EQ(secondsFromUnixTime(1'700'000'000), 13'344'473'600ull);
    setClockSource(fixedClock);
    EXPECT_EQ(nowSeconds(), 13'000'000'000ull);
    setClockSource(nullptr);
    // Read before nowSeconds, so it is a lower bound; the 2 seconds above it allow for the second
    // turning over between the two calls.
    const uint64_t before = secondsFromUnixTime(time(nullptr));
    const uint64_t now = nowSeconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
}

TEST_F(CountersTest, EmptyStoreLoadsZerosAndFirstSaveStoresAllNine) {
    // Stale values, so the zeros expected below can only come from loadCounters clearing the whole
    // struct.
    serviceStats.bytesIn = 5;
    serviceStats.openConnections = 3;
    serviceStats.lastError = "Time out";
    setClockSource(fixedClock);
    loadCounters();
    EXPECT_EQ(serviceStats.startTime, 13'000'000'000ull);
    EXPECT_EQ(serviceStats.bytesIn, 0u);
    EXPECT_EQ(serviceStats.openConnections, 0u);
    EXPECT_EQ(serviceStats.lastError, nullptr);
    for (const COUNTER_NAME& counter : COUNTER_NAMES) EXPECT_EQ(serviceStats.*counter.field, 0u);

    strcpy(hostName, "127.0.2.1");
    saveCounters();
    saveHostName();
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\";
    // Compares the whole file, which pins the order of keys and values, the blank line after each
    // key and the CRLF line ends.
    EXPECT_EQ(readFile(REG_FILE_NAME), "REGEDIT4\r\n\r\n" + key +
                                           "Stats]\r\n"
                                           "\"List Connections\"=hex:00,00,00,00\r\n"
                                           "\"Dynamic Connections\"=hex:00,00,00,00\r\n"
                                           "\"Statistics Connections\"=hex:00,00,00,00\r\n"
                                           "\"ASCII Dump Connections\"=hex:00,00,00,00\r\n"
                                           "\"Game type Unknown\"=hex:00,00,00,00\r\n"
                                           "\"Game type Battle\"=hex:00,00,00,00\r\n"
                                           "\"Game type Treasure\"=hex:00,00,00,00\r\n"
                                           "\"Game type CTF\"=hex:00,00,00,00\r\n"
                                           "\r\n" +
                                           key + "Server]\r\n\"Host Name\"=\"127.0.2.1\"\r\n\r\n");
}

TEST_F(CountersTest, EachCounterRoundTripsUnderItsOwnName) {
    // Each of the four bytes differs, so a wrong byte order shows as well. The loop stores
    // 0x01020301 for the first counter up to 0x01020308 for the eighth.
    uint32_t value = 0x01020300;
    for (const COUNTER_NAME& counter : COUNTER_NAMES) regWriteNumber("Stats", counter.valueName, ++value);
    regReset();
    loadCounters();
    value = 0x01020300;
    for (const COUNTER_NAME& counter : COUNTER_NAMES) {
        SCOPED_TRACE(counter.valueName);
        EXPECT_EQ(serviceStats.*counter.field, ++value);
    }
    // Saved back unchanged, and counting on from there.
    serviceStats.gamesCtf += 10;
    saveCounters();
    regReset();
    value = 0x01020300;
    for (const COUNTER_NAME& counter : COUNTER_NAMES) {
        SCOPED_TRACE(counter.valueName);
        // Game type CTF comes eighth, so it expects 0x01020308 + 10 = 0x01020312; the others
        // expect their loaded value.
        uint32_t expected = ++value + (counter.field == &SERVICE_STATS::gamesCtf ? 10 : 0);
        EXPECT_EQ(regReadNumber("Stats", counter.valueName, 0), expected);
    }
}

// A counter in another form loads as 0 and the next save stores 4 bytes.
TEST_F(CountersTest, CounterInOtherFormLoadsAsZeroAndIsReplaced) {
    // Accepting the dword would give 42, and cutting the eight bytes to four would give 7. The
    // well-formed Battle value shows that the rest of the key still loads.
    writeFile(REG_FILE_NAME,
              "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\Stats]\r\n"
              "\"List Connections\"=dword:0000002a\r\n"
              "\"Game type CTF\"=hex:07,00,00,00,00,00,00,00\r\n"
              "\"Game type Battle\"=hex:07,00,00,00\r\n");
    loadCounters();
    EXPECT_EQ(serviceStats.listConnections, 0u);
    EXPECT_EQ(serviceStats.gamesCtf, 0u);
    EXPECT_EQ(serviceStats.gamesBattle, 7u);
    saveCounters();
    const std::string text = readFile(REG_FILE_NAME);
    // The line end is part of the search, so a longer value that merely begins with four zero
    // bytes would not match.
    EXPECT_NE(text.find("\"List Connections\"=hex:00,00,00,00\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"Game type CTF\"=hex:00,00,00,00\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"Game type Battle\"=hex:07,00,00,00\r\n"), std::string::npos);
}

}  // namespace

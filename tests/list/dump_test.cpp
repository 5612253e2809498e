// ASCII dump lines and their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/list_fixture.h"
#include "shell/shell.h"
#include "stats/stats.h"
#include "net/net_testing.h"
#include "list/list_testing.h"

namespace {

// Entries are put straight into the server table, and the tests then check three layers: the text
// formatDumpLine makes of one slot, the order compareDumpEntries gives, and what onAsciiConnection
// sends through a socket pair. Ages are counted from TEST_NOW unless a test steps the clock
// itself. The table, the counters and the shared dump text outlive a test, so the service is reset
// before and after each one.
class AsciiDump : public ::testing::Test {
protected:
    void SetUp() override { resetListService(); }
    void TearDown() override { resetListService(); }
};

int addEntry(const char* version, uint8_t flags, uint64_t joinTime, const char* name) {
    int slot = addMirrored(ipv4(1, 2, 3, 4), 7000, name);
    memset(writableServerTable.version[slot], 0, 4);
    memcpy(writableServerTable.version[slot], version, strnlen(version, 4));
    writableServerTable.flags[slot] = flags;
    writableServerTable.joinTime[slot] = joinTime;
    return slot;
}

// The string is built from the returned length, so a wrong length shows up as a wrong text.
std::string line(int slot, uint64_t now = TEST_NOW) {
    char buffer[512];
    int length = formatDumpLine(buffer, sizeof buffer, slot, now);
    return std::string(buffer, static_cast<size_t>(length));
}

// Bit 0 of flags means private and the next two bits give the type: 3 is private plus type 1,
// battle. The age is now less the join time, 125 seconds.
TEST_F(AsciiDump, LineFormat) {
    int slot = addEntry("21", 3, TEST_NOW - 125, "Arena");
    writableServerTable.players[slot] = 3;
    writableServerTable.maxPlayers[slot] = 8;
    EXPECT_EQ(line(slot), "1.2.3.4:7000 mirror private battle 1.21 125 [3/8] Arena\r\n");
    // A slot with a connection prints as local, one without as mirror; the rest of the line stays
    // the same.
    writableServerTable.connection[slot] = netMakeDetachedHandle(nullptr);
    EXPECT_EQ(line(slot), "1.2.3.4:7000 local private battle 1.21 125 [3/8] Arena\r\n");
}

// No name can make a line of its own: control bytes print as '?' in the
// dump only; the list packet keeps the name as it came.
TEST_F(AsciiDump, ControlBytesOfANamePrintAsQuestionMarks) {
    const char* forged = "Evil\r\n6.6.6.6:6 local public ctf\x7f\x01";
    int slot = addEntry("21", 0, TEST_NOW, forged);
    std::string text = line(slot);
    EXPECT_EQ(text, "1.2.3.4:7000 mirror public unknown 1.21 0 [0/0] Evil??6.6.6.6:6 local public ctf??\r\n");
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_STREQ(serverTable.name[slot], forged);
}

// Flags 0x05 is private plus type 2, treasure, and 0x06 is public with type 3, ctf. In 0xF8 only
// higher bits are set, which the line ignores. An empty version leaves "1." alone, and the byte
// 0xFF passes through unchanged.
TEST_F(AsciiDump, FieldVariants) {
    struct CASE {
        uint8_t flags;
        const char* version;
        const char* expected;
    } cases[] = {
        {0x00, "", "1.2.3.4:7000 mirror public unknown 1. 0 [0/0] n\r\n"},
        {0x05, "1234", "1.2.3.4:7000 mirror private treasure 1.1234 0 [0/0] n\r\n"},
        {0x06, "9", "1.2.3.4:7000 mirror public ctf 1.9 0 [0/0] n\r\n"},
        {0xF8, "\xFF", "1.2.3.4:7000 mirror public unknown 1.\xFF 0 [0/0] n\r\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.expected);
        resetListService();
        EXPECT_EQ(line(addEntry(c.version, c.flags, TEST_NOW, "n")), c.expected);
    }
}

// The join time lies 2^32 + 5 seconds back, and an age cut to 32 bits prints as 5.
TEST_F(AsciiDump, LongestLineFitsAndAgeIsLow32Bits) {
    std::string forty(40, 'w');
    int slot = addEntry("9999", 7, TEST_NOW - (1ull << 32) - 5, forty.c_str());
    setServerKey(slot, 0xFFFFFFFF, 65535);
    writableServerTable.players[slot] = 255;
    writableServerTable.maxPlayers[slot] = 255;
    EXPECT_EQ(line(slot), "255.255.255.255:65535 mirror private ctf 1.9999 5 [255/255] " + forty + "\r\n");
    // The widest of every field is what a client may take as the longest line.
    writableServerTable.flags[slot] = 5;  // private treasure
    // An age of UINT32_MAX prints as 4294967295, ten digits. With the 40 characters of the name
    // and the line break, the line comes to 116 bytes.
    writableServerTable.joinTime[slot] = TEST_NOW - UINT32_MAX;
    EXPECT_EQ(line(slot).size(), ASCII_LINE_MAX) << line(slot);
    char small[16];
    // With too little room the result is the count of characters stored, 15 plus the ending zero,
    // and not the length the whole line would need, as snprintf would return.
    EXPECT_EQ(formatDumpLine(small, sizeof small, slot, TEST_NOW), 15);
    EXPECT_EQ(small[15], '\0');
}

// Versions compare as text, so "3" comes before "21" and an empty one comes last. Each name begins
// with the place its entry must take.
TEST_F(AsciiDump, OrderIsVersionDownThenTypeUpThenNewestFirst) {
    // Added deliberately out of order; names say where each must end up.
    addEntry("20", 0, TEST_NOW - 10, "5 older version");
    addEntry("21", 4, TEST_NOW - 10, "3 treasure");
    addEntry("21", 2, TEST_NOW - 50, "2 battle joined earlier");
    addEntry("21", 2, TEST_NOW - 5, "1 battle joined later");
    addEntry("21", 6, TEST_NOW - 1, "4 ctf");
    addEntry("3", 0, TEST_NOW, "0 highest version");
    addEntry("", 0, TEST_NOW, "6 no version");
    std::vector<int> slots;
    // After the reset the seven entries fill slots 0 to 6.
    for (int slot = 0; slot < 7; slot++) slots.push_back(slot);
    std::sort(slots.begin(), slots.end(), [](int a, int b) { return compareDumpEntries(&a, &b) < 0; });
    for (int i = 0; i < 7; i++) EXPECT_EQ(serverTable.name[slots[i]][0], '0' + i) << serverTable.name[slots[i]];
}

// The times differ by 2999999999, more than an int holds (2147483647), so a difference cut to int
// would turn negative and reverse the order.
TEST_F(AsciiDump, CompareIsConsistentForDistantJoinTimes) {
    // Join times more than 2^31 s apart must still order one way round.
    int recent = addEntry("1", 0, 3000000000ull, "recent");
    int ancient = addEntry("1", 0, 1, "ancient");
    EXPECT_LT(compareDumpEntries(&recent, &ancient), 0);
    EXPECT_GT(compareDumpEntries(&ancient, &recent), 0);
    EXPECT_EQ(compareDumpEntries(&recent, &recent), 0);
}

// A dump of an empty directory still counts as a connection and as a list request.
TEST_F(AsciiDump, HandlerWritesSortedAnnouncedEntriesAndCounts) {
    int peer = -1;
    onAsciiConnection(socketPairHandle(&peer));
    EXPECT_EQ(drain(peer), "") << "an empty directory writes nothing";
    EXPECT_EQ(serviceStats.asciiConnections, 1u);
    EXPECT_EQ(periodStats.periodListRequests, 1u);

    addEntry("1", 0, TEST_NOW - 7, "low");
    addConnection(ipv4(5, 5, 5, 5));  // connected, not announced: not printed
    addEntry("2", 1, TEST_NOW - 3, "high");
    onAsciiConnection(socketPairHandle(&peer));
    EXPECT_EQ(drain(peer),
              "1.2.3.4:7000 mirror private unknown 1.2 3 [0/0] high\r\n"
              "1.2.3.4:7000 mirror public unknown 1.1 7 [0/0] low\r\n");
    EXPECT_EQ(serviceStats.asciiConnections, 2u);
    EXPECT_EQ(periodStats.periodListRequests, 2u);
    EXPECT_EQ(serviceStats.bytesOut, 0u) << "the dump is not counted in bytesOut";
}

// The clock is a plain function without state of its own, so the time it returns is kept in a
// variable that the steps move by hand.
uint64_t steppedNow = TEST_NOW;
uint64_t steppedClock() { return steppedNow; }

// Dumps within one second share one text; a change to an entry or the next
// second must never serve the old one.
TEST_F(AsciiDump, BurstSharesOneTextThatFollowsEveryChange) {
    // The steps build on each other. The player change and the removal each come in the same
    // second as the dump before them, so only the change itself can make the old text invalid.
    int slot = addEntry("1", 0, TEST_NOW - 7, "arena");
    writableServerTable.maxPlayers[slot] = 8;
    steppedNow = TEST_NOW;
    setClockSource(steppedClock);
    struct STEP {
        const char* what;
        void (*change)(int slot);
        const char* expected;
    } steps[] = {
        {"first dump", [](int) {}, "1.2.3.4:7000 mirror public unknown 1.1 7 [0/8] arena\r\n"},
        {"same second", [](int) {}, "1.2.3.4:7000 mirror public unknown 1.1 7 [0/8] arena\r\n"},
        {"players", [](int s) { setPlayerCount(s, 5, true); },
         "1.2.3.4:7000 mirror public unknown 1.1 7 [5/8] arena\r\n"},
        {"next second", [](int) { steppedNow++; }, "1.2.3.4:7000 mirror public unknown 1.1 8 [5/8] arena\r\n"},
        {"removed", [](int s) { removeServer(s); }, ""},
    };
    for (const STEP& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(slot);
        int peer = -1;
        onAsciiConnection(socketPairHandle(&peer));
        EXPECT_EQ(drain(peer), step.expected);
    }
    // A dump answered from the shared text counts like any other.
    EXPECT_EQ(serviceStats.asciiConnections, 5u);

    // A large directory goes out whole from the shared text as well.
    resetListService();
    // Each line is 54 bytes, 27000 in all. The age of 0 needs the clock back at TEST_NOW after the
    // reset, as steppedNow is one second further.
    for (int i = 0; i < 500; i++) addEntry("1", 0, TEST_NOW, "entry");
    std::string expected;
    for (int i = 0; i < 500; i++) expected += "1.2.3.4:7000 mirror public unknown 1.1 0 [0/0] entry\r\n";
    for (int i = 0; i < 2; i++) {
        int peer = -1;
        onAsciiConnection(socketPairHandle(&peer));
        std::string text = drain(peer);
        EXPECT_EQ(text.size(), expected.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
        EXPECT_TRUE(text == expected);
    }
}

// The log goes to a temporary file, whose position stays at 0 only if nothing was logged for any
// of the 100 entries.
TEST_F(AsciiDump, ClientGoneStopsTheDumpWithoutALogLinePerEntry) {
    for (int i = 0; i < 100; i++) addEntry("1", 0, TEST_NOW, "entry");
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    setLogStream(log);
    int peer = -1;
    NET_HANDLE* handle = socketPairHandle(&peer);
    handle->closed = true;  // as the event thread marks a client that went away
    onAsciiConnection(handle);
    // The log stream is taken back before fclose, so that later log lines do not go to a closed
    // file.
    setLogStream(nullptr);
    EXPECT_EQ(ftell(log), 0L) << "no write was tried on the closed connection";
    fclose(log);
    EXPECT_EQ(drain(peer), "");
    EXPECT_EQ(serviceStats.asciiConnections, 1u);
}

}  // namespace

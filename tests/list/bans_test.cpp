// Banned.txt: each kind of line, good and bad, with the file and line a
// problem names; a missing file and one that cannot be read; and what
// putting a list in force does to registrations and mirrored entries,
// and lifting it again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "net/net_testing.h"
#include "support/list_fixture.h"
#include "support/qrtest.h"

namespace {

// Ban texts are parsed from memory by readText, and the parser tests compare the two resulting
// lists, ranges and single addresses, as "first-last" text. The tests in force parse a text the
// same way, hand the list to applyBans, and then look at the server table, the waiting copies and
// netAddressBanned. The list in force and the exempt addresses are shared by the whole process, so
// the fixture clears both after each of its tests.
struct READ {
    bool ok;
    std::string problem;
    BAN_LIST bans;
};

// The size is passed along with the text, so a zero byte inside it reaches the parser instead of
// ending the input. The stream is opened for reading only, so nothing is written through the
// const_cast.
READ readText(const std::string& text) {
    READ result{};
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (text.empty()) file = fopen("/dev/null", "r");  // fmemopen takes no empty buffer
    result.ok = readBannedStream(file, "Banned.txt", &result.bans, &result.problem);
    fclose(file);
    return result;
}

std::vector<std::string> rangeTexts(const std::vector<ADDRESS_RANGE>& ranges) {
    std::vector<std::string> texts;
    for (const ADDRESS_RANGE& range : ranges)
        texts.push_back(std::string(dottedIp(range.first).text) + "-" + dottedIp(range.last).text);
    return texts;
}

}  // namespace

TEST(BannedFile, GoodLines) {
    struct ROW {
        const char* what;
        std::string text;
        std::vector<std::string> ranges;
        std::vector<std::string> exact;
    };
    const std::vector<ROW> rows = {
        {"empty file", "", {}, {}},
        {"comments and blank lines only", "; bans\n\n   \n\t; more\n", {}, {}},
        {"a bare address", "192.0.2.7\n", {}, {"192.0.2.7-192.0.2.7"}},
        {"a /32 is one address", "192.0.2.7/32\n", {}, {"192.0.2.7-192.0.2.7"}},
        {"a network", "198.51.100.0/24\n", {"198.51.100.0-198.51.100.255"}, {}},
        {"blanks around, a comment after", "  \t198.51.100.0/24   ; flood of fakes\r\n",
         {"198.51.100.0-198.51.100.255"}, {}},
        {"a comment right after", "203.0.113.9;x\n", {}, {"203.0.113.9-203.0.113.9"}},
        {"last line without a line break", "10.0.0.0/8", {"10.0.0.0-10.255.255.255"}, {}},
        {"/0 bans everything", "0.0.0.0/0\n", {"0.0.0.0-255.255.255.255"}, {}},
        {"overlapping and touching lines merge", "10.0.1.0/24\n10.0.0.0/24\n10.0.0.128/25\n10.0.0.5\n",
         {"10.0.0.0-10.0.1.255"}, {"10.0.0.5-10.0.0.5"}},
        {"zeros and the top", "0.0.0.0\n255.255.255.255\n", {}, {"0.0.0.0-0.0.0.0", "255.255.255.255-255.255.255.255"}},
        // Held once: the look-up asks the single addresses first.
        {"single addresses touch and merge apart from the ranges", "10.0.0.7\n10.0.0.6\n10.0.1.0/24\n10.0.2.0\n",
         {"10.0.1.0-10.0.1.255"}, {"10.0.0.6-10.0.0.7", "10.0.2.0-10.0.2.0"}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        READ read = readText(row.text);
        ASSERT_TRUE(read.ok) << read.problem;
        EXPECT_EQ(rangeTexts(read.bans.ranges), row.ranges);
        EXPECT_EQ(rangeTexts(read.bans.exact), row.exact);
    }
    EXPECT_EQ(readText("10.0.1.0/24\n10.0.0.0/24\n; x\n10.0.0.5\n").bans.entries, 3u);
}

TEST(BannedFile, BadLinesNameFileAndLine) {
    struct ROW {
        const char* what;
        std::string text;
        std::string problem;
    };
    // The zero byte row gives its length, 8 characters plus the zero and the line break, because a
    // std::string made from the bare literal would stop at the zero. In the last row blanks alone
    // break the limit, although blanks before an address are otherwise skipped.
    const std::vector<ROW> rows = {
        {"a word", "10.0.0.1\nlocalhost\n",
         "Banned.txt line 2: \"localhost\" is not an address or a range (a.b.c.d or a.b.c.d/n, decimal, no leading "
         "zeros)"},
        {"three parts", "; x\n\n10.0.1\n", "Banned.txt line 3: \"10.0.1\" is not an address"},
        {"five parts", "1.2.3.4.5\n", "Banned.txt line 1: \"1.2.3.4.5\" is not an address"},
        {"a part over 255", "10.0.256.1\n", "Banned.txt line 1: \"10.0.256.1\" is not an address"},
        {"a leading zero", "10.0.010.1\n", "Banned.txt line 1: \"10.0.010.1\" is not an address"},
        {"a sign", "10.0.+1.1\n", "Banned.txt line 1: \"10.0.+1.1\" is not an address"},
        {"a blank inside", "10.0.0.0 /24\n", "Banned.txt line 1: \"10.0.0.0 /24\" is not an address"},
        {"two entries on a line", "10.0.0.1 10.0.0.2\n", "Banned.txt line 1: \"10.0.0.1 10.0.0.2\" is not an address"},
        {"IPv6", "2001:db8::1\n", "Banned.txt line 1: \"2001:db8::1\" is not an address"},
        {"a hash comment", "# bans\n", "Banned.txt line 1: \"# bans\" is not an address"},
        {"a prefix over 32", "10.0.0.0/33\n", "Banned.txt line 1: \"10.0.0.0/33\": the prefix after / must be 0 to 32"},
        {"no prefix after the slash", "10.0.0.0/\n", "Banned.txt line 1: \"10.0.0.0/\": the prefix after / must be"},
        {"a prefix with a leading zero", "10.0.0.0/08\n", "Banned.txt line 1: \"10.0.0.0/08\": the prefix after /"},
        {"text after the prefix", "10.0.0.0/8x\n", "Banned.txt line 1: \"10.0.0.0/8x\": the prefix after /"},
        {"host bits set", "10.1.2.3/8\n",
         "Banned.txt line 1: \"10.1.2.3/8\" has bits set beyond its /8 prefix (the network is 10.0.0.0/8)"},
        {"host bits set in /31", "10.0.0.1/31\n", "(the network is 10.0.0.0/31)"},
        {"bytes that do not print are not echoed", std::string("10.0.0.\x01\x1b[2J\n"),
         "Banned.txt line 1: \"10.0.0.??[2J\" is not"},
        {"a zero byte", std::string("10.0.0.1\0\n", 10), "Banned.txt line 1: \"10.0.0.1?\" is not"},
        {"a line too long", "10.0.0.1\n" + std::string(300, ' ') + "10.0.0.2\n",
         "Banned.txt line 2: longer than 255 characters"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        READ read = readText(row.text);
        EXPECT_FALSE(read.ok);
        EXPECT_NE(read.problem.find(row.problem), std::string::npos) << read.problem;
        EXPECT_EQ(read.problem.find('\n'), std::string::npos) << "one line";
    }
}

TEST(BannedFile, ProblemsChangeNothing) {
    BAN_LIST bans{};
    bans.entries = 7;
    std::string problem;
    FILE* file = fmemopen(const_cast<char*>("10.0.0.1\nnope\n"), 14, "r");
    EXPECT_FALSE(readBannedStream(file, "Banned.txt", &bans, &problem));
    fclose(file);
    EXPECT_EQ(bans.entries, 7u);
    EXPECT_TRUE(bans.ranges.empty());
}

// A missing file is a success that empties the list, here from a count of 3 down to 0, so deleting
// Banned.txt lifts the bans. Any other failure to read must be reported, or a list would be lifted
// by accident.
TEST(BannedFile, MissingMeansNoBansAndUnreadableIsAProblem) {
    std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    BAN_LIST bans{};
    std::string problem;
    bans.entries = 3;
    EXPECT_TRUE(readBannedFile((dir + "/Banned.txt").c_str(), &bans, &problem)) << problem;
    EXPECT_EQ(bans.entries, 0u);
    EXPECT_TRUE(bans.ranges.empty());

    // A directory in place of the file is there but gives no text when read, which tells this case
    // apart from the missing file.
    ASSERT_EQ(mkdir((dir + "/Banned.txt").c_str(), 0755), 0);
    EXPECT_FALSE(readBannedFile((dir + "/Banned.txt").c_str(), &bans, &problem));
    EXPECT_EQ(problem, dir + "/Banned.txt: cannot be read: Is a directory");
    rmdir((dir + "/Banned.txt").c_str());

    writeFile(dir + "/Banned.txt", "; ok\n10.9.0.0/16\n\n10.9.0.0/15\n");
    EXPECT_FALSE(readBannedFile((dir + "/Banned.txt").c_str(), &bans, &problem));
    // rfind with position 0 matches only at the start, so the message must begin with the full
    // path.
    EXPECT_EQ(problem.rfind(dir + "/Banned.txt line 4: \"10.9.0.0/15\" has bits set", 0), 0u) << problem;
    std::filesystem::remove_all(dir);
}

// ---- in force ----------------------------------------------------------------------

namespace {

class BansInForce : public ::testing::Test {
protected:
    void SetUp() override {
        resetListService();
        netSetBanExempt(nullptr, 0);
    }
    // Applying an empty list lifts the ban, so a later test in the same process does not find its
    // connections closed or its entries refused.
    void TearDown() override {
        applyBans(BAN_LIST{});
        netSetBanExempt(nullptr, 0);
        resetListService();
    }
    // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value;
    // after a bad text the test is marked failed but goes on.
    static BAN_LIST bansOf(const std::string& text) {
        READ read = readText(text);
        EXPECT_TRUE(read.ok) << read.problem;
        return read.bans;
    }
};

constexpr uint32_t PEER_IP = ipv4(198, 51, 100, 1);

// The fields are set by position, so their order must follow PEER_SERVER. The name starts empty
// and is then copied by snprintf, which cuts one that is too long and still ends it with a zero.
PEER_SERVER mirroredServer(uint32_t ip, uint16_t port, const char* name) {
    PEER_SERVER server{ip, port, 0x02, {'2', '1', 0, 0}, 5, 2, 8, ""};
    snprintf(server.name, sizeof server.name, "%s", name);
    return server;
}

}  // namespace

TEST_F(BansInForce, RegistrationsOfABannedSourceAreClosed) {
    int announced = addConnection(ipv4(203, 0, 113, 5));
    feed(announced, makeAnnouncement(7000, "Fake one", 1, 8, 0, "21"));
    // The announcement takes effect only in pollServers, so the port is checked after it.
    pollServers();
    ASSERT_EQ(serverTable.port[announced], 7000);
    int silent = addConnection(ipv4(203, 0, 113, 6));  // not announced yet
    int other = addConnection(ipv4(203, 0, 114, 5));
    feed(other, makeAnnouncement(7000, "Real one", 1, 8, 0, "21"));
    pollServers();
    uint32_t before = listGeneration;

    applyBans(bansOf("203.0.113.0/24\n"));
    EXPECT_FALSE(serverTable.inUse[announced]);
    EXPECT_FALSE(serverTable.inUse[silent]);
    EXPECT_TRUE(serverTable.inUse[other]);
    EXPECT_TRUE(isLocal(other));
    EXPECT_EQ(serviceStats.openConnections, 1u);
    EXPECT_GT(listGeneration, before);

    // Applying the same list again finds nothing more to do.
    applyBans(bansOf("203.0.113.0/24\n"));
    EXPECT_TRUE(serverTable.inUse[other]);
}

// The banned server is held twice, in a slot from peer 0 and as a waiting copy from peer 1. Both
// must go at once, since freeing a slot otherwise lets a waiting copy move in.
TEST_F(BansInForce, MirroredEntriesOfABannedAddressAreDroppedAndNotStored) {
    int banned = storeMirroredEntry(0, PEER_IP, mirroredServer(ipv4(203, 0, 113, 5), 7000, "Fake"));
    int kept = storeMirroredEntry(0, PEER_IP, mirroredServer(ipv4(192, 0, 2, 5), 7000, "Real"));
    ASSERT_GE(banned, 0);
    ASSERT_GE(kept, 0);
    // A second peer's copy of the banned server waits behind the first.
    EXPECT_EQ(storeMirroredEntry(1, PEER_IP + 1, mirroredServer(ipv4(203, 0, 113, 5), 7000, "Fake")), -1);
    ASSERT_EQ(countWaitingCopies(), 1);

    applyBans(bansOf("203.0.113.5\n"));
    EXPECT_FALSE(serverTable.inUse[banned]);
    EXPECT_EQ(findServer(ipv4(203, 0, 113, 5), 7000), -1) << "the waiting copy must not take its place";
    EXPECT_EQ(countWaitingCopies(), 0);
    EXPECT_TRUE(serverTable.inUse[kept]);
    EXPECT_EQ(serviceStats.mirroredServers, 1u);

    // Later adds of it, a full sync's say, are not stored.
    EXPECT_EQ(storeMirroredEntry(0, PEER_IP, mirroredServer(ipv4(203, 0, 113, 5), 7000, "Fake")), -1);
    EXPECT_EQ(findServer(ipv4(203, 0, 113, 5), 7000), -1);
    EXPECT_EQ(countWaitingCopies(), 0);

    // Lifted: the next add is stored again.
    applyBans(BAN_LIST{});
    EXPECT_GE(storeMirroredEntry(0, PEER_IP, mirroredServer(ipv4(203, 0, 113, 5), 7000, "Fake")), 0);
    EXPECT_GE(findServer(ipv4(203, 0, 113, 5), 7000), 0);
}

// The same address is tried under both kinds of ban, with a neighbour in the range and an address
// outside it as controls.
TEST_F(BansInForce, ARangeSparesThePeersButAnExactBanDoesNot) {
    uint32_t exempt = ipv4(203, 0, 113, 9);
    netSetBanExempt(&exempt, 1);
    applyBans(bansOf("203.0.113.0/24\n"));
    EXPECT_TRUE(netAddressBanned(ipv4(203, 0, 113, 8)));
    EXPECT_FALSE(netAddressBanned(exempt));
    EXPECT_FALSE(netAddressBanned(ipv4(203, 0, 114, 9)));
    // A game server on the peer's own machine is listed too.
    EXPECT_GE(storeMirroredEntry(0, PEER_IP, mirroredServer(exempt, 7000, "On the peer")), 0);

    // The /32 puts the exempt address in the exact list, where the exemption does not count, so
    // the entry stored a moment ago is dropped as well.
    applyBans(bansOf("203.0.113.0/24\n203.0.113.9/32\n"));
    EXPECT_TRUE(netAddressBanned(exempt));
    EXPECT_EQ(findServer(exempt, 7000), -1);
}

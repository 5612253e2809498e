// The handed state's format: what one program writes the next reads back
// whole, and a state that is cut, of another version, or names its
// sockets and slots wrongly is refused before anything of it is used.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "upgrade/upgrade.h"

namespace {

// Builds one fully populated state, writes it to bytes and reads it back, then damages the state
// or the bytes and expects the reader to refuse. fullState is the shared baseline, so its slots,
// socket indexes and peer addresses must agree with each other, or the refusal tests would pass
// for a reason other than the one they name. Only the version test checks the wording of the
// refusal; the others would not notice that a different rule had fired. slotState fills the slot
// part of local and mirrored entries alike.
SLOT_STATE slotState(uint16_t slot, const char* name, uint32_t ip, uint16_t port) {
    SLOT_STATE s{};
    s.slot = slot;
    s.announcementTaken = true;
    s.players = 3;
    s.maxPlayers = 16;
    s.flags = 0x05;
    s.joinTime = 13000000000ull + slot;
    snprintf(s.name, sizeof s.name, "%s", name);
    s.ip = ip;
    s.port = port;
    memcpy(s.version, "0.5b", 4);
    s.sourceIp = ip;
    s.acceptedMs = 4000000000u;
    return s;
}

// Two listeners, two registrations, a peer link with one mirrored entry,
// every counter set, a period under way and a history: sockets 0 to 4.
UPGRADE_STATE fullState() {
    // Sockets are named by index, not by descriptor: the listeners take 0 and 1, the locals 2 and
    // 3, the peer 4. Each index is used once with no gap, which the reader demands.
    UPGRADE_STATE state{};
    state.lock = -1;
    state.listeners = {0, 1};
    state.locals.push_back({slotState(0, "Alpha", 0x7F000101, 5000), 2, "\x01\x07", ""});
    // The length is given because a string made from the bare literal would stop at the zero byte
    // and be empty, and the round trip would prove nothing about zero bytes.
    state.locals.push_back({slotState(8191, "Omega", 0x7F000102, 5001), 3, "", std::string("\x00", 1)});
    HANDED_PEER peer{};
    snprintf(peer.link.host, sizeof peer.link.host, "list.example.net");
    peer.link.ip = 0x0A000002;
    peer.link.port = 10056;
    peer.link.openedHere = true;
    peer.link.rxLength = 47;
    peer.link.rxType = 1;
    peer.link.connectedSince = 13000000000ull;
    peer.socket = 4;
    peer.unread = std::string(47, 'x');
    state.peers.push_back(peer);
    SLOT_STATE mirror = slotState(7, "Mirrored", 0x0A000009, 6000);
    mirror.announcementTaken = false;  // only a local slot takes an announcement
    // Must be the address of a peer in the state; the only one here is 0x0A000002, so the case
    // that sets 0x0A000003 is refused.
    mirror.originIp = peer.link.ip;
    state.mirrors.push_back(mirror);
    WAITING_STATE copy{};
    // Bound to a peer's address by the same rule as the mirrored entry. The server it describes
    // has the address and port of the local slot Alpha.
    copy.peerIp = peer.link.ip;
    copy.joinTime = 13000000002ull;
    copy.server.ip = 0x7F000101;
    copy.server.port = 5000;
    copy.server.players = 4;
    snprintf(copy.server.name, sizeof copy.server.name, "Alpha elsewhere");
    state.waiting.push_back(copy);
    state.stats.listConnections = 11;
    state.stats.networkLimitRefusals = 12;
    // Needs more than 32 bits: a counter narrowed on the way would come back as 0.
    state.stats.bytesOut = 1ull << 40;
    state.stats.startTime = 13000000001ull;
    // Taken from usageSlot() when the state is built, so the read-back test compares with the
    // written value instead of calling it again.
    state.period.periodSlot = usageSlot();
    state.period.periodJoins = 5;
    state.period.periodServerSum = 99;
    // Times must ascend (100, 160, 220); one case sets the last to 1 to break this.
    state.history = {{100, 1, 2}, {160, 3, 4}, {220, 5, 6}};
    return state;
}

// Two listeners, two locals and one peer. The reader is told only how many sockets came along:
// with 5 the valid indexes are 0 to 4, and with 6 index 5 would be left without a record, which is
// refused too.
constexpr size_t SOCKETS = 5;

TEST(UpgradeState, ReadsBackWhatWasWritten) {
    UPGRADE_STATE written = fullState();
    UPGRADE_STATE read;
    std::string problem;
    ASSERT_TRUE(readUpgradeState(writeUpgradeState(written, UPGRADE_STATE_VERSION), SOCKETS, &read, &problem))
        << problem;
    EXPECT_EQ(read.listeners, written.listeners);
    // The sizes are asserted, not just expected, because the lines that follow index into the
    // vectors and would run past the end of a shorter one.
    ASSERT_EQ(read.locals.size(), 2u);
    EXPECT_EQ(read.locals[1].slot.slot, 8191);
    EXPECT_STREQ(read.locals[1].slot.name, "Omega");
    EXPECT_EQ(read.locals[1].slot.port, 5001);
    EXPECT_EQ(read.locals[1].slot.joinTime, written.locals[1].slot.joinTime);
    EXPECT_EQ(read.locals[0].unread, "\x01\x07");
    EXPECT_EQ(read.locals[1].unsent, std::string("\x00", 1));
    ASSERT_EQ(read.peers.size(), 1u);
    EXPECT_STREQ(read.peers[0].link.host, "list.example.net");
    EXPECT_EQ(read.peers[0].link.rxLength, 47);
    EXPECT_EQ(read.peers[0].unread, written.peers[0].unread);
    ASSERT_EQ(read.mirrors.size(), 1u);
    EXPECT_EQ(read.mirrors[0].originIp, 0x0A000002u);
    ASSERT_EQ(read.waiting.size(), 1u);
    EXPECT_EQ(read.waiting[0].server.port, 5000);
    EXPECT_EQ(read.waiting[0].joinTime, 13000000002ull);
    EXPECT_STREQ(read.waiting[0].server.name, "Alpha elsewhere");
    EXPECT_EQ(read.stats.listConnections, 11u);
    EXPECT_EQ(read.stats.networkLimitRefusals, 12u);
    EXPECT_EQ(read.stats.bytesOut, 1ull << 40);
    EXPECT_EQ(read.stats.startTime, 13000000001ull);
    EXPECT_EQ(read.period.periodSlot, written.period.periodSlot);
    EXPECT_EQ(read.period.periodJoins, 5u);
    EXPECT_EQ(read.period.periodServerSum, 99u);
    ASSERT_EQ(read.history.size(), 3u);
    EXPECT_EQ(read.history[2].time, 220u);
    EXPECT_EQ(read.history[2].players, 6u);
    EXPECT_EQ(read.lock, -1);
}

// Tries each proper prefix, from no bytes at all to one byte short. A cut that falls between two
// records leaves only whole records behind and must still be refused, so the reader cannot simply
// stop where the bytes end.
TEST(UpgradeState, RefusesEveryCutOfIt) {
    std::string bytes = writeUpgradeState(fullState(), UPGRADE_STATE_VERSION);
    for (size_t length = 0; length < bytes.size(); length++) {
        UPGRADE_STATE read;
        std::string problem;
        EXPECT_FALSE(readUpgradeState(bytes.substr(0, length), SOCKETS, &read, &problem)) << length;
        EXPECT_FALSE(problem.empty()) << length;
    }
}

// The body is whole and only the version number differs, so the refusal has to come from that
// number.
TEST(UpgradeState, RefusesAVersionItDoesNotKnow) {
    UPGRADE_STATE read;
    std::string problem;
    EXPECT_FALSE(readUpgradeState(writeUpgradeState(fullState(), UPGRADE_STATE_VERSION + 1), SOCKETS, &read,
                                  &problem));
    // The text spells out both numbers, so it has to be changed whenever UPGRADE_STATE_VERSION is.
    EXPECT_EQ(problem, "state version 2 is not known here (known: 1)");
}

// Each case breaks one rule of a state that is otherwise whole.
TEST(UpgradeState, RefusesStatesThatBreakARule) {
    // breakIt is a plain function pointer, so its lambdas can capture nothing and work only on the
    // state passed in. The sockets field lets a case vary the handed count while leaving the state
    // whole.
    struct CASE {
        const char* what;
        void (*breakIt)(UPGRADE_STATE*);
        size_t sockets;
    };
    const CASE cases[] = {
        {"a slot past the table", [](UPGRADE_STATE* s) { s->locals[0].slot.slot = MAX_SERVERS; }, SOCKETS},
        {"one slot twice", [](UPGRADE_STATE* s) { s->mirrors[0].slot = 8191; }, SOCKETS},
        {"a name without its end", [](UPGRADE_STATE* s) { memset(s->locals[0].slot.name, 'n', SERVER_NAME_FIELD); },
         SOCKETS},
        {"listed and waiting at once", [](UPGRADE_STATE* s) { s->locals[0].slot.waitingPort = 7; }, SOCKETS},
        {"listed without an announcement", [](UPGRADE_STATE* s) { s->locals[0].slot.announcementTaken = false; },
         SOCKETS},
        {"a socket that was not handed", [](UPGRADE_STATE* s) { s->locals[0].socket = 5; }, SOCKETS},
        {"one socket for two", [](UPGRADE_STATE* s) { s->locals[1].socket = 2; }, SOCKETS},
        {"a socket no record names", [](UPGRADE_STATE*) {}, SOCKETS + 1},
        {"a mirrored entry without its link", [](UPGRADE_STATE* s) { s->mirrors[0].originIp = 0x0A000003; },
         SOCKETS},
        {"a waiting copy without its link", [](UPGRADE_STATE* s) { s->waiting[0].peerIp = 0x0A000003; }, SOCKETS},
        {"one peer twice", [](UPGRADE_STATE* s) { s->peers.push_back(s->peers[0]); }, SOCKETS},
        {"more unread bytes than a queue holds",
         [](UPGRADE_STATE* s) { s->locals[0].unread.assign(UPGRADE_UNREAD_MAX + 1, 'u'); }, SOCKETS},
        {"history out of order", [](UPGRADE_STATE* s) { s->history[2].time = 1; }, SOCKETS},
        {"a period from the future", [](UPGRADE_STATE* s) { s->period.periodSlot = usageSlot() + 2; }, SOCKETS},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one case's damage does not carry over into the next.
        UPGRADE_STATE state = fullState();
        c.breakIt(&state);
        UPGRADE_STATE read;
        std::string problem;
        // The writer has to put a broken state into bytes as it stands; the refusal is expected
        // from the reader alone.
        EXPECT_FALSE(readUpgradeState(writeUpgradeState(state, UPGRADE_STATE_VERSION), c.sockets, &read, &problem));
        EXPECT_FALSE(problem.empty());
    }
}

// A record's length is checked against its body, not trusted.
TEST(UpgradeState, RefusesARecordLongerThanItsBody) {
    std::string bytes = writeUpgradeState(fullState(), UPGRADE_STATE_VERSION);
    // The first record (a listener) says 4 bytes; make it say 5.
    ASSERT_EQ(static_cast<uint8_t>(bytes[UPGRADE_HEADER_SIZE + 2]), 4);
    // The record now claims one byte of what follows it. The assertion before this guards the
    // offset: if the layout moved, this would alter some other byte and the test could pass for
    // the wrong reason.
    bytes[UPGRADE_HEADER_SIZE + 2] = 5;
    UPGRADE_STATE read;
    std::string problem;
    EXPECT_FALSE(readUpgradeState(bytes, SOCKETS, &read, &problem));
}

}  // namespace

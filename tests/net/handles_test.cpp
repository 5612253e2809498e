// Handles and receive queues, through detached handles fed by hand: chunk
// arithmetic, the list's order, the validity tests and closed handles.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net_fixture.h"
#include "shell/shell.h"
#include "net/net_testing.h"

// Drives handles without network traffic: netMakeDetachedHandle makes one, netQueueBytes plays the
// arriving data and netRead takes it out again. Other tests move handles to real socket numbers
// and compare the ordered list with what netFindHandle returns, or follow the notices that tagged
// handles raise. The list is shared, so the tests hold netLock while they unlink, renumber, link
// or find, and let go of it before netClose.
static std::string pattern(size_t count) {
    std::string bytes(count, 0);
    // The second term keeps the bytes from repeating every 256, so data shifted by a whole chunk
    // shows: byte 0 is 0, but byte 8192 is 32.
    for (size_t i = 0; i < count; i++) bytes[i] = (char)(i * 7 + i / 251);
    return bytes;
}

// Walks the links instead of trusting chunkCount, so the two can be checked against each other.
static int chunksOf(NET_HANDLE* handle) {
    int count = 0;
    for (NET_CHUNK* chunk = handle->recvHead; chunk; chunk = chunk->next) count++;
    return count;
}

TEST_F(NetTest, BurstReadAcrossChunksLeavesTheRestInTheSecond) {
    NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->recvHead, nullptr);
    EXPECT_EQ(handle->recvTail, nullptr);
    std::string sent = pattern(10000);
    ASSERT_TRUE(netQueueBytes(handle, sent.data(), (int32_t)sent.size()));
    ASSERT_EQ(chunksOf(handle), 2);
    EXPECT_EQ(handle->recvHead->length, 8192);
    EXPECT_EQ(handle->recvTail->length, 10000 - 8192);
    EXPECT_EQ(netBytesReady(handle), 10000);

    std::vector<char> buffer(10000);
    // The read takes all 8192 bytes of the first chunk and 808 of the second, which leaves 1000 of
    // the 1808 there.
    EXPECT_EQ(netRead(handle, buffer.data(), 9000), 9000);
    EXPECT_EQ(std::string(buffer.data(), 9000), sent.substr(0, 9000));
    EXPECT_EQ(netBytesReady(handle), 1000);
    ASSERT_EQ(chunksOf(handle), 1);
    // The emptied first chunk has been dropped, so head and tail must meet on the one that is
    // left.
    EXPECT_EQ(handle->recvHead, handle->recvTail);
    EXPECT_EQ(handle->recvHead->readPos, 9000 - 8192);

    EXPECT_EQ(netRead(handle, buffer.data(), 0), 0);
    EXPECT_EQ(netBytesReady(handle), 1000);
    // Asking for more than is queued gives what there is instead of failing.
    EXPECT_EQ(netRead(handle, buffer.data(), 5000), 1000);
    EXPECT_EQ(std::string(buffer.data(), 1000), sent.substr(9000));
    EXPECT_EQ(handle->recvHead, nullptr);
    EXPECT_EQ(handle->recvTail, nullptr);
    // An empty queue on a valid handle reads as 0; -1 is kept for a refused handle.
    EXPECT_EQ(netRead(handle, buffer.data(), 5000), 0);

    // The next bytes start a fresh chunk.
    ASSERT_TRUE(netQueueBytes(handle, "abc", 3));
    ASSERT_EQ(chunksOf(handle), 1);
    EXPECT_EQ(handle->recvHead->length, 3);
    EXPECT_EQ(handle->recvHead->readPos, 0);
    EXPECT_TRUE(netClose(handle));
}

TEST_F(NetTest, SmallMessagesShareTheTailChunk) {
    NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
    std::string sent = pattern(8192 + 10);
    for (size_t at = 0; at < sent.size(); at += 41)
        ASSERT_TRUE(netQueueBytes(handle, sent.data() + at,
                                  (int32_t)std::min<size_t>(41, sent.size() - at)));
    // 8202 bytes in pieces of 41 make 201 calls, so two chunks are enough only if the pieces share
    // them.
    EXPECT_EQ(chunksOf(handle), 2);
    EXPECT_EQ(handle->chunkCount, 2);
    std::string got;
    char buffer[100];
    int32_t n;
    while ((n = netRead(handle, buffer, sizeof buffer)) > 0) got.append(buffer, (size_t)n);
    // The loop also stops on -1, so comparing the whole text is what shows that nothing was lost.
    EXPECT_EQ(got, sent);
    EXPECT_EQ(handle->chunkCount, 0);
    EXPECT_TRUE(netClose(handle));
}

TEST_F(NetTest, HandlesStayInAscendingSocketOrder) {
    // Real descriptors opened in one order and linked in another.
    std::vector<NET_HANDLE*> handles;
    int fds[5];
    for (int& fd : fds) fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i : {3, 0, 4, 1, 2}) {
        NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
        std::lock_guard<std::mutex> guard(netLock);
        // Re-link it under a real socket number.
        ASSERT_TRUE(netUnlinkHandle(handle));
        // The number may change only while the handle is unlinked, because both its place in the
        // list and its look-up depend on it.
        handle->sock = fds[i];
        netLinkHandle(handle);
        handles.push_back(handle);
    }
    unsigned last = 0;
    int seen = 0;
    for (NET_HANDLE* handle = netFirstHandle(); handle; handle = handle->next) {
        // Compared as unsigned, as the list is ordered: a negative number counts as very large and
        // belongs at the end.
        EXPECT_GE((unsigned)handle->sock, last);
        last = (unsigned)handle->sock;
        seen++;
    }
    EXPECT_GE(seen, 6);  // ours and the IP datagram socket
    {
        std::lock_guard<std::mutex> guard(netLock);
        for (int i = 0; i < 5; i++) EXPECT_NE(netFindHandle(fds[i]), nullptr);
    }
    // netClose closes the descriptors.
    for (NET_HANDLE* handle : handles) EXPECT_TRUE(netClose(handle));
    std::lock_guard<std::mutex> guard(netLock);
    for (int fd : fds) EXPECT_EQ(netFindHandle(fd), nullptr);
}

// A detached handle moved under a real socket number, as the layer links one.
static NET_HANDLE* handleOnSocket(int fd) {
    NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
    std::lock_guard<std::mutex> guard(netLock);
    EXPECT_TRUE(netUnlinkHandle(handle));
    handle->sock = fd;
    netLinkHandle(handle);
    return handle;
}

// The list in order, its back links, and the index, against what is alive.
static void expectListMatches(const std::vector<NET_HANDLE*>& alive) {
    std::lock_guard<std::mutex> guard(netLock);
    // The walk begins at the list's fixed head, which the first handle must name as its previous
    // one. The head has no place in the socket order, so it is left out of that comparison.
    NET_HANDLE* previous = &netHandleHead;
    size_t ours = 0;
    for (NET_HANDLE* handle = netFirstHandle(); handle; handle = handle->next) {
        ASSERT_EQ(handle->previous, previous);
        if (previous != &netHandleHead) {
            ASSERT_LE((unsigned)previous->sock, (unsigned)handle->sock);
        }
        // Handles the test did not make, such as the datagram socket, are passed over; the count
        // then shows that every live one was reached.
        if (std::find(alive.begin(), alive.end(), handle) != alive.end()) ours++;
        previous = handle;
    }
    EXPECT_EQ(ours, alive.size());
    for (NET_HANDLE* handle : alive)
        if (handle->sock >= 0) {
            // Only handles with a real socket number can be looked up by it; the detached ones are
            // checked through the list alone.
            EXPECT_EQ(netFindHandle(handle->sock), handle);
        }
}

TEST_F(NetTest, ListAndIndexAgreeThroughLinksAndClosesInAnyOrder) {
    std::vector<NET_HANDLE*> alive;
    std::vector<int> fds;
    for (int i = 0; i < 300; i++) fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    // A fixed shuffle: far apart numbers, neighbours, and detached ones between.
    for (size_t i = 0; i < fds.size(); i++) {
        // 7919 and 300 share no factor, so each descriptor is used exactly once, in the order 0,
        // 119, 238, 57 and so on.
        alive.push_back(handleOnSocket(fds[(i * 7919) % fds.size()]));
        if (i % 100 == 0) alive.push_back(netMakeDetachedHandle(nullptr));
    }
    expectListMatches(alive);
    // Every third goes, in another order; its number is then free and unknown.
    std::vector<int> closedNumbers;
    for (size_t i = 0; i < alive.size(); i += 3) {
        // With three detached handles there are 303 entries. 13 shares no factor with 303, so the
        // 101 steps pick different ones: 0, 39, 78 and so on.
        NET_HANDLE* handle = alive[(i * 13) % alive.size()];
        if (!handle) continue;
        // Noted before netClose, since the handle must not be read afterwards.
        if (handle->sock >= 0) closedNumbers.push_back(handle->sock);
        EXPECT_TRUE(netClose(handle));
        // The slot is cleared, not erased, so that the size and the positions the loop computes
        // with stay the same until it ends.
        alive[(i * 13) % alive.size()] = nullptr;
    }
    alive.erase(std::remove(alive.begin(), alive.end(), nullptr), alive.end());
    expectListMatches(alive);
    {
        std::lock_guard<std::mutex> guard(netLock);
        for (int fd : closedNumbers) EXPECT_EQ(netFindHandle(fd), nullptr);
    }
    // New sockets take the freed numbers and land in their places.
    for (size_t i = 0; i < closedNumbers.size(); i++)
        alive.push_back(handleOnSocket(socket(AF_INET, SOCK_DGRAM, 0)));
    expectListMatches(alive);
    for (NET_HANDLE* handle : alive) EXPECT_TRUE(netClose(handle));
    EXPECT_EQ(netFirstHandle()->next, nullptr);  // only the datagram socket
}

TEST_F(NetTest, InvalidHandlesAreRefusedAndLogged) {
    char buffer[4];
    EXPECT_FALSE(netClose(nullptr));
    EXPECT_EQ(netErrorCode, NET_ERR_ILLEGAL_HANDLE);
    EXPECT_FALSE(netWrite(nullptr, "x", 1, true));
    EXPECT_EQ(netRead(nullptr, buffer, 4), -1);

    NET_HANDLE fake{};
    memcpy(fake.magic, "SOCK", 4);
    // The magic bytes alone are not enough: a state outside the known ones must be refused too.
    fake.state = 9;
    EXPECT_EQ(netRead(&fake, buffer, 4), -1);
    // Valid-looking but not in the list: refused, not freed, and the socket
    // number it names (someone else's now) is left open.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    fake.state = NET_STATE_STREAM;
    fake.sock = other;
    EXPECT_FALSE(netClose(&fake));
    EXPECT_EQ(netErrorCode, NET_ERR_ILLEGAL_HANDLE);
    // Closing succeeds only if the descriptor is still open, which shows that netClose did not
    // touch it.
    EXPECT_EQ(close(other), 0);

    std::string log = logText();
    EXPECT_NE(log.find("NET: netClose failed: Illegal NET_HANDLE"), std::string::npos) << log;
    EXPECT_NE(log.find("NET: netWrite failed: Illegal NET_HANDLE"), std::string::npos);
    EXPECT_NE(log.find("NET: netRead failed: Illegal NET_HANDLE"), std::string::npos);
}

TEST_F(NetTest, WriteToClosedHandleFailsAndLogs) {
    NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
    // A count of zero or less is a success with nothing to send, even on a handle without a
    // connection.
    EXPECT_TRUE(netWrite(handle, "x", 0, true));
    EXPECT_TRUE(netWrite(handle, "x", -5, false));
    handle->closed = true;
    EXPECT_FALSE(netWrite(handle, "x", 1, true));
    EXPECT_EQ(netErrorCode, NET_ERR_HANDLE_CLOSED);
    EXPECT_STREQ(netGetErrorText(), "NET_HANDLE has closed");
    EXPECT_NE(logText().find("NET: netWrite failed: NET_HANDLE has closed\r\n"),
              std::string::npos);
    // Queued data stays readable after the close.
    ASSERT_TRUE(netQueueBytes(handle, "left", 4));
    char buffer[8];
    EXPECT_EQ(netRead(handle, buffer, 8), 4);
    EXPECT_TRUE(netClose(handle));
}

TEST_F(NetTest, CloseReleasesQueuedChunks) {
    NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
    std::string sent = pattern(3 * 8192 + 1);
    ASSERT_TRUE(netQueueBytes(handle, sent.data(), (int32_t)sent.size()));
    // 24577 bytes fill three chunks and put a single byte in the fourth.
    EXPECT_EQ(chunksOf(handle), 4);
    // LeakSanitizer reports the chunks if netClose leaves any behind.
    EXPECT_TRUE(netClose(handle));
    // The closed handle's address is only compared here, never followed.
    for (NET_HANDLE* other = netFirstHandle(); other; other = other->next)
        EXPECT_NE(other, handle);
}

static std::vector<int32_t> takeNotices(int maximum = 64) {
    int32_t tags[64];
    // The limit is capped at the size of the array, so netTakeNotices cannot be told to write past
    // it.
    int count = netTakeNotices(tags, std::min(maximum, 64));
    return std::vector<int32_t>(tags, tags + count);
}

TEST_F(NetTest, NoticesListATaggedHandleOnceUntilItsOwnerLooks) {
    NET_HANDLE* a = netMakeDetachedHandle(nullptr);
    NET_HANDLE* b = netMakeDetachedHandle(nullptr);
    NET_HANDLE* c = netMakeDetachedHandle(nullptr);
    NET_HANDLE* untagged = netMakeDetachedHandle(nullptr);
    netWatchNotices(a, 7);
    netWatchNotices(b, 3);
    netWatchNotices(c, 5);
    // Tagging alone lists nothing; a notice needs an event after it.
    EXPECT_TRUE(takeNotices().empty());
    ASSERT_TRUE(netQueueBytes(b, "xy", 2));
    ASSERT_TRUE(netQueueBytes(a, "x", 1));
    ASSERT_TRUE(netQueueBytes(b, "z", 1));
    ASSERT_TRUE(netQueueBytes(untagged, "q", 1));
    // b got its data first, so its tag 3 leads. Its second message adds no entry, and the untagged
    // handle is not reported at all.
    EXPECT_EQ(takeNotices(), (std::vector<int32_t>{3, 7})) << "in the order listed, once each";
    EXPECT_TRUE(takeNotices().empty());

    netMarkClosed(a);
    EXPECT_TRUE(netIsClosed(a));
    // Closing is a notice like arriving data, but a mark made on this side must not look like a
    // close by the peer.
    EXPECT_FALSE(a->peerClosed);
    EXPECT_EQ(takeNotices(), (std::vector<int32_t>{7}));

    // What does not fit stays listed, in order.
    ASSERT_TRUE(netQueueBytes(c, "1", 1));
    ASSERT_TRUE(netQueueBytes(b, "2", 1));
    ASSERT_TRUE(netQueueBytes(a, "3", 1));
    // Room for one tag takes c only. Its next message then lists it again behind b and a, which
    // were still waiting, hence 3, 7, 5 below.
    EXPECT_EQ(takeNotices(1), (std::vector<int32_t>{5}));
    ASSERT_TRUE(netQueueBytes(c, "4", 1));
    EXPECT_EQ(takeNotices(), (std::vector<int32_t>{3, 7, 5}));

    // A handle closed while listed leaves the list, and its record reused
    // for another handle is not listed until that one is tagged.
    ASSERT_TRUE(netQueueBytes(b, "5", 1));
    ASSERT_TRUE(netQueueBytes(c, "6", 1));
    EXPECT_TRUE(netClose(b));
    NET_HANDLE* reused = netMakeDetachedHandle(nullptr);
    ASSERT_TRUE(netQueueBytes(reused, "7", 1));
    // Tag 3 went with b, and the new handle has queued data but no tag, so only c is left to
    // report.
    EXPECT_EQ(takeNotices(), (std::vector<int32_t>{5}));
    for (NET_HANDLE* handle : {a, c, untagged, reused}) EXPECT_TRUE(netClose(handle));
    // Closing handles, tagged or not, must not leave a notice behind.
    EXPECT_TRUE(takeNotices().empty());
}

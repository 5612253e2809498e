// The servernet test fixture: fake peers on loopback sockets.
#include "support/peer_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/qrtest.h"
#include "list/list_testing.h"

// Plays servernet peers with plain loopback sockets, so the network layer under test talks over
// real TCP connections. SetUp starts the layer, clears the service state and installs the settable
// clock. listenAsPeer fills a peer table entry, connectPeer dials it, settlePeers waits for the
// outcome and acceptAsPeer takes the fake peer's end. Bytes then go in through sendFromPeer and
// come out through takeReceived. listenFds_ and peerFds_ use the same index as peerTable.
uint64_t PeerLink::clockNow = 13000000000ull;

uint32_t ipOf(const std::string& dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted.c_str(), &address);
    return ntohl(address.s_addr);
}

std::string bytesOf(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void PeerLink::SetUp() {
    netInit();
    resetServiceState();
    setClockSource(testClock);
}

void PeerLink::TearDown() {
    // Peers are taken down while the network layer still runs; netShutdown has to come last.
    for (int i = 0; i < peerCount; i++) peerDown(i);
    resetServiceState();
    for (int fd : peerFds_)
        if (fd >= 0) close(fd);
    for (int fd : listenFds_)
        if (fd >= 0) close(fd);
    setClockSource(nullptr);
    netShutdown();
}

static int listenAt(const std::string& ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets a port be bound again while connections of an earlier test on it are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool PeerLink::listenAsPeer(int index, const std::string& ip, uint16_t port) {
    listenFds_[index] = listenAt(ip, port);
    if (listenFds_[index] < 0) return false;
    // peerCount only grows here: setting up index 2 first makes it 3, so loops over the peers then
    // pass entries 0 and 1 too.
    if (peerCount <= index) peerCount = index + 1;
    PEER_ENTRY* peer = &peerTable[index];
    snprintf(peer->host, sizeof peer->host, "%s", ip.c_str());
    peer->address = NET_ADDRESS{NET_FAMILY_IP, port, ipOf(ip), {}, {}, 0};
    return true;
}

int PeerLink::acceptAsPeer(int index) {
    pollfd waiter{listenFds_[index], POLLIN, 0};
    // The listener is blocking, so without this 3 s limit accept would hang the test when no
    // connection came.
    if (poll(&waiter, 1, 3000) != 1) return -1;
    peerFds_[index] = accept(listenFds_[index], nullptr, nullptr);
    return peerFds_[index];
}

int PeerLink::connectFakePeer(int index, const std::string& ip, uint16_t port) {
    if (!listenAsPeer(index, ip, port)) return -1;
    connectPeer(index);
    // Settling only tells that no look-up or connect is pending, so the connection is checked as
    // well to tell success from failure.
    if (!settlePeers() || !peerTable[index].connection) return -1;
    return acceptAsPeer(index);
}

bool PeerLink::settlePeers() {
    return waitUntil([] {
        finishPeerStarts();
        for (int i = 0; i < peerCount; i++)
            if (peerTable[i].lookup || peerTable[i].connecting) return false;
        return true;
    });
}

void PeerLink::sendFromPeer(int index, const std::string& bytes) {
    NET_HANDLE* connection = peerTable[index].connection;
    ASSERT_NE(connection, nullptr);
    // Bytes may already be queued, so the target counts from there: 10 waiting and 25 sent means
    // waiting for 35. Nothing may read from the connection meanwhile. A failed assertion returns
    // from this function only, not from the calling test.
    int32_t before = netBytesReady(connection);
    ASSERT_TRUE(sendAll(peerFds_[index], bytes));
    int32_t wanted = before + static_cast<int32_t>(bytes.size());
    ASSERT_TRUE(waitUntil([&] { return netBytesReady(connection) >= wanted; }));
}

bool PeerLink::waitClosed(int index) {
    NET_HANDLE* connection = peerTable[index].connection;
    return connection && waitUntil([&] { return netIsClosed(connection); });
}

void PeerLink::fillSlot(int slot, uint32_t ip, uint16_t port, const char* name,
                        NET_HANDLE* connection, int32_t origin) {
    setServerKey(slot, ip, port);
    markSlotUsed(slot);
    // snprintf writes no further than the terminator, so clearing the whole field keeps the tail
    // of an earlier, longer name out of it.
    memset(writableServerTable.name[slot], 0, SERVER_NAME_FIELD);
    snprintf(writableServerTable.name[slot], SERVER_NAME_MAX + 1, "%s", name);
    writableServerTable.connection[slot] = connection;
    writableServerTable.origin[slot] = origin;
    writableServerTable.originIp[slot] = origin >= 0 && origin < MAX_PEERS ? peerTable[origin].address.ip : 0;
    writableServerTable.joinTime[slot] = clockNow;
    // A slot counts either as local or as mirrored. Filling the same slot twice counts it twice.
    if (connection)
        serviceStats.openConnections++;
    else
        serviceStats.mirroredServers++;
}

std::string PeerLink::takeReceived(int index) {
    std::string data;
    char buffer[4096];
    for (;;) {
        // An empty queue, end of stream and an error all end the loop, so an empty result does not
        // tell them apart.
        ssize_t got = recv(peerFds_[index], buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

std::string addMessage(uint32_t ip, uint16_t port, uint8_t flags, const char* version,
                       uint32_t age, uint8_t players, uint8_t maxPlayers, const std::string& name) {
    std::string body;
    for (int i = 0; i < 4; i++) body += static_cast<char>(ip >> (8 * i));
    body += static_cast<char>(port & 0xFF);
    body += static_cast<char>(port >> 8);
    body += static_cast<char>(flags);
    // Copies four bytes whatever the text's length, so version must point to at least four.
    body.append(version, 4);
    for (int i = 0; i < 4; i++) body += static_cast<char>(age >> (8 * i));
    body += static_cast<char>(players);
    body += static_cast<char>(maxPlayers);
    body += name;
    body += '\0';
    // The header is the body's length and a zero byte. The body has 17 fixed bytes, the name and
    // its terminator, so a 5-letter name gives 23. The length has one byte, which limits the name
    // to 237 characters.
    return std::string(1, static_cast<char>(body.size())) + std::string(1, '\0') + body;
}

std::string playersMessage(uint32_t ip, uint16_t port, uint8_t players) {
    uint8_t out[PEER_MESSAGE_MAX];
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(encodePeerPlayers(ip, port, players, out)));
}

std::string removeMessage(uint32_t ip, uint16_t port) {
    uint8_t out[PEER_MESSAGE_MAX];
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(encodePeerRemove(ip, port, out)));
}

bool acceptUntil(const std::function<bool()>& condition) {
    return waitUntil([&] {
        netPollAccepts();
        return condition();
    }, 3000);
}

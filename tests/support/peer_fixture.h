// A fixture for the servernet unit tests: the network layer running, an
// empty server table and peer table, a settable clock, and fake peers played
// by plain loopback sockets on the test's own 127.0.4.x address.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "list/list.h"
#include "net/net.h"
#include "service/service.h"
#include "service/service_testing.h"
#include "servernet/servernet.h"
#include "stats/stats.h"

// "a.b.c.d" in host order.
uint32_t ipOf(const std::string& dotted);
// Bytes as a string, for comparing what crossed a socket.
std::string bytesOf(const std::vector<uint8_t>& bytes);

class PeerLink : public ::testing::Test {
protected:
    static uint64_t clockNow;
    static uint64_t testClock() { return clockNow; }

    void SetUp() override;
    void TearDown() override;

    // Makes peer index (peerCount grows to cover it) a fake peer listening on
    // ip (the test's own address) and port, connects it with connectPeer and
    // returns the fake peer's end. -1 on failure.
    int connectFakePeer(int index, const std::string& ip, uint16_t port);
    // Takes up finished look-ups and connects until none is under way
    // (false if one still is after 5 s); nothing else of pollPeers runs.
    static bool settlePeers();
    // The two halves of it: the entry and its listening fake peer, without
    // connecting (false on failure); then the fake peer's end of the
    // connection that this side made (-1 when none came).
    bool listenAsPeer(int index, const std::string& ip, uint16_t port);
    int acceptAsPeer(int index);
    // Sends bytes from a fake peer and waits until the peer's connection has
    // them all queued.
    void sendFromPeer(int index, const std::string& bytes);
    // Waits until the peer's connection is marked closed.
    bool waitClosed(int index);
    // Fills a slot as a mirrored or (with a connection) local entry.
    void fillSlot(int slot, uint32_t ip, uint16_t port, const char* name, NET_HANDLE* connection,
                  int32_t origin);
    // Bytes the fake peer has received so far, without waiting.
    std::string takeReceived(int index);

    int peerFds_[MAX_PEERS] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int listenFds_[MAX_PEERS] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

// An add message as the wire carries it: header, then the body.
std::string addMessage(uint32_t ip, uint16_t port, uint8_t flags, const char* version,
                       uint32_t age, uint8_t players, uint8_t maxPlayers, const std::string& name);

// The player-count and remove messages, from the protocol's own encoders.
std::string playersMessage(uint32_t ip, uint16_t port, uint8_t players);
std::string removeMessage(uint32_t ip, uint16_t port);

// Runs netPollAccepts until the condition holds or 3 s have passed.
bool acceptUntil(const std::function<bool()>& condition);

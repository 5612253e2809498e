// Shared by the network layer's tests: a fixture that starts the layer with
// the log pointed at a scratch file, and small address helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/net.h"

NET_ADDRESS ipAddress(const char* dotted, uint16_t port);

class NetTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Everything logged since SetUp.
    std::string logText();

    std::string logPath;
};

// A listener bound by the test itself (plain sockets), or -1. Port 0 picks
// a free one: other checkouts may run these tests at the same time.
int plainListener(const char* ip, uint16_t port, int backlog);
// The local port a socket is bound to.
uint16_t boundPort(int sock);
// A layer listener on a free port of ip; its port in *port.
NET_HANDLE* listenAnywhere(const char* ip, NET_HANDLER handler, uint16_t* port);
// True while the kernel's TCP memory is past the first of its tcp_mem
// thresholds: it may then drop what a socket receives and retransmit it
// slowly, so a test that waits for a large answer can say it needs a
// machine not short of TCP memory.
bool tcpMemoryShort();

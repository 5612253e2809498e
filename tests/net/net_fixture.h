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

// A listener bound by the test itself (plain sockets), or -1.
int plainListener(const char* ip, uint16_t port, int backlog);

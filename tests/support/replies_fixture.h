// Reply listeners of the network layer and clients that all come from one
// address, as the reply and flood tests set them up. Runs on the test's
// thread; the layer must be started (NetTest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/net.h"

// A reply listener of the layer on a free port of ip, or nullptr; its port
// in *port. Port 0 picks a free one: other checkouts may run these tests at
// the same time.
NET_HANDLE* listenRepliesAnywhere(const char* ip, NET_HANDLER handler, uint16_t* port);

// count connections from source (empty: the kernel's choice) to ip:port,
// appended to *fds, which the caller closes. A receiveBuffer above 0 keeps
// the window small from the first segment on, so a client that does not
// read soon stops the layer's writes. False at the first that fails.
bool connectClients(const std::string& source, const char* ip, uint16_t port, int count, int receiveBuffer,
                    std::vector<int>* fds);

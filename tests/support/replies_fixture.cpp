// Reply listeners and clients from one address for the network layer's tests.
#include "support/replies_fixture.h"

#include "net/handle.h"
#include "support/net_fixture.h"
#include "support/qrtest.h"

// Opens reply listeners and batches of client connections for tests. The kernel picks the port,
// which boundPort reads back from the listener's socket.
NET_HANDLE* listenRepliesAnywhere(const char* ip, NET_HANDLER handler, uint16_t* port) {
    NET_ADDRESS where = ipAddress(ip, 0);
    NET_HANDLE* listener = netListenReplies(&where, handler);
    *port = listener ? boundPort(listener->sock) : 0;
    return listener;
}

bool connectClients(const std::string& source, const char* ip, uint16_t port, int count, int receiveBuffer,
                    std::vector<int>* fds) {
    for (int i = 0; i < count; i++) {
        int fd = connectWithin(source, ip, port, 3000, receiveBuffer);
        // Connections made before the failure stay in *fds, so the caller has them to close.
        if (fd < 0) return false;
        fds->push_back(fd);
    }
    return true;
}

// What the tests, fuzzers and benchmarks of the network layer may use
// beside its face: the handle record and the lock (handle.h and the layer's
// other headers), handles fed by hand, lowered limits, and the blocking
// connect and reverse look-up, which only tests use: the service starts
// connections and look-ups and polls them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/handle.h"
#include "net/handover.h"
#include "net/index.h"
#include "net/loop.h"
#include "net/net.h"
#include "net/net_internal.h"

// A stream handle without a socket (sock -1), linked into the list, whose
// receive queue is fed by netQueueBytes. netClose releases it as usual.
NET_HANDLE* netMakeDetachedHandle(const NET_ADDRESS* peer);
// Appends bytes to a handle's receive queue as the event thread would.
bool netQueueBytes(NET_HANDLE* handle, const void* bytes, int32_t count);
// Memory held by every send queue, lingering ones and shared files included.
size_t netSendQueueMemory();
// Replies of the address waiting for their handler or being answered.
int netRepliesOf(const NET_ADDRESS* peer);
// Spare descriptors held now.
int netSpareDescriptors();
// Lowers the bound of parked connections; 0 restores the default.
void netSetParkedMax(int maximum);
// Lowers the send queue limits; 0 restores a default.
void netSetSendLimits(size_t perConnection, size_t total);
// Lowers the bound of draining connections; 0 restores the default.
void netSetDrainingMax(int maximum);

// Ends the connection for its owner as a connection-ending error does:
// closed, and noticed. Tests stand for the network with it.
void netMarkClosed(NET_HANDLE* handle);

// Waits up to the family's connect time-out, running the wait hook.
NET_HANDLE* netConnect(const NET_ADDRESS* address);

// Result lives in the layer's reply buffer until the next call.
const char* netGetHostName(const NET_ADDRESS* address);

// Lowers the bound of all receive queues together; 0 restores the default.
void netSetReceiveLimit(size_t bytes);
// Holds every look-up this long before it asks the resolver, so a test can
// be sure a wait times out before its answer comes; 0 restores none.
void netSetLookupDelay(uint32_t ms);

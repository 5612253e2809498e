// Send queues (sendqueue.cpp): what the socket did not take yet, in order,
// bounded per connection and in all. Under netLock; the main thread fills
// them, the event thread drains them.
#pragma once

#include <atomic>
#include <cstdint>

struct NET_CHUNK;
struct NET_HANDLE;

// A handle's part of it.
struct NET_SEND_PART {
    NET_CHUNK* head;
    NET_CHUNK* tail;
    int32_t chunks;
    std::atomic<int32_t> bytes;  // not yet sent; 0 exactly when the queue is empty
    bool ownBudget;              // a servernet link: see netSetPeerLink
    bool resetOnClose;           // its reply was cut: the client must not take it as whole
    uint64_t written;            // what its owner gave netWrite and netSendFile
};

// All with netLock held. The two appends
// fail past the limits with the platform error set; what the caller has
// to record.
bool netQueueSend(NET_HANDLE* handle, const uint8_t* bytes, int32_t count);
bool netQueueSendFile(NET_HANDLE* handle, int fd, int32_t from, int32_t to);
void netDropSendQueue(NET_HANDLE* handle);
// Event thread: one send from the queue head. False when that ended a
// lingering handle (released).
bool netDrainSend(NET_HANDLE* handle);

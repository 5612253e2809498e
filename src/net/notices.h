// Notices (notices.cpp): which handles of an owner of many have something
// to say. A lock of their own, taken last; both threads.
#pragma once

#include <cstdint>

struct NET_HANDLE;

// A handle's part of it: the owner's tag, and 1 + the place on the list.
struct NET_NOTICE_PART {
    bool wanted;
    int32_t tag;
    uint32_t place;
};

// Each may be called with or without netLock. The
// end of a connection, by the peer or the network (byPeer) or by an error
// of ours, always goes through netEndConnection so its owner hears of it.
void netNotice(NET_HANDLE* handle);
void netDropNotice(NET_HANDLE* handle);
// error: the platform error that ends it, 0 for an orderly close.
void netEndConnection(NET_HANDLE* handle, bool byPeer, int32_t error);

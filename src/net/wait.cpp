// The blocking waits of the main thread (a host look-up at the start, and
// the test-only blocking connect and reverse look-up): the one completion
// slot that the resolver threads and the event thread fill, and the wait on
// it, which runs the wait hook about once a millisecond so the program stays
// live.
#include <ctime>

#include "base/base.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "net/notices.h"

std::atomic<uint16_t> netCompletionId{0};
std::atomic<uint16_t> netCompletionError{0};
static NET_WAIT_HOOK netWaitHook = nullptr;

void netStoreCompletion(uint16_t id, uint16_t error) {
    netCompletionError.store(error, std::memory_order_relaxed);
    netCompletionId.store(id, std::memory_order_release);
}

void netResetCompletion() {
    netCompletionId.store(0, std::memory_order_relaxed);
    netCompletionError.store(0, std::memory_order_relaxed);
}

static bool netCompletionArrived(uint16_t id) {
    return netCompletionId.load(std::memory_order_acquire) == id;
}

void netSetWaitHook(NET_WAIT_HOOK hook) { netWaitHook = hook; }

bool netWaitCompletion(uint16_t id, uint32_t timeoutMs, uint32_t request) {
    uint32_t start = monotonicMs();
    while (!netCompletionArrived(id)) {
        if (monotonicMs() - start >= timeoutMs) {
            if (request) netCancelLookup(request);
            netSetPlatformError(NET_PLATFORM_TIMED_OUT);
            return false;
        }
        if (netWaitHook) netWaitHook();
        if (netCompletionArrived(id)) break;
        timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    uint16_t error = netCompletionError.load(std::memory_order_relaxed);
    if (error == 0) return true;
    netSetPlatformError(error);
    return false;
}

// The current error of the network layer: its two tables (platform socket
// errors and the layer's own), the mapping of errno and resolver codes onto
// WinSock numbering, and the recording operations. The current error is the
// main thread's alone; the event thread leaves errno for it.
#include <netdb.h>

#include <cerrno>
#include <cstdio>

#include "net/handle.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "base/base.h"

// The layer's own code for the last recorded failure, not the WinSock number: 10054 is stored here
// as 32. It is 0 until something is recorded, and 1 stands for a number that has no row in
// netSocketErrors.
int32_t netErrorCode = 0;
// Null until an error is recorded; afterwards it points at a string literal or at netUnlistedText,
// so it is never freed.
static const char* netErrorText = nullptr;

// The WinSock-style number waiting to be recorded. Setting it leaves the current code and text
// alone until netSetSocketError looks it up.
static int netPlatformError = 0;
// One buffer shared by all unlisted numbers: recording the next one rewrites the text that an
// earlier netGetErrorText pointer may still refer to.
static char netUnlistedText[64];

struct NET_SOCKET_ERROR {
    int number;
    int code;
    // When true, recording this error also ends the handle passed to netSetSocketError.
    bool endsConnection;
    const char* text;
};

// Searched from the top.
static constexpr NET_SOCKET_ERROR netSocketErrors[] = {
    {0, 0, false, "No error"},
    {10093, 3, false, "WSAStartup() not called"},
    {10047, 5, false, "Address family not supported"},
    {10035, 7, false, "Call would block socket"},
    {10036, 6, false, "Blocking call is in progress"},
    {11001, 13, false, "Host not found"},
    {11002, 14, false, "Try again"},
    {11003, 15, false, "Unrecoverable error"},
    {11004, 16, false, "No data found"},
    {10024, 8, false, "No more socket descriptors"},
    {10055, 9, false, "No more buffer space"},
    {10043, 10, false, "Protocol not supported"},
    {10041, 11, false, "Illegal protocol for socket"},
    {10044, 12, false, "Socket not supported with this address family"},
    {10048, 17, false, "Address in use"},
    {10056, 18, false, "Socket is already connected"},
    {10049, 19, false, "Address not available"},
    {10061, 20, false, "Connection refused"},
    {10051, 21, false, "Network is unreachable"},
    {10060, 2, false, "Time out"},
    {10013, 25, false, "Access to address denied"},
    {10004, 26, false, "Network call canceled"},
    {10040, 30, false, "Datagram size too large"},
    {10065, 33, false, "Host unreachable"},
    {10038, 34, false, "Not a socket"},
    {10058, 29, false, "Socket has been shut down"},
    {10050, 4, true, "Network down"},
    {10052, 27, true, "Network has reset connection"},
    {10057, 28, true, "Socket not connected"},
    {10053, 31, true, "Connection was aborted due to timeout or failure."},
    {10054, 32, true, "Connection reset by remote host"},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof netSocketErrors / sizeof netSocketErrors[0] == 31);

struct NET_OWN_ERROR {
    int code;
    const char* text;
};

static constexpr NET_OWN_ERROR netOwnErrors[] = {
    {NET_ERR_ILLEGAL_HANDLE, "Illegal NET_HANDLE"},
    {NET_ERR_HANDLE_CLOSED, "NET_HANDLE has closed"},
    {NET_ERR_ILLEGAL_HOST, "Illegal host name"},
};

struct NET_ERRNO_MAP {
    int err;
    int platform;
};

// Several errno values may share one number: EMFILE and ENFILE both give 10024. On Linux EAGAIN
// equals EWOULDBLOCK, which is harmless here because the first match wins and both rows agree.
static constexpr NET_ERRNO_MAP netErrnoMap[] = {
    {EWOULDBLOCK, 10035},   {EAGAIN, 10035},          {EINPROGRESS, 10035},
    {EALREADY, 10036},      {EAFNOSUPPORT, 10047},    {EMFILE, 10024},
    {ENFILE, 10024},        {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EPROTONOSUPPORT, 10043}, {EPROTOTYPE, 10041},    {ESOCKTNOSUPPORT, 10044},
    {EADDRINUSE, 10048},    {EISCONN, 10056},         {EADDRNOTAVAIL, 10049},
    {ECONNREFUSED, 10061},  {ENETUNREACH, 10051},     {ETIMEDOUT, 10060},
    {EACCES, 10013},        {EPERM, 10013},           {EINTR, 10004},
    {EMSGSIZE, 10040},      {EHOSTUNREACH, 10065},    {ENOTSOCK, 10038},
    {EBADF, 10038},         {ESHUTDOWN, 10058},       {ENETDOWN, 10050},
    {ENETRESET, 10052},     {ENOTCONN, 10057},        {ECONNABORTED, 10053},
    {ECONNRESET, 10054},    {EPIPE, 10054},           {EINVAL, 10022},
};

int netGetPlatformError() { return netPlatformError; }
void netSetPlatformError(int error) { netPlatformError = error; }
void netSetPlatformErrno(int err) { netPlatformError = netErrnoToPlatform(err); }

// An errno the table does not list keeps its own number: errno values stay
// far below the WinSock range, so they cannot be taken for one.
int netErrnoToPlatform(int err) {
    if (err == 0) return 0;
    for (const NET_ERRNO_MAP& row : netErrnoMap)
        if (row.err == err) return row.platform;
    return err;
}

// Takes a getaddrinfo result. Call it before anything else can change errno, since EAI_SYSTEM
// means the real cause is there.
int netGaiToPlatform(int eaiError) {
    switch (eaiError) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return 11004;
    case EAI_MEMORY: return 10055;
    case EAI_SYSTEM: return netErrnoToPlatform(errno);
    default: return 11003;
    }
}

// Turns the pending platform number into the current code and text. After ECONNRESET, for example,
// the number is 10054, the code becomes 32, and a non-null handle is ended with 10054 as its
// error. With a null handle the error is only recorded.
void netSetSocketError(NET_HANDLE* handle) {
    int number = netPlatformError;
    for (const NET_SOCKET_ERROR& row : netSocketErrors) {
        if (row.number != number) continue;
        netErrorCode = row.code;
        netErrorText = row.text;
        if (row.endsConnection && handle) netEndConnection(handle, true, number);
        return;
    }
    // Reached by numbers without a row, such as an errno passed through unmapped: EIO (5) reads
    // "Unknown Error 5". The handle is not ended in this case.
    snprintf(netUnlistedText, sizeof netUnlistedText, "Unknown Error %u", (unsigned)number);
    netErrorCode = 1;
    netErrorText = netUnlistedText;
}

// Writes no log line, and leaves the platform number as it was.
void netSetErrorQuietly(int code) {
    netErrorCode = code;
    for (const NET_OWN_ERROR& row : netOwnErrors)
        if (row.code == code) netErrorText = row.text;
}

// Logs, so netLock must be released first, as netClose and netRead do.
void netSetError(const char* operation, int code) {
    netSetErrorQuietly(code);
    // The text can still be null here, and passing null for %s would be undefined.
    logMessage("NET: %s failed: %s", operation, netErrorText ? netErrorText : "");
}

const char* netGetErrorText() { return netErrorText; }

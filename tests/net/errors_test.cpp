// The current error: the socket error table, errno and resolver mapping,
// the layer's own errors and their log line.
#include <netdb.h>

#include <cerrno>

#include "support/net_fixture.h"
#include "shell/shell.h"
#include "net/net_testing.h"

// Checks how error numbers become the layer's own code, text and closed flag. A platform number
// set with netSetPlatformError is turned by netSetSocketError into netErrorCode and the text from
// netGetErrorText, and for some numbers the handle passed in is marked closed. The errno and
// resolver mappings supply those platform numbers, so they are checked separately. Errors raised
// with netSetError skip the platform number and also leave a line in the log.
struct ERROR_ROW {
    // The number handed to netSetPlatformError. One with no entry of its own gets code 1 and a
    // text that carries the number, as 12345 does.
    int platform;
    int code;
    // True when the error must also leave the handle reading as closed: 10054 does, while 10058
    // gives its code and text only.
    bool ends;
    const char* text;
};

// The whole table, every row, in table order.
static const ERROR_ROW socketErrors[] = {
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
    {10022, 1, false, "Unknown Error 10022"},
    {12345, 1, false, "Unknown Error 12345"},
};

TEST(NetErrors, SocketErrorTableGivesCodeTextAndClosedFlag) {
    for (const ERROR_ROW& row : socketErrors) {
        // All rows share the same checks, so the trace is what tells which number failed.
        SCOPED_TRACE(row.platform);
        // Every row gets a fresh handle. The rows for 10022 and 12345 expect an open handle but
        // follow five rows that close theirs, so a shared handle could carry the mark over.
        NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
        ASSERT_NE(handle, nullptr);
        netSetPlatformError(row.platform);
        netSetSocketError(handle);
        EXPECT_EQ(netErrorCode, row.code);
        EXPECT_STREQ(netGetErrorText(), row.text);
        EXPECT_EQ(netIsClosed(handle), row.ends);
        // Without a handle nothing is marked.
        netSetSocketError(nullptr);
        // The platform number was set once, before the first call, so the call without a handle
        // has to arrive at the same code.
        EXPECT_EQ(netErrorCode, row.code);
        EXPECT_TRUE(netClose(handle));
    }
}

TEST(NetErrors, ErrnoAndResolverCodesMapToWinSockNumbers) {
    struct MAP_ROW {
        int from;
        int platform;
    };
    // Several errno values may share one number: EWOULDBLOCK and EINPROGRESS both become 10035. A
    // value without a mapping comes back as it went in, as ENOENT does, and 0 stays 0.
    const MAP_ROW errnoRows[] = {
        {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035}, {EALREADY, 10036},   {EAFNOSUPPORT, 10047},
        {EMFILE, 10024},      {ENFILE, 10024},      {ENOBUFS, 10055},    {ENOMEM, 10055},
        {EPROTONOSUPPORT, 10043}, {EPROTOTYPE, 10041}, {ESOCKTNOSUPPORT, 10044},
        {EADDRINUSE, 10048},  {EISCONN, 10056},     {EADDRNOTAVAIL, 10049},
        {ECONNREFUSED, 10061}, {ENETUNREACH, 10051}, {ETIMEDOUT, 10060}, {EACCES, 10013},
        {EPERM, 10013},       {EINTR, 10004},       {EMSGSIZE, 10040},   {EHOSTUNREACH, 10065},
        {ENOTSOCK, 10038},    {EBADF, 10038},       {ESHUTDOWN, 10058},  {ENETDOWN, 10050},
        {ENETRESET, 10052},   {ENOTCONN, 10057},    {ECONNABORTED, 10053},
        {ECONNRESET, 10054},  {EPIPE, 10054},       {EINVAL, 10022},     {ENOENT, ENOENT},
        {0, 0},
    };
    for (const MAP_ROW& row : errnoRows) {
        SCOPED_TRACE(row.from);
        EXPECT_EQ(netErrnoToPlatform(row.from), row.platform);
    }
    // Resolver codes are a separate number range from errno, hence their own function. EAI_NODATA
    // and EAI_ADDRFAMILY both end as 11004.
    const MAP_ROW resolverRows[] = {
        {0, 0},         {EAI_NONAME, 11001},     {EAI_AGAIN, 11002},
        {EAI_FAIL, 11003}, {EAI_NODATA, 11004},  {EAI_ADDRFAMILY, 11004},
    };
    for (const MAP_ROW& row : resolverRows) {
        SCOPED_TRACE(row.from);
        EXPECT_EQ(netGaiToPlatform(row.from), row.platform);
    }
}

TEST_F(NetTest, OwnErrorsAreRecordedAndLogged) {
    // The first argument is the name that appears in the log line, the second picks both the code
    // and the text.
    netSetError("netRead", NET_ERR_ILLEGAL_HANDLE);
    EXPECT_EQ(netErrorCode, 22);
    EXPECT_STREQ(netGetErrorText(), "Illegal NET_HANDLE");
    netSetError("netWrite", NET_ERR_HANDLE_CLOSED);
    EXPECT_STREQ(netGetErrorText(), "NET_HANDLE has closed");
    // A null name is refused with the layer's own error, which netGetHostAddr logs under its own
    // name.
    EXPECT_EQ(netGetHostAddr(nullptr), nullptr);
    EXPECT_EQ(netErrorCode, 24);
    EXPECT_STREQ(netGetErrorText(), "Illegal host name");
    // The log is read once after all three failures, and each line is searched for separately, so
    // other lines may stand between them.
    std::string log = logText();
    EXPECT_NE(log.find("NET: netRead failed: Illegal NET_HANDLE\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("NET: netWrite failed: NET_HANDLE has closed\r\n"), std::string::npos);
    EXPECT_NE(log.find("NET: netGetHostAddr failed: Illegal host name\r\n"), std::string::npos);
}

// qrquery's sockets: plain blocking POSIX sockets with poll-based time-outs.
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/base.h"

static const char RESET_TEXT[] = "connection reset by the other side";

// Turns a host into an IPv4 address, connects to it within a time limit, and moves whole messages
// over the socket. Addresses and ports are in host byte order at the interface and are swapped
// only where they meet the socket structures. The connection is made in non-blocking mode and then
// set back to blocking, which the send and receive loops build on. Failures in look-up, connecting
// and reading fill the caller's error text, whereas sendEverything leaves the reason in errno.
std::string dottedAddress(uint32_t ip) { return dottedIp(ip).text; }

bool resolveHost(const char* host, uint32_t* ip, CLIENT_ERROR* error) {
    in_addr address{};
    // A dotted address is converted directly; anything else goes to the resolver.
    if (inet_pton(AF_INET, host, &address) == 1) {
        *ip = ntohl(address.s_addr);
        return true;
    }
    addrinfo hints{};
    // Restricting the look-up to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int result = getaddrinfo(host, nullptr, &hints, &found);
    if (result != 0 || !found) {
        snprintf(error->text, sizeof error->text, "cannot resolve host name \"%.200s\": %s", host,
                 gai_strerror(result));
        return false;
    }
    *ip = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

int connectWithin(uint32_t ip, uint16_t port, int timeoutMs, CLIENT_ERROR* error) {
    std::string where = dottedAddress(ip) + ":" + std::to_string(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(error->text, sizeof error->text, "cannot make a socket: %s", strerror(errno));
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    int failure = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure = errno;
        if (failure == EINPROGRESS) {
            pollfd waiter{fd, POLLOUT, 0};
            int ready = poll(&waiter, 1, timeoutMs);
            if (ready == 0) {
                snprintf(error->text, sizeof error->text, "time out connecting to %s after %d ms", where.c_str(),
                         timeoutMs);
                close(fd);
                return -1;
            }
            socklen_t length = sizeof failure;
            if (ready < 0) failure = errno;
            else getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        }
    }
    // Connected, then reset before the wait saw it: the other side ended it.
    if (failure == ECONNRESET) {
        snprintf(error->text, sizeof error->text, "%s: %s", where.c_str(), RESET_TEXT);
        close(fd);
        return -1;
    }
    if (failure != 0) {
        snprintf(error->text, sizeof error->text, "cannot connect to %s: %s", where.c_str(), strerror(failure));
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool readToEnd(int fd, int timeoutMs, size_t limit, std::string* data, CLIENT_ERROR* error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiter{fd, POLLIN, 0};
        int ready = left.count() > 0 ? poll(&waiter, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            snprintf(error->text, sizeof error->text, "time out after %d ms waiting for the end of the reply",
                     timeoutMs);
            return false;
        }
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET)
                snprintf(error->text, sizeof error->text, "%s after %zu bytes", RESET_TEXT, data->size());
            else
                snprintf(error->text, sizeof error->text, "read failed: %s", strerror(errno));
            return false;
        }
        if (data->size() + static_cast<size_t>(got) > limit) {
            snprintf(error->text, sizeof error->text,
                     "the reply runs past %zu bytes, more than a list server sends; stopped reading", limit);
            return false;
        }
        data->append(buffer, static_cast<size_t>(got));
    }
}

bool sendEverything(int fd, const void* bytes, size_t count) {
    const char* at = static_cast<const char*>(bytes);
    while (count > 0) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that could end the process.
        ssize_t sent = send(fd, at, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

// Blocking client sockets for qrquery: host look-up (dotted or by name,
// IPv4), connect and read with time-outs. Errors are one line of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct CLIENT_ERROR {
    char text[256];
};

// The IPv4 address of a dotted address or a host name, host byte order.
bool resolveHost(const char* host, uint32_t* ip, CLIENT_ERROR* error);
// A connected blocking socket, or -1.
int connectWithin(uint32_t ip, uint16_t port, int timeoutMs, CLIENT_ERROR* error);
// Reads until the other side closes. False on a time-out, a read error, a
// reset, or more than limit bytes (a list server never sends that much).
bool readToEnd(int fd, int timeoutMs, size_t limit, std::string* data, CLIENT_ERROR* error);
bool sendEverything(int fd, const void* bytes, size_t count);
std::string dottedAddress(uint32_t ip);

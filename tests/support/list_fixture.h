// Helpers for the list service tests: a clean table and counters, a fixed
// clock, detached registration connections fed by hand, and mirrored
// entries written as the servernet would.
#pragma once

#include <cstdint>
#include <string>

#include "list/list.h"
#include "base/base_testing.h"
#include "list/list_testing.h"

constexpr uint64_t TEST_NOW = 13000000000ull;

// The service's reset (closing local connections), with the clock fixed at
// TEST_NOW.
void resetListService();
// A local slot on a detached connection from ip; -1 when the table is full.
int addConnection(uint32_t ip);
// Queues bytes on the slot's connection.
void feed(int slot, const std::string& bytes);
// A mirrored, announced entry in the lowest free slot.
int addMirrored(uint32_t ip, uint16_t port, const char* name, int origin = 0);
// a.b.c.d in host byte order.
constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
std::string hexBytes(const std::string& bytes);
// The cached list packet's header and body, as buildListPacket left them.
std::string builtListHeader();
std::string builtListBody();
// A handle on one end of a socket pair, as a handler would get it; the
// other end is returned in *peer. netClose closes the handle's end.
NET_HANDLE* socketPairHandle(int* peer);
// Reads the peer end until the handle's end is closed.
std::string drain(int peer);

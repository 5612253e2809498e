// What tests, fuzzers and benchmarks of the directory may use beside its
// face: the table itself, writable, to set entries up by hand. The list
// module's own writes go through it too; nothing else writes the table.
#pragma once

#include "list/list.h"

extern SERVER_TABLE writableServerTable;

// The cached list packet as one write sends it: header, then body.
const uint8_t* listPacketBytes();
uint32_t listPacketBodyLength();
// The table's listGeneration the cached packet was built from.
uint32_t listPacketGeneration();
// Drops the cached packet: the next build makes it anew.
void forgetListPacket();

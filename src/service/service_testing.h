// What tests, fuzzers and benchmarks may use beside the service's face.
#pragma once

#include "service/service.h"

// Everything the service keeps back to its state before a start: table,
// counters, packet cache, peers, bans, host name, and the servernet subscribed
// to the table's events. Closes local connections, not listeners. With
// slotsUsed, only slots 0 to slotsUsed-1 are reset: a fuzzer whose input
// used a few slots passes them, and pays for those rather than for the
// whole table.
void resetServiceState(int slotsUsed = MAX_SERVERS);
// The next refreshServiceFigures does its work whatever second it is.
void refreshServiceFiguresAtOnce();

// What tests, fuzzers and benchmarks of the directory may use beside its
// face: the table itself, writable, to set entries up by hand. The list
// module's own writes go through it too; nothing else writes the table.
#pragma once

#include "list/list.h"

extern SERVER_TABLE writableServerTable;

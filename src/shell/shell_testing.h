// What tests of the main loop may use beside its face.
#pragma once

#include <cstdint>

// Ticks run since the main loop started.
uint64_t ticksRun();

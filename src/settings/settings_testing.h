// What tests of the settings store may use beside its face.
#pragma once

#include <cstdint>

// How often a key was opened since the store was reset: the open key's
// cache shows in it.
uint32_t regOpenCount();

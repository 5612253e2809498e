// Placeholder until the settings store lands.
#include "shell/shell.h"
// Keeps no settings at all: text reads give null, number reads give the caller's default, and
// written values are dropped.
uint32_t regOpenCount;
void regSelectKey(const char*) {}
const char* regReadString(const char*, const char*) { return nullptr; }
uint32_t regReadNumber(const char*, const char*, uint32_t d) { return d; }
void regWriteString(const char*, const char*, const char*) {}
void regWriteNumber(const char*, const char*, uint32_t) {}
void regCloseKey() {}
void regReset() {}
// Accepts any text and leaves the caller's line number unwritten.
bool regParseText(const char*, size_t, unsigned*) { return true; }

// Text that game servers and peers send is bytes in Windows-1252, the code
// page of the game's clients. These turn it into UTF-8 for JSON and the
// web, the same way everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Unicode code point of a Windows-1252 byte. Control bytes keep their
// own numbers; the five bytes the code page leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) give U+FFFD.
uint32_t windows1252CodePoint(uint8_t byte);
// Appends the UTF-8 form of a code point below U+10000.
void appendUtf8(std::string* out, uint32_t codePoint);
// Decodes at most length bytes, up to the first zero byte. The result is
// always valid UTF-8.
std::string windows1252ToUtf8(const char* bytes, size_t length);

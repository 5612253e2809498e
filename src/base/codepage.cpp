// Text of the outside world: Windows-1252 to UTF-8 (only 0x80..0x9F differ
// from Latin-1), and IPv4 addresses as dotted text. Pure
// functions; any thread.
#include <cstdio>

#include "base/base.h"

// 0x80..0x9F; 0xFFFD for the bytes without a character.
static constexpr uint16_t CP1252_HIGH[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
static_assert(sizeof CP1252_HIGH / sizeof CP1252_HIGH[0] == 32);

uint32_t windows1252CodePoint(uint8_t byte) {
    // The table starts at 0x80, so byte 0x80 reads entry 0 (U+20AC) and 0x9F the last, entry 31.
    if (byte >= 0x80 && byte < 0xA0) return CP1252_HIGH[byte - 0x80];
    return byte;
}

void appendUtf8(std::string* out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        // At most five bits remain above the low six, so no mask is needed: U+00E9 becomes C3 A9.
        out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        // U+20AC becomes E2 82 AC. The mask drops bits above the sixteenth, hence the limit on
        // codePoint.
        out->push_back(static_cast<char>(0xE0 | ((codePoint >> 12) & 0x0F)));
        out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string windows1252ToUtf8(const char* bytes, size_t length) {
    std::string out;
    out.reserve(length);
    // The length is tested first, so a full field without a zero byte is not read past its end.
    for (size_t i = 0; i < length && bytes[i] != '\0'; i++)
        appendUtf8(&out, windows1252CodePoint(static_cast<uint8_t>(bytes[i])));
    return out;
}

DOTTED_IP dottedIp(uint32_t ip) {
    DOTTED_IP dotted;
    snprintf(dotted.text, sizeof dotted.text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
             ip & 0xFF);
    return dotted;
}

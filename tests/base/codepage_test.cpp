// Names from game servers decoded from Windows-1252: every byte against
// glibc's own converter, the undefined bytes, the stops at a zero byte and
// at the length, and the result is always UTF-8 that a JSON parser takes.
#include <iconv.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base.h"

namespace {

// glibc's conversion of one byte; "" where the code page has no character.
std::string iconvWindows1252(uint8_t byte) {
    iconv_t converter = iconv_open("UTF-8", "WINDOWS-1252");
    if (converter == (iconv_t)-1) return "(no converter)";
    char in[1] = {static_cast<char>(byte)};
    char out[8];
    char* inAt = in;
    char* outAt = out;
    size_t inLeft = 1, outLeft = sizeof out;
    size_t done = iconv(converter, &inAt, &inLeft, &outAt, &outLeft);
    iconv_close(converter);
    return done == (size_t)-1 ? "" : std::string(out, static_cast<size_t>(outAt - out));
}

TEST(Codepage, EveryByteAsGlibcDecodesIt) {
    for (int byte = 1; byte < 256; byte++) {
        SCOPED_TRACE(byte);
        char text[1] = {static_cast<char>(byte)};
        std::string expected = iconvWindows1252(static_cast<uint8_t>(byte));
        if (expected.empty()) expected = "\xEF\xBF\xBD";  // U+FFFD
        EXPECT_EQ(windows1252ToUtf8(text, 1), expected);
    }
}

TEST(Codepage, UndefinedBytesAndStops) {
    struct ROW {
        std::string bytes;
        size_t length;
        std::string utf8;
    };
    const ROW rows[] = {
        {"\x81\x8D\x8F\x90\x9D", 5, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Caf\xE9 \x80", 6, "Caf\xC3\xA9 \xE2\x82\xAC"},
        {std::string("ab\0cd", 5), 5, "ab"},
        {"abcdef", 3, "abc"},
        {"", 0, ""},
        {"\x01\x1F\x7F", 3, "\x01\x1F\x7F"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(windows1252ToUtf8(row.bytes.data(), row.length), row.utf8);
    }
}

TEST(Codepage, AllBytesMakeTextAJsonParserTakes) {
    std::string bytes;
    for (int byte = 1; byte < 256; byte++) bytes.push_back(static_cast<char>(byte));
    std::string decoded = windows1252ToUtf8(bytes.data(), bytes.size());
    nlohmann::json document = {{"name", decoded}};
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed["name"].get<std::string>(), decoded);
    // Only the five undefined bytes are replaced.
    int replaced = 0;
    for (size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 1))
        replaced++;
    EXPECT_EQ(replaced, 5);
}

}  // namespace

// Fuzz target for the settings file reader: any bytes either parse or are
// refused with a line number inside the text, and a parsed text, once
// written back, reads back to exactly the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    unsigned badLine = 0;
    std::string rewritten;
    if (!regRewriteText(text, size, &rewritten, &badLine)) {
        size_t lines = 1;
        for (size_t i = 0; i < size; i++) lines += text[i] == '\n';
        if (badLine == 0 || badLine > lines) abort();
        if (regParseText(text, size, &badLine)) abort();
        return 0;
    }
    if (!regParseText(text, size, &badLine)) abort();
    std::string again;
    if (!regRewriteText(rewritten.data(), rewritten.size(), &again, &badLine)) abort();
    if (again != rewritten) abort();
    return 0;
}

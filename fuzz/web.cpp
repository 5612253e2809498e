// Fuzz target: arbitrary bytes as a game server's name and version, shown
// by the JSON and HTML renderers, as an Accept-Encoding header and as a
// request head. The JSON must always parse, every text must be valid
// UTF-8, and a head's end lies within its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "web/web.h"

static bool validUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || (extra > 0 && i + extra >= text.size())) return false;
        for (int k = 1; k <= extra; k++)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string header(reinterpret_cast<const char*>(data), size);
    acceptsGzipHeader(header.c_str());
    size_t end = requestHeadEnd(header.data(), header.size());
    if (end > header.size()) __builtin_trap();
    int status = checkRequestHead(header.data(), end ? end : header.size());
    if (status != 0 && status != 400 && status != 414 && status != 431 && status != 501 && status != 505)
        __builtin_trap();

    WEB_SNAPSHOT snapshot{};
    snapshot.now = 13000000000ull;
    WEB_ENTRY entry{};
    memcpy(entry.name, data, size < SERVER_NAME_MAX ? size : SERVER_NAME_MAX);
    if (size > SERVER_NAME_MAX) memcpy(entry.version, data + SERVER_NAME_MAX, size - SERVER_NAME_MAX < 4 ? size - SERVER_NAME_MAX : 4);
    entry.origin = -1;
    snapshot.entries.push_back(entry);
    std::string json = renderServersJson(snapshot);
    if (!validUtf8(json) || nlohmann::json::parse(json, nullptr, false).is_discarded()) __builtin_trap();
    std::string page = renderPage(snapshot);
    if (!validUtf8(page)) __builtin_trap();
    size_t body = page.find("<tbody>", page.find("id=\"servers\""));
    std::string rows = page.substr(body, page.find("</tbody>", body) - body);
    // Every < in the table body is its own markup, never a name's: the body
    // tag, and the row's 28 tags (row, eight cells, the name's span, code,
    // button, two spans), and the dash's span when there is no version.
    long tags = 1 + 28 + (entry.version[0] ? 0 : 2);
    if (std::count(rows.begin(), rows.end(), '<') != tags) __builtin_trap();
    return 0;
}

// Helpers for the web tests: snapshots made by hand, entries with chosen
// bytes, and small checks on what the renderers produce.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/web.h"

// A snapshot at a fixed time (2026-01-01 00:00 UTC) with host name "list.test"
// on 127.0.7.1, listeners open, no entries and no peers.
std::shared_ptr<WEB_SNAPSHOT> makeSnapshot();
constexpr uint64_t SNAPSHOT_NOW = 11644473600ull + 1767225600ull;

// Appends an entry; name and version as raw bytes (at most 40 and 4).
WEB_ENTRY& addEntry(WEB_SNAPSHOT* snapshot, const std::string& name, uint32_t ip = 0x01020304, uint16_t port = 7000,
                    int32_t origin = -1);
void addPeer(WEB_SNAPSHOT* snapshot, const char* host, bool connected, uint64_t connectedFor = 0);

// The name of entry i of a full table that holds every byte value 1..255:
// 40 bytes from (i * 40) mod 255 on.
std::string everyByteName(int i);

// True when text is valid UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(const std::string& text);
// Undoes gzip; empty on failure.
std::string gunzip(const std::string& bytes);
// Runs a command with input on its standard input; its exit status (-1 when
// it could not run) and output.
int runWithInput(const std::string& command, const std::string& input, std::string* output);

// ---- HTTP over loopback -------------------------------------------------------------

struct HTTP_REPLY {
    int status = 0;  // 0: no status line came
    std::string headers;  // raw, lower-cased names
    std::string body;
};
// A socket listening on ip:port (port 0: any, stored in bound); -1 on failure.
int holdPort(const std::string& ip, uint16_t port, uint16_t* bound = nullptr);
// Sends the request bytes as they are and reads the reply to end of stream.
HTTP_REPLY httpExchange(const std::string& ip, uint16_t port, const std::string& request, int timeoutMs = 5000);
// GET with Connection: close, and extra header lines (each ending in CR LF).
HTTP_REPLY httpGet(const std::string& ip, uint16_t port, const std::string& path, const std::string& extra = "");
// The value of a header (name in lower case), or "(missing)".
std::string headerValue(const HTTP_REPLY& reply, const std::string& name);

// ---- a real qrserve --------------------------------------------------------------

// qrserve.reg with the host name and, unless listen is null, Web\Listen
// with that value as the file writes it ("\"text\"", "dword:...").
std::string settingsWithWeb(const std::string& hostName, const char* listen);
// A servernet add message for a mirrored entry, header included.
std::string peerAddMessage(uint32_t ip, uint16_t port, uint8_t flags, const char* version, uint8_t players,
                           uint8_t maxPlayers, const std::string& name);
// GETs path until the condition holds for the body (or 5 s pass); the last reply.
HTTP_REPLY httpGetUntil(const std::string& ip, uint16_t port, const std::string& path,
                        const std::function<bool(const std::string&)>& condition);

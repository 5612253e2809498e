// The address map: game servers on this list server's own machine or LAN
// register from a loopback or private address that no player can reach;
// the "Address Map" key of the settings names the address to list them
// under instead, for single addresses and ranges. Only the listed address
// changes: the registration limits and bans go by the address the
// connection really comes from. Main thread.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "list/list.h"
#include "settings/settings.h"

static ADDRESS_MAP addressMapInForce;

static uint32_t prefixMask(uint32_t prefixBits) {
    return prefixBits == 0 ? 0 : 0xFFFFFFFFu << (32 - std::min(prefixBits, 32u));
}

// A map holds a few entries, one per NAT: a walk costs less than a tree,
// and it runs once per announcement, not per packet.
uint32_t mappedAddress(const ADDRESS_MAP& map, uint32_t source) {
    for (const ADDRESS_MAP_ENTRY& entry : map.entries)
        if ((source & prefixMask(entry.prefixBits)) == entry.network) return entry.listedIp;
    return source;
}

uint32_t listedAddressOf(uint32_t source) { return mappedAddress(addressMapInForce, source); }

// Dotted decimal only: no leading zeros, which other tools read as octal.
static bool parseDotted(const std::string& text, uint32_t* ip) {
    in_addr address{};
    if (text.size() > 15 || inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    *ip = ntohl(address.s_addr);
    return true;
}

// "a.b.c.d" or "a.b.c.d/n", n from 0 to 32 in decimal (a /0 is refused after).
static bool parseRange(const std::string& text, uint32_t* network, uint32_t* prefixBits) {
    size_t slash = text.find('/');
    *prefixBits = 32;
    if (slash != std::string::npos) {
        std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0')) return false;
        uint32_t value = 0;
        for (char digit : bits) {
            if (digit < '0' || digit > '9') return false;
            value = value * 10 + static_cast<uint32_t>(digit - '0');
        }
        if (value > 32) return false;
        *prefixBits = value;
    }
    return parseDotted(text.substr(0, slash), network);
}

static bool refuse(std::string* problem, const std::string& name, const std::string& why) {
    char line[512];
    snprintf(line, sizeof line, "Cannot use value \"%.64s\" of key \"%s\" in %s: %s", name.c_str(), ADDRESS_MAP_KEY,
             REG_FILE_NAME, why.c_str());
    *problem = line;
    return false;
}

// The map exists to list game servers where players reach them: these
// addresses reach no player, or every player's own machine.
static const char* unreachableKind(uint32_t ip) {
    if (ip == 0xFFFFFFFFu) return "the broadcast address";
    if ((ip >> 24) == 127) return "a loopback address";
    if ((ip >> 28) == 0xE) return "a multicast address";
    return nullptr;
}

static bool readEntry(const REG_VALUE_TEXT& value, ADDRESS_MAP_ENTRY* entry, std::string* problem) {
    if (!parseRange(value.name, &entry->network, &entry->prefixBits))
        return refuse(problem, value.name, "its name must be an address a.b.c.d or a range a.b.c.d/n, n from 1 to 32");
    // Every game server, those that need no map too, would be listed under one address.
    if (entry->prefixBits == 0)
        return refuse(problem, value.name, "a /0 range holds every address, not only those that need a map");
    uint32_t network = entry->network & prefixMask(entry->prefixBits);
    if (network != entry->network) {
        char range[32];
        snprintf(range, sizeof range, "%s/%u", dottedIp(network).text, entry->prefixBits);
        return refuse(problem, value.name, std::string("the range has address bits past its prefix (its network is ") +
                                               range + ")");
    }
    if (!value.isText)
        return refuse(problem, value.name, "it must be a text, the address w.x.y.z to list its game servers under");
    if (!parseDotted(value.text, &entry->listedIp))
        return refuse(problem, value.name,
                      "\"" + value.text.substr(0, 64) + "\" is not an address w.x.y.z to list its game servers under");
    if (entry->listedIp == 0) return refuse(problem, value.name, "0.0.0.0 is no address to list game servers under");
    const char* kind = unreachableKind(entry->listedIp);
    if (kind)
        return refuse(problem, value.name,
                      std::string(dottedIp(entry->listedIp).text) + " is " + kind +
                          ": no player can reach game servers listed under it");
    return true;
}

bool readAddressMap(ADDRESS_MAP* out, std::string* problem) {
    std::vector<REG_VALUE_TEXT> values;
    regListValues(ADDRESS_MAP_KEY, &values);
    ADDRESS_MAP map;
    for (const REG_VALUE_TEXT& value : values) {
        ADDRESS_MAP_ENTRY entry{};
        if (!readEntry(value, &entry, problem)) return false;
        for (size_t i = 0; i < map.entries.size(); i++) {
            const ADDRESS_MAP_ENTRY& other = map.entries[i];
            if (other.network == entry.network && other.prefixBits == entry.prefixBits)
                return refuse(problem, value.name, "the same range as \"" + values[i].name + "\"");
        }
        map.entries.push_back(entry);
    }
    // Longest prefix first: the narrowest range that holds an address wins.
    std::stable_sort(map.entries.begin(), map.entries.end(),
                     [](const ADDRESS_MAP_ENTRY& a, const ADDRESS_MAP_ENTRY& b) { return a.prefixBits > b.prefixBits; });
    *out = std::move(map);
    return true;
}

static bool sameMap(const ADDRESS_MAP& a, const ADDRESS_MAP& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); i++) {
        const ADDRESS_MAP_ENTRY& x = a.entries[i];
        const ADDRESS_MAP_ENTRY& y = b.entries[i];
        if (x.network != y.network || x.prefixBits != y.prefixBits || x.listedIp != y.listedIp) return false;
    }
    return true;
}

bool applyAddressMap(const ADDRESS_MAP& map) {
    if (sameMap(map, addressMapInForce)) return false;
    addressMapInForce = map;
    relistLocalServers();
    return true;
}

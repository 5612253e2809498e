// Every setting qrserve reads from qrserve.reg, in one table: the readers
// take their ranges and defaults from it, the check of a file names what
// is not in it, and the manual's list of settings is checked against it.
// The table and its look-ups are constant (any thread); the listing of
// the settings in force reads the store (main thread).
#include <strings.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace {

// Holds the table of settings, the look-ups in it, and the texts that describe a setting's range,
// default and present value. Three small builders, one for each type, fill the rows so that fields
// a type does not use get fixed empty values. findKnownSetting searches the rows and knownSetting
// turns a miss into a fatal error. describeSettingsInForce walks the same rows, asks the settings
// store for each value, and falls back to the row's default where the store has none that can be
// read.
constexpr KNOWN_SETTING text(const char* key, const char* value, const char* defaultText, const char* missing,
                             const char* form, const char* meaning, bool kept = false) {
    // Either defaultText or missing must be given: settingDefault quotes the first, and if that is
    // null makes a string of the second, which then must not be null.
    return KNOWN_SETTING{key, value, SETTING_TEXT, 0, 0, 0, defaultText, missing, "", form, meaning, kept};
}

constexpr KNOWN_SETTING dword(const char* key, const char* value, uint32_t lowest, uint32_t highest,
                              uint32_t defaultNumber, const char* unit, const char* meaning) {
    // The form stays empty because settingRange makes its text from the two limits and the unit.
    return KNOWN_SETTING{key, value, SETTING_DWORD, lowest, highest, defaultNumber, nullptr, nullptr, unit, "", meaning,
                         false};
}

// Kept by qrserve: read at start and written back at every save.
constexpr KNOWN_SETTING counter(const char* name, const char* meaning) {
    // The binary type matches regSetNumber, which stores the same four bytes: 258 stands in the
    // file as hex:02,01,00,00.
    return KNOWN_SETTING{"Stats", name,    SETTING_BINARY, 0, UINT32_MAX, 0, nullptr, nullptr, "",
                         "4 bytes of hex:, least significant first", meaning, true};
}

}  // namespace

// The order of the rows is the order of the listing, and the first match wins a look-up. A row
// without a value name matches every value of its key, so another row for that key would have to
// stand above it to be found.
const KNOWN_SETTING KNOWN_SETTINGS[] = {
    text("Server", "Host Name", "localhost", nullptr, "a host name or a dotted address, at most 254 characters",
         "the name this list server serves under: its address is where the ports listen (unless \"Listen Address\" "
         "is set), and how it knows itself in Servers.txt",
         true),
    text("Network", "Listen Address", nullptr, "the host name's address",
         "a dotted IPv4 address a.b.c.d, 0.0.0.0 for all, or empty for the host name's address",
         "the address the five ports listen on, for a cloud or NAT host whose public name is not its own"),
    text("Web", "Listen", nullptr, "the listen address, port 10058", "a.b.c.d:port, or empty to turn the web side off",
         "where the web side (page, JSON, metrics, /healthz) listens"),
    dword("Limits", "Announcement Deadline", 1, 86400, 30, "seconds",
          "how long a registration connection may take to announce a port before it is closed and its slot freed"),
    dword("Limits", "Servers Per Address", 1, 8192, 64, "servers",
          "registrations that one source address may hold at once; the next one gets \"Server full\""),
    dword("Limits", "Servers Per Network", 1, 8192, 256, "servers",
          "registrations that the addresses of one network may hold together; the next one gets \"Server full\""),
    dword("Limits", "Network Prefix", 0, 32, 24, "bits",
          "the leading address bits that the addresses of one network share, for \"Servers Per Network\""),
    dword("Log", "Size Limit", LOG_SIZE_MIN, UINT32_MAX, LOG_SIZE_DEFAULT, "bytes",
          "the size qrserve.log may reach before it is renamed to qrserve.log.1 and started anew"),
    dword("Log", "Time Stamps", 0, 1, 0, "off or on", "an ISO 8601 UTC time stamp before each log line"),
    text("Address Map", nullptr, nullptr, "no source is mapped",
         "each value's name a source address a.b.c.d or range a.b.c.d/n, its text the address w.x.y.z to list under",
         "lists the game servers of a source address or range under an address that players can reach"),
    counter("List Connections", "list requests served on the list port, across restarts"),
    counter("Dynamic Connections", "game server connections that were given a slot, across restarts"),
    counter("Statistics Connections", "status pages served, across restarts"),
    counter("ASCII Dump Connections", "ASCII dumps served, across restarts"),
    counter("Game type Unknown", "games of type 0 seen (announced or mirrored), across restarts"),
    counter("Game type Battle", "games of type 1 (battle) seen, across restarts"),
    counter("Game type Treasure", "games of type 2 (treasure) seen, across restarts"),
    counter("Game type CTF", "games of type 3 (capture the flag) seen, across restarts"),
};
// Taken from the array itself, so an added row is counted without a second edit.
const size_t KNOWN_SETTING_COUNT = std::size(KNOWN_SETTINGS);

// Ignores case in both names, as the store does. Returns null if no row fits; the key must not be
// null, but the value may be.
const KNOWN_SETTING* findKnownSetting(const char* key, const char* value) {
    for (const KNOWN_SETTING& setting : KNOWN_SETTINGS) {
        if (strcasecmp(setting.key, key) != 0) continue;
        // A row without a value name stands for a key whose value names the operator chooses, as
        // in "Address Map". A null value finds only such a row, and is kept away from strcasecmp.
        if (!setting.value || (value && strcasecmp(setting.value, value) == 0)) return &setting;
    }
    return nullptr;
}

const KNOWN_SETTING& knownSetting(const char* key, const char* value) {
    const KNOWN_SETTING* setting = findKnownSetting(key, value);
    // fatalError must not return, since the next line follows the pointer. A miss here means that
    // a caller's names and the table differ, not that the file lacks the value.
    if (!setting) fatalError("No setting \"%s\" of key \"%s\" in the table of settings", value, key);
    return *setting;
}

const char* settingTypeName(SETTING_TYPE type) {
    // There is no default case, so a compiler can warn when a new type is left out.
    switch (type) {
    case SETTING_TEXT: return "text";
    case SETTING_DWORD: return "dword";
    case SETTING_BINARY: return "binary";
    }
    return "?";
}

std::string settingRange(const KNOWN_SETTING& setting) {
    if (setting.type != SETTING_DWORD) return setting.form;
    // For "Network Prefix" this gives "from 0 to 32 (bits)".
    return "from " + std::to_string(setting.lowest) + " to " + std::to_string(setting.highest) + " (" + setting.unit +
           ")";
}

std::string settingDefault(const KNOWN_SETTING& setting) {
    if (setting.type != SETTING_TEXT) return std::to_string(setting.defaultNumber);
    // Left without quotes, so that a description such as "no source is mapped" is not taken for a
    // value; a real default text is quoted, as "localhost" is.
    if (!setting.defaultText) return setting.missing;
    return "\"" + std::string(setting.defaultText) + "\"";
}

namespace {

std::string fromFile(const KNOWN_SETTING& setting) {
    return " (file, line " + std::to_string(regValueLine(setting.key, setting.value)) + ")";
}

// A number the file holds in a form the setting's read takes.
bool storedNumber(const KNOWN_SETTING& setting, uint32_t* number) {
    // regReadDword also returns true for a value that is not there and leaves the number alone, so
    // existence is asked first. It takes four bytes of hex: as well as dword:.
    if (setting.type == SETTING_DWORD)
        return regValueExists(setting.key, setting.value) && regReadDword(setting.key, setting.value, number);
    // Only a stored number reads the same whatever the default.
    *number = regReadNumber(setting.key, setting.value, 0);
    // A stored 1 reads as 1 both times; a missing value, or one of another type or length, reads
    // as 0 and then 1, and the comparison fails.
    return *number == regReadNumber(setting.key, setting.value, 1);
}

// What a read of it gives, and where that came from.
std::string settingInForce(const KNOWN_SETTING& setting) {
    // Asked apart from the read, because a value can be in the file and still be unreadable; the
    // default's text below tells the two cases apart.
    bool inFile = regValueExists(setting.key, setting.value);
    uint32_t number = 0;
    if (setting.type == SETTING_TEXT) {
        // Points into a buffer that the next text read overwrites, so the text is copied at once.
        // Null means the value is missing, is not a text, or is longer than 254 bytes.
        const char* text = regReadString(setting.key, setting.value);
        if (text) return "\"" + std::string(text) + "\"" + fromFile(setting);
    } else if (storedNumber(setting, &number)) {
        return std::to_string(number) + fromFile(setting);
    }
    std::string shown = settingDefault(setting) + " (default";
    if (inFile)
        shown += ": the value on line " + std::to_string(regValueLine(setting.key, setting.value)) + " is not a " +
                 (setting.type == SETTING_TEXT ? "text that fits" : settingTypeName(setting.type));
    return shown + ")";
}

}  // namespace

// Gives one line for each named setting, and for a key with free names one line for each value
// found.
std::string describeSettingsInForce() {
    std::string lines;
    for (const KNOWN_SETTING& setting : KNOWN_SETTINGS) {
        std::string name = std::string(setting.key) + "\\";
        if (setting.value) {
            lines += name + setting.value + " = " + settingInForce(setting) + "\n";
            continue;
        }
        std::vector<REG_VALUE_TEXT> values;
        // Clears the list first. Like the other reads here, it selects the key, which adds an
        // empty section to the store in memory if the key is not there; this is why the listing is
        // not a pure look-up.
        regListValues(setting.key, &values);
        for (const REG_VALUE_TEXT& value : values)
            lines += name + value.name + " = \"" + value.text + "\" (file, line " +
                     std::to_string(regValueLine(setting.key, value.name.c_str())) + ")\n";
        // Without this line a key that has no values would be absent from the listing instead of
        // showing its default.
        if (values.empty()) lines += std::string(setting.key) + " = " + settingDefault(setting) + " (default)\n";
    }
    return lines;
}

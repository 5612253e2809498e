// The service's settings from the settings store, each read and checked
// without changing anything (a start, a reload and --check read them
// alike), and what makes a setting that was read the one in force.
// Main thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "service/service.h"
#include "settings/settings.h"

// Each reader here returns false with a ready-made message in problem when a stored value is
// unusable, and its caller stops there, so the operator hears of the first bad setting.
// readServiceSettings chains the readers into a local struct and copies it out once all have
// passed, so a failed read leaves the caller's settings as they were. checkHostName builds on that
// result and tests the addresses against the machine by binding a throwaway socket.
SERVICE_SETTINGS serviceSettings;

// A number of a key: its value name, what it sets, and the scale from the
// unit the operator gives it in; its range and default are the table's.
struct NUMBER_SETTING {
    const char* name;
    // Points into a local of the calling reader, so a failed read further down a list leaves that
    // reader's own output untouched.
    uint32_t* target;
    uint32_t scale;  // target = value * scale
};

constexpr const char* LIMITS_KEY = "Limits";
constexpr const char* LOG_KEY = "Log";

// ", line N" of the value in the file, when it came from there.
static std::string lineOf(const char* key, const char* value) {
    unsigned line = regValueLine(key, value);
    return line ? ", line " + std::to_string(line) : "";
}

static bool readNumberSetting(const char* key, const NUMBER_SETTING& setting, std::string* problem) {
    const KNOWN_SETTING& known = knownSetting(key, setting.name);
    // Set before the read, so a read that succeeds without storing a number yields the default,
    // which must pass the same range check.
    uint32_t value = known.defaultNumber;
    // The range is tested in the operator's unit, before scaling: 30 with scale 1000 is compared
    // as 30 and stored as 30000. For a scale of 1000 the table's highest must not exceed 4294967,
    // or the product wraps in 32 bits.
    if (regReadDword(key, setting.name, &value) && value >= known.lowest && value <= known.highest) {
        *setting.target = value * setting.scale;
        return true;
    }
    char message[320];
    snprintf(message, sizeof message, "Cannot use setting \"%s\" of key \"%s\" in %s%s\nIt must be a dword: from %u to %u (%s)",
             setting.name, key, REG_FILE_NAME, lineOf(key, setting.name).c_str(), known.lowest, known.highest,
             known.unit);
    *problem = message;
    return false;
}

bool readRegistrationLimits(REGISTRATION_LIMITS* out, std::string* problem) {
    REGISTRATION_LIMITS limits{};
    const NUMBER_SETTING settings[] = {
        {"Announcement Deadline", &limits.announceDeadlineMs, 1000},
        {"Servers Per Address", &limits.slotsPerAddress, 1},
        {"Servers Per Network", &limits.slotsPerNetwork, 1},
        {"Network Prefix", &limits.networkPrefix, 1},
    };
    // A failure leaves out unwritten, even when earlier numbers were good.
    for (const NUMBER_SETTING& setting : settings)
        if (!readNumberSetting(LIMITS_KEY, setting, problem)) return false;
    *out = limits;
    return true;
}

void applyRegistrationLimits(const REGISTRATION_LIMITS& limits) { registrationLimits = limits; }

bool readLogSizeLimit(uint32_t* out, std::string* problem) {
    uint32_t limit = 0;
    if (!readNumberSetting(LOG_KEY, {"Size Limit", &limit, 1}, problem))
        return false;
    *out = limit;
    return true;
}

bool readLogTimeStamps(bool* out, std::string* problem) {
    uint32_t on = 0;
    if (!readNumberSetting(LOG_KEY, {"Time Stamps", &on, 1}, problem)) return false;
    *out = on != 0;
    return true;
}

bool readListenAddress(bool* set, uint32_t* ip, std::string* problem) {
    *set = false;
    *ip = 0;
    const char* text = regReadString(NETWORK_KEY, LISTEN_ADDRESS_VALUE);
    // A null text alone does not mean absent: a value that exists but cannot be read as text has
    // to reach the error below instead of passing as unset.
    if (!text && !regValueExists(NETWORK_KEY, LISTEN_ADDRESS_VALUE)) return true;
    in_addr address{};
    if (text && !*text) return true;
    // inet_pton takes the full four-part form, so a short form such as 10.1 or a host name is
    // refused.
    if (text && inet_pton(AF_INET, text, &address) == 1) {
        *set = true;
        *ip = ntohl(address.s_addr);
        return true;
    }
    char message[400];
    snprintf(message, sizeof message,
             "Cannot use setting \"%s\" of key \"%s\" in %s%s\nIt must be a text: a dotted IPv4 address a.b.c.d, or 0.0.0.0 for all%s%s%s",
             LISTEN_ADDRESS_VALUE, NETWORK_KEY, REG_FILE_NAME, lineOf(NETWORK_KEY, LISTEN_ADDRESS_VALUE).c_str(),
             text ? " (not \"" : "", text ? text : "", text ? "\")" : "");
    *problem = message;
    return false;
}

// Leaves one of three states: both flags false when the value is absent, webOff for an empty text,
// webSet for a parsed address. webIp and webPort count only with webSet, since a failed parse may
// already have touched them.
bool readWebListen(SERVICE_SETTINGS* out, std::string* problem) {
    out->webOff = false;
    out->webSet = false;
    const char* setting = regReadString("Web", "Listen");
    if (!setting && !regValueExists("Web", "Listen")) return true;
    char message[400];
    unsigned line = regValueLine("Web", "Listen");
    std::string where = line ? " (" + std::string(REG_FILE_NAME) + ", line " + std::to_string(line) + ")" : "";
    if (!setting) {
        *problem = "Bad web listen address in Web\\Listen: not a text of at most 254 characters" + where +
                   "\n(a.b.c.d:port, or empty to turn the web side off)";
        return false;
    }
    if (!*setting) {
        out->webOff = true;
        return true;
    }
    if (!parseWebListen(setting, &out->webIp, &out->webPort)) {
        snprintf(message, sizeof message,
                 "Bad web listen address \"%s\" in Web\\Listen%s\n(a.b.c.d:port, or empty to turn the web side off)",
                 setting, where.c_str());
        *problem = message;
        return false;
    }
    out->webSet = true;
    return true;
}

bool startWebAt(uint32_t ip, uint16_t port, bool fromSetting, std::string* problem) {
    char error[128];
    if (startWebServer(ip, port, error, sizeof error)) return true;
    char message[320];
    snprintf(message, sizeof message, "Can't start listening for HTTP connections on %s:%u%s\nError: %s",
             dottedIp(ip).text, port, fromSetting ? " (Web\\Listen)" : "", error);
    *problem = message;
    return false;
}

// An overlong host name is cut to the field's size without an error.
bool readServiceSettings(SERVICE_SETTINGS* out, std::string* problem) {
    SERVICE_SETTINGS settings{};
    const char* stored = regReadString("Server", "Host Name");
    if (!stored) stored = knownSetting("Server", "Host Name").defaultText;
    snprintf(settings.hostName, sizeof settings.hostName, "%s", stored);
    if (!readRegistrationLimits(&settings.limits, problem) || !readLogSizeLimit(&settings.logSizeLimit, problem) ||
        !readLogTimeStamps(&settings.logTimeStamps, problem) ||
        !readListenAddress(&settings.listenSet, &settings.listenIp, problem) || !readWebListen(&settings, problem))
        return false;
    *out = settings;
    return true;
}

void reportUnknownSettings() {
    std::vector<SETTING_UNKNOWN> found;
    findUnknownSettings(&found);
    for (const SETTING_UNKNOWN& unknown : found) {
        logMessage("%s: %s", REG_FILE_NAME, unknown.text.c_str());
        tellOnStderr(EVENT_WARNING, ("qrserve: " + std::string(REG_FILE_NAME) + ": " + unknown.text).c_str());
        std::string nearest;
        // Copied into a string because the eventText temporary ends with this statement, while the
        // log call below still needs the text.
        if (!unknown.nearest.empty()) nearest = " nearest=" + std::string(eventText(unknown.nearest.c_str()).text);
        logEvent(EVENT_WARNING, "setting-unknown", "line=%u name=%s%s", unknown.line,
                 eventText(unknown.name.c_str()).text, nearest.c_str());
    }
}

// Whether a socket can be bound to the address: where a start's listeners
// could not be opened, neither can this one.
static bool isOwnAddress(uint32_t ip) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket the question stays open, and a yes keeps a passing shortage of descriptors
    // from being reported as a wrong address.
    if (fd < 0) return true;  // nothing to tell by
    sockaddr_in address{};
    // The port stays 0, so the system picks a free one and ports already in use by a running
    // service do not disturb the test.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    // Just EADDRNOTAVAIL counts as a no; another bind error says nothing about whose address it
    // is. errno is read before close can change it.
    bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno != EADDRNOTAVAIL;
    close(fd);
    return bound;
}

bool checkHostName(std::string* problem) {
    SERVICE_SETTINGS settings{};
    if (!readServiceSettings(&settings, problem)) return false;
    netInit();
    NET_ADDRESS* resolved = netGetHostAddr(settings.hostName);
    const char* error = resolved ? nullptr : netGetErrorText();
    // Copied out before netShutdown, because resolved points into the network layer's storage;
    // afterwards the pointer serves just as a null test.
    uint32_t ip = resolved ? resolved->ip : 0;
    netShutdown();
    if (!resolved) {
        *problem = std::string("Cannot resolve host name for \"") + settings.hostName + "\"\nError: " +
                   (error ? error : "No error");
        return false;
    }
    char message[512];
    // Listen address 0 skips the bind test, as it names no single address.
    if (settings.listenSet && settings.listenIp != 0 && !isOwnAddress(settings.listenIp)) {
        snprintf(message, sizeof message, "Setting \"%s\" of key \"%s\" in %s is %s, not an address of this machine",
                 LISTEN_ADDRESS_VALUE, NETWORK_KEY, REG_FILE_NAME, dottedIp(settings.listenIp).text);
        *problem = message;
        return false;
    }
    // With a listen address set, the host name may resolve elsewhere, such as to a router's
    // outside address; without one, the host name's own address must be bindable.
    if (settings.listenSet || isOwnAddress(ip)) return true;
    snprintf(message, sizeof message,
             "Host name \"%s\" is %s, not an address of this machine\nThe ports cannot listen there; set \"%s\" of key "
             "\"%s\" in %s to an address of this machine (or 0.0.0.0 for all)",
             settings.hostName, dottedIp(ip).text, LISTEN_ADDRESS_VALUE, NETWORK_KEY, REG_FILE_NAME);
    *problem = message;
    return false;
}

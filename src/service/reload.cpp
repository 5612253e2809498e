// The reload (SIGHUP) and the check of the files (--check): every file and
// setting is read and checked before anything changes, so a reload either
// takes all of it or none of it; a game server's connection never depends
// on it, and a peer that stays keeps its link.
#include <cstdio>
#include <cstring>
#include <string>

#include "service/service.h"
#include "settings/settings.h"

// Where the web side listens for settings and a listen address.
struct WEB_PLACE {
    bool on;
    uint32_t ip;
    uint16_t port;
    bool fromSetting;
};

static WEB_PLACE webPlace(const SERVICE_SETTINGS& settings, uint32_t listenAt) {
    if (settings.webOff) return WEB_PLACE{false, 0, 0, false};
    if (settings.webSet) return WEB_PLACE{true, settings.webIp, settings.webPort, true};
    return WEB_PLACE{true, listenAt, PORT_WEB, false};
}

static bool samePlace(const WEB_PLACE& a, const WEB_PLACE& b) {
    return a.on == b.on && (!a.on || (a.ip == b.ip && a.port == b.port));
}

// What a reload read and will make the one in force.
struct RELOAD_PLAN {
    SERVICE_SETTINGS settings;
    SERVERS_LIST servers;
    ADDRESS_MAP addressMap;
    BAN_LIST bans;
    bool hostChanged;
    uint32_t listenAt;  // where the five ports are to listen
};

// Problems are told on one line: the second line of a message goes after a
// semicolon.
static std::string oneLine(const std::string& text) {
    std::string line;
    for (char c : text) {
        if (c == '\n')
            line += "; ";
        else if (c != '\r')
            line += c;
    }
    return line;
}

bool checkFiles(std::string* problem) {
    SERVICE_SETTINGS settings{};
    SERVERS_LIST servers{};
    ADDRESS_MAP addressMap;
    BAN_LIST bans;
    return regLoad(problem) && readServiceSettings(&settings, problem) &&
           readServersList(SERVERS_FILE_NAME, &servers, problem) && readAddressMap(&addressMap, problem) &&
           readBannedFile(BANNED_FILE_NAME, &bans, problem);
}

// The host name changed in the file: the name read last time was another,
// and it is not the one the console's dialog put in force meanwhile.
static bool hostNameChanged(const char* name) {
    return strcmp(name, serviceSettings.hostName) != 0 && strcmp(name, hostName) != 0;
}

static bool readPlan(RELOAD_PLAN* plan, std::string* problem) {
    if (!regBeginReread(problem)) return false;
    reportUnknownSettings();
    if (!readServiceSettings(&plan->settings, problem) ||
        !readServersList(SERVERS_FILE_NAME, &plan->servers, problem) || !readAddressMap(&plan->addressMap, problem) ||
        !readBannedFile(BANNED_FILE_NAME, &plan->bans, problem))
        return false;
    plan->hostChanged = hostNameChanged(plan->settings.hostName);
    uint32_t hostIp = hostAddress.ip;
    if (plan->hostChanged) {
        NET_ADDRESS* resolved = netGetHostAddr(plan->settings.hostName);
        if (!resolved) {
            const char* error = netGetErrorText();
            *problem = std::string("Cannot resolve host name for \"") + plan->settings.hostName +
                       "\"\nError: " + (error ? error : "No error");
            return false;
        }
        hostIp = resolved->ip;
    }
    plan->listenAt = plan->settings.listenSet ? plan->settings.listenIp : hostIp;
    return true;
}

// Puts the five ports back where they were; the process cannot serve
// without them.
static void reopenOldListeners(uint32_t ip) {
    std::string problem;
    if (!openListeners(ip, &problem)) fatalError("%s", problem.c_str());
}

// What can fail when applied, the listeners and the web side, is moved
// first; when it fails, both are put back and nothing else changes.
static bool moveListeners(const RELOAD_PLAN& plan, bool* listenMoved, bool* webMoved, std::string* problem) {
    uint32_t oldListen = listenIp;
    *listenMoved = plan.listenAt != oldListen;
    if (*listenMoved) {
        closeListeners();
        if (!openListeners(plan.listenAt, problem)) {
            reopenOldListeners(oldListen);
            return false;
        }
    }
    WEB_PLACE oldWeb = webPlace(serviceSettings, oldListen);
    WEB_PLACE newWeb = webPlace(plan.settings, plan.listenAt);
    *webMoved = !samePlace(oldWeb, newWeb);
    if (!*webMoved) return true;
    stopWebServer();
    if (!newWeb.on || startWebAt(newWeb.ip, newWeb.port, newWeb.fromSetting, problem)) return true;
    if (*listenMoved) {
        closeListeners();
        reopenOldListeners(oldListen);
    }
    std::string again;
    if (oldWeb.on && !startWebAt(oldWeb.ip, oldWeb.port, oldWeb.fromSetting, &again)) fatalError("%s", again.c_str());
    return false;
}

static void addChange(std::string* changed, bool happened, const char* what) {
    if (!happened) return;
    if (!changed->empty()) *changed += ",";
    *changed += what;
}

// Once the peers are the new ones: they are exempt from the ranges before
// the bans drop anyone's entries.
static void applyBansAndMap(const RELOAD_PLAN& plan, std::string* changed) {
    addChange(changed, applyAddressMap(plan.addressMap), "address-map");
    exemptPeersFromBans();
    addChange(changed, !sameBans(plan.bans, bansInForce), "bans");
    applyBans(plan.bans);
}

// The rest cannot fail. A new host name restarts the service as the
// console's dialog does, which reads Servers.txt again itself.
static std::string applyPlan(const RELOAD_PLAN& plan, bool listenMoved, bool webMoved) {
    std::string changed;
    addChange(&changed, plan.hostChanged, "host-name");
    bool limits = memcmp(&plan.settings.limits, &registrationLimits, sizeof registrationLimits) != 0;
    addChange(&changed, limits, "limits");
    applyRegistrationLimits(plan.settings.limits);
    addChange(&changed, plan.settings.logSizeLimit != serviceSettings.logSizeLimit, "log-size");
    setLogSizeLimit(plan.settings.logSizeLimit);
    uint32_t oldListen = listenIp;
    WEB_PLACE oldWeb = webPlace(serviceSettings, oldListen);
    serviceSettings = plan.settings;
    if (plan.hostChanged) {
        restartService(plan.settings.hostName);
        addChange(&changed, listenIp != oldListen, "listen-address");
        addChange(&changed, !samePlace(oldWeb, webPlace(serviceSettings, listenIp)), "web");
        applyBansAndMap(plan, &changed);
        return changed;
    }
    addChange(&changed, listenMoved, "listen-address");
    addChange(&changed, webMoved, "web");
    addChange(&changed, applyServersList(plan.servers), "peers");
    applyBansAndMap(plan, &changed);
    return changed;
}

// For an event's quoted field.
static std::string quotedField(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

static void refuseReload(const std::string& problem) {
    std::string line = oneLine(problem);
    logMessage("Reload refused: %s", line.c_str());
    fprintf(stderr, "qrserve: reload refused: %s\n", line.c_str());
    logEvent(EVENT_ERROR, "reload-refused", "problem=\"%s\"", quotedField(line).c_str());
}

bool reloadService() {
    // A log that logrotate moved away is left to it, whatever comes of the rest.
    reopenLogFile();
    RELOAD_PLAN plan{};
    std::string problem;
    bool listenMoved = false, webMoved = false;
    if (!readPlan(&plan, &problem) || (!plan.hostChanged && !moveListeners(plan, &listenMoved, &webMoved, &problem))) {
        // Also when the file could not be read at all.
        regEndReread(false);
        refuseReload(problem);
        return false;
    }
    regEndReread(true);
    std::string changed = applyPlan(plan, listenMoved, webMoved);
    logMessage("Reloaded (changed: %s)", changed.empty() ? "nothing" : changed.c_str());
    logEvent(EVENT_NOTICE, "reload", "changed=%s", changed.empty() ? "none" : changed.c_str());
    return true;
}

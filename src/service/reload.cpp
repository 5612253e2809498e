// The reload (SIGHUP) and the check of the files (--check): every file and
// setting is read and checked before anything changes, so a reload either
// takes all of it or none of it; a game server's connection never depends
// on it, and a peer that stays keeps its link. Main thread; Banned.txt is read
// on a thread of the bans' own (list/bans.cpp).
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
    NET_ADDRESS hostAt;  // the host name's address, looked up once
    uint32_t listenAt;   // where the five ports are to listen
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

// ---- Banned.txt, read off the main loop ----------------------------------------------

// What the reading thread made of Banned.txt: taken into the plan as if
// read there, so that its problem stops the reload like any other.
struct BANS_READ {
    bool read;
    BAN_LIST bans;
    std::string problem;
};

static bool reloadWaiting;  // for the reading thread
static bool readAgain;      // a SIGHUP came while it read: the file may have changed since

static bool takeBans(BANS_READ* bans, BAN_LIST* out, std::string* problem) {
    if (!bans->read) {
        *problem = std::move(bans->problem);
        return false;
    }
    *out = std::move(bans->bans);
    return true;
}

static bool readPlan(RELOAD_PLAN* plan, BANS_READ* bans, std::string* problem) {
    if (!regBeginReread(problem)) return false;
    reportUnknownSettings();
    if (!readServiceSettings(&plan->settings, problem) ||
        !readServersList(SERVERS_FILE_NAME, &plan->servers, problem) || !readAddressMap(&plan->addressMap, problem) ||
        !takeBans(bans, &plan->bans, problem))
        return false;
    plan->hostChanged = hostNameChanged(plan->settings.hostName);
    plan->hostAt = hostAddress;
    if (plan->hostChanged) {
        NET_ADDRESS* resolved = netGetHostAddr(plan->settings.hostName);
        if (!resolved) {
            const char* error = netGetErrorText();
            *problem = std::string("Cannot resolve host name for \"") + plan->settings.hostName +
                       "\"\nError: " + (error ? error : "No error");
            return false;
        }
        plan->hostAt = *resolved;
    }
    plan->listenAt = plan->settings.listenSet ? plan->settings.listenIp : plan->hostAt.ip;
    return true;
}

// The web side at its new place, or back at its old one.
static bool moveWeb(const WEB_PLACE& oldWeb, const WEB_PLACE& newWeb, std::string* problem) {
    stopWebServer();
    if (!newWeb.on || startWebAt(newWeb.ip, newWeb.port, newWeb.fromSetting, problem)) return true;
    std::string again;
    if (oldWeb.on && !startWebAt(oldWeb.ip, oldWeb.port, oldWeb.fromSetting, &again)) fatalError("%s", again.c_str());
    return false;
}

// What can fail when applied, the listeners and the web side, is moved
// first. The new listeners open beside the old ones, which close only
// once the move has worked: when it fails, the old ones serve on and
// nothing else changes.
static bool moveListeners(const RELOAD_PLAN& plan, bool* listenMoved, bool* webMoved, std::string* problem) {
    uint32_t oldListen = listenIp;
    *listenMoved = plan.listenAt != oldListen;
    NET_HANDLE* moved[LISTENER_COUNT] = {};
    if (*listenMoved && !openListenersBeside(plan.listenAt, moved, problem)) return false;
    WEB_PLACE oldWeb = webPlace(serviceSettings, oldListen);
    WEB_PLACE newWeb = webPlace(plan.settings, plan.listenAt);
    *webMoved = !samePlace(oldWeb, newWeb);
    if (*webMoved && !moveWeb(oldWeb, newWeb, problem)) {
        closeListenerSet(moved);
        return false;
    }
    if (*listenMoved) takeListeners(moved, plan.listenAt);
    return true;
}

static void addChange(std::string* changed, bool happened, const char* what) {
    if (!happened) return;
    if (!changed->empty()) *changed += ",";
    *changed += what;
}

// Once the peers are the new ones: they are exempt from the ranges before
// the bans drop anyone's entries.
static void applyBansAndMap(RELOAD_PLAN& plan, std::string* changed) {
    addChange(changed, applyAddressMap(plan.addressMap), "address-map");
    exemptPeersFromBans();
    addChange(changed, !sameBans(plan.bans, bansInForce), "bans");
    applyBans(std::move(plan.bans));
}

// The rest cannot fail. A new host name restarts the service as the
// console's dialog does, on the listeners already moved and with the
// Servers.txt already read.
static std::string applyPlan(RELOAD_PLAN& plan, bool listenMoved, bool webMoved) {
    std::string changed;
    addChange(&changed, plan.hostChanged, "host-name");
    bool limits = memcmp(&plan.settings.limits, &registrationLimits, sizeof registrationLimits) != 0;
    addChange(&changed, limits, "limits");
    applyRegistrationLimits(plan.settings.limits);
    addChange(&changed, plan.settings.logSizeLimit != serviceSettings.logSizeLimit, "log-size");
    setLogSizeLimit(plan.settings.logSizeLimit);
    addChange(&changed, plan.settings.logTimeStamps != serviceSettings.logTimeStamps, "log-time-stamps");
    setLogTimeStamps(plan.settings.logTimeStamps);
    serviceSettings = plan.settings;
    addChange(&changed, listenMoved, "listen-address");
    addChange(&changed, webMoved, "web");
    if (plan.hostChanged) {
        restartServiceUnder(plan.settings.hostName, plan.hostAt, plan.servers);
    } else {
        // A new listen address may make a peer this list server, or no longer.
        setServernetSelf(SERVERNET_SELF{hostAddress.ip, serviceSettings.listenSet, serviceSettings.listenIp});
        addChange(&changed, applyServersList(plan.servers), "peers");
    }
    applyBansAndMap(plan, &changed);
    return changed;
}

static void refuseReload(const std::string& problem) {
    std::string line = oneLine(problem);
    logStateChange("Reload refused: %s", line.c_str());
    fprintf(stderr, "qrserve: reload refused: %s\n", line.c_str());
    logStateEvent(EVENT_ERROR, "reload-refused", "problem=%s", eventQuoted(line.c_str()).text);
}

static bool applyReload(BANS_READ* bans) {
    RELOAD_PLAN plan{};
    std::string problem;
    bool listenMoved = false, webMoved = false;
    if (!readPlan(&plan, bans, &problem) || !moveListeners(plan, &listenMoved, &webMoved, &problem)) {
        // Also when the file could not be read at all.
        regEndReread(false);
        refuseReload(problem);
        return false;
    }
    regEndReread(true);
    std::string changed = applyPlan(plan, listenMoved, webMoved);
    logStateChange("Reloaded (changed: %s)", changed.empty() ? "nothing" : changed.c_str());
    logStateEvent(EVENT_NOTICE, "reload", "changed=%s", changed.empty() ? "none" : changed.c_str());
    return true;
}

void beginReload() {
    // A log that logrotate moved away is left to it, whatever comes of the rest.
    reopenLogFile();
    if (bannedReadRunning()) {
        readAgain = true;
        return;
    }
    reloadWaiting = true;
    startBannedRead(BANNED_FILE_NAME);
}

bool finishReload(bool* taken) {
    *taken = false;
    if (!reloadWaiting) return false;
    BANS_READ bans{};
    if (bannedReadRunning()) {
        if (!takeBannedRead(&bans.read, &bans.bans, &bans.problem)) return false;
        if (readAgain) {
            readAgain = false;
            if (startBannedRead(BANNED_FILE_NAME)) return false;
            bans.read = readBannedFile(BANNED_FILE_NAME, &bans.bans, &bans.problem);
        }
    } else {
        // No thread could be had: read here, as a start does.
        bans.read = readBannedFile(BANNED_FILE_NAME, &bans.bans, &bans.problem);
    }
    reloadWaiting = false;
    *taken = applyReload(&bans);
    return true;
}

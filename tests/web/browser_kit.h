// Headless Chromium for the web tests: started with the flags a clean,
// quiet run needs, driven over its DevTools pipe, and always reaped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

extern const char* const CHROMIUM;

// The command line of a fresh headless browser with profile as its data.
std::string chromiumCommand(const std::string& profile);

// ---- Chromium over its DevTools pipe --------------------------------------------------
// The browser reads commands on its fd 3 and writes answers and events on
// its fd 4, each message JSON ending in a zero byte.

struct DEVTOOLS {
    pid_t pid = -1;
    int toBrowser = -1;
    int fromBrowser = -1;
    std::string received;  // bytes past the last whole message
    int lastId = 0;
    std::string session;   // of the page, once attached
};

bool startDevtools(DEVTOOLS* browser, const std::string& profile);
// The answer to one command (its "result", or its "error"); null when the
// browser said nothing for 15 s. Events in between are dropped.
nlohmann::json devtoolsCall(DEVTOOLS* browser, const std::string& method,
                            const nlohmann::json& params = nlohmann::json::object());
// The value of a script run in the page (promises awaited); null on failure.
nlohmann::json evaluate(DEVTOOLS* browser, const std::string& script);
void stopDevtools(DEVTOOLS* browser);
std::string base64Decode(const std::string& text);
// A click where a user's would be: pressed and released at x, y.
void click(DEVTOOLS* browser, const nlohmann::json& point);
// A key pressed and released in the focused element ("Enter", "Tab", " ").
void pressKey(DEVTOOLS* browser, const std::string& key);

struct PAGE_VIEW {
    nlohmann::json layout;  // null when the page never loaded
    std::string error;
};
typedef std::function<void(DEVTOOLS* browser, nlohmann::json* layout)> PAGE_ACTIONS;

// Opens url in a fresh browser at width x height (a phone's below 600,
// with its viewport rules), with the clipboard allowed, and reads what the
// page shows of its layout; then runs the actions, which may add to the
// layout. With shot, the screen as PNG goes there. The browser is always
// ended and reaped.
PAGE_VIEW viewPage(const std::string& url, int width, int height, const std::string& shot = "",
                   const PAGE_ACTIONS& actions = nullptr, bool scripts = true);
// Where the screenshots go (QRSERVE_SCREENSHOTS), or empty.
std::string screenshotPath(const char* name);
// axe-core's script as scripts/deps puts it in the cache; empty when absent.
std::string axeScript();
// The serious and critical violations axe-core finds in the page, one
// line each; "(axe did not run)" when it could not.
std::string seriousAxeViolations(DEVTOOLS* browser, const std::string& axe);

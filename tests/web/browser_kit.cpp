// Headless Chromium for the web tests (browser_kit.h).
#include "web/browser_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/qrtest.h"
#include "web/web_fixture.h"

using nlohmann::json;

// Runs one headless Chromium at a time for a test and talks to it in JSON messages over two pipes.
// viewPage is the whole path: it starts the browser on a fresh profile, attaches to a blank page,
// loads the URL, reads the layout, runs the caller's actions and ends the browser. Every step goes
// through devtoolsCall, which sends a numbered command and reads until the answer with that number
// comes. The DEVTOOLS struct carries the state between calls: pipe ends, unread bytes, last number
// and page session. The session must be set before page commands are sent and cleared before the
// browser itself is told to close.
const char* const CHROMIUM = "/usr/bin/chromium";

// startDevtools pastes this string into a shell command, so the profile path must hold no spaces
// or shell characters.
std::string chromiumCommand(const std::string& profile) {
    std::string command = std::string(CHROMIUM) +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --disable-extensions --user-data-dir=" +
                          profile;
    // No port flag: the default web port must open in a browser as it comes.
    if (geteuid() == 0) command += " --no-sandbox";  // Chromium refuses to run as root otherwise
    return command;
}



// When spawning fails the pipe ends are already stored in browser, so the caller still has to call
// stopDevtools, as viewPage does.
bool startDevtools(DEVTOOLS* browser, const std::string& profile) {
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0) return false;
    if (pipe2(answers, O_CLOEXEC) != 0) {
        close(commands[0]);
        close(commands[1]);
        return false;
    }
    signal(SIGPIPE, SIG_IGN);  // a browser that died must fail the write, not end the test
    SPAWN_SPEC spec;
    // With exec the shell is replaced by the command, so the pid stored below is not that of a
    // shell waiting for it, and a kill reaches the right process.
    spec.argv = {"/bin/sh", "-c", "exec " + chromiumCommand(profile) + " --remote-debugging-pipe about:blank"};
    spec.enterChild = [&] {
        // The pipe ends may already be 3 or 4. If commands[0] were 3, dup2(3, 3) would do nothing
        // and leave its close-on-exec flag set, so the browser would find fd 3 closed. Copying to
        // 10 or above first makes both dup2 calls real ones, which clear the flag.
        int in = fcntl(commands[0], F_DUPFD, 10), out = fcntl(answers[1], F_DUPFD, 10);
        if (in < 0 || out < 0 || dup2(in, 3) != 3 || dup2(out, 4) != 4) return false;
        // Closes the high copies too, so the browser holds each pipe end once, beside its standard
        // streams.
        close_range(5, ~0u, 0);
        return true;
    };
    browser->pid = spawnProgram(spec);
    // The parent must drop the child's ends. Holding the write end of answers itself, it would
    // never read an end of file after the browser died.
    close(commands[0]);
    close(answers[1]);
    browser->toBrowser = commands[1];
    browser->fromBrowser = answers[0];
    return browser->pid > 0;
}

// One command is in flight at a time. Numbers start at 1, so an event, which has no id and reads
// as 0, can never match. The late answer to a call that timed out has an older number and is
// dropped the same way.
json devtoolsCall(DEVTOOLS* browser, const std::string& method, const json& params) {
    json command = {{"id", ++browser->lastId}, {"method", method}, {"params", params}};
    if (!browser->session.empty()) command["sessionId"] = browser->session;
    std::string bytes = command.dump() + '\0';
    if (write(browser->toBrowser, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return nullptr;
    // One deadline covers the whole call, so a steady stream of events cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        // Whole messages already buffered are used up before any read. Each is erased before it is
        // looked at, and a partial one stays in received for the next round or the next call.
        for (size_t end = browser->received.find('\0'); end != std::string::npos; end = browser->received.find('\0')) {
            json message = json::parse(browser->received.substr(0, end), nullptr, false);
            browser->received.erase(0, end + 1);
            if (message.is_object() && message.value("id", 0) == browser->lastId)
                return message.contains("result") ? message["result"] : json{{"error", message["error"]}};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiter{browser->fromBrowser, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiter, 1, static_cast<int>(left.count())) != 1) return nullptr;
        char buffer[65536];
        ssize_t got = read(browser->fromBrowser, buffer, sizeof buffer);
        if (got <= 0) return nullptr;
        browser->received.append(buffer, static_cast<size_t>(got));
    }
}

// devtoolsCall has already taken off the outer "result"; the one here is the script's value
// object. A script that yields undefined has no "value" and gives null as well, so null does not
// always mean failure. Callers that poll compare with true, which null never equals.
json evaluate(DEVTOOLS* browser, const std::string& script) {
    json answer = devtoolsCall(browser, "Runtime.evaluate",
                               {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!answer.is_object() || !answer.contains("result") || answer.contains("exceptionDetails")) return nullptr;
    return answer["result"].value("value", json());
}

void stopDevtools(DEVTOOLS* browser) {
    if (browser->pid > 0) {
        // Browser.close is meant for the browser and not for the attached page, so it must go out
        // without a session id.
        browser->session.clear();
        devtoolsCall(browser, "Browser.close");
    }
    if (browser->toBrowser >= 0) close(browser->toBrowser);
    if (browser->fromBrowser >= 0) close(browser->fromBrowser);
    // A browser that has not gone after 5 s is killed and then waited for, so no zombie is left.
    if (browser->pid > 0 && waitExit(browser->pid, 5000) == -1) {
        kill(browser->pid, SIGKILL);
        waitpid(browser->pid, nullptr, 0);
    }
    *browser = DEVTOOLS{};
}

// Each character adds six bits, and a byte is taken off the top as soon as eight are waiting. For
// "TW", 19 and 22 make 19 * 64 + 22 = 1238; with 12 bits waiting, 1238 >> 4 is 77, "M", and four
// bits stay for the next character.
std::string base64Decode(const std::string& text) {
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        size_t value = ALPHABET.find(c);
        if (value == std::string::npos) continue;  // padding
        // Old bits fall off the top of the unsigned value without harm, as at most the lowest 12
        // are still needed.
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return bytes;
}

// What the page shows of its layout, from inside it.
static const char LAYOUT_SCRIPT[] = R"((() => {
  const top = id => { const e = document.getElementById(id); return e ? Math.round(e.getBoundingClientRect().top + scrollY) : -1; };
  const shows = e => !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const rows = Array.from(document.querySelectorAll('#servers tbody tr'));
  const first = rows.length ? rows[0].getBoundingClientRect() : null;
  const empty = document.getElementById('empty');
  return {
    viewportWidth: innerWidth,
    clientWidth: document.documentElement.clientWidth,
    scrollWidth: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth),
    height: innerHeight,
    order: [top('directory'), top('figures'), top('chart'), top('peers')],
    firstRowBottom: first ? Math.round(first.bottom + scrollY) : -1,
    empty: shows(empty) ? empty.textContent : '',
    marks: rows.map(r => [r.querySelector('.name').textContent, shows(r.querySelector('.full-mark')) ? r.querySelector('.full-mark').textContent : '']),
    copyButtons: Array.from(document.querySelectorAll('button.copy')).filter(shows).length,
    filters: shows(document.getElementById('filters')),
    sortChoice: shows(document.getElementById('sort')),
  };
})())";

// A script that found no element yields null instead of a point, and then nothing is clicked.
void click(DEVTOOLS* browser, const json& point) {
    if (!point.is_array() || point.size() != 2) return;
    for (const char* type : {"mousePressed", "mouseReleased"})
        devtoolsCall(browser, "Input.dispatchMouseEvent",
                     {{"type", type}, {"x", point[0]}, {"y", point[1]}, {"button", "left"}, {"clickCount", 1}});
}


PAGE_VIEW viewPage(const std::string& url, int width, int height, const std::string& shot,
                          const PAGE_ACTIONS& actions, bool scripts) {
    PAGE_VIEW view;
    std::string profile = makeTempDir();
    DEVTOOLS browser;
    if (!startDevtools(&browser, profile)) {
        view.error = "chromium did not start";
        stopDevtools(&browser);
        return view;
    }
    devtoolsCall(&browser, "Browser.grantPermissions",
                 {{"origin", url.substr(0, url.find('/', 7))},
                  {"permissions", {"clipboardReadWrite", "clipboardSanitizedWrite"}}});
    // The page starts blank so that size, focus and script settings are in force before the real
    // URL loads.
    json target = devtoolsCall(&browser, "Target.createTarget", {{"url", "about:blank"}});
    json attached = target.is_object() && target.contains("targetId")
                        ? devtoolsCall(&browser, "Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})
                        : json();
    if (attached.is_object() && attached.contains("sessionId")) {
        browser.session = attached["sessionId"];
        devtoolsCall(&browser, "Emulation.setDeviceMetricsOverride",
                     {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}});
        devtoolsCall(&browser, "Emulation.setFocusEmulationEnabled", {{"enabled", true}});
        if (!scripts) devtoolsCall(&browser, "Emulation.setScriptExecutionDisabled", {{"value", true}});
        devtoolsCall(&browser, "Page.navigate", {{"url", url}});
        // The page's script marks the document once it ran.
        const std::string ready = "location.href === " + json(url).dump() + " && document.readyState === 'complete'" +
                                  (scripts ? " && document.documentElement.classList.contains('js')" : "");
        // The blank page is "complete" too, so the address is compared as well. While the page is
        // changing, evaluate may fail and give null, which counts as not ready.
        bool loaded = waitUntil([&] { return evaluate(&browser, ready) == true; }, 10000);
        if (loaded) {
            // Read before the actions, so these figures describe the untouched page; the
            // screenshot is taken after them and shows what they left.
            view.layout = evaluate(&browser, LAYOUT_SCRIPT);
            if (actions && view.layout.is_object()) actions(&browser, &view.layout);
            if (!shot.empty()) devtoolsCall(&browser, "Emulation.setScrollbarsHidden", {{"hidden", true}});
            json picture = shot.empty() ? json() : devtoolsCall(&browser, "Page.captureScreenshot", {{"format", "png"}});
            if (picture.is_object() && picture.contains("data")) writeFile(shot, base64Decode(picture["data"]));
        } else {
            view.error = "the page did not load";
        }
    } else {
        view.error = "no page to attach to: " + attached.dump();
    }
    // The browser has to be gone before its profile is removed, as it writes there while it runs.
    stopDevtools(&browser);
    std::string ignored;
    runWithInput("rm -rf " + profile, "", &ignored);
    return view;
}

std::string screenshotPath(const char* name) {
    const char* dir = getenv("QRSERVE_SCREENSHOTS");
    return dir ? std::string(dir) + "/" + name : "";
}

// A key that is not in the table sends nothing.
void pressKey(DEVTOOLS* browser, const std::string& key) {
    static const struct {
        const char* key;
        const char* code;
        int keyCode;
        const char* text;
    } KEYS[] = {{"Enter", "Enter", 13, "\r"}, {"Tab", "Tab", 9, ""}, {" ", "Space", 32, " "}};
    for (const auto& known : KEYS) {
        if (key != known.key) continue;
        json down = {{"type", "keyDown"}, {"key", known.key}, {"code", known.code},
                     {"windowsVirtualKeyCode", known.keyCode}};
        // Enter and space carry text, as a typed character would; Tab only moves the focus and has
        // none.
        if (*known.text) down["text"] = known.text;
        devtoolsCall(browser, "Input.dispatchKeyEvent", down);
        devtoolsCall(browser, "Input.dispatchKeyEvent",
                     {{"type", "keyUp"}, {"key", known.key}, {"code", known.code}, {"windowsVirtualKeyCode", known.keyCode}});
    }
}

std::string axeScript() {
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    std::string dir = cache && *cache ? cache : std::string(home ? home : "/root") + "/.cache";
    std::string path = dir + "/qrserve/npm/node_modules/axe-core/axe.min.js";
    return access(path.c_str(), R_OK) == 0 ? readFile(path) : "";
}

std::string seriousAxeViolations(DEVTOOLS* browser, const std::string& axe) {
    // The "typeof axe" at the end makes the result a short string in place of whatever the
    // library's script returns. The line break before it keeps a closing line comment in that
    // script from swallowing it.
    if (evaluate(browser, axe + "\n;typeof axe") != "object") return "(axe did not run)";
    // The promise is awaited by evaluate. At most three elements are named for each violation, to
    // keep the message short.
    json found = evaluate(browser, R"(axe.run(document, {resultTypes: ['violations']}).then(r =>
      r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
        .map(v => v.impact + ' ' + v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', '))))");
    if (!found.is_array()) return "(axe did not run)";
    std::string lines;
    for (const json& line : found) lines += line.get<std::string>() + "\n";
    return lines;
}

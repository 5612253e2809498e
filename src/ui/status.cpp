// The operator interface's start and end, the status window (its fields
// refreshed once a second of the clock, each redrawn only when its text
// changed), the tray tip with the number of connected game servers, and
// the close request with its question. Main thread.
#include <curses.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "service/service.h"
#include "ui/console.h"
#include "ui/ui_testing.h"

// Text goes one way here: from the service counters through setStatusText into fieldTexts, from
// which drawStatusWindow paints without looking at the counters. An entry of statusFields and its
// text share one index, found by control id. Changed text marks the console dirty, and
// refreshStatus ends by drawing if anything did so. Leaving is a request as well: the close paths
// hide the window and set the quit flag in uiRequests for the main loop to act on.
enum FIELD_KIND : uint8_t { FIELD_TEXT, FIELD_BUTTON };

// Columns of a field within the window, left edge and width.
struct STATUS_FIELD {
    // Must be unique in the table, since fieldIndex stops at the first match.
    int controlId;
    const char* label;
    int row;
    int column;
    int width;
    UI_ALIGN align;
    FIELD_KIND kind;
};

// Column plus width is 52 in every entry (33 + 19, 40 + 12, 22 + 30), which lines up the right
// edges inside the window's 56 columns.
static constexpr STATUS_FIELD statusFields[] = {
    {CTRL_UP_TIME, "Up time", 2, 33, 19, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_INPUT_BANDWIDTH, "Input bandwidth", 3, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_OUTPUT_BANDWIDTH, "Output bandwidth", 4, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_SERVER_NAME, "Server name", 7, 22, 30, ALIGN_CENTRE, FIELD_BUTTON},
    {CTRL_SERVER_ADDRESS, "Server address", 8, 22, 30, ALIGN_CENTRE, FIELD_TEXT},
    {CTRL_SERVERS_IN_LIST, "Servers in list", 9, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_MIRRORED_SERVERS, "Mirrored servers", 10, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_PACKET_SIZE, "Server list packet size", 11, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_LIST_REQUESTS, "Total list requests serviced", 12, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_DYNAMIC_SERVERS, "Total dynamic servers serviced", 13, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_DROPPED_CONNECTIONS, "Dropped server connections", 14, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_OPEN_CONNECTIONS, "Open dynamic server connections", 15, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_TOTAL_ERRORS, "Total erors encountered", 16, 40, 12, ALIGN_RIGHT, FIELD_TEXT},
    {CTRL_LAST_ERROR, "Last error string", 17, 22, 30, ALIGN_RIGHT, FIELD_TEXT},
};
constexpr int STATUS_FIELD_COUNT = sizeof statusFields / sizeof statusFields[0];
// A field added to the table stays blank until something calls setStatusText with its id.
static_assert(STATUS_FIELD_COUNT == 14);

constexpr int STATUS_HEIGHT = 21;
constexpr int STATUS_WIDTH = 56;
// The last field is on row 17 and the bottom frame on row 20, so the button has a free row above
// it.
constexpr int SHOW_LIST_ROW = 19;
constexpr int TEXT_SIZE = 512;

static char fieldTexts[STATUS_FIELD_COUNT][TEXT_SIZE];
static UI_RECT statusPlace;

bool statusWindowVisible = false;
char trayTip[TRAY_TIP_SIZE];
static uint64_t nextRefresh = 0;

void refreshStatusAtOnce() { nextRefresh = 0; }

static int fieldIndex(int controlId) {
    for (int index = 0; index < STATUS_FIELD_COUNT; index++)
        if (statusFields[index].controlId == controlId) return index;
    return -1;
}

// Null for an id not in the table. The pointer leads to the live text, which the next change
// overwrites.
const char* statusText(int controlId) {
    int index = fieldIndex(controlId);
    return index < 0 ? nullptr : fieldTexts[index];
}

// An unknown id is ignored. Text beyond 511 characters is cut before the comparison, so an
// overlong text that stays the same does not cause a redraw each second.
void setStatusText(int controlId, const char* format, ...) {
    int index = fieldIndex(controlId);
    if (index < 0) return;
    char text[TEXT_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (strcmp(text, fieldTexts[index]) == 0) return;
    memcpy(fieldTexts[index], text, sizeof text);
    markDirty();
}

// Both callers check that upTime is above zero, so the bandwidth is not worked out over an empty
// period.
static void updateStatusFields() {
    uint64_t up = serviceStats.upTime;
    char duration[64];
    formatDuration(duration, sizeof duration, up);
    // The space at the end keeps right-aligned text one column off the field's edge.
    setStatusText(CTRL_UP_TIME, "%s ", duration);
    setStatusText(CTRL_INPUT_BANDWIDTH, "%u bps ", bitRate(serviceStats.bytesIn, up));
    setStatusText(CTRL_OUTPUT_BANDWIDTH, "%u bps ", bitRate(serviceStats.bytesOut, up));
    setStatusText(CTRL_SERVERS_IN_LIST, "%u ", serviceStats.serversInList);
    setStatusText(CTRL_MIRRORED_SERVERS, "%u ", serviceStats.mirroredServers);
    setStatusText(CTRL_PACKET_SIZE, "%u ", serviceStats.listPacketSize);
    setStatusText(CTRL_LIST_REQUESTS, "%u ", serviceStats.listConnections);
    setStatusText(CTRL_DYNAMIC_SERVERS, "%u ", serviceStats.dynamicConnections);
    setStatusText(CTRL_DROPPED_CONNECTIONS, "%u ", serviceStats.droppedConnections);
    setStatusText(CTRL_OPEN_CONNECTIONS, "%u ", serviceStats.openConnections);
    setStatusText(CTRL_TOTAL_ERRORS, "%u ", serviceStats.totalErrors);
    setStatusText(CTRL_LAST_ERROR, "%s ", serviceStats.lastError ? serviceStats.lastError : "No error");
    setStatusText(CTRL_SERVER_NAME, "%s", hostName);
    const char* address = netAddrToText(&hostAddress, true);
    setStatusText(CTRL_SERVER_ADDRESS, "%s", address ? address : "");
}

// Unchanged tips return early, so a quiet second causes no redraw.
static void setTrayTip(const char* tip) {
    if (strcmp(tip, trayTip) == 0) return;
    snprintf(trayTip, sizeof trayTip, "%s", tip);
    markDirty();
}

void startOperatorInterface() {
    snprintf(trayTip, sizeof trayTip, "%s", TRAY_TIP_IDLE);
    startConsole();
}

void refreshStatus() {
    // With nextRefresh at 101, another call in second 100 returns and second 101 refreshes. If the
    // clock is set back to 50, 50 + 1 is still below 101, so the refresh runs and nextRefresh
    // becomes 51.
    uint64_t now = nowSeconds();
    // A clock set back must not stop the refresh until it catches up.
    if (now < nextRefresh && now + 1 >= nextRefresh) return;
    nextRefresh = now + 1;
    if (serviceStats.upTime == 0) return;
    if (statusWindowVisible) updateStatusFields();
    char tip[TRAY_TIP_SIZE];
    snprintf(tip, sizeof tip, "Quillrun List Server (%u servers)", serviceStats.openConnections);
    setTrayTip(tip);
    // Also paints what other parts marked dirty since the last drawing, such as new rows in the
    // server list.
    drawConsoleIfDirty();
}

// closeServerList drops just the queued look-ups, so stopLookups follows to cancel those being
// resolved. The terminal is restored last, once the windows are closed.
void endOperatorInterface() {
    closeHostNameDialog();
    closeServerList();
    statusWindowVisible = false;
    stopLookups();
    restoreTerminal();
}

// ---- showing, hiding, closing ---------------------------------------------------

// Fields are current at once when shown, not only a second later.
void showStatusWindow() {
    statusWindowVisible = true;
    raisePanel(PANEL_STATUS);
    // Before the service has any up time the fields keep the text they had, blank at first.
    if (serviceStats.upTime > 0) updateStatusFields();
}

static void hideStatusWindow() {
    statusWindowVisible = false;
    dropPanel(PANEL_STATUS);
}

// Closing with no game server connected ends the program at once, even
// with mirrored entries listed; otherwise the operator is asked first.
void requestClose() {
    // While a question is open a further request does nothing, so questions do not pile up.
    if (questionOpen()) return;
    if (serviceStats.openConnections != 0) {
        // Nothing waits here: the main loop goes on, and the answer is handled in
        // answerCloseQuestion.
        askYesNo(CLOSE_QUESTION);
        return;
    }
    hideStatusWindow();
    uiRequests.quit = true;
}

// Connections are not counted again, so a yes quits even if servers came or went while the
// question was open.
void answerCloseQuestion(bool yes) {
    if (!yes) return;
    hideStatusWindow();
    uiRequests.quit = true;
}

// The program runs on, and refreshStatus still updates the tray tip while the fields rest.
void minimiseStatusWindow() { hideStatusWindow(); }

// ---- drawing and keys ---------------------------------------------------------------

void drawStatusWindow(bool focused) {
    // Worked out at each drawing, so the window stays centred after a resize.
    statusPlace = centredRect(STATUS_HEIGHT, STATUS_WIDTH);
    const UI_RECT& p = statusPlace;
    addHotspot(p.top, p.left, p.width, ACT_FOCUS_STATUS, 0, p.height);
    drawFrame(p, "Quillrun List Server", focused, true);
    addHotspot(p.top, p.left + p.width - 7, 3, ACT_MINIMISE, 0);
    addHotspot(p.top, p.left + p.width - 4, 3, ACT_CLOSE, 0);
    drawHeading(p.top + 1, p, "  General  ");
    drawHeading(p.top + 6, p, "  List Server  ");
    for (int index = 0; index < STATUS_FIELD_COUNT; index++) {
        const STATUS_FIELD& field = statusFields[index];
        int y = p.top + field.row;
        // The label starts at column 2 and ends one column short of its field: for a field at 40
        // it covers 2 to 38 and leaves 39 blank.
        drawText(y, p.left + 2, field.column - 3, field.label, ALIGN_LEFT, A_NORMAL);
        if (field.kind == FIELD_BUTTON)
            drawButton(y, p.left + field.column, field.width, fieldTexts[index], -1, false,
                       ACT_HOST_BUTTON);
        else
            drawText(y, p.left + field.column, field.width, fieldTexts[index], field.align,
                     A_NORMAL);
    }
    drawButton(p.top + SHOW_LIST_ROW, p.left + 2, STATUS_WIDTH - 4, "Show Server List", 0, false,
               ACT_SHOW_LIST);
    drawText(p.top + p.height - 1, p.left + 2, p.width - 4,
             " S list  H host name  M/Esc hide  Q close ", ALIGN_CENTRE, A_NORMAL);
}

// Keys run the same action codes as the mouse hotspots, so both ways behave alike. False means the
// key was not used.
bool statusWindowKey(int key) {
    switch (key) {
        case 's':
        case 'S': runAction(ACT_SHOW_LIST, 0); return true;
        case 'h':
        case 'H': runAction(ACT_HOST_BUTTON, 0); return true;
        case 'm':
        case 'M':
        case 27: runAction(ACT_MINIMISE, 0); return true;
        case 'q':
        case 'Q': runAction(ACT_CLOSE, 0); return true;
        default: return false;
    }
}

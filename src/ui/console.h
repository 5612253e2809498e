// The console's own parts, shared by the files of ui/ and by its tests:
// window state, drawing, keys, the server list rows and the look-ups.
#pragma once

#include <cstdint>

#include "ui/ui.h"

// Server list window rows; nothing while the window is closed.
void notifyRowAdded(int slot);
// The players cell only.
void notifyRowUpdated(int slot);
// The cells of what changed (ENTRY_PLAYERS | ENTRY_NAME | ENTRY_DETAILS); a
// new name moves the row to its place.
void notifyRowChanged(int slot, uint8_t changed);
void notifyRowDeleted(int slot);

// Where an open window sits on the terminal, set at each layout.
struct UI_RECT {
    int top;
    int left;
    int height;
    int width;
};

constexpr const char* TRAY_TIP_IDLE = "Quillrun List Server";
constexpr int TRAY_TIP_SIZE = 64;
constexpr const char* CLOSE_QUESTION = "Are you sure you want to close the Quillrun List server?";
constexpr const char* ROW_RESOLVING = "< resolving >";
constexpr const char* ROW_UNKNOWN = "(unknown)";

// The status window is never destroyed, only shown and hidden. The list
// window and the host name dialog are null while closed.
extern bool statusWindowVisible;
extern UI_RECT* serverListWindow;
extern UI_RECT* hostNameDialog;
extern char trayTip[TRAY_TIP_SIZE];

enum UI_PANEL : uint8_t { PANEL_STATUS, PANEL_LIST, PANEL_DIALOG };

// What a key or a click on the console does.
enum UI_ACTION : uint8_t {
    ACT_NONE,
    ACT_FOCUS_STATUS,
    ACT_FOCUS_LIST,
    ACT_FOCUS_DIALOG,
    ACT_TRAY,
    ACT_MINIMISE,
    ACT_CLOSE,
    ACT_HOST_BUTTON,
    ACT_SHOW_LIST,
    ACT_LIST_CLOSE,
    ACT_LIST_ROW,
    ACT_DIALOG_OK,
    ACT_DIALOG_CANCEL,
    ACT_DIALOG_EDIT,
    ACT_ANSWER_YES,
    ACT_ANSWER_NO,
};

// Sets up the terminal when standard input and output are both terminals.
void startConsole();
// Draws the screen if anything changed since the last draw.
void drawConsoleIfDirty();

// Stacking of the open windows; the top one gets the keys.
void raisePanel(UI_PANEL panel);
void dropPanel(UI_PANEL panel);
// Marks the screen for a redraw at the end of the current console call.
void markDirty();
void runAction(UI_ACTION action, int argument);

// Drawing on the terminal (all clipped to it; outside text is shown as
// printable ASCII only, so names from the network cannot steer the
// terminal).
enum UI_ALIGN : uint8_t { ALIGN_LEFT, ALIGN_RIGHT, ALIGN_CENTRE };
void drawText(int y, int x, int width, const char* text, UI_ALIGN align, unsigned attributes);
void drawFrame(const UI_RECT& place, const char* caption, bool focused, bool minimiseBox);
void drawButton(int y, int x, int width, const char* text, int hotkeyIndex, bool focused,
                UI_ACTION action);
void addHotspot(int y, int x, int width, UI_ACTION action, int argument, int height = 1);
void drawHeading(int y, const UI_RECT& place, const char* heading);
// Where the terminal's cursor shows after this draw (else it is hidden).
void placeCursor(int y, int x);
// The area above the tray line.
int screenRows();
int screenColumns();
UI_RECT centredRect(int height, int width);

// The status window's fields, by the numbers their controls always had
// (statusText takes them).
enum STATUS_CONTROL : int {
    CTRL_UP_TIME = 1074,
    CTRL_INPUT_BANDWIDTH = 1075,
    CTRL_OUTPUT_BANDWIDTH = 1076,
    CTRL_SERVERS_IN_LIST = 1077,
    CTRL_LIST_REQUESTS = 1078,
    CTRL_TOTAL_ERRORS = 1079,
    CTRL_LAST_ERROR = 1080,
    CTRL_MIRRORED_SERVERS = 1081,
    CTRL_SERVER_ADDRESS = 1082,
    CTRL_PACKET_SIZE = 1083,
    CTRL_DROPPED_CONNECTIONS = 1084,
    CTRL_OPEN_CONNECTIONS = 1085,
    CTRL_SERVER_NAME = 1086,
    CTRL_DYNAMIC_SERVERS = 1088,
};

// Status window
void showStatusWindow();
void drawStatusWindow(bool focused);
bool statusWindowKey(int key);
void setStatusText(int controlId, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Texts as shown, for tests; null for an unknown control.
const char* statusText(int controlId);
// Opens the close question; the answer arrives through runAction.
void askYesNo(const char* question);
void answerCloseQuestion(bool yes);
void minimiseStatusWindow();
bool questionOpen();

// Server list window
void openServerList();
void closeServerList();
void drawServerList(bool focused);
bool serverListKey(int key);
void scrollServerList(int rows);
void selectServerListRow(int index);
// Row model, for tests: rows in display order, a cell of a slot's row
// (columns 0 to 5) or null, and the status line.
int serverListRowCount();
int serverListRowSlot(int index);
const char* serverListCell(int slot, int column);
const char* serverListStatusLine();
// Starts the next reverse look-up and files finished ones; never waits.
void serviceRowLookups();

// Host name dialog
void openHostNameDialog();
void closeHostNameDialog();
void drawHostNameDialog(bool focused);
bool hostNameDialogKey(int key);
void confirmHostNameDialog();
// The edit line's text, for tests.
const char* hostNameDialogText();

// Reverse look-ups on the network layer's resolver, a few at a time, from a
// short queue.
struct UI_LOOKUP {
    int slot;
    uint32_t serial;
    uint32_t ip;
    bool found;
    char name[256];
};
// True while the queue takes another request.
bool lookupHasRoom();
void startLookup(int slot, uint32_t serial, uint32_t ip);
// True with the oldest finished look-up, each once.
bool takeLookupResult(UI_LOOKUP* result);
void dropQueuedLookups();
void stopLookups();

// The host name dialog: an edit line holding the current host name; OK
// hands the text to the main loop as the name to restart under, Cancel
// leaves everything as it was. Main
// thread.
#include <curses.h>

#include <cstdio>
#include <cstring>

#include "service/service.h"
#include "ui/console.h"

// The rows inside are fixed: prompt on 1 to 3, edit line on 5, buttons on 7, bottom border on 9.
constexpr int DIALOG_HEIGHT = 10;
constexpr int DIALOG_WIDTH = 56;
constexpr int EDIT_LIMIT = 254;  // the requested name keeps its last byte zero
// The label starts at column 2 and takes 11 cells, so the field begins right after it; 56 - 13 - 2
// leaves 41 cells for text.
constexpr int EDIT_COLUMN = 13;

static constexpr const char* DIALOG_TEXT =
    "Please enter the host name of the list server you are running. This must be a fully "
    "qualified host name whose IP can be resolved by the DNS.";

// Holds editLength characters and then a zero, with editCursor between 0 and editLength; each edit
// below has to keep both true.
static char editText[EDIT_LIMIT + 1];
static int editLength;
static int editCursor;
// Index of the first character shown. Only drawing adjusts it, so editing keys just move the
// cursor.
static int editScroll;
static UI_RECT dialogPlace;

UI_RECT* hostNameDialog = nullptr;

const char* hostNameDialogText() { return editText; }

void openHostNameDialog() {
    if (hostNameDialog) return;
    // A longer name is cut at 254 characters, leaving room for the zero.
    editLength = static_cast<int>(strnlen(hostName, EDIT_LIMIT));
    memcpy(editText, hostName, editLength);
    editText[editLength] = 0;
    editCursor = editLength;
    editScroll = 0;
    hostNameDialog = &dialogPlace;
    raisePanel(PANEL_DIALOG);
}

void closeHostNameDialog() {
    if (!hostNameDialog) return;
    hostNameDialog = nullptr;
    dropPanel(PANEL_DIALOG);
}

// The text is not checked: a name that does not resolve ends the program
// with the restart's own fatal message. An unchanged name still restarts.
void confirmHostNameDialog() {
    memcpy(uiRequests.hostName, editText, sizeof editText);
    uiRequests.hostName[sizeof uiRequests.hostName - 1] = 0;
    uiRequests.restart = true;
    closeHostNameDialog();
}

// ---- editing ----------------------------------------------------------------------

static void insertCharacter(char c) {
    if (editLength >= EDIT_LIMIT) return;
    // The count includes the closing zero: in "abc" with the cursor at 1, the three bytes "bc" and
    // zero move up.
    memmove(&editText[editCursor + 1], &editText[editCursor], editLength - editCursor + 1);
    editText[editCursor++] = c;
    editLength++;
}

static void deleteAt(int at) {
    // Delete with the cursor at the end of the text lands here and changes nothing.
    if (at < 0 || at >= editLength) return;
    memmove(&editText[at], &editText[at + 1], editLength - at);
    editLength--;
}

static bool editKey(int key) {
    switch (key) {
        case KEY_LEFT: if (editCursor > 0) editCursor--; return true;
        case KEY_RIGHT: if (editCursor < editLength) editCursor++; return true;
        case KEY_HOME: editCursor = 0; return true;
        case KEY_END: editCursor = editLength; return true;
        case KEY_BACKSPACE:
        case 8:
        case 127:
            if (editCursor > 0) deleteAt(--editCursor);
            return true;
        case KEY_DC: deleteAt(editCursor); return true;
        case 21: editLength = editCursor = 0; editText[0] = 0; return true;  // Ctrl-U
        default: break;
    }
    if (key >= 32 && key <= 126) {
        insertCharacter(static_cast<char>(key));
        return true;
    }
    return false;
}

// Enter and Esc take the same runAction path as clicks on the buttons. False hands an unused key
// back to handleKey.
bool hostNameDialogKey(int key) {
    switch (key) {
        case '\n':
        case '\r':
        case KEY_ENTER: runAction(ACT_DIALOG_OK, 0); return true;
        case 27: runAction(ACT_DIALOG_CANCEL, 0); return true;
        default: break;
    }
    if (!editKey(key)) return false;
    markDirty();
    return true;
}

// ---- drawing ------------------------------------------------------------------------

// Splits the text at spaces into lines of at most width characters.
static int drawWrapped(int y, int x, int width, int maxLines, const char* text) {
    int lines = 0;
    const char* at = text;
    while (*at && lines < maxLines) {
        int length = static_cast<int>(strlen(at));
        int take = length <= width ? length : width;
        if (take < length) {
            // The search starts one past the last cell that fits, so a word ending exactly at the
            // width stays whole. At 52 cells the prompt breaks after 49 and 48 characters, and the
            // last 41 fill the third line.
            int space = take;
            while (space > 0 && at[space] != ' ') space--;
            // Without a space to break at, the word is cut at the width, so the loop still
            // advances.
            if (space > 0) take = space;
        }
        char line[256];
        snprintf(line, sizeof line, "%.*s", take, at);
        drawText(y + lines, x, width, line, ALIGN_LEFT, A_NORMAL);
        lines++;
        at += take;
        while (*at == ' ') at++;
    }
    return lines;
}

void drawHostNameDialog(bool focused) {
    dialogPlace = centredRect(DIALOG_HEIGHT, DIALOG_WIDTH);
    const UI_RECT& p = dialogPlace;
    // hotspotAt searches from the newest entry back, so the whole-window area must be added before
    // the smaller ones that lie over it.
    addHotspot(p.top, p.left, p.width, ACT_FOCUS_DIALOG, 0, p.height);
    drawFrame(p, "List Server Host Name", focused, false);
    // Covers the [X] that drawFrame puts at this column.
    addHotspot(p.top, p.left + p.width - 4, 3, ACT_DIALOG_CANCEL, 0);
    drawWrapped(p.top + 1, p.left + 2, p.width - 4, 3, DIALOG_TEXT);
    drawText(p.top + 5, p.left + 2, EDIT_COLUMN - 2, "Host Name: ", ALIGN_LEFT, A_NORMAL);
    int fieldWidth = p.width - EDIT_COLUMN - 2;
    if (editCursor < editScroll) editScroll = editCursor;
    // With 41 cells, a cursor at 60 gives a scroll of 20 and sits in the last cell.
    if (editCursor >= editScroll + fieldWidth) editScroll = editCursor - fieldWidth + 1;
    drawText(p.top + 5, p.left + EDIT_COLUMN, fieldWidth, editText + editScroll, ALIGN_LEFT,
             A_UNDERLINE);
    addHotspot(p.top + 5, p.left + EDIT_COLUMN, fieldWidth, ACT_DIALOG_EDIT, 0);
    drawButton(p.top + 7, p.left + p.width - 24, 10, "Cancel", -1, false, ACT_DIALOG_CANCEL);
    drawButton(p.top + 7, p.left + p.width - 12, 10, "OK", -1, focused, ACT_DIALOG_OK);
    drawText(p.top + p.height - 1, p.left + 2, p.width - 4, " Enter OK  Esc Cancel ",
             ALIGN_CENTRE, A_NORMAL);
    // drawConsole clears the cursor position before each draw, so an unfocused dialog shows none.
    if (focused) {
        int cursorY = p.top + 5;
        int cursorX = p.left + EDIT_COLUMN + editCursor - editScroll;
        placeCursor(cursorY, cursorX);
    }
}

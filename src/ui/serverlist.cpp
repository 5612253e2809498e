// The server list window: one row per announced slot while the window is
// open, kept sorted by name (without regard to case, equal names by slot)
// and keyed by slot; six columns; the status line; scrolling with a
// selected row; host name cells filled as their reverse look-ups finish.
// Main thread.
#include <curses.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "ui/console.h"

// Table events and the opening of the window take one path: a slot's row is filled, then its slot
// number goes into rowOrder by binary search, and drawing, keys and look-ups reach rows through
// that order. The search goes by a row's current name, so a row must leave the order before its
// name is rewritten and enter again afterwards. A row's look-up goes from pending to running to
// done. A serial given at each add ties a late result to the row that asked for it.
enum ROW_LOOKUP : uint8_t { LOOKUP_NONE, LOOKUP_PENDING, LOOKUP_RUNNING, LOOKUP_DONE };

// Indexed by slot, not by place on screen. A row that is not present keeps its old text until
// fillRow writes over it.
struct LIST_ROW {
    bool present;
    uint8_t lookup;
    uint32_t serial;
    uint32_t ip;
    char name[SERVER_NAME_FIELD];
    char address[48];
    char hostCell[256];
    char version[8];
    const char* game;
    char players[16];
};

// The pixels are proportions, not screen cells: they add up to 600 over the six columns, and
// columnWidths turns them into character widths.
struct LIST_COLUMN {
    const char* title;
    int pixels;
    UI_ALIGN align;
    int minimum;
};

static constexpr LIST_COLUMN listColumns[] = {
    {"Name", 150, ALIGN_LEFT, 4},    {"Address", 150, ALIGN_RIGHT, 7},
    {"Host Name", 150, ALIGN_RIGHT, 9}, {"Version", 50, ALIGN_LEFT, 7},
    {"Game", 50, ALIGN_LEFT, 8},     {"Players", 50, ALIGN_LEFT, 9},
};
// The six is also written out in the width arrays and drawing loops, and serverListCell numbers
// its cases in this order, so a new column touches all of them.
static_assert(sizeof listColumns / sizeof listColumns[0] == 6);

static constexpr const char* gameNames[4] = {"Unknown", "Battle", "Treasure", "CTF"};

static LIST_ROW listRows[MAX_SERVERS];
static int rowOrder[MAX_SERVERS];  // slots in display order
static int rowCount;
// Runs on when the window closes and opens again, so a look-up left over from an earlier opening
// matches no new row.
static uint32_t nextSerial;
// Rows whose lookup is LOOKUP_PENDING; at zero serviceRowLookups need not search the list.
static int pendingLookups;
static char statusLine[64];
static int topIndex;       // first row shown
static int selectedIndex;  // -1: none
static UI_RECT listPlace;

// Doubles as the open flag: null while closed, else the address of listPlace, which has no size
// until the first drawing.
UI_RECT* serverListWindow = nullptr;

// ---- the row model ------------------------------------------------------------

static bool rowBefore(int slotA, int slotB) {
    // The slot breaks ties between equal names, so no two rows compare as equal and lowerBound can
    // land on one exact row.
    int order = strcasecmp(listRows[slotA].name, listRows[slotB].name);
    return order != 0 ? order < 0 : slotA < slotB;
}

// Index of the first row not before the slot.
static int lowerBound(int slot) {
    // With rows a, c, e and a slot named d: middle 1 (c) is before it, so low becomes 2; middle 2
    // (e) is not, so high becomes 2 and the answer is 2.
    int low = 0, high = rowCount;
    while (low < high) {
        int middle = (low + high) / 2;
        if (rowBefore(rowOrder[middle], slot))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The slot must not be in the order yet and its name must be set. As a slot is listed once at
// most, rowOrder cannot overflow.
static void insertOrdered(int slot) {
    int at = lowerBound(slot);
    memmove(&rowOrder[at + 1], &rowOrder[at], sizeof(int) * (rowCount - at));
    rowOrder[at] = slot;
    rowCount++;
    // The view and the selection stay on the rows they showed.
    if (at < topIndex) topIndex++;
    // An insert at the selected index pushes that row down, hence the <=: with row 2 selected, an
    // insert at 2 moves the selection to 3.
    if (selectedIndex >= 0 && at <= selectedIndex) selectedIndex++;
}

// Must run while the row still has the name it was inserted under, or the search ends elsewhere
// and the row stays listed.
static void removeOrdered(int slot) {
    int at = lowerBound(slot);
    if (at >= rowCount || rowOrder[at] != slot) return;
    memmove(&rowOrder[at], &rowOrder[at + 1], sizeof(int) * (rowCount - at - 1));
    rowCount--;
    if (at < topIndex) topIndex--;
    // Removing the selected row leaves the index alone, which selects the row after it. Removing
    // the last of five while it is selected steps from 4 to 3, and removing the sole row gives -1,
    // no selection.
    if (selectedIndex > at || selectedIndex >= rowCount) selectedIndex--;
}

// A look-up already started is not cancelled here; fileLookupResult discards its result by the
// present flag or the serial.
static void dropRow(int slot) {
    LIST_ROW& row = listRows[slot];
    if (!row.present) return;
    removeOrdered(slot);
    if (row.lookup == LOOKUP_PENDING) pendingLookups--;
    row.present = false;
}

static void setPlayersCell(int slot) {
    snprintf(listRows[slot].players, sizeof listRows[slot].players, "[%d/%d]",
             serverTable.players[slot], serverTable.maxPlayers[slot]);
}

static void setListStatusLine() {
    snprintf(statusLine, sizeof statusLine, " %u Servers in list", serviceStats.openConnections);
}

// Changes the sort key without moving the row, so callers take a listed row out of the order
// first. The last byte is forced to zero because strcasecmp needs an end.
static void setNameCell(int slot) {
    LIST_ROW& row = listRows[slot];
    memcpy(row.name, serverTable.name[slot], SERVER_NAME_FIELD);
    row.name[SERVER_NAME_FIELD - 1] = 0;
}

static void setDetailCells(int slot) {
    LIST_ROW& row = listRows[slot];
    // At most four characters are taken, so "1." with them and the closing zero needs seven of the
    // eight bytes.
    snprintf(row.version, sizeof row.version, "1.%.4s", serverTable.version[slot]);
    row.game = gameNames[gameType(serverTable.flags[slot])];
}

// Leaves present, serial and lookup to notifyRowAdded.
static void fillRow(int slot) {
    LIST_ROW& row = listRows[slot];
    setNameCell(slot);
    row.ip = serverTable.ip[slot];
    NET_ADDRESS address{};
    address.family = NET_FAMILY_IP;
    address.ip = serverTable.ip[slot];
    address.port = serverTable.port[slot];
    const char* text = netAddrToText(&address, true);
    snprintf(row.address, sizeof row.address, "%s", text ? text : "");
    setDetailCells(slot);
    setPlayersCell(slot);
    snprintf(row.hostCell, sizeof row.hostCell, "%s", ROW_RESOLVING);
}

// A second add for a slot replaces its row.
void notifyRowAdded(int slot) {
    // Events are ignored while the window is closed, since openServerList reads the whole table
    // again.
    if (!serverListWindow || slot < 0 || slot >= MAX_SERVERS) return;
    // Has to come before fillRow, which overwrites the old name that the removal searches by.
    dropRow(slot);
    LIST_ROW& row = listRows[slot];
    fillRow(slot);
    row.present = true;
    row.serial = ++nextSerial;
    row.lookup = LOOKUP_PENDING;
    pendingLookups++;
    insertOrdered(slot);
    setListStatusLine();
    markDirty();
}

// The address and its look-up stay: the key of an entry never changes.
void notifyRowChanged(int slot, uint8_t changed) {
    if (!serverListWindow || slot < 0 || slot >= MAX_SERVERS) return;
    if (!listRows[slot].present) return;
    // A rename is a removal under the old name and an insertion under the new one; changing the
    // name in place would break the order the binary search relies on.
    if (changed & ENTRY_NAME) {
        removeOrdered(slot);
        setNameCell(slot);
        insertOrdered(slot);
    }
    if (changed & ENTRY_DETAILS) setDetailCells(slot);
    // Done whatever the flags say, so notifyRowUpdated needs no branch of its own here.
    setPlayersCell(slot);
    markDirty();
}

void notifyRowUpdated(int slot) { notifyRowChanged(slot, ENTRY_PLAYERS); }

void notifyRowDeleted(int slot) {
    if (!serverListWindow || slot < 0 || slot >= MAX_SERVERS) return;
    dropRow(slot);
    setListStatusLine();
    markDirty();
}

void uiOnEntryEvent(const ENTRY_EVENT& event) {
    switch (event.kind) {
        case ENTRY_ADDED: notifyRowAdded(event.slot); break;
        case ENTRY_CHANGED: notifyRowChanged(event.slot, event.changed); break;
        case ENTRY_REMOVED: notifyRowDeleted(event.slot); break;
    }
}

int serverListRowCount() { return serverListWindow ? rowCount : 0; }

int serverListRowSlot(int index) {
    return serverListWindow && index >= 0 && index < rowCount ? rowOrder[index] : -1;
}

// Null for a closed window, an absent row or an unknown column. The text is not a copy: it changes
// when the row's cells are next written.
const char* serverListCell(int slot, int column) {
    if (!serverListWindow || slot < 0 || slot >= MAX_SERVERS || !listRows[slot].present)
        return nullptr;
    const LIST_ROW& row = listRows[slot];
    switch (column) {
        case 0: return row.name;
        case 1: return row.address;
        case 2: return row.hostCell;
        case 3: return row.version;
        case 4: return row.game;
        case 5: return row.players;
        default: return nullptr;
    }
}

const char* serverListStatusLine() { return statusLine; }

// ---- opening and closing ------------------------------------------------------------

static void clearRows() {
    // A row is present exactly while its slot is in rowOrder, so walking the order reaches every
    // one without a sweep of the table.
    for (int index = 0; index < rowCount; index++) listRows[rowOrder[index]].present = false;
    rowCount = 0;
    pendingLookups = 0;
    topIndex = 0;
    selectedIndex = -1;
    statusLine[0] = 0;
}

// Starts with every announced entry, local and mirrored, in slot order.
void openServerList() {
    if (serverListWindow) return;
    clearRows();
    // Set before the loop, as notifyRowAdded does nothing while this is null.
    serverListWindow = &listPlace;
    raisePanel(PANEL_LIST);
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverListWindow) break;
        if (serverTable.inUse[slot] && serverTable.port[slot] != 0) notifyRowAdded(slot);
    }
    // Selected only after the filling; an earlier selection would be pushed down by each insert
    // above it.
    if (serverListWindow && rowCount > 0) selectedIndex = 0;
}

// Look-ups already being resolved go on; their results are taken later by serviceRowLookups and
// thrown away.
void closeServerList() {
    if (!serverListWindow) return;
    dropQueuedLookups();
    clearRows();
    serverListWindow = nullptr;
    dropPanel(PANEL_LIST);
}

// ---- reverse look-ups -----------------------------------------------------------------

static int visibleRows() { return listPlace.height > 4 ? listPlace.height - 4 : 1; }

// Asked again for each look-up, so scrolling changes which rows are queued next.
static int nextPendingSlot() {
    // Rows on screen first, then the rest in display order.
    int end = topIndex + visibleRows() < rowCount ? topIndex + visibleRows() : rowCount;
    for (int index = topIndex; index < end; index++)
        if (listRows[rowOrder[index]].lookup == LOOKUP_PENDING) return rowOrder[index];
    for (int index = 0; index < rowCount; index++)
        if (listRows[rowOrder[index]].lookup == LOOKUP_PENDING) return rowOrder[index];
    return -1;
}

static void fileLookupResult(const UI_LOOKUP& result) {
    if (!serverListWindow || result.slot < 0 || result.slot >= MAX_SERVERS) return;
    LIST_ROW& row = listRows[result.slot];
    // A row deleted or replaced meanwhile has another serial.
    if (!row.present || row.serial != result.serial) return;
    snprintf(row.hostCell, sizeof row.hostCell, "%s", result.found ? result.name : ROW_UNKNOWN);
    row.lookup = LOOKUP_DONE;
    markDirty();
}

// Results are taken first because they count against the look-up capacity until then; taking them
// makes room for the new requests below.
void serviceRowLookups() {
    UI_LOOKUP result;
    while (takeLookupResult(&result)) fileLookupResult(result);
    // startLookup returns silently when there is no room, which would leave a row marked running
    // with no result to come, so room is checked first.
    while (serverListWindow && pendingLookups > 0 && lookupHasRoom()) {
        int slot = nextPendingSlot();
        if (slot < 0) {
            pendingLookups = 0;
            return;
        }
        LIST_ROW& row = listRows[slot];
        // Covers the wait in the request queue too, so nextPendingSlot does not pick the row
        // twice.
        row.lookup = LOOKUP_RUNNING;
        pendingLookups--;
        startLookup(slot, row.serial, row.ip);
    }
}

// ---- drawing and keys -------------------------------------------------------------------

static void columnWidths(int inner, int widths[6]) {
    int available = inner - 5;  // one space between columns
    int small = 0;
    for (int column = 3; column < 6; column++) {
        int share = available * listColumns[column].pixels / 600;
        widths[column] = share > listColumns[column].minimum ? share : listColumns[column].minimum;
        small += widths[column];
    }
    int big = (available - small) / 3;
    // In a very narrow window the columns keep one cell each and may together be wider than the
    // window.
    for (int column = 0; column < 3; column++) widths[column] = big > 1 ? big : 1;
    // What the division leaves goes to the last column, so rows span the window.
    int left = available - small - 3 * widths[0];
    if (left > 0) widths[5] += left;
}

// Ten rows with four visible and row 7 selected move the top from 0 to 4. In an empty list the
// selection becomes -1 and the top 0.
static void keepSelectionVisible() {
    int rows = visibleRows();
    if (selectedIndex >= rowCount) selectedIndex = rowCount - 1;
    if (selectedIndex >= 0) {
        if (selectedIndex < topIndex) topIndex = selectedIndex;
        if (selectedIndex >= topIndex + rows) topIndex = selectedIndex - rows + 1;
    }
    if (topIndex > rowCount - rows) topIndex = rowCount - rows;
    if (topIndex < 0) topIndex = 0;
}

static void drawRow(int y, int left, const int widths[6], int index) {
    int slot = rowOrder[index];
    unsigned attributes = index == selectedIndex ? A_REVERSE : A_NORMAL;
    int x = left;
    for (int column = 0; column < 6; column++) {
        drawText(y, x, widths[column], serverListCell(slot, column), listColumns[column].align,
                 attributes);
        x += widths[column];
        // The gap is drawn with the row's attributes, so the reversed bar of the selected row has
        // no holes.
        if (column < 5) drawText(y, x++, 1, "", ALIGN_LEFT, attributes);
    }
    addHotspot(y, left, x - left, ACT_LIST_ROW, index);
}

void drawServerList(bool focused) {
    // Taken anew at each drawing, before visibleRows is used, so a resized terminal takes effect
    // here.
    listPlace = UI_RECT{0, 0, screenRows(), screenColumns()};
    addHotspot(listPlace.top, listPlace.left, listPlace.width, ACT_FOCUS_LIST, 0,
               listPlace.height);
    drawFrame(listPlace, "Active Server List", focused, false);
    addHotspot(listPlace.top, listPlace.left + listPlace.width - 4, 3, ACT_LIST_CLOSE, 0);
    int widths[6];
    int left = listPlace.left + 1;
    columnWidths(listPlace.width - 2, widths);
    int x = left;
    for (int column = 0; column < 6; column++) {
        drawText(listPlace.top + 1, x, widths[column], listColumns[column].title,
                 listColumns[column].align, A_BOLD | A_UNDERLINE);
        x += widths[column] + 1;
    }
    // Key handlers change the selection alone; the view catches up here, before the rows are
    // drawn.
    keepSelectionVisible();
    int rows = visibleRows();
    for (int line = 0; line < rows && topIndex + line < rowCount; line++)
        drawRow(listPlace.top + 2 + line, left, widths, topIndex + line);
    drawText(listPlace.top + listPlace.height - 2, left, listPlace.width - 2, statusLine,
             ALIGN_LEFT, A_NORMAL);
}

static void moveSelection(int by) {
    if (rowCount == 0) return;
    // With nothing selected the move counts from the first row shown.
    int target = (selectedIndex < 0 ? topIndex : selectedIndex) + by;
    if (target < 0) target = 0;
    if (target >= rowCount) target = rowCount - 1;
    selectedIndex = target;
    markDirty();
}

bool serverListKey(int key) {
    int page = visibleRows();
    switch (key) {
        case KEY_UP: moveSelection(-1); return true;
        case KEY_DOWN: moveSelection(1); return true;
        case KEY_PPAGE: moveSelection(-page); return true;
        case KEY_NPAGE: moveSelection(page); return true;
        // A step of MAX_SERVERS is longer than the list can be, so the clamping in moveSelection
        // lands on the first or last row.
        case KEY_HOME: moveSelection(-MAX_SERVERS); return true;
        case KEY_END: moveSelection(MAX_SERVERS); return true;
        case 27:
        case 'q':
        case 'Q': closeServerList(); return true;
        default: return false;
    }
}

// Mouse wheel and row clicks.
void scrollServerList(int rows) {
    topIndex += rows;
    if (topIndex > rowCount - visibleRows()) topIndex = rowCount - visibleRows();
    if (topIndex < 0) topIndex = 0;
    // The selection is dragged along with the view; otherwise keepSelectionVisible would scroll
    // back at the next drawing. With ten visible rows of thirty, row 2 selected and a scroll of 3,
    // the top and the selection both become 3.
    if (selectedIndex >= 0 && selectedIndex < topIndex) selectedIndex = topIndex;
    if (selectedIndex >= topIndex + visibleRows()) selectedIndex = topIndex + visibleRows() - 1;
    markDirty();
}

void selectServerListRow(int index) {
    if (index >= 0 && index < rowCount) selectedIndex = index;
    markDirty();
}

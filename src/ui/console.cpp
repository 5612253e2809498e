// The terminal side of the operator console: choosing interactive or
// headless, the stacking of the open windows, drawing primitives, the tray
// line and the terminal title, keys and mouse, the close question, the
// fatal message box, and giving the terminal back on every way out. Main thread; its
// signal handlers only set flags.
#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <term.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ui/console.h"

bool consoleActive = false;
UI_REQUESTS uiRequests;

static bool terminalUp;
static bool screenDirty;
static UI_PANEL panelStack[3];
static int stackDepth;
static const char* questionText;  // null while no question is open
static bool questionOnNo;
static int cursorY = -1, cursorX = -1;

struct UI_HOTSPOT {
    int top, left, height, width;
    UI_ACTION action;
    int argument;
};
constexpr int MAX_HOTSPOTS = 1024;
static UI_HOTSPOT hotspots[MAX_HOTSPOTS];
static int hotspotCount;

enum TITLE_MODE : uint8_t { TITLE_NONE, TITLE_STATUS_LINE, TITLE_OSC };
static TITLE_MODE titleMode;
static char shownTitle[TRAY_TIP_SIZE];
static bool titleStack;  // an xterm-like terminal, which keeps a stack of titles

// Ctrl-Z: set by the handler, carried out by pumpConsole.
static volatile sig_atomic_t suspendRequested;
static bool suspendCaught;

constexpr int DOUBLE_CLICK_MS = 400;
static uint32_t lastTrayPress;
static bool trayPressed;  // lastTrayPress holds a first click

// ---- window stacking ----------------------------------------------------------

void dropPanel(UI_PANEL panel) {
    int kept = 0;
    for (int index = 0; index < stackDepth; index++)
        if (panelStack[index] != panel) panelStack[kept++] = panelStack[index];
    stackDepth = kept;
    markDirty();
}

void raisePanel(UI_PANEL panel) {
    dropPanel(panel);
    panelStack[stackDepth++] = panel;
}

void markDirty() { screenDirty = true; }

// ---- drawing primitives ---------------------------------------------------------------

static void writeToTerminal(const char* text) {
    ssize_t written = write(STDOUT_FILENO, text, strlen(text));
    (void)written;  // a terminal that went away is noticed by the input side
}

int screenRows() { return terminalUp && LINES > 1 ? LINES - 1 : 24; }
int screenColumns() { return terminalUp && COLS > 0 ? COLS : 80; }

UI_RECT centredRect(int height, int width) {
    int rowCount = screenRows(), columnCount = screenColumns();
    int top = rowCount > height ? (rowCount - height) / 2 : 0;
    int left = columnCount > width ? (columnCount - width) / 2 : 0;
    return UI_RECT{top, left, height, width};
}

static void putCell(int y, int x, chtype c) {
    if (!terminalUp || y < 0 || y >= LINES || x < 0 || x >= COLS) return;
    // The last cell of the screen would scroll on some terminals.
    if (y == LINES - 1 && x == COLS - 1) return;
    mvaddch(y, x, c);
}

static char printable(char c) { return c >= 32 && c <= 126 ? c : '?'; }

void drawText(int y, int x, int width, const char* text, UI_ALIGN align, unsigned attributes) {
    if (width <= 0) return;
    if (!text) text = "";
    int length = static_cast<int>(strlen(text));
    int shown = length < width ? length : width;
    int start = align == ALIGN_RIGHT ? width - shown : align == ALIGN_CENTRE ? (width - shown) / 2 : 0;
    for (int column = 0; column < width; column++) {
        int at = column - start;
        char c = at >= 0 && at < shown ? printable(text[at]) : ' ';
        putCell(y, x + column, static_cast<unsigned char>(c) | attributes);
    }
}

void drawFrame(const UI_RECT& place, const char* caption, bool focused, bool minimiseBox) {
    unsigned attributes = focused ? A_BOLD : A_NORMAL;
    int bottom = place.top + place.height - 1, right = place.left + place.width - 1;
    for (int y = place.top + 1; y < bottom; y++) {
        putCell(y, place.left, ACS_VLINE | attributes);
        drawText(y, place.left + 1, place.width - 2, "", ALIGN_LEFT, A_NORMAL);
        putCell(y, right, ACS_VLINE | attributes);
    }
    for (int x = place.left + 1; x < right; x++) {
        putCell(place.top, x, ACS_HLINE | attributes);
        putCell(bottom, x, ACS_HLINE | attributes);
    }
    putCell(place.top, place.left, ACS_ULCORNER | attributes);
    putCell(place.top, right, ACS_URCORNER | attributes);
    putCell(bottom, place.left, ACS_LLCORNER | attributes);
    putCell(bottom, right, ACS_LRCORNER | attributes);
    char title[128];
    snprintf(title, sizeof title, " %s ", caption);
    drawText(place.top, place.left + 2, static_cast<int>(strlen(title)), title, ALIGN_LEFT,
             attributes | (focused ? A_REVERSE : 0));
    drawText(place.top, right - 3, 3, "[X]", ALIGN_LEFT, attributes);
    if (minimiseBox) drawText(place.top, right - 6, 3, "[_]", ALIGN_LEFT, attributes);
}

void drawHeading(int y, const UI_RECT& place, const char* heading) {
    for (int x = place.left + 1; x < place.left + place.width - 1; x++) putCell(y, x, ACS_HLINE);
    drawText(y, place.left + 2, static_cast<int>(strlen(heading)), heading, ALIGN_LEFT, A_BOLD);
}

// A push button: "[" text "]" across the width; the character at
// hotkeyIndex is underlined as the key hint.
void drawButton(int y, int x, int width, const char* text, int hotkeyIndex, bool focused,
                UI_ACTION action) {
    if (width < 2) return;
    unsigned attributes = focused ? A_REVERSE : A_NORMAL;
    putCell(y, x, '[' | attributes);
    drawText(y, x + 1, width - 2, text, ALIGN_CENTRE, attributes);
    putCell(y, x + width - 1, ']' | attributes);
    int length = static_cast<int>(strlen(text));
    if (hotkeyIndex >= 0 && hotkeyIndex < length && length <= width - 2) {
        int at = x + 1 + (width - 2 - length) / 2 + hotkeyIndex;
        putCell(y, at, static_cast<unsigned char>(printable(text[hotkeyIndex])) | attributes |
                           A_UNDERLINE);
    }
    addHotspot(y, x, width, action, 0);
}

void addHotspot(int y, int x, int width, UI_ACTION action, int argument, int height) {
    if (hotspotCount >= MAX_HOTSPOTS) return;
    hotspots[hotspotCount++] = UI_HOTSPOT{y, x, height, width, action, argument};
}

void placeCursor(int y, int x) {
    cursorY = y;
    cursorX = x;
}

// ---- the tray line, the title and the question -------------------------------------------

static void drawTrayLine() {
    int y = LINES - 1;
    drawText(y, 0, COLS, "", ALIGN_LEFT, A_REVERSE);
    drawText(y, 1, COLS - 1, trayTip, ALIGN_LEFT, A_REVERSE);
    if (!statusWindowVisible && COLS > 60)
        drawText(y, COLS - 24, 23, "Enter: status window", ALIGN_RIGHT, A_REVERSE);
    addHotspot(y, 0, COLS, ACT_TRAY, 0);
}

static void chooseTitleMode() {
    const char* term = getenv("TERM");
    char* toStatus = tigetstr(const_cast<char*>("tsl"));
    titleStack = term && (strncmp(term, "xterm", 5) == 0 || strncmp(term, "screen", 6) == 0 ||
                          strncmp(term, "tmux", 4) == 0 || strncmp(term, "rxvt", 4) == 0);
    if (tigetflag(const_cast<char*>("hs")) > 0 && toStatus && toStatus != reinterpret_cast<char*>(-1))
        titleMode = TITLE_STATUS_LINE;
    else if (titleStack)
        titleMode = TITLE_OSC;
    else
        titleMode = TITLE_NONE;
}

static void writeTitle() {
    if (titleMode == TITLE_NONE || strcmp(shownTitle, trayTip) == 0) return;
    char text[256];
    if (titleMode == TITLE_STATUS_LINE) {
        char* toStatus = tigetstr(const_cast<char*>("tsl"));
        char* fromStatus = tigetstr(const_cast<char*>("fsl"));
        if (!fromStatus || fromStatus == reinterpret_cast<char*>(-1))
            fromStatus = const_cast<char*>("\007");
        snprintf(text, sizeof text, "%s%s%s", tiparm(toStatus, 0), trayTip, fromStatus);
    } else {
        snprintf(text, sizeof text, "\033]0;%s\007", trayTip);
    }
    writeToTerminal(text);
    snprintf(shownTitle, sizeof shownTitle, "%s", trayTip);
}

// The title the terminal had before is kept on its own title stack (where
// it has one), so every way out, and a suspend, can give it back.
static void saveTitle() {
    if (titleMode != TITLE_NONE && titleStack) writeToTerminal("\033[22;0t");
}

static void giveTitleBack() {
    if (titleMode == TITLE_NONE) return;
    if (titleStack) {
        writeToTerminal("\033[23;0t");
    } else if (titleMode == TITLE_STATUS_LINE) {
        char* disable = tigetstr(const_cast<char*>("dsl"));
        if (disable && disable != reinterpret_cast<char*>(-1)) writeToTerminal(disable);
    }
    shownTitle[0] = 0;
}

void askYesNo(const char* question) {
    questionText = question;
    questionOnNo = false;
    markDirty();
}

bool questionOpen() { return questionText != nullptr; }

static void drawQuestion() {
    int width = static_cast<int>(strlen(questionText)) + 8;
    if (width < 30) width = 30;
    UI_RECT place = centredRect(7, width);
    drawFrame(place, "Quillrun List Server", true, false);
    drawText(place.top + 2, place.left + 2, width - 4, questionText, ALIGN_CENTRE, A_NORMAL);
    int middle = place.left + width / 2;
    drawButton(place.top + 4, middle - 10, 9, "Yes", 0, !questionOnNo, ACT_ANSWER_YES);
    drawButton(place.top + 4, middle + 1, 9, "No", 0, questionOnNo, ACT_ANSWER_NO);
}

static void answerQuestion(bool yes) {
    questionText = nullptr;
    markDirty();
    answerCloseQuestion(yes);
}

static void questionKey(int key) {
    switch (key) {
        case 'y':
        case 'Y': answerQuestion(true); break;
        case 'n':
        case 'N':
        case 27: answerQuestion(false); break;
        case '\n':
        case '\r':
        case KEY_ENTER: answerQuestion(!questionOnNo); break;
        case '\t':
        case KEY_LEFT:
        case KEY_RIGHT:
            questionOnNo = !questionOnNo;
            markDirty();
            break;
        default: break;
    }
}

// ---- drawing the whole screen -------------------------------------------------------------

static void drawPanel(UI_PANEL panel, bool focused) {
    switch (panel) {
        case PANEL_STATUS: drawStatusWindow(focused); break;
        case PANEL_LIST: drawServerList(focused); break;
        case PANEL_DIALOG: drawHostNameDialog(focused); break;
    }
}

// Everything is composed afresh; curses sends the terminal only the cells
// that differ from what it shows, so unchanged fields are not repainted.
static void drawConsole() {
    hotspotCount = 0;
    cursorY = cursorX = -1;
    erase();
    for (int index = 0; index < stackDepth; index++)
        drawPanel(panelStack[index], index == stackDepth - 1 && !questionText);
    drawTrayLine();
    if (questionText) drawQuestion();
    if (cursorY >= 0 && cursorY < LINES && cursorX >= 0 && cursorX < COLS) {
        move(cursorY, cursorX);
        curs_set(1);
    } else {
        curs_set(0);
    }
    refresh();
    writeTitle();
    screenDirty = false;
}

void drawConsoleIfDirty() {
    if (terminalUp && screenDirty) drawConsole();
}

// ---- actions, keys and the mouse ----------------------------------------------------------

void runAction(UI_ACTION action, int argument) {
    markDirty();
    switch (action) {
        case ACT_NONE: break;
        case ACT_FOCUS_STATUS: raisePanel(PANEL_STATUS); break;
        case ACT_FOCUS_LIST: raisePanel(PANEL_LIST); break;
        case ACT_FOCUS_DIALOG:
        case ACT_DIALOG_EDIT: raisePanel(PANEL_DIALOG); break;
        case ACT_TRAY: showStatusWindow(); break;
        case ACT_MINIMISE: minimiseStatusWindow(); break;
        case ACT_CLOSE: requestClose(); break;
        // Pressing either button while its window is open does nothing.
        case ACT_HOST_BUTTON: if (!hostNameDialog) openHostNameDialog(); break;
        case ACT_SHOW_LIST: if (!serverListWindow) openServerList(); break;
        case ACT_LIST_CLOSE: closeServerList(); break;
        case ACT_LIST_ROW:
            raisePanel(PANEL_LIST);
            selectServerListRow(argument);
            break;
        case ACT_DIALOG_OK: confirmHostNameDialog(); break;
        case ACT_DIALOG_CANCEL: closeHostNameDialog(); break;
        case ACT_ANSWER_YES: answerQuestion(true); break;
        case ACT_ANSWER_NO: answerQuestion(false); break;
    }
}

static const UI_HOTSPOT* hotspotAt(int y, int x) {
    for (int index = hotspotCount - 1; index >= 0; index--) {
        const UI_HOTSPOT& spot = hotspots[index];
        if (y >= spot.top && y < spot.top + spot.height && x >= spot.left &&
            x < spot.left + spot.width)
            return &spot;
    }
    return nullptr;
}

static bool trayDoubleClick() {
    uint32_t now = monotonicMs();
    bool quick = trayPressed && now - lastTrayPress < DOUBLE_CLICK_MS;
    trayPressed = !quick;
    lastTrayPress = now;
    return quick;
}

static void handleClick(int x, int y) {
    const UI_HOTSPOT* spot = hotspotAt(y, x);
    if (!spot) return;
    if (questionText) {
        if (spot->action == ACT_ANSWER_YES || spot->action == ACT_ANSWER_NO)
            runAction(spot->action, 0);
        return;
    }
    // A single click on the tray line does nothing.
    if (spot->action == ACT_TRAY) {
        if (trayDoubleClick()) runAction(ACT_TRAY, 0);
        return;
    }
    runAction(spot->action, spot->argument);
}

// ---- mouse reports ----------------------------------------------------------------------
//
// The terminal's own reports are read here rather than through curses,
// whose click resolution either waits for more input or, when several
// reports arrive in one read, keeps only the last. SGR reports
// (ESC [ < b ; x ; y M or m) are asked for; the older form (ESC [ M and
// three bytes) is understood too. Either may reach us after curses has
// matched the terminal's mouse key prefix, as KEY_MOUSE.

enum MOUSE_KIND : uint8_t { MOUSE_IGNORED, MOUSE_CLICK, MOUSE_WHEEL_UP, MOUSE_WHEEL_DOWN };

struct UI_MOUSE {
    MOUSE_KIND kind;
    int x, y;
};

constexpr int KEY_CONSOLE_MOUSE = KEY_MAX + 1;
static UI_MOUSE lastMouse;

static MOUSE_KIND mouseKind(int button, bool release) {
    if (button & 64) return button & 1 ? MOUSE_WHEEL_DOWN : MOUSE_WHEEL_UP;
    if (button & 32) return MOUSE_IGNORED;  // motion
    return release && (button & 3) == 0 ? MOUSE_CLICK : MOUSE_IGNORED;
}

static int readSgrReport(int first) {
    int numbers[3] = {0, 0, 0};
    int field = 0;
    int c = first;
    for (int length = 0; length < 24; length++, c = getch()) {
        if (c >= '0' && c <= '9') {
            // No real report comes near this; larger numbers must not overflow.
            if (numbers[field] < 100000) numbers[field] = numbers[field] * 10 + (c - '0');
        } else if (c == ';' && field < 2) {
            field++;
        } else if ((c == 'M' || c == 'm') && field == 2) {
            lastMouse = UI_MOUSE{mouseKind(numbers[0], c == 'm'), numbers[1] - 1, numbers[2] - 1};
            return KEY_CONSOLE_MOUSE;
        } else {
            break;
        }
    }
    lastMouse = UI_MOUSE{MOUSE_IGNORED, 0, 0};
    return KEY_CONSOLE_MOUSE;
}

static int readOldReport(int first) {
    int button = first, x = getch(), y = getch();
    if (button == ERR || x == ERR || y == ERR) {
        lastMouse = UI_MOUSE{MOUSE_IGNORED, 0, 0};
        return KEY_CONSOLE_MOUSE;
    }
    button -= 32;
    // This form does not say which button was let go: take it as the left.
    bool release = (button & 3) == 3;
    lastMouse = UI_MOUSE{mouseKind(release ? button & ~3 : button, release), x - 33, y - 33};
    return KEY_CONSOLE_MOUSE;
}

static int readMouseBody(int first) {
    if (first == '<') return readSgrReport(getch());
    if (first >= '0' && first <= '9') return readSgrReport(first);
    return readOldReport(first);
}

// The next key, KEY_CONSOLE_MOUSE with lastMouse filled, or ERR.
static int readInput() {
    int key = getch();
    if (key == KEY_MOUSE) return readMouseBody(getch());
    if (key != 27) return key;
    int next = getch();
    if (next == ERR) return 27;
    if (next != '[') {
        ungetch(next);
        return 27;
    }
    int third = getch();
    if (third == '<') return readSgrReport(getch());
    if (third == 'M') return readOldReport(getch());
    if (third != ERR) ungetch(third);
    return ERR;  // some other sequence: dropped
}

static void handleMouse() {
    if (lastMouse.kind == MOUSE_WHEEL_UP || lastMouse.kind == MOUSE_WHEEL_DOWN) {
        if (serverListWindow && !questionText)
            scrollServerList(lastMouse.kind == MOUSE_WHEEL_UP ? -3 : 3);
        return;
    }
    if (lastMouse.kind == MOUSE_CLICK) handleClick(lastMouse.x, lastMouse.y);
}

static bool isEnter(int key) { return key == '\n' || key == '\r' || key == KEY_ENTER; }

static void handleKey(int key) {
    if (key == KEY_RESIZE) {
        markDirty();
        return;
    }
    if (key == KEY_CONSOLE_MOUSE) {
        handleMouse();
        return;
    }
    if (questionText) {
        questionKey(key);
        return;
    }
    if (key == '\t' && stackDepth > 1) {
        raisePanel(panelStack[0]);
        return;
    }
    bool handled = false;
    if (stackDepth > 0) {
        switch (panelStack[stackDepth - 1]) {
            case PANEL_STATUS: handled = statusWindowKey(key); break;
            case PANEL_LIST: handled = serverListKey(key); break;
            case PANEL_DIALOG: handled = hostNameDialogKey(key); break;
        }
    }
    // Enter is the tray icon's double click.
    if (!handled && isEnter(key) && !statusWindowVisible) runAction(ACT_TRAY, 0);
}

// ---- suspending (Ctrl-Z) ---------------------------------------------------------------

static void onSuspendSignal(int) { suspendRequested = 1; }

// Left alone when whatever started us ignores it.
static void catchSuspend() {
    if (catchSignal(SIGTSTP, onSuspendSignal, true)) suspendCaught = true;
}

static void releaseSuspend() {
    if (!suspendCaught) return;
    signal(SIGTSTP, SIG_DFL);
    suspendCaught = false;
}

// The shell gets its terminal back as it gave it, mouse reports off; on
// continuing, the console takes it again and draws everything afresh.
static void suspendConsole() {
    suspendRequested = 0;
    writeToTerminal("\033[?1006l\033[?1000l");
    giveTitleBack();
    endwin();
    releaseSuspend();
    raise(SIGTSTP);  // stopped here until continued
    catchSuspend();
    writeToTerminal("\033[?1000h\033[?1006h");
    saveTitle();
    clearok(curscr, TRUE);
    markDirty();
}

void pumpConsole() {
    if (!terminalUp) return;
    if (suspendRequested) suspendConsole();
    int key;
    while ((key = readInput()) != ERR) handleKey(key);
    serviceRowLookups();
    drawConsoleIfDirty();
}

// ---- start, fatal box, restore --------------------------------------------------------------

// A terminal type that terminfo does not know, or one without cursor
// addressing, cannot show the console: the service then runs headless.
static bool terminalUsable() {
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return false;
    char* cursorAddress = tigetstr(const_cast<char*>("cup"));
    bool usable = cursorAddress && cursorAddress != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    return usable;
}

void startConsole() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
    if (!terminalUsable() || !newterm(nullptr, stdout, stdin)) {
        const char* term = getenv("TERM");
        fprintf(stderr, "qrserve: terminal type \"%s\" cannot show the console; running without it\n",
                term ? term : "");
        return;
    }
    terminalUp = true;
    consoleActive = true;
    cbreak();  // Ctrl-C stays a signal: the close request
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    chooseTitleMode();
    saveTitle();
    catchSuspend();
    markDirty();
    drawConsoleIfDirty();
    writeToTerminal("\033[?1000h\033[?1006h");  // button reports, SGR form
}

static void drawFatalBox(const char* message) {
    int width = COLS - 4 < 70 ? COLS - 4 : 70;
    if (width < 20) width = 20;
    char messageLines[8][128];
    int count = 0;
    const char* at = message;
    while (*at && count < 8) {
        int length = static_cast<int>(strcspn(at, "\n"));
        int take = length < width - 4 ? length : width - 4;
        snprintf(messageLines[count++], sizeof messageLines[0], "%.*s", take, at);
        at += take;
        if (*at == '\n') at++;
    }
    UI_RECT place = centredRect(count + 6, width);
    hotspotCount = 0;
    drawFrame(place, "Error", true, false);
    for (int line = 0; line < count; line++)
        drawText(place.top + 2 + line, place.left + 2, width - 4, messageLines[line], ALIGN_CENTRE, A_NORMAL);
    drawButton(place.top + count + 3, place.left + (width - 8) / 2, 8, "OK", -1, true, ACT_ANSWER_YES);
    curs_set(0);
    refresh();
}

// Waits for OK (Enter, Space, Esc, O, or a click on it); a quit signal or
// a terminal that went away ends the wait too.
static void waitForOk(const char* message, const volatile sig_atomic_t* quitSignal) {
    int idleReads = 0;
    while (!*quitSignal) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, 250);
        if (ready < 0) continue;  // a signal: look at the flags again
        if (input.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
        if (ready == 0) continue;
        int key = readInput();
        if (key == ERR) {
            if (++idleReads > 20) return;  // readable yet nothing: end of input
            continue;
        }
        idleReads = 0;
        if (key == KEY_RESIZE) {
            erase();
            drawFatalBox(message);
        } else if (isEnter(key) || key == ' ' || key == 27 || key == 'o' || key == 'O') {
            return;
        } else if (key == KEY_CONSOLE_MOUSE && lastMouse.kind == MOUSE_CLICK) {
            const UI_HOTSPOT* spot = hotspotAt(lastMouse.y, lastMouse.x);
            if (spot && spot->action == ACT_ANSWER_YES) return;
        }
    }
}

// The message also goes to standard error once the screen is given back,
// so it stays readable after the console is gone.
void showFatalBox(const char* message, const volatile sig_atomic_t* quitSignal) {
    if (!terminalUp) return;
    questionText = nullptr;
    drawConsole();
    drawFatalBox(message);
    waitForOk(message, quitSignal);
    restoreTerminal();
    fprintf(stderr, "%s\n", message);
}

void restoreTerminal() {
    if (!terminalUp) return;
    writeToTerminal("\033[?1006l\033[?1000l");
    giveTitleBack();
    curs_set(1);
    endwin();
    releaseSuspend();
    terminalUp = false;
    consoleActive = false;
}

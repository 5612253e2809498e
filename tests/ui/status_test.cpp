// The status window's fields and the tray tip: once a second of the clock,
// nothing in the first second, formats of every field, the close request
// and its question, and the host name dialog's OK and Cancel.
#include "support/ui_fixture.h"

#include <curses.h>

#include <initializer_list>

#include "ui/ui_testing.h"

static uint64_t testNow;
static uint64_t testClock() { return testNow; }

class StatusWindow : public ConsoleState {
protected:
    void SetUp() override {
        ConsoleState::SetUp();
        testNow = 13000000000ull;
        setClockSource(testClock);
        refreshStatusAtOnce();
        snprintf(trayTip, sizeof trayTip, "%s", TRAY_TIP_IDLE);
        serviceStats.startTime = testNow;
        snprintf(hostName, sizeof hostName, "%s", "list.example");
        hostAddress = NET_ADDRESS{};
        hostAddress.family = NET_FAMILY_IP;
        hostAddress.ip = 0xC0A80001;
        hostAddress.port = PORT_ASCII;
        showStatusWindow();
    }
    static std::string text(int controlId) { return statusText(controlId); }
    // What the main loop runs each tick: the service's figures, then the window.
    static void refreshSecond() {
        refreshServiceFigures();
        refreshStatus();
    }
};

TEST_F(StatusWindow, NothingInTheFirstSecondThenOncePerSecond) {
    serviceStats.openConnections = 3;
    refreshSecond();
    EXPECT_STREQ(trayTip, "Quillrun List Server");
    EXPECT_EQ(text(1085), "");
    testNow += 1;
    refreshSecond();
    EXPECT_STREQ(trayTip, "Quillrun List Server (3 servers)");
    EXPECT_EQ(text(1085), "3 ");
    serviceStats.openConnections = 4;
    refreshSecond();  // same second: nothing
    EXPECT_STREQ(trayTip, "Quillrun List Server (3 servers)");
    testNow += 1;
    refreshSecond();
    EXPECT_STREQ(trayTip, "Quillrun List Server (4 servers)");
    // A clock set back keeps the refresh going.
    serviceStats.openConnections = 5;
    testNow -= 3600;
    serviceStats.startTime = testNow - 10;
    refreshSecond();
    EXPECT_STREQ(trayTip, "Quillrun List Server (5 servers)");
}

TEST_F(StatusWindow, EveryFieldAndItsFormat) {
    serviceStats.bytesIn = 1000ull * 90061;
    serviceStats.bytesOut = 0x100000000ull;  // wide arithmetic, 32-bit result
    serviceStats.mirroredServers = 2;
    serviceStats.listConnections = 4000000000u;
    serviceStats.dynamicConnections = 5;
    serviceStats.droppedConnections = 6;
    serviceStats.openConnections = 7;
    serviceStats.totalErrors = 8;
    snprintf(hostName, sizeof hostName, "%s", "100%s.example");
    testNow += 90061;  // 1 day, 1 hour, 1 minute, 1 second
    refreshSecond();
    struct CASE {
        int id;
        std::string text;
    };
    const CASE cases[] = {
        {1074, "1 Days, 1:01:01 "},
        {1075, "8000 bps "},
        {1076, std::to_string(static_cast<uint32_t>(0x800000000ull / 90061)) + " bps "},
        {1077, "0 "},
        {1081, "2 "},
        {1083, "7 "},  // the list header alone
        {1078, "4000000000 "},
        {1088, "5 "},
        {1084, "6 "},
        {1085, "7 "},
        {1079, "8 "},
        {1080, "No error "},
        {1086, "100%s.example"},
        {1082, "192.168.0.1 port 10057"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(text(c.id), c.text);
    }
    serviceStats.lastError = "Connection reset by peer";
    testNow += 1;
    refreshSecond();
    EXPECT_EQ(text(1080), "Connection reset by peer ");
}

TEST_F(StatusWindow, HiddenFieldsKeepTheirLastValues) {
    serviceStats.totalErrors = 1;
    testNow += 5;
    refreshSecond();
    minimiseStatusWindow();
    EXPECT_FALSE(statusWindowVisible);
    serviceStats.totalErrors = 2;
    serviceStats.openConnections = 1;
    testNow += 1;
    refreshSecond();
    EXPECT_EQ(text(1079), "1 ");
    EXPECT_STREQ(trayTip, "Quillrun List Server (1 servers)");  // the tip goes on
    showStatusWindow();
    EXPECT_EQ(text(1079), "2 ");
}

TEST_F(StatusWindow, CloseRequestAsksOnlyWithGameServersConnected) {
    serviceStats.mirroredServers = 5;  // mirrored entries alone do not ask
    requestClose();
    EXPECT_FALSE(questionOpen());
    EXPECT_TRUE(uiRequests.quit);
    EXPECT_FALSE(statusWindowVisible);

    uiRequests.quit = false;
    showStatusWindow();
    serviceStats.openConnections = 2;
    requestClose();
    ASSERT_TRUE(questionOpen());
    runAction(ACT_ANSWER_NO, 0);
    EXPECT_FALSE(questionOpen());
    EXPECT_FALSE(uiRequests.quit);
    EXPECT_TRUE(statusWindowVisible);
    requestClose();
    requestClose();  // Ctrl-C again while asked: still one question
    runAction(ACT_ANSWER_YES, 0);
    EXPECT_TRUE(uiRequests.quit);
}

TEST_F(StatusWindow, ButtonsDoNothingWhileTheirWindowIsOpen) {
    runAction(ACT_HOST_BUTTON, 0);
    ASSERT_NE(hostNameDialog, nullptr);
    hostNameDialogKey('x');
    runAction(ACT_HOST_BUTTON, 0);
    EXPECT_EQ(std::string(hostNameDialogText()), std::string(hostName) + "x");
    fillSlot(1, "one", 5001, 0, 8, 0, "a");
    runAction(ACT_SHOW_LIST, 0);
    ASSERT_EQ(serverListRowCount(), 1);
    fillSlot(2, "two", 5002, 0, 8, 0, "a");
    runAction(ACT_SHOW_LIST, 0);  // not refilled
    EXPECT_EQ(serverListRowCount(), 1);
}

TEST_F(StatusWindow, HostNameDialogOkAndCancel) {
    openHostNameDialog();
    EXPECT_STREQ(hostNameDialogText(), "list.example");
    for (int key : std::initializer_list<int>{KEY_BACKSPACE, KEY_BACKSPACE, KEY_BACKSPACE, KEY_BACKSPACE, KEY_BACKSPACE,
                    KEY_BACKSPACE, KEY_BACKSPACE, 'n', 'e', 't', KEY_HOME, KEY_DC, 'L'})
        hostNameDialogKey(key);
    EXPECT_STREQ(hostNameDialogText(), "List.net");
    hostNameDialogKey(27);  // Esc: Cancel
    EXPECT_EQ(hostNameDialog, nullptr);
    EXPECT_FALSE(uiRequests.restart);
    EXPECT_STREQ(uiRequests.hostName, "");
    EXPECT_STREQ(hostName, "list.example");

    openHostNameDialog();  // opens with the name in use, not the abandoned edit
    EXPECT_STREQ(hostNameDialogText(), "list.example");
    hostNameDialogKey('\r');  // OK, unchanged: still a restart
    EXPECT_EQ(hostNameDialog, nullptr);
    EXPECT_TRUE(uiRequests.restart);
    EXPECT_STREQ(uiRequests.hostName, "list.example");
}

TEST_F(StatusWindow, HostNameEditHoldsAtMost254Characters) {
    openHostNameDialog();
    hostNameDialogKey(21);  // Ctrl-U clears the line
    for (int count = 0; count < 300; count++) hostNameDialogKey('a' + count % 26);
    EXPECT_EQ(strlen(hostNameDialogText()), 254u);
    hostNameDialogKey(1);  // a control character is not text
    confirmHostNameDialog();
    EXPECT_EQ(strlen(uiRequests.hostName), 254u);
}

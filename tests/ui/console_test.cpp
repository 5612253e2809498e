// The console end to end: the real qrserve on a terminal, driven by keys
// and read back from the screen, with game servers on loopback sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "support/console_fixture.h"
#include "support/qrtest.h"

// Each test starts its console on loopback addresses that no other test of this fixture uses, so
// two runs never compete for the same ports. A directory entry lasts only as long as its game
// server's connection, which is why the sockets are kept open here until the end of the test.
class Console : public ::testing::Test {
protected:
    void TearDown() override {
        // Both processes are stopped before the sockets close, so the console does not handle a
        // burst of lost connections on its way out.
        stopQrserve(&peer);
        stopConsoleRun(&run);
        for (int fd : gameServers) close(fd);
    }
    // The player limit is fixed at 16, so rows made here end in "[n/16]". A failed registration
    // gives a negative value that is not recorded; callers have to check for it.
    int addGameServer(uint16_t port, const std::string& name, uint8_t players, uint8_t flags = 2) {
        int fd = registerGameServer(run.ip, port, name, players, 16, flags);
        if (fd >= 0) gameServers.push_back(fd);
        return fd;
    }
    // Waits until the line holding label shows text (spaces squeezed).
    bool lineShows(const std::string& label, const std::string& text) {
        // Polls for up to 3 seconds, because the screen is redrawn some time after the event that
        // changes it.
        return waitUntil([&] { return lineHas(run, label, text); }, 3000);
    }
    CONSOLE_RUN run;
    QRSERVE_PROCESS peer;  // a servernet peer, when a test needs one
    std::vector<int> gameServers;
};

TEST_F(Console, TrayLineAndStatusWindow) {
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.1"));
    std::vector<std::string> lines = screenLines(run);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Quillrun List Server"), std::string::npos);
    ASSERT_GE(addGameServer(5000, "Quill Arena", 3), 0);
    ASSERT_TRUE(waitForScreen(run, "Quillrun List Server (1 servers)"));
    EXPECT_NE(screenLines(run).back().find("Quillrun List Server (1 servers)"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return paneTitle(run) == "Quillrun List Server (1 servers)"; }, 3000))
        << paneTitle(run);
    EXPECT_EQ(screenText(run).find("Up time"), std::string::npos);  // hidden at start

    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Up time"));
    struct CASE {
        const char* label;
        const char* shown;
    };
    // The texts are compared with runs of spaces squeezed to one. A trailing space ends a number,
    // so "Servers in list 1 " does not match a count of 10. The up time stops before the seconds,
    // which keep running.
    const CASE cases[] = {
        {"Up time", "Up time 0 Days, 0:00:"},
        {"Input bandwidth", " bps "},
        {"Output bandwidth", " bps "},
        {"Server name", "Server name [ 127.0.5.1 ]"},
        {"Server address", "Server address 127.0.5.1 port 10057 "},
        {"Servers in list", "Servers in list 1 "},
        {"Mirrored servers", "Mirrored servers 0 "},
        {"Server list packet size", "Server list packet size 25 "},  // header and one entry
        {"Total list requests serviced", "Total list requests serviced 0 "},
        {"Total dynamic servers serviced", "Total dynamic servers serviced 1 "},
        {"Dropped server connections", "Dropped server connections 0 "},
        {"Open dynamic server connections", "Open dynamic server connections 1 "},
        {"Total erors encountered", "Total erors encountered 0 "},
        {"Last error string", "Last error string No error "},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(lineShows(c.label, c.shown)) << lineWith(run, c.label);
    }
    std::string screen = screenText(run);
    for (const char* text : {"  General  ", "  List Server  ", "Show Server List"})
        EXPECT_NE(screen.find(text), std::string::npos) << text;
    // A list request shows up within a second or so.
    fetch(run.ip, 10053);
    // The table above found this counter at 0, so 1 is the fetch just made.
    EXPECT_TRUE(lineShows("Total list requests serviced", "serviced 1 "));

    sendKeys(run, {"m"});  // minimise: hidden, not closed
    ASSERT_TRUE(waitForNoScreen(run, "Up time"));
    EXPECT_TRUE(isListening(run.ip, 10053));
    sendKeys(run, {"Enter"});
    EXPECT_TRUE(waitForScreen(run, "Up time"));
}

TEST_F(Console, ServerListWindowFollowsTheDirectory) {
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.2"));
    // Registered out of order and in mixed case on purpose: the expected order alpha, Bravo,
    // Charlie is neither the order of arrival nor byte order, which would put alpha last. The last
    // argument sets the flags behind the Game column: 0 shows as Unknown, 2 as Battle and 6 as
    // CTF.
    int charlie = addGameServer(5003, "Charlie", 1, 0);
    int alpha = addGameServer(5001, "alpha", 3, 2);
    int bravo = addGameServer(5002, "Bravo", 2, 6);
    ASSERT_TRUE(charlie >= 0 && alpha >= 0 && bravo >= 0);
    ASSERT_TRUE(waitForScreen(run, "(3 servers)"));
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Show Server List"));
    sendKeys(run, {"s"});
    ASSERT_TRUE(waitForScreen(run, "Active Server List"));
    ASSERT_TRUE(waitForScreen(run, " 3 Servers in list"));
    // Registered from 127.0.0.1, which /etc/hosts names.
    ASSERT_TRUE(waitForNoScreen(run, "< resolving >"));

    std::vector<std::string> lines = screenLines(run);
    // A row that is not found stays at -1 and fails the order check below, because titles has to
    // be at least 0 by then.
    int titles = -1, first = -1, second = -1, third = -1;
    for (int index = 0; index < static_cast<int>(lines.size()); index++) {
        const std::string& line = lines[index];
        // Squeezed, so that the check does not depend on the column widths.
        if (squeezed(line).find("Name Address Host Name Version Game Players") != std::string::npos)
            titles = index;
        if (line.find("alpha ") != std::string::npos) first = index;
        if (line.find("Bravo ") != std::string::npos) second = index;
        if (line.find("Charlie ") != std::string::npos) third = index;
    }
    ASSERT_GE(titles, 0) << screenText(run);
    EXPECT_TRUE(titles < first && first < second && second < third) << screenText(run);
    EXPECT_TRUE(lineHas(run, "alpha ", "alpha 127.0.0.1 port 5001 localhost 1.abcd Battle [3/16] "))
        << lines[first];
    EXPECT_TRUE(lineHas(run, "Bravo ", "Bravo 127.0.0.1 port 5002 localhost 1.abcd CTF [2/16] "))
        << lines[second];
    EXPECT_TRUE(lineHas(run, "Charlie ", "Unknown [1/16] ")) << lines[third];

    // Only the player count is sent again; the limit of 16 has to stay as registered.
    ASSERT_TRUE(sendPlayerCount(alpha, 9));
    EXPECT_TRUE(lineShows("alpha ", "Battle [9/16] ")) << lineWith(run, "alpha ");

    // Closing the connection is what removes the entry. The descriptor also leaves gameServers, or
    // TearDown would close the same number again, by then perhaps in use for something else.
    close(bravo);
    gameServers.erase(std::find(gameServers.begin(), gameServers.end(), bravo));
    EXPECT_TRUE(waitForNoScreen(run, "Bravo "));
    EXPECT_TRUE(waitForScreen(run, " 2 Servers in list"));
    // Removing Bravo must not disturb its neighbours: alpha keeps the updated 9, not the 3 it
    // registered with.
    EXPECT_NE(lineWith(run, "alpha ").find("[9/16]"), std::string::npos);
    EXPECT_NE(lineWith(run, "Charlie ").find("[1/16]"), std::string::npos);

    sendKeys(run, {"Escape"});  // closes the list; the status window stays
    EXPECT_TRUE(waitForNoScreen(run, "Active Server List"));
    EXPECT_TRUE(waitForScreen(run, "Show Server List"));
}

TEST_F(Console, ListWindowScrollsAndFillsTheTerminal) {
    // At 40 lines the list has room for 35 rows, so all 30 servers show without scrolling and
    // srv29 can be waited for below.
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.3", 100, 40));
    for (int index = 0; index < 30; index++) {
        char name[16];
        // Two digits make name order equal to number order, so the rows on screen can be worked
        // out from the index.
        snprintf(name, sizeof name, "srv%02d", index);
        ASSERT_GE(addGameServer(static_cast<uint16_t>(6000 + index), name, 0), 0);
    }
    ASSERT_TRUE(waitForScreen(run, "(30 servers)"));
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Show Server List"));
    sendKeys(run, {"s"});
    ASSERT_TRUE(waitForScreen(run, "srv29"));
    resizeTerminal(run, 90, 20);
    // 19 rows above the tray line: frame, titles, 15 rows, status line,
    // frame; the status line may be drawn before the rows are.
    ASSERT_TRUE(waitUntil([&] {
        std::vector<std::string> lines = screenLines(run);
        std::string screen = screenText(run);
        return lines.size() == 20 && lines[17].find(" 30 Servers in list") != std::string::npos &&
               screen.find("srv14") != std::string::npos && screen.find("srv15") == std::string::npos;
    }, 5000)) << screenText(run);
    std::string screen = screenText(run);
    EXPECT_NE(screen.find("srv14"), std::string::npos);
    EXPECT_EQ(screen.find("srv15"), std::string::npos);
    sendKeys(run, {"NPage"});
    EXPECT_TRUE(waitForScreen(run, "srv15"));
    // The last page holds 15 rows, srv15 to srv29, so srv14 must be gone.
    sendKeys(run, {"End"});
    EXPECT_TRUE(waitForScreen(run, "srv29"));
    EXPECT_TRUE(waitForNoScreen(run, "srv14"));
    sendKeys(run, {"Home"});
    EXPECT_TRUE(waitForScreen(run, "srv00"));
    // From the top, one wheel step moves the list three rows, to srv03 up to srv17: srv17 has come
    // in and srv02 has gone out.
    wheelAt(run, 10, 8, true);
    EXPECT_TRUE(waitForScreen(run, "srv17"));
    EXPECT_TRUE(waitForNoScreen(run, "srv02"));
    // The status line sits three lines from the bottom: 17 of 20 before, 37 of 40 now.
    resizeTerminal(run, 90, 40);
    EXPECT_TRUE(waitUntil([&] { return screenLines(run)[37].find(" 30 Servers in list") != std::string::npos; },
                          3000)) << screenText(run);
}

TEST_F(Console, CloseQuestionThenOrderlyExit) {
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.4"));
    int game = addGameServer(5000, "Quill Arena", 3);
    ASSERT_GE(game, 0);
    ASSERT_TRUE(waitForScreen(run, "(1 servers)"));
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Up time"));
    // With a server in the list, q asks first; the second half of the test shows that an empty
    // list is closed without asking.
    sendKeys(run, {"q"});
    ASSERT_TRUE(waitForScreen(run, "Are you sure you want to close the Quillrun List server?"));
    EXPECT_TRUE(lineHas(run, "Yes", "[ Yes ] [ No ]")) << lineWith(run, "Yes");
    sendKeys(run, {"n"});
    ASSERT_TRUE(waitForNoScreen(run, "Are you sure"));
    EXPECT_TRUE(waitForScreen(run, "Up time"));
    EXPECT_TRUE(isListening(run.ip, 10053));
    // A wait of 0 only looks: -1 means that the console is still running.
    EXPECT_EQ(waitConsoleExit(run, 0), -1);

    close(game);
    gameServers.clear();
    // The count has to reach 0 before q is sent, or the question would come up again and the
    // console would not exit.
    ASSERT_TRUE(waitForScreen(run, "(0 servers)"));
    sendKeys(run, {"q"});
    EXPECT_EQ(waitConsoleExit(run), 0);
    // The log line shows that the exit went through the network shutdown rather than just ending
    // the process.
    std::string log = readFile(run.dir + "/qrserve.log");
    EXPECT_NE(log.find("NET: Closing network system\r\n"), std::string::npos) << log;
}

TEST_F(Console, HostNameDialogCancelThenRestartUnderTheNewName) {
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.5"));
    int game = addGameServer(5000, "Quill Arena", 3);
    ASSERT_GE(game, 0);
    ASSERT_TRUE(waitForScreen(run, "(1 servers)"));
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Up time"));
    sendKeys(run, {"h"});
    ASSERT_TRUE(waitForScreen(run, "List Server Host Name"));
    std::string screen = screenText(run);
    for (const char* text : {"Please enter the host name of the list server", "Host Name: 127.0.5.5",
                             "Cancel", "OK"})
        EXPECT_NE(screen.find(text), std::string::npos) << text;
    // "-l" sends the text as typed characters instead of looking it up as key names.
    sendKeys(run, {"-l", "junk"});
    ASSERT_TRUE(waitForScreen(run, "127.0.5.5junk"));
    sendKeys(run, {"Escape"});
    ASSERT_TRUE(waitForNoScreen(run, "List Server Host Name"));
    // After the cancel nothing may have restarted: the game server's old connection still takes an
    // update, and the old address still listens.
    EXPECT_TRUE(sendPlayerCount(game, 4));
    EXPECT_TRUE(waitForScreen(run, "(1 servers)"));
    EXPECT_TRUE(isListening("127.0.5.5", 10053));
    EXPECT_TRUE(isListening("127.0.5.5", 10058));

    sendKeys(run, {"h"});
    // The trailing space shows that the cancelled "junk" is gone from the field.
    ASSERT_TRUE(waitForScreen(run, "Host Name: 127.0.5.5 "));
    // Empties the field. It is sent apart from the new address, since after "-l" it would be typed
    // as the three characters C-u.
    sendKeys(run, {"C-u"});
    sendKeys(run, {"-l", "127.0.5.6"});
    ASSERT_TRUE(waitForScreen(run, "Host Name: 127.0.5.6"));
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitUntil([] { return isListening("127.0.5.6", 10053) && isListening("127.0.5.6", 10057); },
                          5000));
    // Checked without waiting: once the new address listens, the old one must already be closed.
    EXPECT_FALSE(isListening("127.0.5.5", 10053));
    // The web side moves with the five ports.
    EXPECT_TRUE(waitUntil([] { return isListening("127.0.5.6", 10058); }, 5000));
    EXPECT_FALSE(isListening("127.0.5.5", 10058));
    EXPECT_EQ(readAll(game, 3000), "");  // the local entry's connection was closed
    EXPECT_TRUE(waitForScreen(run, "(0 servers)"));
    EXPECT_TRUE(lineShows("Server name", "Server name [ 127.0.5.6 ]"));
    EXPECT_TRUE(waitForScreen(run, "127.0.5.6 port 10057"));
}

enum WAY_OUT { CLOSE_REQUEST, TERMINATE_SIGNAL, FATAL_ERROR };

// One way of ending the console. The name in what also becomes part of the test's name, ip keeps
// the cases on separate addresses, and status is the exit code expected: 0 for an orderly end, 1
// after a fatal error.
struct WAY_OUT_CASE {
    const char* what;
    WAY_OUT way;
    const char* ip;
    int status;
};

// GoogleTest finds this by overload and prints the case by name; without it a failure would show
// the raw bytes of the struct.
void PrintTo(const WAY_OUT_CASE& c, std::ostream* out) { *out << c.what; }

// Takes the console fixture and its helpers, and adds the parameter.
class ConsoleWayOut : public Console, public ::testing::WithParamInterface<WAY_OUT_CASE> {};

TEST_P(ConsoleWayOut, RestoresTheTerminal) {
    const WAY_OUT_CASE& c = GetParam();
    ASSERT_TRUE(startConsoleRun(&run, c.ip));
    ASSERT_GE(addGameServer(5000, "Quill Arena", 3), 0);  // SIGTERM does not ask
    ASSERT_TRUE(waitForScreen(run, "(1 servers)")) << screenText(run);
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Up time"));
    // All three ways start from the same state, an open status window and one registered server.
    // That server is why q brings up the question and y has to follow.
    if (c.way == CLOSE_REQUEST) {
        sendKeys(run, {"q"});
        ASSERT_TRUE(waitForScreen(run, "Are you sure"));
        sendKeys(run, {"y"});
    } else if (c.way == TERMINATE_SIGNAL) {
        kill(consolePid(run), SIGTERM);
    } else {
        // The fatal error is provoked through the host name dialog: accepting a name that cannot
        // be resolved makes the restart fail.
        sendKeys(run, {"h"});
        ASSERT_TRUE(waitForScreen(run, "List Server Host Name"));
        sendKeys(run, {"C-u"});
        sendKeys(run, {"-l", unresolvableName()});
        sendKeys(run, {"Enter"});
        ASSERT_TRUE(waitForScreen(run, "Cannot resolve host name for"));
        EXPECT_TRUE(lineShows("OK", "[ OK ]"));
        EXPECT_EQ(waitConsoleExit(run, 0), -1);  // waits for OK
        sendKeys(run, {"Enter"});
    }
    EXPECT_EQ(waitConsoleExit(run), c.status);
    std::string modes = terminalModesAfterExit(run);
    // The leading space matters: " icanon" does not match "-icanon", which is how a switched-off
    // mode is listed. In the same way " echo " matches neither "-echo" nor longer names such as
    // "echoe".
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    // The fatal message stays readable once the screen is given back.
    std::string errors = readFile(run.dir + "/stderr.txt");
    if (c.way == FATAL_ERROR)
        EXPECT_NE(errors.find("Cannot resolve host name for \"" + unresolvableName()), std::string::npos)
            << errors;
    else
        EXPECT_EQ(errors, "");
}

// The generator turns what into the test name, so it may hold only letters and digits, with no
// spaces.
INSTANTIATE_TEST_SUITE_P(Ways, ConsoleWayOut,
                         ::testing::Values(WAY_OUT_CASE{"CloseRequest", CLOSE_REQUEST, "127.0.5.7", 0},
                                           WAY_OUT_CASE{"Sigterm", TERMINATE_SIGNAL, "127.0.5.20", 0},
                                           WAY_OUT_CASE{"FatalError", FATAL_ERROR, "127.0.5.21", 1}),
                         [](const ::testing::TestParamInfo<WAY_OUT_CASE>& info) { return info.param.what; });

TEST_F(Console, MouseOnTheTrayLineButtonsAndCloseBoxes) {
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.10", 100, 30));
    int game = addGameServer(5000, "Quill Arena", 3);
    ASSERT_GE(game, 0);
    ASSERT_TRUE(waitForScreen(run, "(1 servers)"));
    clickAt(run, 5, 29);  // a single click on the tray line does nothing
    EXPECT_FALSE(waitForScreen(run, "Up time", 600));
    clickAt(run, 5, 29, 2);
    ASSERT_TRUE(waitForScreen(run, "Up time"));

    int x = 0, y = 0;
    ASSERT_TRUE(findOnScreen(run, "Show Server List", &x, &y));
    // A little to the right of the match, so that the click lands inside the button's text.
    clickAt(run, x + 2, y);
    ASSERT_TRUE(waitForScreen(run, "Active Server List"));
    ASSERT_TRUE(waitForScreen(run, "Quill Arena"));
    ASSERT_TRUE(findOnScreen(run, "[X]", &x, &y));  // the list window's, on top
    // The list window starts on the top line, so y being 0 confirms that its close box was found
    // and not the one of the status window behind it.
    EXPECT_EQ(y, 0);
    // One column in from the bracket is the X itself.
    clickAt(run, x + 1, y);
    ASSERT_TRUE(waitForNoScreen(run, "Active Server List"));

    // This box hides the status window as the m key does; a double click on the tray line brings
    // it back.
    ASSERT_TRUE(findOnScreen(run, "[_]", &x, &y));
    clickAt(run, x + 1, y);
    ASSERT_TRUE(waitForNoScreen(run, "Up time"));
    clickAt(run, 5, 29, 2);
    ASSERT_TRUE(waitForScreen(run, "Up time"));

    ASSERT_TRUE(findOnScreen(run, "[X]", &x, &y));
    clickAt(run, x + 1, y);
    ASSERT_TRUE(waitForScreen(run, "Are you sure"));
    // With the spaces around it the search matches the button's label and not part of another
    // word; x + 1 is then the N.
    ASSERT_TRUE(findOnScreen(run, " No ", &x, &y));
    clickAt(run, x + 1, y);
    ASSERT_TRUE(waitForNoScreen(run, "Are you sure"));
    // Waits 300 ms, so that an exit wrongly set off by No has time to show.
    EXPECT_EQ(waitConsoleExit(run, 300), -1);
    ASSERT_TRUE(findOnScreen(run, "[X]", &x, &y));
    clickAt(run, x + 1, y);
    ASSERT_TRUE(waitForScreen(run, "Are you sure"));
    ASSERT_TRUE(findOnScreen(run, " Yes ", &x, &y));
    clickAt(run, x + 1, y);
    EXPECT_EQ(waitConsoleExit(run), 0);
}

TEST_F(Console, HeadlessWhenOutputIsNotATerminal) {
    // Standard input is the terminal, standard output a file: headless, so
    // Ctrl-C quits without a question and nothing is written anywhere.
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.11", 100, 30, "", " > out.txt"));
    int game = addGameServer(5000, "Quill Arena", 3);
    ASSERT_GE(game, 0);
    // There is no screen to watch, so the dump served on port 10057 tells when the registration
    // has arrived.
    ASSERT_TRUE(waitUntil([&] { return fetch(run.ip, 10057).find("Quill Arena") != std::string::npos; }));
    // Keys that would open windows on a console. Here they must have no effect: the output file
    // has to stay empty.
    sendKeys(run, {"Enter", "s", "h"});
    sendKeys(run, {"C-c"});
    EXPECT_EQ(waitConsoleExit(run), 0);
    EXPECT_EQ(readFile(run.dir + "/out.txt"), "");
    EXPECT_EQ(readFile(run.dir + "/stderr.txt"), "");
}

TEST_F(Console, TerminalTypeWithoutCursorAddressingRunsHeadless) {
    // Two different reasons for the same outcome: "dumb" is a known type that lacks cursor
    // addressing, while the other has no description at all. Both have to give the same message.
    for (const char* type : {"dumb", "no-such-terminal"}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(startConsoleRun(&run, "127.0.5.18", 100, 30, "", "", std::string("TERM=") + type));
        int game = addGameServer(5000, "Quill Arena", 3);
        ASSERT_GE(game, 0);
        EXPECT_TRUE(waitUntil([&] { return fetch(run.ip, 10057).find("Quill Arena") != std::string::npos; }));
        EXPECT_EQ(screenText(run).find("Quillrun List Server"), std::string::npos);
        sendKeys(run, {"C-c"});  // headless: quits without asking
        EXPECT_EQ(waitConsoleExit(run), 0);
        EXPECT_EQ(readFile(run.dir + "/stderr.txt"),
                  std::string("qrserve: terminal type \"") + type +
                      "\" cannot show the console; running without it\n");
        // The next round uses the same address, so this console has to be stopped first. Clearing
        // the list keeps TearDown from closing the descriptor a second time.
        close(game);
        gameServers.clear();
        stopConsoleRun(&run);
    }
}

TEST_F(Console, RestartUnderANewNameKeepsMirroredEntries) {
    // Peer B knows this list server by the address its connections come
    // from on loopback, 127.0.0.1.
    std::string peerDir = makeTempDir();
    writeFile(peerDir + "/Servers.txt", "127.0.0.1\r\n");
    ASSERT_TRUE(startQrserve(&peer, "127.0.5.16", peerDir));
    std::string dir = makeTempDir();
    // Each server lists the other, so that an entry registered with the peer is mirrored to the
    // console.
    writeFile(dir + "/Servers.txt", "127.0.5.16\r\n");
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.15", 120, 40, dir));
    // Registered with the peer directly, since addGameServer goes to the console's own address.
    // The socket is added by hand so that TearDown closes it.
    int mirrored = registerGameServer("127.0.5.16", 7000, "mirrored one", 1, 8);
    ASSERT_GE(mirrored, 0);
    gameServers.push_back(mirrored);
    ASSERT_GE(addGameServer(7001, "local one", 2), 0);
    // Both entries have to be in the directory before the restart; otherwise a missing one would
    // say nothing about what the restart keeps.
    ASSERT_TRUE(waitUntil([&] {
        std::string dump = fetch(run.ip, 10057);
        return dump.find("mirrored one") != std::string::npos && dump.find("local one") != std::string::npos;
    }));
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Show Server List"));
    sendKeys(run, {"s"});
    ASSERT_TRUE(waitForScreen(run, "mirrored one"));
    ASSERT_TRUE(waitForScreen(run, "local one"));
    sendKeys(run, {"Tab"});  // the status window to the front
    sendKeys(run, {"h"});
    ASSERT_TRUE(waitForScreen(run, "List Server Host Name"));
    sendKeys(run, {"C-u"});
    sendKeys(run, {"-l", "127.0.5.17"});
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitUntil([] { return isListening("127.0.5.17", 10057); }));
    // The restart closes the local server's connection and its entry goes with it, while the
    // mirrored entry belongs to the peer and stays.
    EXPECT_TRUE(waitForNoScreen(run, "local one"));
    EXPECT_TRUE(waitForScreen(run, "mirrored one"));
    // Asks the new address as well, so the result holds for what clients are served and not only
    // for what is drawn.
    std::string dump = fetch("127.0.5.17", 10057);
    EXPECT_NE(dump.find("mirrored one"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("local one"), std::string::npos) << dump;
    // Stopped here instead of being left to TearDown, so that its exit status can be checked.
    EXPECT_EQ(stopQrserve(&peer), 0);
}

TEST_F(Console, ClosedTerminalEndsInAnOrderlyShutdown) {
    // The operator closes the terminal window: the hang-up is a quit, the
    // counters are saved and nothing waits on the terminal that is gone.
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.19"));
    ASSERT_GE(addGameServer(5000, "Quill Arena", 3), 0);
    ASSERT_TRUE(waitForScreen(run, "(1 servers)"));
    sendKeys(run, {"Enter", "s"});
    ASSERT_TRUE(waitForScreen(run, "Active Server List"));
    // The process ID and the directory are copied while the terminal is still there; the checks
    // after closeTerminal use only these copies.
    pid_t pid = consolePid(run);
    ASSERT_GT(pid, 0);
    std::string dir = run.dir;
    closeTerminal(&run);
    // Signal 0 delivers nothing and only asks whether the process exists, so a failing call means
    // that it has gone.
    EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0; }, 8000));
    EXPECT_NE(readFile(dir + "/qrserve.log").find("NET: Closing network system"), std::string::npos);
    // A 32-bit value with its lowest byte first, so 01,00,00,00 is 1: the one game server
    // registered above.
    EXPECT_NE(readFile(dir + "/qrserve.reg").find("\"Dynamic Connections\"=hex:01,00,00,00"),
              std::string::npos) << readFile(dir + "/qrserve.reg");
}

TEST_F(Console, MalformedMouseReportsAreIgnored) {
    // Whatever arrives on the terminal is the operator's or the emulator's,
    // never a reason to stop the service: over-long numbers, missing fields
    // and stray bytes in a report are dropped, and the keys after them work.
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.22", 100, 30));
    ASSERT_GE(addGameServer(5000, "Quill Arena", 3), 0);
    ASSERT_TRUE(waitForScreen(run, "(1 servers)"));
    // In turn: a column too large for an integer, the same for the button in a release report, a
    // report without its row, and a row that starts with a letter.
    for (const char* report : {"\033[<0;99999999999999999999;1M", "\033[<99999999999999999999;1;1m",
                               "\033[<0;5M", "\033[<0;5;x30M"}) {
        // Skips the escape character, which would otherwise reach the terminal with the failure
        // message.
        SCOPED_TRACE(report + 1);
        sendKeys(run, {"-l", report});
    }
    // The first key after the bad reports has to work, which shows that none of them left the
    // input reader in the middle of a sequence.
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Up time"));
    EXPECT_EQ(waitConsoleExit(run, 0), -1);
    sendKeys(run, {"m"});
    EXPECT_TRUE(waitForNoScreen(run, "Up time"));
}

TEST_F(Console, SuspendGivesTheTerminalBackAndContinueTakesItAgain) {
    // Ctrl-Z: while stopped, the shell has its own screen and no mouse
    // reports turn into garbage at its prompt; continued, the console is
    // whole again and still answers keys.
    ASSERT_TRUE(startConsoleInShell(&run, "127.0.5.23", 100, 30));
    ASSERT_GE(addGameServer(5000, "Quill Arena", 3), 0);
    ASSERT_TRUE(waitForScreen(run, "(1 servers)"));
    // Both modes are seen switched on first; otherwise finding them off after Ctrl-Z would prove
    // nothing.
    ASSERT_TRUE(mouseReportsOn(run));
    ASSERT_TRUE(alternateScreenOn(run));
    sendKeys(run, {"C-z"});
    EXPECT_TRUE(waitUntil([&] { return !mouseReportsOn(run) && !alternateScreenOn(run); }, 3000));
    // Printed by the shell, so its own screen is the one showing.
    EXPECT_TRUE(waitForScreen(run, "Stopped"));
    sendKeys(run, {"-l", "fg"});
    sendKeys(run, {"Enter"});
    EXPECT_TRUE(waitUntil([&] { return mouseReportsOn(run) && alternateScreenOn(run); }, 3000));
    EXPECT_TRUE(waitForScreen(run, "(1 servers)"));
    sendKeys(run, {"Enter"});
    EXPECT_TRUE(waitForScreen(run, "Up time"));
    pid_t pid = consolePid(run);
    ASSERT_GT(pid, 0);
    // Here the console is the shell's child, so the test watches for its process ID to vanish
    // instead of reading an exit status.
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0; }, 8000));
}

TEST_F(Console, TitleGoesBackToTheShellsOnEveryWayOut) {
    // The tip is the terminal's title while the console runs; afterwards,
    // and while suspended, the title is the one the shell had set.
    ASSERT_TRUE(startConsoleInShell(&run, "127.0.5.24", 100, 30));
    ASSERT_GE(addGameServer(5000, "Quill Arena", 3), 0);
    // The title has to have changed before Ctrl-Z, or finding the shell's title afterwards would
    // not show that it was put back.
    ASSERT_TRUE(waitUntil([&] { return paneTitle(run) == "Quillrun List Server (1 servers)"; }, 3000))
        << paneTitle(run);
    sendKeys(run, {"C-z"});
    EXPECT_TRUE(waitUntil([&] { return paneTitle(run) == SHELL_TITLE; }, 3000)) << paneTitle(run);
    sendKeys(run, {"-l", "fg"});
    sendKeys(run, {"Enter"});
    // Continuing has to set the console's title again, which also makes the last check below
    // meaningful.
    EXPECT_TRUE(waitUntil([&] { return paneTitle(run) == "Quillrun List Server (1 servers)"; }, 3000))
        << paneTitle(run);
    pid_t pid = consolePid(run);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0; }, 8000));
    // Polled even after the process has gone, since the terminal may take a moment to act on the
    // last output.
    EXPECT_TRUE(waitUntil([&] { return paneTitle(run) == SHELL_TITLE; }, 3000)) << paneTitle(run);
}

// Events for the journal, with standard error put in a file that
// JOURNAL_STREAM names: the line's priority prefix and fields, values
// quoted so no text can break a line or a field, a line that repeats
// counted once a minute, the faults an operator must hear of, and no line
// at all when standard error is not the journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/scratch_dir.h"

namespace {

std::atomic<uint32_t> eventNow{0};
uint32_t eventClock() { return eventNow.load(); }

// The device and inode of a file as JOURNAL_STREAM gives them.
std::string streamOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

class EventTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        eventNow = 1000;
        setMonotonicSource(eventClock);
        savedStderr_ = dup(2);
        int fd = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
        journalOn("stderr.txt");
    }
    void TearDown() override {
        dup2(savedStderr_, 2);
        close(savedStderr_);
        unsetenv("JOURNAL_STREAM");
        followJournalStream();
        setMonotonicSource(nullptr);
        ScratchDirTest::TearDown();
    }
    static void journalOn(const std::string& path) {
        setenv("JOURNAL_STREAM", streamOf(path).c_str(), 1);
        followJournalStream();
    }
    static std::string written() { return readFile("stderr.txt"); }

    int savedStderr_ = -1;
};

TEST_F(EventTest, ALineCarriesItsPriorityAndFields) {
    ASSERT_TRUE(followJournalStream());
    logEvent(EVENT_WARNING, "registration-refused", "reason=%s address=%s", "address_limit",
             dottedIp(0x01020304).text);
    logEvent(EVENT_ERROR, "failure", "what=%s", eventText("save the counters").text);
    logEvent(EVENT_NOTICE, "announcement-timeout", "address=%s", dottedIp(0x7F000001).text);
    logEvent(EVENT_INFO, "stop", "%s", "");
    logEvent(EVENT_NOTICE, "long", "text=%s", std::string(2000, 'x').c_str());  // cut at 1023
    EXPECT_EQ(written(),
              "<4>event=registration-refused reason=address_limit address=1.2.3.4\n"
              "<3>event=failure what=\"save the counters\"\n"
              "<5>event=announcement-timeout address=127.0.0.1\n"
              "<6>event=stop\n"
              "<5>event=long text=" +
                  std::string(1023 - 5, 'x') + "\n");
}

TEST_F(EventTest, AValueIsAPlainWordOrQuoted) {
    struct CASE {
        const char* value;
        const char* shown;
    };
    const CASE cases[] = {
        {"list.example.net", "list.example.net"},
        {"10.0.0.1:10056", "10.0.0.1:10056"},
        {"", "\"\""},
        {"timed out", "\"timed out\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        // A line break of its own would start a forged line.
        {"x\n<3>event=failure", "\"x\\x0a<3>event=failure\""},
        {"tab\there\r", "\"tab\\x09here\\x0d\""},
        {"caf\xc3\xa9\x7f", "\"caf\\xc3\\xa9\\x7f\""},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(eventText(row.value).text, row.shown);
        // A field always in quotes escapes the same way; a plain word is quoted too.
        std::string quoted = row.shown[0] == '"' ? row.shown : "\"" + std::string(row.shown) + "\"";
        EXPECT_EQ(eventQuoted(row.value).text, quoted);
    }
    // A long text is cut, its quotes whole, never an escape broken.
    std::string longText(600, '"');
    std::string shown = eventText(longText.c_str()).text;
    EXPECT_LT(shown.size(), sizeof(EVENT_TEXT::text));
    EXPECT_EQ(shown.front(), '"');
    EXPECT_EQ(shown.back(), '"');
    EXPECT_EQ(shown.size() % 2, 0u);  // the quotes and whole \" pairs
    EXPECT_EQ(shown.substr(shown.size() - 3), "\\\"\"");
}

TEST_F(EventTest, ARepeatedLineIsWrittenOnceThenCountedOnceAMinute) {
    const std::string refused = "<4>event=registration-refused reason=address_limit address=1.2.3.4";
    for (int i = 0; i < 100; i++)
        logEvent(EVENT_WARNING, "registration-refused", "reason=address_limit address=%s", "1.2.3.4");
    eventNow += 59999;
    flushLogRepeats();
    EXPECT_EQ(written(), refused + "\n");
    eventNow += 1;
    flushLogRepeats();
    std::string counted = refused + "\n" + refused + " repeats=99\n";
    EXPECT_EQ(written(), counted);
    // Still coming: counted for another minute; a quiet minute ends it,
    // and the next one is written again.
    logEvent(EVENT_WARNING, "registration-refused", "reason=address_limit address=%s", "1.2.3.4");
    eventNow += 60000;
    flushLogRepeats();
    eventNow += 60000;
    flushLogRepeats();
    logEvent(EVENT_WARNING, "registration-refused", "reason=address_limit address=%s", "1.2.3.4");
    logEvent(EVENT_WARNING, "registration-refused", "reason=address_limit address=%s", "1.2.3.4");
    finishLog();  // at exit what is counted is written
    EXPECT_EQ(written(), counted + refused + " repeats=1\n" + refused + "\n" + refused + " repeats=1\n");
}

// The journal keeps the order in which things last happened: a count is
// written before any new line, and counts written together go out in the
// order their lines last came, so a count never tells of something older
// after a line of something newer.
TEST_F(EventTest, CountsKeepTheOrderOfWhatLastHappened) {
    auto up = [] { logEvent(EVENT_NOTICE, "peer-up", "peer=%s", "b"); };
    auto down = [] { logEvent(EVENT_WARNING, "peer-down", "peer=%s", "b"); };
    up();
    down();
    up();
    down();
    up();
    eventNow += 60000;
    flushLogRepeats();
    const std::string upLine = "<5>event=peer-up peer=b", downLine = "<4>event=peer-down peer=b";
    std::string flapped = upLine + "\n" + downLine + "\n" + downLine + " repeats=1\n" + upLine + " repeats=2\n";
    EXPECT_EQ(written(), flapped);
    // Another line comes: what was counted before it is told first.
    down();
    logEvent(EVENT_WARNING, "registration-refused", "reason=table_full address=%s", "1.2.3.4");
    down();
    finishLog();
    EXPECT_EQ(written(), flapped + downLine + " repeats=1\n" +
                             "<4>event=registration-refused reason=table_full address=1.2.3.4\n" + downLine +
                             " repeats=1\n");
}

// A change of state is told each time it happens, never as a count, and
// the counts open before it come first, so the order holds.
TEST_F(EventTest, ChangesOfStateAreWrittenEveryTimeAfterTheCountsBeforeThem) {
    const std::string refused = "<4>event=registration-refused reason=table_full address=1.2.3.4";
    const std::string down = "<4>event=peer-down peer=b reason=closed", up = "<5>event=peer-up peer=b reason=x";
    for (int i = 0; i < 3; i++) logEvent(EVENT_WARNING, "registration-refused", "reason=table_full address=%s", "1.2.3.4");
    for (int outage = 0; outage < 3; outage++) {
        logStateEvent(EVENT_WARNING, "peer-down", "peer=%s reason=closed", "b");
        eventNow += 1000;
        logStateEvent(EVENT_NOTICE, "peer-up", "peer=%s reason=x", "b");
    }
    finishLog();
    EXPECT_EQ(written(), refused + "\n" + refused + " repeats=2\n" + down + "\n" + up + "\n" + down + "\n" + up +
                             "\n" + down + "\n" + up + "\n");
}

// More distinct lines than the counts have room for: the one written
// longest ago gives way with its count, so nothing counted is lost.
TEST_F(EventTest, ManyDistinctLinesKeepEveryCount) {
    for (int i = 0; i < 40; i++)
        for (int again = 0; again < 3; again++) logEvent(EVENT_WARNING, "peer-down", "peer=p%d", i);
    finishLog();
    std::string text = written();
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 80u) << text;
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        std::string line = "<4>event=peer-down peer=p" + std::to_string(i);
        EXPECT_NE(text.find(line + "\n"), std::string::npos);
        EXPECT_NE(text.find(line + " repeats=2\n"), std::string::npos);
    }
}

TEST_F(EventTest, AFaultIsAnErrorEventAndItsEndANotice) {
    OPERATOR_FAULT fault{};
    noteFault(&fault, true, "save the counters to qrserve.reg", ENOSPC);
    noteFault(&fault, true, "save the counters to qrserve.reg", ENOSPC);
    noteFault(&fault, false, "save the counters to qrserve.reg", 0);
    noteFault(&fault, false, "save the counters to qrserve.reg", 0);
    EXPECT_EQ(written(),
              "<3>event=failure what=\"save the counters to qrserve.reg\" error=\"No space left on device\"\n"
              "<5>event=recovery what=\"save the counters to qrserve.reg\"\n");
}

TEST_F(EventTest, AFailingLogIsToldAsEvents) {
    setLogStream(fopen("/dev/full", "wb"));
    ASSERT_NE(logStream(), nullptr);
    logMessage("first");
    fclose(logStream());
    setLogStream(fopen("other.log", "wb"));
    logMessage("second");
    fclose(logStream());
    setLogStream(nullptr);
    EXPECT_EQ(written(),
              "<3>event=failure what=\"write the log qrserve.log\" error=\"No space left on device\"\n"
              "<5>event=recovery what=\"write the log qrserve.log\"\n");
}

TEST_F(EventTest, AMessageOfSeveralLinesKeepsItsPriorityOnEach) {
    tellOnStderr(EVENT_ERROR, "Cannot resolve host name for \"nowhere\"\nError: Host not found");
    tellOnStderr(EVENT_ERROR, "");
    unsetenv("JOURNAL_STREAM");
    followJournalStream();
    tellOnStderr(EVENT_ERROR, "plain\ntwo");
    EXPECT_EQ(written(),
              "<3>Cannot resolve host name for \"nowhere\"\n<3>Error: Host not found\n<3>\nplain\ntwo\n");
}

// Standard error that is not the journal gets no event; a fault is then
// told as a plain line.
TEST_F(EventTest, NoEventUnlessStandardErrorIsTheJournal) {
    writeFile(dir + "/other.txt", "");
    struct CASE {
        const char* name;
        std::string stream;  // empty: unset
    };
    const CASE cases[] = {
        {"unset", ""},
        {"another file", streamOf(dir + "/other.txt")},
        {"not a device and inode", "journal"},
        {"the device only", streamOf(dir + "/stderr.txt").substr(0, streamOf(dir + "/stderr.txt").find(':'))},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.stream.empty())
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", row.stream.c_str(), 1);
        EXPECT_FALSE(followJournalStream());
        logEvent(EVENT_WARNING, "registration-refused", "reason=table_full address=%s", "1.2.3.4");
        finishLog();
    }
    OPERATOR_FAULT fault{};
    noteFault(&fault, true, "save the counters to qrserve.reg", EEXIST);
    noteFault(&fault, false, "save the counters to qrserve.reg", 0);
    EXPECT_EQ(written(),
              "qrserve: cannot save the counters to qrserve.reg: File exists\n"
              "qrserve: can save the counters to qrserve.reg again\n");
    // Counts taken while it was the journal are dropped when it stops being it.
    journalOn("stderr.txt");
    logEvent(EVENT_INFO, "start", "%s", "");
    logEvent(EVENT_INFO, "start", "%s", "");
    unsetenv("JOURNAL_STREAM");
    followJournalStream();
    finishLog();
    EXPECT_EQ(written(),
              "qrserve: cannot save the counters to qrserve.reg: File exists\n"
              "qrserve: can save the counters to qrserve.reg again\n"
              "<6>event=start\n");
}

}  // namespace

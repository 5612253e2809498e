// The settings store over qrserve.reg: value types and their read rules, the
// text length limit, key names and roots, the one-open-key cache, the atomic
// rewrite, unreadable files, and the round trip of an operator's file.
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "settings/settings_testing.h"
#include "support/scratch_dir.h"

namespace {

// Checks the settings store from both ends: tests put a file in a scratch directory and read it
// through the store, or write through the store and compare the file's bytes. The store loads the
// file at its first use and then answers from memory, so a test that wants to see what reached the
// file calls regReset first, and a file meant to be loaded must be written before the first read.
// The parser is also driven directly on text buffers. The last tests cover files that end the
// process and rereads of an edited file, which are taken or put back.
const std::string USER_STATS = "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Stats]\r\n";
// Both headers end in CR LF, as the store writes them. Tests that join them to LF lines thereby
// also feed the parser mixed line ends.
const std::string USER_SERVER = "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Server]\r\n";

using RegistryTest = ScratchDirTest;

// The read of "Server" matters later: it leaves an empty key in memory, and the write then puts
// that key into the file after Stats, with no values under it.
TEST_F(RegistryTest, MissingFileIsEmptyStoreAndReadsWriteNothing) {
    EXPECT_EQ(regReadNumber("Stats", "List Connections", 77), 77u);
    EXPECT_EQ(regReadString("Server", "Host Name"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(REG_FILE_NAME));

    // 42 is 0x2a, and numbers are kept as four bytes, lowest first, hence 2a,00,00,00.
    regWriteNumber("Stats", "List Connections", 42);
    // Keys created by the reads are kept, in the order they were first named.
    EXPECT_EQ(settingsText(), "REGEDIT4\r\n\r\n" + USER_STATS +
                                  "\"List Connections\"=hex:2a,00,00,00\r\n\r\n" + USER_SERVER + "\r\n");
}

// Only a 4-byte binary is a number; only a text type is a text.
TEST_F(RegistryTest, ValueTypesAndTheirReadRules) {
    // The number rows read with default 9, which no value here holds, so a result of 9 means the
    // value was refused. Binary4 has its top bit set: 2a,01,00,80 is 0x8000012a, which a signed or
    // shortened read would spoil. Binary8 starts with a valid 1 and must still be refused, not cut
    // to four bytes.
    writeSettings("REGEDIT4\n\n[HKEY_CURRENT_USER\\" + PROGRAM_KEY +
                  "\\Stats]\n"
                  "\"Binary4\"=hex:2a,01,00,80\n"
                  "\"Binary4Type3\"=hex(3):05,00,00,00\n"
                  "\"Dword\"=dword:0000002a\n"
                  "\"Binary8\"=hex:01,00,00,00,00,00,00,00\n"
                  "\"Binary3\"=hex:01,00,00\n"
                  "\"Text\"=\"12\"\n"
                  "\"TextAsHex1\"=hex(1):61,62,00\n"
                  "\"ExpandText\"=hex(2):61,62,00\n"
                  "\"BinaryText\"=hex:61,62,00\n"
                  "\"Escaped\"=\"C:\\\\dir\\\\\\\"x\\\"\"\n"
                  "\"Empty\"=\"\"\n"
                  "@=\"default\"\n");
    struct NUMBER_CASE {
        const char* value;
        uint32_t expected;
    };
    // "hex(3):" names the same type as plain "hex:", so Binary4Type3 counts as a number. The dword
    // holds 42 and yet reads as the default.
    const NUMBER_CASE numbers[] = {
        {"Binary4", 0x8000012a}, {"binary4type3", 5}, {"Dword", 9}, {"Binary8", 9},
        {"Binary3", 9},          {"Text", 9},         {"Missing", 9},
    };
    for (const NUMBER_CASE& row : numbers) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(regReadNumber("Stats", row.value, 9), row.expected);
    }
    struct TEXT_CASE {
        const char* value;
        const char* expected;  // null: reads as null
    };
    // Null and "" are different answers: "Empty" is present with no characters, "Missing" is
    // absent. The empty value name picks the key's default value, the line that starts with @. In
    // TextAsHex1 the closing 00 ends the text and is not part of it.
    const TEXT_CASE texts[] = {
        {"Text", "12"},          {"TEXT", "12"},      {"TextAsHex1", "ab"}, {"ExpandText", nullptr},
        {"BinaryText", nullptr}, {"Binary4", nullptr}, {"Escaped", "C:\\dir\\\"x\""},
        {"Empty", ""},           {"", "default"},     {"Missing", nullptr},
    };
    for (const TEXT_CASE& row : texts) {
        SCOPED_TRACE(row.value);
        const char* text = regReadString("Stats", row.value);
        if (row.expected)
            EXPECT_STREQ(text, row.expected);
        else
            EXPECT_EQ(text, nullptr);
    }
}

// A key whose value names are the operator's: each value in the file's
// order, with its text where a text read would give one, comments and a
// key spelt twice merged as everywhere else.
TEST_F(RegistryTest, ListingAKeyGivesEveryValueInOrder) {
    const std::string map = "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Address Map]\n";
    writeSettings("REGEDIT4\n" + map +
                  "\"10.0.0.0/8\"=\"203.0.113.7\"\n"
                  "; a comment between values\n"
                  "\"Number\"=dword:00000001\n"
                  "\"Long\"=\"" + std::string(255, 'x') + "\"\n"
                  "\"Empty\"=\"\"\n"
                  "\"AsHex\"=hex(1):61,62,00\n"
                  "@=\"default\"\n" +
                  USER_SERVER + "\"Host Name\"=\"x\"\n" + map + "\"10.0.0.0/8\"=\"203.0.113.8\"\n");
    struct LISTED {
        const char* name;
        bool isText;
        std::string text;
    };
    const LISTED expected[] = {
        {"10.0.0.0/8", true, "203.0.113.8"}, {"Number", false, ""}, {"Long", false, ""},
        {"Empty", true, ""},                 {"AsHex", true, "ab"}, {"", true, "default"},
    };
    std::vector<REG_VALUE_TEXT> values;
    regListValues("address map", &values);
    // The sizes must agree before the loop, which indexes expected by the position in values.
    ASSERT_EQ(values.size(), std::size(expected));
    for (size_t i = 0; i < values.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(values[i].name, expected[i].name);
        EXPECT_EQ(values[i].isText, expected[i].isText);
        EXPECT_EQ(values[i].text, expected[i].text);
    }
    // The vector still holds the six entries from before. A size of 1 shows that a listing
    // replaces the contents instead of adding to them, and a missing key must leave it empty for
    // the same reason.
    regListValues("Server", &values);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "Host Name");
    regListValues("Missing Key", &values);
    EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, TextOf254ReadsWholeAnd255OrMoreReadsNull) {
    // Each round overwrites the same value, so the null at 255 also shows that the 254 characters
    // written one round earlier are gone and not returned in their place.
    for (size_t length : {0ul, 1ul, 253ul, 254ul, 255ul, 256ul, 1000ul}) {
        SCOPED_TRACE(length);
        std::string text(length, 'h');
        regWriteString("Server", "Host Name", text.c_str());
        regReset();  // read back from the file, not from memory
        const char* read = regReadString("Server", "Host Name");
        // The "<null>" text keeps a null read apart from an empty one, which matters at length 0,
        // and avoids building a std::string from a null pointer.
        if (length <= 254)
            EXPECT_EQ(read ? std::string(read) : "<null>", text);
        else
            EXPECT_EQ(read, nullptr);
    }
}

TEST_F(RegistryTest, WrittenValuesReadBackAfterReload) {
    // The text is made of characters that mean something to the parser: the quote and backslash
    // need escapes, while the semicolon, brackets, = and @ must stay plain text inside quotes.
    regWriteString("Server", "Host Name", "quote\" back\\slash; [x]=@");
    regWriteString("Server", "Odd", "two\r\nlines");
    regWriteNumber("Stats", "Max", 0xFFFFFFFF);
    regWriteNumber("Stats", "Max", 0xDEADBEEF);  // replaces, in place
    // Without the reset the reads below would be answered from memory and would prove nothing
    // about escaping or the hex form.
    regReset();
    EXPECT_STREQ(regReadString("Server", "host name"), "quote\" back\\slash; [x]=@");
    // A line break cannot stand in quotes; it is kept as hex and the file
    // stays readable.
    EXPECT_STREQ(regReadString("Server", "Odd"), "two\r\nlines");
    EXPECT_EQ(regReadNumber("Stats", "MAX", 0), 0xDEADBEEFu);
    std::string text = settingsText();
    EXPECT_NE(text.find("\"Host Name\"=\"quote\\\" back\\\\slash; [x]=@\"\r\n"), std::string::npos);
    // 0xDEADBEEF with its lowest byte first is ef,be,ad,de. The name keeps the spelling it was
    // written with, although the read above asked for "MAX".
    EXPECT_NE(text.find("\"Max\"=hex:ef,be,ad,de\r\n"), std::string::npos);
    EXPECT_EQ(text.find("\"MAX\""), std::string::npos);
}

TEST_F(RegistryTest, KeyNamesPickRootAndPath) {
    struct KEY_CASE {
        const char* subkey;
        std::string header;
    };
    // A plain name goes under the program's key of the current user, and an empty or null one is
    // that key itself. A leading backslash starts the path at the root. A root name counts only
    // with its colon and in either case; without the colon it is an ordinary subkey name. The %s%n
    // row shows that a name is not taken as a format string.
    const KEY_CASE keys[] = {
        {"Stats", "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Stats]"},
        {"", "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "]"},
        {nullptr, "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "]"},
        {"\\Other\\Key", "[HKEY_CURRENT_USER\\Other\\Key]"},
        {"hkey_local_machine:\\Some\\Path", "[HKEY_LOCAL_MACHINE\\Some\\Path]"},
        {"HKEY_LOCAL_MACHINE:Stats", "[HKEY_LOCAL_MACHINE\\" + PROGRAM_KEY + "\\Stats]"},
        {"HKEY_LOCAL_MACHINE:", "[HKEY_LOCAL_MACHINE\\" + PROGRAM_KEY + "]"},
        {"HKEY_LOCAL_MACHINE", "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\HKEY_LOCAL_MACHINE]"},
        {"%s%n", "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\%s%n]"},
    };
    uint32_t number = 1;
    for (const KEY_CASE& row : keys) {
        SCOPED_TRACE(row.header);
        // Both steps are needed for a fresh start. With the old store still in memory, the next
        // write would put the keys of earlier rows into the new file too, and with the old file
        // still there it would load them again.
        regReset();
        std::filesystem::remove(REG_FILE_NAME);
        regWriteNumber(row.subkey, "V", number);
        EXPECT_EQ(settingsText(), "REGEDIT4\r\n\r\n" + row.header + "\r\n\"V\"=hex:01,00,00,00\r\n\r\n");
    }
}

TEST_F(RegistryTest, SameKeyNamedDifferentlyIsOneKeyAndRootsAreApart) {
    regWriteNumber("Stats", "A", 1);
    regWriteNumber("HKEY_LOCAL_MACHINE:Stats", "A", 2);
    EXPECT_EQ(regReadNumber("stats", "a", 0), 1u);
    // A full path from the root, in other case and with a backslash at its end, reaches the same
    // key as the short name "Stats".
    EXPECT_EQ(regReadNumber("\\SOFTWARE\\tarnwick\\Quillrun List Server\\0.5b\\STATS\\", "A", 0), 1u);
    // The two roots hold different numbers, 1 and 2, so a lookup that dropped the root would show
    // here. The next read asks for a key that was never written and must give the default.
    EXPECT_EQ(regReadNumber("HKEY_local_MACHINE:sTATS", "A", 0), 2u);
    EXPECT_EQ(regReadNumber("HKEY_LOCAL_MACHINE:Server", "A", 0), 0u);
}

TEST_F(RegistryTest, OneOpenKeyCachedByExactName) {
    writeSettings("REGEDIT4\r\n\r\n" + USER_STATS + "\"A\"=hex:01,00,00,00\r\n");
    // Two reads and a write of one key cost a single open, even though value B does not exist: a
    // missing value does not drop the cached key.
    regReadNumber("Stats", "A", 0);
    regReadNumber("Stats", "B", 0);
    regWriteNumber("Stats", "C", 3);
    EXPECT_EQ(regOpenCount(), 1u);
    regReadString("Server", "Host Name");
    EXPECT_EQ(regOpenCount(), 2u);
    // Server took the place of Stats as the one open key, so coming back to Stats opens it anew.
    regReadNumber("Stats", "A", 0);
    EXPECT_EQ(regOpenCount(), 3u);
    // The cache compares the name exactly: another spelling opens again.
    regReadNumber("stats", "A", 0);
    EXPECT_EQ(regOpenCount(), 4u);
    // Selecting the key that is already open costs nothing; after regCloseKey the same call has to
    // open it again.
    regSelectKey("stats");
    EXPECT_EQ(regOpenCount(), 4u);
    regCloseKey();
    regSelectKey("stats");
    EXPECT_EQ(regOpenCount(), 5u);
}

// A counter save is eight writes to one key and one to another: two opens.
TEST_F(RegistryTest, CounterSaveSequenceOpensTwoKeys) {
    // The order of these two reads sets the starting point: Server is left open, so the first
    // Stats write must open its key, the seven after it reuse it, and the Server write opens the
    // second. Had Stats been read last, the count would be one.
    regReadNumber("Stats", "List Connections", 0);
    regReadString("Server", "Host Name");
    uint32_t before = regOpenCount();
    for (int i = 0; i < 8; i++) regWriteNumber("Stats", std::to_string(i).c_str(), i);
    regWriteString("Server", "Host Name", "127.0.2.1");
    EXPECT_EQ(regOpenCount() - before, 2u);
}

TEST_F(RegistryTest, WriteLeavesNoTempFileAndKeepsFileMode) {
    // The umask belongs to the whole process, so the old one is put back below. A new file asks
    // for 0666, and 027 takes away group write and all rights of others, leaving 0640.
    mode_t oldMask = umask(027);
    regWriteNumber("Stats", "A", 1);
    struct stat info {};
    ASSERT_EQ(stat(REG_FILE_NAME, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // a new file follows the umask
    // 0600 differs from what the umask gives. A rewrite that made a new file without carrying the
    // mode over would turn it back to 0640 and open the settings to the group.
    ASSERT_EQ(chmod(REG_FILE_NAME, 0600), 0);
    regWriteNumber("Stats", "B", 2);
    umask(oldMask);
    ASSERT_EQ(stat(REG_FILE_NAME, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), REG_FILE_NAME);
        files++;
    }
    EXPECT_EQ(files, 1);
}

// The temporary file cannot be made (a directory stands in its place): the
// old file stays whole, and the value is not lost for the next write.
TEST_F(RegistryTest, FailedWriteLeavesOldFileWhole) {
    regWriteNumber("Stats", "A", 1);
    const std::string before = settingsText();
    ASSERT_TRUE(std::filesystem::create_directory("qrserve.reg.tmp"));
    // With an entry inside, the directory is not empty, so a plain remove or a rename over it
    // cannot clear the way.
    std::filesystem::create_directory("qrserve.reg.tmp/keep");
    regWriteNumber("Stats", "B", 2);
    EXPECT_EQ(settingsText(), before);
    // The read is answered from memory, where B stays although the file has not got it.
    EXPECT_EQ(regReadNumber("Stats", "B", 0), 2u);

    std::filesystem::remove_all("qrserve.reg.tmp");
    regWriteNumber("Stats", "C", 3);
    // Now the values must come from the file: B is there because the write of C stores the whole
    // store, including what the failed write left behind.
    regReset();
    EXPECT_EQ(regReadNumber("Stats", "A", 0), 1u);
    EXPECT_EQ(regReadNumber("Stats", "B", 0), 2u);
    EXPECT_EQ(regReadNumber("Stats", "C", 0), 3u);
}

// Every read-side test in this table goes through the parser the store uses
// at its first read; each row names the line that is refused.
TEST(RegistryParseTest, RefusedLinesAreNamed) {
    // The parser works on a buffer and its length, so these cases need no scratch directory and no
    // loaded store.
    struct PARSE_CASE {
        const char* what;
        std::string text;
        unsigned line;  // 0: accepted
    };
    const std::string key = "[HKEY_CURRENT_USER\\Software\\X]\n";
    const PARSE_CASE cases[] = {
        {"empty file", "", 0},
        {"blank lines and comments only", "\n\r\n; note\n", 0},
        {"header only, no line end", "REGEDIT4", 0},
        {"byte order mark", "\xEF\xBB\xBFREGEDIT4\r\n", 0},
        {"CR LF and LF mixed", "REGEDIT4\r\n" + key + "\"a\"=\"b\"\r\n\"c\"=dword:1\n", 0},
        {"spaces around =", "REGEDIT4\n" + key + "\"a\" = hex: 01 , 2 \n", 0},
        {"continued binary", "REGEDIT4\n" + key + "\"a\"=hex:01,02,\\\n  03,04\n", 0},
        {"empty binary", "REGEDIT4\n" + key + "\"a\"=hex:\n", 0},
        {"other roots", "REGEDIT4\n[hkey_users\\x]\n[HKEY_CLASSES_ROOT]\n", 0},
        {"no header", key, 1},
        {"other header", "Windows Registry Editor Version 5.00\n", 1},
        {"header after comment and blank", "; c\n\nREGEDIT\n", 3},
        {"value before any key", "REGEDIT4\n\"a\"=\"b\"\n", 2},
        {"unknown root", "REGEDIT4\n\n[HKEY_NOWHERE\\x]\n", 3},
        {"root run into name", "REGEDIT4\n[HKEY_CURRENT_USERx]\n", 2},
        {"unclosed key", "REGEDIT4\n[HKEY_CURRENT_USER\\x\n", 2},
        {"key deletion", "REGEDIT4\n[-HKEY_CURRENT_USER\\x]\n", 2},
        {"value deletion", "REGEDIT4\n" + key + "\"a\"=-\n", 3},
        {"unterminated text", "REGEDIT4\n" + key + "\"a\"=\"b\n", 3},
        {"unknown escape", "REGEDIT4\n" + key + "\"a\"=\"b\\n\"\n", 3},
        {"text then junk", "REGEDIT4\n" + key + "\"a\"=\"b\" x\n", 3},
        {"unquoted name", "REGEDIT4\n" + key + "a=\"b\"\n", 3},
        {"no =", "REGEDIT4\n" + key + "\"a\" \"b\"\n", 3},
        {"bad hex byte", "REGEDIT4\n" + key + "\"a\"=hex:2a,0g\n", 3},
        {"three-digit byte", "REGEDIT4\n" + key + "\"a\"=hex:100\n", 3},
        {"trailing comma", "REGEDIT4\n" + key + "\"a\"=hex:01,\n", 3},
        {"dword too long", "REGEDIT4\n" + key + "\"a\"=dword:000000001\n", 3},
        {"dword empty", "REGEDIT4\n" + key + "\"a\"=dword:\n", 3},
        {"hex type unclosed", "REGEDIT4\n" + key + "\"a\"=hex(7:00\n", 3},
        {"continuation at end", "REGEDIT4\n" + key + "\"a\"=hex:01,\\\n", 3},
        {"line 7", "REGEDIT4\n\n" + key + "\"a\"=\"b\"\n\n; c\n\"b\"=text\n", 7},
        {"zero byte", "REGEDIT4\n" + key + std::string("\"a\"=\"b\0c\"\n", 10), 3},
    };
    for (const PARSE_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        unsigned badLine = 0;
        EXPECT_EQ(regParseText(row.text.data(), row.text.size(), &badLine), row.line == 0);
        if (row.line != 0) {
            EXPECT_EQ(badLine, row.line);
        }
    }
}

// An operator's file: comments, keys and types the program does not use,
// the default value, LF line ends and a continued binary. A write keeps all
// of it in place and writes canonical CR LF lines.
TEST_F(RegistryTest, OperatorFileSurvivesRewrite) {
    // The input differs from the canonical form on purpose: a comment stands above the header, a
    // dword has a capital digit, a comment is indented and a binary runs over two lines.
    writeSettings(
        "; Settings of the list server on gw3\n"
        "REGEDIT4\n"
        "\n"
        "; the name clients see\n"
        "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Server]\n"
        "\"Host Name\"=\"127.0.2.1\"\n"
        "\"Note\"=hex(7):61,00,62,00,00,00\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Other Vendor\\Tool]\n"
        "@=\"default text\"\n"
        "\"Flag\"=dword:0000002A\n"
        "  ; comment before a value\n"
        "\"Blob\"=hex:00,01,02,03,04,05,06,07,\\\n"
        "  08,09\n"
        "\"Nothing\"=hex(0):\n"
        "\n"
        "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Stats]\n"
        "\"List Connections\"=hex:2a,00,00,00\n"
        "\n"
        "; end of file\n");
    EXPECT_STREQ(regReadString("Server", "Host Name"), "127.0.2.1");
    regWriteNumber("Stats", "List Connections", 43);
    regWriteString("Server", "Host Name", "127.0.2.2");
    // The header moves to the top and the comment that stood above it follows. Digits become lower
    // case, the indent goes and the continued binary is joined. hex(7) and hex(0) values and the
    // other vendor's key come through although the program has no use for them.
    const std::string expected =
        "REGEDIT4\r\n"
        "\r\n"
        "; Settings of the list server on gw3\r\n"
        "; the name clients see\r\n"
        "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Server]\r\n"
        "\"Host Name\"=\"127.0.2.2\"\r\n"
        "\"Note\"=hex(7):61,00,62,00,00,00\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Other Vendor\\Tool]\r\n"
        "@=\"default text\"\r\n"
        "\"Flag\"=dword:0000002a\r\n"
        "; comment before a value\r\n"
        "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09\r\n"
        "\"Nothing\"=hex(0):\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Stats]\r\n"
        "\"List Connections\"=hex:2b,00,00,00\r\n"
        "\r\n"
        "; end of file\r\n";
    std::string text = settingsText();
    EXPECT_EQ(text, expected);
    std::string again;
    unsigned badLine = 0;
    // Canonical text must come out of a second pass unchanged; otherwise the file would drift a
    // little with each write.
    ASSERT_TRUE(regRewriteText(text.data(), text.size(), &again, &badLine));
    EXPECT_EQ(again, text);
}

// Keys and values named twice are merged, the later value winning in the
// earlier one's place.
TEST_F(RegistryTest, RepeatedKeysAndValuesMerge) {
    // "a" in the second Stats block meets "A" in the first: the value becomes 3, while the place
    // and the spelling of the first stay. The second header is gone from the rewritten file.
    writeSettings("REGEDIT4\n" + USER_STATS + "\"A\"=hex:01,00,00,00\n\"B\"=hex:02,00,00,00\n" +
                  USER_SERVER + "\"Host Name\"=\"x\"\n" + USER_STATS + "\"a\"=hex:03,00,00,00\n");
    EXPECT_EQ(regReadNumber("Stats", "A", 0), 3u);
    regWriteNumber("Stats", "B", 4);
    EXPECT_EQ(settingsText(), "REGEDIT4\r\n\r\n" + USER_STATS +
                                  "\"A\"=hex:03,00,00,00\r\n\"B\"=hex:04,00,00,00\r\n\r\n" +
                                  USER_SERVER + "\"Host Name\"=\"x\"\r\n\r\n");
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others.
class RegistryDeathTest : public ScratchDirTest {};

TEST_F(RegistryDeathTest, UnparsableFileIsFatalAndKeptAsItIs) {
    const std::string corrupt = "REGEDIT4\r\n\r\n" + USER_STATS +
                                "\"List Connections\"=hex:2a,00,00,00\r\n\r\n" + USER_SERVER +
                                "\"Host Name\"=localhost\r\n";
    writeSettings(corrupt);
    // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test and the
    // store here stays unloaded for the next check.
    EXPECT_EXIT(regReadNumber("Stats", "List Connections", 0), ::testing::ExitedWithCode(1),
                "^Cannot read settings file \"qrserve\\.reg\": line 7 is not understood\n$");
    // A write has to load the file first and stops there too. Going on with an empty store would
    // replace the operator's settings with the one new value.
    EXPECT_EXIT(regWriteNumber("Stats", "List Connections", 1), ::testing::ExitedWithCode(1),
                "line 7 is not understood");
    EXPECT_EQ(settingsText(), corrupt);
}

TEST_F(RegistryDeathTest, UnreadableFileIsFatal) {
    // A directory in the file's place cannot be read even by root, whom permission bits would not
    // stop. Unlike a missing file, this must not pass for an empty store.
    ASSERT_TRUE(std::filesystem::create_directory(REG_FILE_NAME));
    EXPECT_EXIT(regReadString("Server", "Host Name"), ::testing::ExitedWithCode(1),
                "^Cannot read settings file \"qrserve\\.reg\": Is a directory\n$");
}

}  // namespace

namespace {

// A reread puts the file's values in force until it is ended: kept when
// the reload is taken, the ones before put back when it is refused, and
// then the file is left alone (the operator's edit) until one is taken.
TEST_F(RegistryTest, RereadIsTakenOrPutBackAndARefusalHoldsTheFile) {
    writeSettings("REGEDIT4\r\n\r\n" + USER_SERVER + "\"Host Name\"=\"before\"\r\n");
    // This read loads the file before the edit. Without it the store would first see the edited
    // text and have no earlier values to put back.
    EXPECT_STREQ(regReadString("Server", "Host Name"), "before");
    const std::string edited = "REGEDIT4\r\n\r\n" + USER_SERVER + "\"Host Name\"=\"after\"\r\n\"Note\"=\"mine\"\r\n";
    writeSettings(edited);
    std::string problem;
    ASSERT_TRUE(regBeginReread(&problem)) << problem;
    EXPECT_STREQ(regReadString("Server", "Host Name"), "after");
    EXPECT_EQ(regValueLine("Server", "Note"), 5u);
    regEndReread(false);
    EXPECT_STREQ(regReadString("Server", "Host Name"), "before");
    EXPECT_TRUE(regWritesHeld());
    // The write reports success while the file is held: the value is taken into memory and the
    // operator's edit stays as it is.
    EXPECT_TRUE(regWriteNumber("Stats", "List Connections", 3));
    EXPECT_EQ(settingsText(), edited);

    ASSERT_TRUE(regBeginReread(&problem)) << problem;
    regEndReread(true);
    EXPECT_FALSE(regWritesHeld());
    EXPECT_STREQ(regReadString("Server", "Host Name"), "after");
    EXPECT_TRUE(regWriteNumber("Stats", "List Connections", 4));
    std::string written = settingsText();
    // The first write after a taken reread carries the operator's own Note along with the new
    // number.
    EXPECT_NE(written.find("\"Note\"=\"mine\"\r\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\"List Connections\"=hex:04,00,00,00\r\n"), std::string::npos) << written;
    EXPECT_EQ(regValueLine("Stats", "List Connections"), 0u) << "written here, read from no line";
}

TEST_F(RegistryTest, RereadOfAFileThatCannotBeParsedKeepsTheStore) {
    writeSettings("REGEDIT4\r\n\r\n" + USER_SERVER + "\"Host Name\"=\"kept\"\r\n");
    EXPECT_STREQ(regReadString("Server", "Host Name"), "kept");
    const std::string broken = "REGEDIT4\r\n\r\n" + USER_SERVER + "Host Name=half\r\n";
    writeSettings(broken);
    std::string problem;
    EXPECT_FALSE(regBeginReread(&problem));
    EXPECT_EQ(problem, "Cannot read settings file \"qrserve.reg\": line 4 is not understood");
    regEndReread(false);
    EXPECT_STREQ(regReadString("Server", "Host Name"), "kept");
    // After the refusal the write changes memory and not the file, so the half-finished edit can
    // still be completed; the read below sees the new text.
    EXPECT_TRUE(regWriteString("Server", "Host Name", "changed"));
    EXPECT_EQ(settingsText(), broken);
    EXPECT_STREQ(regReadString("Server", "Host Name"), "changed");
}

}  // namespace

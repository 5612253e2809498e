// The table of settings and what it is used for: the keys and values of a
// file that qrserve does not read, named with their lines and the nearest
// name it does read; and the listing of every setting in force with where
// it came from.
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

const std::string USER = "HKEY_CURRENT_USER\\";
const std::string OURS = "[" + USER + PROGRAM_KEY + "\\";
const std::string OLD = "[" + USER + "Software\\Tarnwick\\Quillrun List Server\\0.5\\";

using KnownSettingsTest = ScratchDirTest;

std::vector<std::string> unknownTexts() {
    std::vector<SETTING_UNKNOWN> found;
    findUnknownSettings(&found);
    std::vector<std::string> texts;
    for (const SETTING_UNKNOWN& unknown : found) texts.push_back(unknown.text);
    return texts;
}

}  // namespace

TEST_F(KnownSettingsTest, UnknownKeysAndValuesAreNamedWithTheirLineAndTheNearestName) {
    struct UNKNOWN_CASE {
        const char* what;
        std::string body;  // after the REGEDIT4 line and a blank one: line 3 on
        std::vector<std::string> expected;
    };
    const std::vector<UNKNOWN_CASE> cases = {
        {"a value misspelt", OURS + "Limits]\n\"Servers Per Address\"=dword:2\n\"Servers Per Adress\"=dword:2\n",
         {"\"Servers Per Adress\" (line 5): not a setting; did you mean \"Servers Per Address\"?"}},
        {"a value in the wrong key", OURS + "Web]\n\"Listen Adress\"=\"0.0.0.0\"\n",
         {"\"Listen Adress\" (line 4): not a setting; did you mean \"Listen Address\" in " + OURS + "Network]?"}},
        {"a value like none", OURS + "Server]\n\"Colour\"=\"red\"\n@=\"x\"\n",
         {"\"Colour\" (line 4): not a setting", "@ (line 5): not a setting"}},
        {"a value under the program's key itself", OURS.substr(0, OURS.size() - 1) + "]\n\"Host Name\"=\"a\"\n",
         {"\"Host Name\" (line 4): not a setting; did you mean \"Host Name\" in " + OURS + "Server]?"}},
        {"another version's key", "[" + USER + "Software\\Tarnwick]\n" + OLD.substr(0, OLD.size() - 1) + "]\n" + OLD +
                                      "Server]\n\"Host Name\"=\"list.example\"\n",
         {OLD + "Server] (line 5): not a settings key; did you mean " + OURS + "Server]?"}},
        {"a subkey misspelt", OURS + "Wbe]\n\"Listen\"=\"\"\n" + OURS + "Server\\Old]\n",
         {OURS + "Wbe] (line 3): not a settings key; did you mean " + OURS + "Web]?",
          OURS + "Server\\Old] (line 5): not a settings key"}},
        {"the other root", "[HKEY_LOCAL_MACHINE\\" + PROGRAM_KEY + "\\Limits]\n\"Network Prefix\"=dword:10\n",
         {"[HKEY_LOCAL_MACHINE\\" + PROGRAM_KEY + "\\Limits] (line 3): not a settings key; did you mean " + OURS +
          "Limits]?"}},
        {"a typing slip above the version", "[" + USER + "Software\\Tarnwik\\Quillrun List Server\\0.5b\\Server]\n",
         {"[" + USER + "Software\\Tarnwik\\Quillrun List Server\\0.5b\\Server] (line 3): not a settings key; did you mean " +
          OURS + "Server]?"}},
        // Names compare without regard to case, so these are read; the
        // address map's value names and other programs' keys are not ours.
        {"what is read or not ours",
         "[hkey_current_user\\SOFTWARE\\tarnwick\\Quillrun List Server\\0.5B\\server]\n\"HOST NAME\"=\"a\"\n" + OURS +
             "Address Map]\n\"10.0.0.0/8\"=\"192.0.2.7\"\n[" + USER + "Software\\Other Game\\Server]\n\"Colour\"=\"red\"\n" +
             OLD.substr(0, OLD.size() - 1) + "]\n",
         {}},
    };
    for (const UNKNOWN_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        regReset();
        writeSettings("REGEDIT4\n\n" + row.body);
        EXPECT_EQ(unknownTexts(), row.expected);
    }
}

// Whatever qrserve writes itself it reads: a file holding a value for every
// row of the table has nothing to name, before and after a save.
TEST_F(KnownSettingsTest, EveryRowOfTheTableIsKnown) {
    for (size_t i = 0; i < KNOWN_SETTING_COUNT; i++) {
        const KNOWN_SETTING& setting = KNOWN_SETTINGS[i];
        const char* value = setting.value ? setting.value : "10.0.0.0/8";
        if (setting.type == SETTING_TEXT)
            regSetString(setting.key, value, "1.2.3.4");
        else
            regSetNumber(setting.key, value, setting.defaultNumber);
        EXPECT_LE(setting.lowest, setting.defaultNumber) << setting.value;
        EXPECT_GE(setting.highest, setting.defaultNumber) << setting.value;
        EXPECT_EQ(findKnownSetting(setting.key, value), &setting) << value;
    }
    ASSERT_TRUE(regSaveNow());
    regReset();
    EXPECT_EQ(unknownTexts(), std::vector<std::string>{});
    EXPECT_EQ(findKnownSetting("Limits", "Servers Per Adress"), nullptr);
}

TEST_F(KnownSettingsTest, ListingTellsEachValueAndWhereItCameFrom) {
    writeSettings("REGEDIT4\n\n" + OURS + "Server]\n\"Host Name\"=\"list.example\"\n" + OURS +
                  "Limits]\n\"Servers Per Address\"=dword:00000010\n\"Network Prefix\"=hex:10,00,00,00\n" + OURS +
                  "Stats]\n\"List Connections\"=hex:2a,00,00,00\n\"Dynamic Connections\"=dword:00000007\n" + OURS +
                  "Address Map]\n\"127.0.0.1\"=\"192.0.2.7\"\n");
    std::string listing = describeSettingsInForce();
    for (const char* line : {
             "Server\\Host Name = \"list.example\" (file, line 4)\n",
             "Network\\Listen Address = the host name's address (default)\n",
             "Web\\Listen = the listen address, port 10058 (default)\n",
             "Limits\\Servers Per Address = 16 (file, line 6)\n",
             "Limits\\Network Prefix = 16 (file, line 7)\n",
             "Limits\\Announcement Deadline = 30 (default)\n",
             "Log\\Time Stamps = 0 (default)\n",
             "Stats\\List Connections = 42 (file, line 9)\n",
             // A counter reads only 4 bytes of hex.
             "Stats\\Dynamic Connections = 0 (default: the value on line 10 is not a binary)\n",
             "Address Map\\127.0.0.1 = \"192.0.2.7\" (file, line 12)\n",
         }) {
        EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
    }
    regReset();
    writeSettings("REGEDIT4\n");
    EXPECT_NE(describeSettingsInForce().find("Address Map = no source is mapped (default)\n"), std::string::npos);
}

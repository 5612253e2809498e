// The settings store kept in qrserve.reg: keys and values in the registry
// editor's export format, read once and rewritten whole at every save.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"

constexpr const char* REG_FILE_NAME = "qrserve.reg";
constexpr const char* REG_PROGRAM_KEY = "Software\\Tarnwick\\Quillrun List Server\\0.5b\\%s";

void regSelectKey(const char* name);
// Null when missing, not text, or 255 bytes or more with its zero. Valid
// until the next text read.
const char* regReadString(const char* subkey, const char* value);
// True when the value is there, whatever its type: a setting of the wrong
// type can then be refused rather than taken as missing.
bool regValueExists(const char* subkey, const char* value);
// One value of a key as a listing gives it: a setting whose value names
// are the operator's own (an address, say) is read by walking them.
struct REG_VALUE_TEXT {
    std::string name;
    bool isText;       // a text value (REG_SZ) that a text read would give
    std::string text;  // without its terminating zero; empty when not text
};
// The values of a key in the file's order; none when it has none.
void regListValues(const char* subkey, std::vector<REG_VALUE_TEXT>* values);
// The keys and values as the file gave them, for a check of what it holds:
// keys and values made or written since are left out.
struct REG_FILE_VALUE {
    std::string name;  // empty: the key's default value (@)
    unsigned line;
};
struct REG_FILE_KEY {
    const char* root;  // "HKEY_CURRENT_USER", ...
    std::string path;  // below the root, as the file spelt it
    unsigned line;     // of its first header
    std::vector<REG_FILE_VALUE> values;
};
void regListFileKeys(std::vector<REG_FILE_KEY>* keys);
// The line of the file the value was read from, for a message about it; 0
// when it is missing or was written since.
unsigned regValueLine(const char* subkey, const char* value);
uint32_t regReadNumber(const char* subkey, const char* value, uint32_t defaultValue);
// A number as an operator types it (dword:, or 4 bytes of hex:) into
// *number, which keeps its value when the value is missing. False when the
// value is there but of another type or size.
bool regReadDword(const char* subkey, const char* value, uint32_t* number);
// Each write rewrites the file; false with errno set when that failed (the
// value stays in the store and goes out with the next write).
bool regWriteString(const char* subkey, const char* value, const char* text);
bool regWriteNumber(const char* subkey, const char* value, uint32_t number);
// Change the value in the store only: the next save writes it, with every
// other change made since, in one rewrite.
void regSetString(const char* subkey, const char* value, const char* text);
void regSetNumber(const char* subkey, const char* value, uint32_t number);

// A file's whole text, or none when it is missing.
struct REG_DISK_TEXT {
    bool present;
    std::string text;
};
// The store's text as it stands, taken for a save and numbered in the order
// taken, so that a save written late never puts an older text back.
struct REG_SNAPSHOT {
    std::string text;
    uint64_t sequence;
    bool held;  // the file is the operator's edit that a reload refused: not written
    // The file's text as the store knew it then: a file that no longer has
    // it was edited since, and the save leaves it alone.
    REG_DISK_TEXT onDisk;
};
// The one way a save of the store begins (main thread). False with errno
// when the file must not be written now.
bool regTakeSnapshot(REG_SNAPSHOT* snapshot);
// Writes the snapshot over qrserve.reg in one atomic rewrite; any thread,
// one write at a time. A snapshot older than one already written is
// skipped (true), and so is one whose file changed on disk since it was
// taken (the operator's edit; said once on standard error). False with
// errno; the old file then stays.
bool regWriteSnapshot(const REG_SNAPSHOT& snapshot);
// Takes a snapshot and writes it at once, on the calling thread.
bool regSaveNow();

// Replaces the file name in the current directory with text, written to
// tempName first, flushed to disk and renamed over it, and the directory
// synced, so a crash leaves the old file or the new one. A new file takes
// the umask, a replaced one keeps its mode. False with errno set; the old
// file is then untouched. Any thread: one replacement runs at a time.
bool replaceFileAtomically(const char* name, const char* tempName, const std::string& text);
// Loads the file now, as the first operation would, but returns false with
// the problem instead of ending the process (--check). True when loaded.
bool regLoad(std::string* problem);
// Reads the file again for a reload: parsed into a scratch store, which is
// put in force (reads see it) while the one before is kept until
// regEndReread keeps the new one (the reload is taken) or puts the old one
// back (refused). False with the problem when the file cannot be read: the
// store stays as it was. After a reload that was refused, for whatever
// reason, the file is the operator's edit: writes keep their values in
// memory only and leave it alone (said once on standard error) until a
// reload is taken.
bool regBeginReread(std::string* problem);
void regEndReread(bool keep);
bool regWritesHeld();

// What the settings store and the usage file call for write(2), fsync(2)
// and rename(2), so tests and benchmarks can make them slow or fail. A null
// member, or a null hooks, is the system's call. Any thread may write
// through them while another sets them.
struct FILE_WRITE_HOOKS {
    ssize_t (*write)(int fd, const void* bytes, size_t count);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
};
void setFileWriteHooks(const FILE_WRITE_HOOKS* hooks);
ssize_t hookedWrite(int fd, const void* bytes, size_t count);
int hookedFsync(int fd);
int hookedRename(const char* from, const char* to);
// Closes the open key (programExit). The next operation reopens.
void regCloseKey();
// Drops the cached store so the next operation reads the file again (tests).
void regReset();

// Parses text in the settings file format into a scratch store. False with
// the 1-based line of the first fault. Fuzzed.
bool regParseText(const char* text, size_t length, unsigned* badLine);
// Parses like regParseText and gives the text the store would write back for
// it (CR LF lines, values in their canonical form). Tests and fuzzing check
// that what is written reads back the same.
bool regRewriteText(const char* text, size_t length, std::string* rewritten, unsigned* badLine);

// ---- the settings qrserve reads ---------------------------------------------------

// How a value is stored: a text (REG_SZ), a number as an operator types it
// (dword:, or 4 bytes of hex:), or 4 bytes of hex: that qrserve writes.
enum SETTING_TYPE : uint8_t { SETTING_TEXT, SETTING_DWORD, SETTING_BINARY };

// One value qrserve reads, under the program's key.
struct KNOWN_SETTING {
    const char* key;    // the subkey of the program's key
    const char* value;  // null: the value names are the operator's own (the address map)
    SETTING_TYPE type;
    uint32_t lowest;  // a number's range and default
    uint32_t highest;
    uint32_t defaultNumber;
    const char* defaultText;  // a text's default; null when a missing text has none
    const char* missing;      // what a missing text means, when defaultText is null
    const char* unit;         // a dword's unit, as the messages name it
    const char* form;         // a text's form (or a binary value's)
    const char* meaning;      // one line of what it does
    bool kept;                // qrserve writes it back at every save
};
// Every setting read anywhere, in the order the manual lists them.
extern const KNOWN_SETTING KNOWN_SETTINGS[];
extern const size_t KNOWN_SETTING_COUNT;
// Names compare without regard to case, as the store's do. A key whose
// value names are the operator's own matches every value name, and a null
// value finds only such a key's row. Null when there is no such setting.
const KNOWN_SETTING* findKnownSetting(const char* key, const char* value);
// A setting the program reads: one missing from the table is a fault of the
// program, fatal at its first read.
const KNOWN_SETTING& knownSetting(const char* key, const char* value);
// "text", "dword" or "binary".
const char* settingTypeName(SETTING_TYPE type);
// "from 1 to 86400 (seconds)" for a dword; a text's form otherwise.
std::string settingRange(const KNOWN_SETTING& setting);
// "30", "\"localhost\"", or what a missing text means.
std::string settingDefault(const KNOWN_SETTING& setting);
// One line a setting: "Key\\Value = value (file, line N)" or "... (default)",
// the address map's values one by one (--check --verbose).
std::string describeSettingsInForce();

// A key or value of qrserve.reg that qrserve does not read.
struct SETTING_UNKNOWN {
    unsigned line;
    std::string name;     // "\"Value\"", or "[ROOT\\path]" for a key
    std::string nearest;  // the same form, or empty when none is close
    std::string text;     // "NAME (line N): not a setting; did you mean NEAREST?"
};
// In the order of the file's lines.
void findUnknownSettings(std::vector<SETTING_UNKNOWN>* found);

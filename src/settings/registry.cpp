// The settings store: keys and values in qrserve.reg, in the registry
// editor's export text format (REGEDIT4). The file is read once, at the
// first use, and kept in memory; every write rewrites it whole through a
// temporary file, fsync and rename, so a crash leaves the old file or the
// new one. Lines are read with LF or CR LF endings and written with CR LF,
// as the registry editor writes them. Keys, values, value types and
// comments that the program does not use are kept in their order, so an
// operator's file survives the rewrite. A file that cannot be read is
// fatal at start and never overwritten. A reload reads the file again (into
// a scratch store first). A save is a snapshot of the text, taken on the
// main thread and written on any thread, one write at a time, through the
// hooks that tests use to slow or fail the disk. A save never replaces a
// file whose text is not the one the store last read or wrote: that is an
// operator's edit that no reload has read yet, kept until one does.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "settings/settings_testing.h"

namespace {

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr const char* REG_TEMP_FILE_NAME = "qrserve.reg.tmp";
constexpr const char* REG_HEADER = "REGEDIT4";
constexpr const char* REG_MACHINE_PREFIX = "HKEY_LOCAL_MACHINE:";
constexpr size_t REG_MACHINE_PREFIX_LENGTH = 19;
constexpr size_t REG_TEXT_LIMIT = 255;  // bytes a text read takes, zero included

constexpr int REG_ROOT_USER = 0;
constexpr int REG_ROOT_MACHINE = 1;
// The program uses the first two; the others are kept when a file has them.
constexpr const char* REG_ROOT_NAMES[] = {
    "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT",
    "HKEY_USERS",        "HKEY_CURRENT_CONFIG",
};
static_assert(sizeof REG_ROOT_NAMES / sizeof REG_ROOT_NAMES[0] == 5);

// A value, or (isComment) a comment line that stands before the next value.
struct REG_ITEM {
    bool isComment;
    std::string name;  // the comment line itself for a comment
    uint32_t type;
    std::string data;  // the raw bytes; texts hold their terminating zero
    unsigned line;     // of the file it was read from; 0 when written here
};

struct REG_SECTION {
    int root;
    std::string path;  // below the root, components joined by one backslash
    unsigned line;     // of its first header in the file; 0 when made here
    std::vector<std::string> leadingComments;  // comment lines above the header
    std::vector<REG_ITEM> items;
};

struct REG_STORE {
    std::vector<REG_SECTION> sections;
    std::vector<std::string> trailingComments;
};

struct REG_PARSER {
    const char* at;
    const char* end;
    unsigned line;  // of the last line taken
    REG_STORE* store;
    int section;  // -1 before the first header
    std::vector<std::string> pendingComments;
};

REG_STORE regStore;
// The store in force before a reread, until regEndReread decides.
REG_STORE regPreviousStore;
bool regRereading = false;
// The file on disk could not be parsed at a reread: it is the operator's
// edit, and no write replaces it until a reread parses it.
bool regHeld = false;  // main thread; regHeldTold follows it
bool regLoaded = false;
bool regKeyOpen = false;
int regKeySection = -1;
int regRoot = REG_ROOT_USER;
std::string regKeyName;
std::string regPath;
char regTextBuffer[256];
uint64_t regSnapshotsTaken = 0;
// Held through each atomic replacement: two threads' rewrites of one file
// would share its temporary file.
std::mutex replaceLock;
uint64_t regNewestWritten = 0;  // under replaceLock
// The text the file has as far as the store knows: the one it read (at
// the load, or a reload that was taken) or last wrote. Under diskLock,
// which is never held over a disk write, so the main thread never waits
// for one.
std::mutex diskLock;
REG_DISK_TEXT regDiskText;
bool regDiskWritten = false;  // regDiskText is a save's, not a read's
bool regEditTold = false;     // these three under diskLock
// The reload's text, until it is known whether the reload is taken.
REG_DISK_TEXT regRereadText;
// Read by the writer: a held file was told of already.
std::atomic<bool> regHeldTold{false};

std::atomic<ssize_t (*)(int, const void*, size_t)> writeHook{nullptr};
std::atomic<int (*)(int)> fsyncHook{nullptr};
std::atomic<int (*)(const char*, const char*)> renameHook{nullptr};

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimLeft(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

std::string_view trimRight(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text) { return trimRight(trimLeft(text)); }

// Drops empty components, so "a\\b\" and "a\b" name the same key.
std::string normalizePath(std::string_view path) {
    std::string result;
    while (!path.empty()) {
        size_t cut = path.find('\\');
        std::string_view part = path.substr(0, cut);
        if (!part.empty()) {
            if (!result.empty()) result += '\\';
            result.append(part);
        }
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return result;
}

int findSection(const REG_STORE& store, int root, std::string_view path) {
    for (size_t i = 0; i < store.sections.size(); i++)
        if (store.sections[i].root == root && equalNoCase(store.sections[i].path, path))
            return static_cast<int>(i);
    return -1;
}

int addSection(REG_STORE* store, int root, const std::string& path, unsigned line = 0) {
    store->sections.push_back(REG_SECTION{root, path, line, {}, {}});
    return static_cast<int>(store->sections.size() - 1);
}

REG_ITEM* findValue(REG_SECTION* section, std::string_view name) {
    for (REG_ITEM& item : section->items)
        if (!item.isComment && equalNoCase(item.name, name)) return &item;
    return nullptr;
}

// ---- reading the file format ----------------------------------------------------

// The next physical line without its LF (and the CR before it). False at the
// end of the text or on a zero byte, which no text file holds.
bool takeLine(REG_PARSER* parser, std::string_view* line, bool* hasZero) {
    if (parser->at >= parser->end) return false;
    const char* start = parser->at;
    const char* stop = static_cast<const char*>(memchr(start, '\n', parser->end - start));
    const char* next = stop ? stop + 1 : parser->end;
    if (!stop) stop = parser->end;
    parser->at = next;
    parser->line++;
    *hasZero = memchr(start, '\0', stop - start) != nullptr;
    *line = std::string_view(start, stop - start);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to maxDigits hex digits, whole text.
bool parseHexNumber(std::string_view text, size_t maxDigits, uint32_t* number) {
    text = trim(text);
    if (text.empty() || text.size() > maxDigits) return false;
    uint32_t value = 0;
    for (char c : text) {
        int digit = hexDigit(c);
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *number = value;
    return true;
}

// "2a,00, 00,00": bytes of one or two hex digits separated by commas.
bool parseHexBytes(std::string_view text, std::string* bytes) {
    bytes->clear();
    text = trim(text);
    if (text.empty()) return true;
    while (true) {
        size_t cut = text.find(',');
        uint32_t byte = 0;
        if (!parseHexNumber(text.substr(0, cut), 2, &byte)) return false;
        bytes->push_back(static_cast<char>(byte));
        if (cut == std::string_view::npos) return true;
        text.remove_prefix(cut + 1);
    }
}

// A quoted text with \\ and \" escapes, from its opening quote; *rest is
// what follows the closing quote.
bool parseQuoted(std::string_view text, std::string* out, std::string_view* rest) {
    if (text.empty() || text.front() != '"') return false;
    out->clear();
    for (size_t i = 1; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            *rest = text.substr(i + 1);
            return true;
        }
        if (c == '\\') {
            if (++i >= text.size() || (text[i] != '\\' && text[i] != '"')) return false;
            c = text[i];
        }
        out->push_back(c);
    }
    return false;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

// Binary data may go on over several lines, each but the last ending in a
// backslash.
bool joinContinuations(REG_PARSER* parser, std::string* data) {
    while (!data->empty() && data->back() == '\\') {
        data->pop_back();
        std::string_view next;
        bool hasZero = false;
        if (!takeLine(parser, &next, &hasZero) || hasZero) return false;
        data->append(trim(next));
    }
    return true;
}

bool parseData(REG_PARSER* parser, std::string_view text, REG_ITEM* item) {
    std::string_view rest;
    if (!text.empty() && text.front() == '"') {
        if (!parseQuoted(text, &item->data, &rest) || !trim(rest).empty()) return false;
        item->type = REG_SZ;
        item->data.push_back('\0');
        return true;
    }
    if (startsWithNoCase(text, "dword:")) {
        uint32_t number = 0;
        if (!parseHexNumber(text.substr(6), 8, &number)) return false;
        item->type = REG_DWORD;
        item->data.clear();
        for (int i = 0; i < 4; i++) item->data.push_back(static_cast<char>(number >> (8 * i)));
        return true;
    }
    std::string_view bytes;
    if (startsWithNoCase(text, "hex:")) {
        item->type = REG_BINARY;
        bytes = text.substr(4);
    } else if (startsWithNoCase(text, "hex(")) {
        size_t close = text.find("):");
        if (close == std::string_view::npos ||
            !parseHexNumber(text.substr(4, close - 4), 8, &item->type))
            return false;
        bytes = text.substr(close + 2);
    } else {
        return false;
    }
    std::string joined(bytes);
    return joinContinuations(parser, &joined) && parseHexBytes(joined, &item->data);
}

bool parseValueLine(REG_PARSER* parser, std::string_view line) {
    if (parser->section < 0) return false;
    REG_ITEM item{false, {}, 0, {}, parser->line};
    std::string_view rest;
    if (line.front() == '@') {
        rest = line.substr(1);
    } else if (!parseQuoted(line, &item.name, &rest)) {
        return false;
    }
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return false;
    if (!parseData(parser, trim(rest.substr(1)), &item)) return false;

    REG_SECTION* section = &parser->store->sections[parser->section];
    if (REG_ITEM* old = findValue(section, item.name)) {
        // A later line for the same value wins, in the first one's place.
        old->type = item.type;
        old->data = item.data;
        old->line = item.line;
        return true;
    }
    for (std::string& comment : parser->pendingComments)
        section->items.push_back(REG_ITEM{true, comment, 0, {}, 0});
    parser->pendingComments.clear();
    section->items.push_back(item);
    return true;
}

bool parseSectionLine(REG_PARSER* parser, std::string_view line) {
    if (line.size() < 2 || line.back() != ']') return false;
    std::string_view name = line.substr(1, line.size() - 2);
    std::string_view rootName = name.substr(0, name.find('\\'));
    int root = -1;
    for (int i = 0; i < static_cast<int>(std::size(REG_ROOT_NAMES)); i++)
        if (equalNoCase(rootName, REG_ROOT_NAMES[i])) root = i;
    if (root < 0) return false;
    std::string path = normalizePath(name.substr(rootName.size()));
    parser->section = findSection(*parser->store, root, path);
    // A key named twice is one key; the comments wait for what follows.
    if (parser->section >= 0) return true;
    parser->section = addSection(parser->store, root, path, parser->line);
    parser->store->sections.back().leadingComments.swap(parser->pendingComments);
    return true;
}

bool parseLine(REG_PARSER* parser, std::string_view line, bool* seenHeader) {
    if (line.empty()) return true;
    if (line.front() == ';') {
        parser->pendingComments.emplace_back(line);
        return true;
    }
    if (!*seenHeader) {
        *seenHeader = line == REG_HEADER;
        return *seenHeader;
    }
    if (line.front() == '[') return parseSectionLine(parser, line);
    if (line.front() == '"' || line.front() == '@') return parseValueLine(parser, line);
    return false;
}

bool parseStore(const char* text, size_t length, REG_STORE* store, unsigned* badLine) {
    *store = REG_STORE{};
    REG_PARSER parser{text, text + length, 0, store, -1, {}};
    if (length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) parser.at += 3;
    bool seenHeader = false;
    std::string_view line;
    bool hasZero = false;
    while (takeLine(&parser, &line, &hasZero)) {
        unsigned lineNumber = parser.line;
        if (hasZero || !parseLine(&parser, trim(line), &seenHeader)) {
            *badLine = lineNumber;
            *store = REG_STORE{};
            return false;
        }
    }
    store->trailingComments.swap(parser.pendingComments);
    return true;
}

// ---- writing the file format ----------------------------------------------------

void appendQuoted(std::string* out, std::string_view text) {
    out->push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

void appendHexBytes(std::string* out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i > 0) out->push_back(',');
        auto byte = static_cast<unsigned char>(bytes[i]);
        out->push_back(digits[byte >> 4]);
        out->push_back(digits[byte & 15]);
    }
}

// A text goes in quotes when the quotes can hold it: one terminating zero
// and no line break. Anything else keeps its bytes as hex(1).
bool quotable(std::string_view data) {
    if (data.empty() || data.back() != '\0') return false;
    data.remove_suffix(1);
    return data.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

void appendData(std::string* out, const REG_ITEM& item) {
    if (item.type == REG_SZ && quotable(item.data)) {
        appendQuoted(out, std::string_view(item.data).substr(0, item.data.size() - 1));
    } else if (item.type == REG_DWORD && item.data.size() == 4) {
        uint32_t number = 0;
        for (int i = 3; i >= 0; i--) number = number << 8 | static_cast<unsigned char>(item.data[i]);
        char text[16];
        snprintf(text, sizeof text, "dword:%08x", number);
        out->append(text);
    } else {
        if (item.type == REG_BINARY) {
            out->append("hex:");
        } else {
            char text[24];
            snprintf(text, sizeof text, "hex(%x):", item.type);
            out->append(text);
        }
        appendHexBytes(out, item.data);
    }
}

void appendItem(std::string* out, const REG_ITEM& item) {
    if (item.isComment) {
        out->append(item.name);
    } else {
        if (item.name.empty())
            out->push_back('@');
        else
            appendQuoted(out, item.name);
        out->push_back('=');
        appendData(out, item);
    }
    out->append("\r\n");
}

std::string formatStore(const REG_STORE& store) {
    std::string out = std::string(REG_HEADER) + "\r\n\r\n";
    for (const REG_SECTION& section : store.sections) {
        for (const std::string& comment : section.leadingComments) out.append(comment).append("\r\n");
        out.append("[").append(REG_ROOT_NAMES[section.root]);
        if (!section.path.empty()) out.append("\\").append(section.path);
        out.append("]\r\n");
        for (const REG_ITEM& item : section.items) appendItem(&out, item);
        out.append("\r\n");
    }
    for (const std::string& comment : store.trailingComments) out.append(comment).append("\r\n");
    return out;
}

// ---- the file -------------------------------------------------------------------

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = hookedWrite(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool syncDirectory() {
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool synced = hookedFsync(dir) == 0;
    close(dir);
    return synced;
}

bool readWholeFile(int fd, std::string* text) {
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text->append(buffer, static_cast<size_t>(got));
    }
}

void knowDiskText(REG_DISK_TEXT text, bool written) {
    std::lock_guard<std::mutex> hold(diskLock);
    regDiskText = std::move(text);
    regDiskWritten = written;
    regEditTold = false;
}

// The file's text now; a missing file has none.
bool readDiskText(const char* name, REG_DISK_TEXT* disk) {
    *disk = REG_DISK_TEXT{};
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    disk->present = true;
    bool read = readWholeFile(fd, &disk->text);
    close(fd);
    return read;
}

bool sameDiskText(const REG_DISK_TEXT& a, const REG_DISK_TEXT& b) {
    return a.present == b.present && a.text == b.text;
}

// Just before the rename, after the slow part of a save: the file must
// still have the text the snapshot was taken over, or one that a save
// (older than this one) wrote since. A missing file holds no one's edit.
// One that a reload read since is left to the newer snapshot that the
// reload's save brings; any other is the operator's.
// 1: replace it; 0: leave it; -1 with errno: it cannot be read.
int mayReplace(const char* name, const REG_DISK_TEXT& expected) {
    REG_DISK_TEXT now;
    if (!readDiskText(name, &now)) return -1;
    if (!now.present || sameDiskText(now, expected)) return 1;
    std::lock_guard<std::mutex> hold(diskLock);
    bool known = sameDiskText(now, regDiskText);
    if (known && regDiskWritten) return 1;
    if (known || regEditTold || regHeldTold) return 0;
    regEditTold = true;
    fprintf(stderr,
            "qrserve: %s was changed since it was read: %s is not written until a reload takes it; the counters "
            "wait in memory\n",
            name, name);
    return 0;
}

// Under replaceLock. With expected, the file is left as it is (true) when
// its text is no longer that one.
bool replaceFile(const char* name, const char* tempName, const std::string& text,
                 const REG_DISK_TEXT* expected = nullptr) {
    // A new file takes the umask; a replaced one keeps the mode it had.
    struct stat old {};
    bool replacing = stat(name, &old) == 0;
    unlink(tempName);
    int fd = open(tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    errno = 0;
    bool written =
        (!replacing || fchmod(fd, old.st_mode & 07777) == 0) && writeAll(fd, text) && hookedFsync(fd) == 0;
    written = close(fd) == 0 && written;
    int replace = written && expected ? mayReplace(name, *expected) : 1;
    if (replace == 0) {
        unlink(tempName);
        return true;
    }
    if (!written || replace < 0 || hookedRename(tempName, name) != 0) {
        int err = errno ? errno : EIO;  // the reason, not the clean-up's
        unlink(tempName);
        errno = err;
        return false;
    }
    syncDirectory();
    if (expected) knowDiskText(REG_DISK_TEXT{true, text}, true);
    return true;
}

// The file into store: a missing file is an empty store. False with the
// problem (naming the file, and the line for one that cannot be parsed).
bool readStoreFile(REG_STORE* store, REG_DISK_TEXT* disk, std::string* problem, unsigned* badLine) {
    *store = REG_STORE{};
    *disk = REG_DISK_TEXT{};
    *badLine = 0;
    int fd = open(REG_FILE_NAME, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return true;
    std::string& text = disk->text;
    disk->present = true;
    bool readOk = fd >= 0 && readWholeFile(fd, &text);
    int readError = errno;
    if (fd >= 0) close(fd);
    char message[256];
    if (!readOk) {
        snprintf(message, sizeof message, "Cannot read settings file \"%s\": %s", REG_FILE_NAME,
                 strerror(readError));
        *problem = message;
        return false;
    }
    if (!parseStore(text.data(), text.size(), store, badLine)) {
        snprintf(message, sizeof message, "Cannot read settings file \"%s\": line %u is not understood",
                 REG_FILE_NAME, *badLine);
        *problem = message;
        return false;
    }
    return true;
}

void loadStore() {
    regLoaded = true;
    std::string problem;
    unsigned badLine = 0;
    REG_DISK_TEXT disk;
    if (!readStoreFile(&regStore, &disk, &problem, &badLine)) fatalError("%s", problem.c_str());
    knowDiskText(std::move(disk), false);
}

REG_ITEM* openValue(const char* subkey, const char* value) {
    regSelectKey(subkey);
    if (!regKeyOpen) return nullptr;
    return findValue(&regStore.sections[regKeySection], value ? value : "");
}

void setValue(const char* subkey, const char* value, uint32_t type, std::string data) {
    regSelectKey(subkey);
    if (!regKeyOpen) return;
    REG_SECTION* section = &regStore.sections[regKeySection];
    if (REG_ITEM* item = findValue(section, value ? value : "")) {
        item->type = type;
        item->data = std::move(data);
        item->line = 0;
    } else {
        section->items.push_back(REG_ITEM{false, value ? value : "", type, std::move(data), 0});
    }
}

std::string textData(const char* text) {
    if (!text) text = "";
    return std::string(text, strlen(text) + 1);
}

std::string numberData(uint32_t number) {
    std::string data;
    for (int i = 0; i < 4; i++) data.push_back(static_cast<char>(number >> (8 * i)));
    return data;
}

}  // namespace

static uint32_t keysOpened = 0;

uint32_t regOpenCount() { return keysOpened; }

void regSelectKey(const char* name) {
    if (!name) name = "";
    if (regKeyOpen && regKeyName == name) return;
    if (!regLoaded) loadStore();
    regRoot = REG_ROOT_USER;
    regKeyName = name;
    regKeyOpen = false;
    if (strncasecmp(name, REG_MACHINE_PREFIX, REG_MACHINE_PREFIX_LENGTH) == 0) {
        regRoot = REG_ROOT_MACHINE;
        name += REG_MACHINE_PREFIX_LENGTH;
    }
    if (name[0] == '\\') {
        regPath = normalizePath(name + 1);
    } else {
        // The name is put in literally, never used as a format.
        std::string_view key = REG_PROGRAM_KEY;
        size_t at = key.find("%s");
        std::string path(key.substr(0, at));
        path.append(name);
        path.append(key.substr(at + 2));
        regPath = normalizePath(path);
    }
    regKeySection = findSection(regStore, regRoot, regPath);
    if (regKeySection < 0) regKeySection = addSection(&regStore, regRoot, regPath);
    regKeyOpen = true;
    keysOpened++;
}

const char* regReadString(const char* subkey, const char* value) {
    const REG_ITEM* item = openValue(subkey, value);
    if (!item || item->type != REG_SZ || item->data.size() > REG_TEXT_LIMIT) return nullptr;
    memcpy(regTextBuffer, item->data.data(), item->data.size());
    regTextBuffer[item->data.size()] = '\0';
    return regTextBuffer;
}

void regListValues(const char* subkey, std::vector<REG_VALUE_TEXT>* values) {
    values->clear();
    regSelectKey(subkey);
    if (!regKeyOpen) return;
    for (const REG_ITEM& item : regStore.sections[regKeySection].items) {
        if (item.isComment) continue;
        // What a text read of it would give.
        bool isText = item.type == REG_SZ && item.data.size() <= REG_TEXT_LIMIT;
        std::string text = isText ? item.data.substr(0, item.data.find('\0')) : "";
        values->push_back(REG_VALUE_TEXT{item.name, isText, std::move(text)});
    }
}

void regListFileKeys(std::vector<REG_FILE_KEY>* keys) {
    keys->clear();
    if (!regLoaded) loadStore();
    for (const REG_SECTION& section : regStore.sections) {
        if (section.line == 0) continue;
        REG_FILE_KEY key{REG_ROOT_NAMES[section.root], section.path, section.line, {}};
        for (const REG_ITEM& item : section.items)
            if (!item.isComment && item.line != 0) key.values.push_back(REG_FILE_VALUE{item.name, item.line});
        keys->push_back(std::move(key));
    }
}

bool regValueExists(const char* subkey, const char* value) { return openValue(subkey, value) != nullptr; }

unsigned regValueLine(const char* subkey, const char* value) {
    const REG_ITEM* item = openValue(subkey, value);
    return item ? item->line : 0;
}

uint32_t regReadNumber(const char* subkey, const char* value, uint32_t defaultValue) {
    const REG_ITEM* item = openValue(subkey, value);
    if (!item || item->type != REG_BINARY || item->data.size() != 4) return defaultValue;
    return getU32(reinterpret_cast<const uint8_t*>(item->data.data()));
}

bool regReadDword(const char* subkey, const char* value, uint32_t* number) {
    const REG_ITEM* item = openValue(subkey, value);
    if (!item) return true;
    if ((item->type != REG_DWORD && item->type != REG_BINARY) || item->data.size() != 4) return false;
    *number = getU32(reinterpret_cast<const uint8_t*>(item->data.data()));
    return true;
}

void regSetString(const char* subkey, const char* value, const char* text) {
    setValue(subkey, value, REG_SZ, textData(text));
}

void regSetNumber(const char* subkey, const char* value, uint32_t number) {
    setValue(subkey, value, REG_BINARY, numberData(number));
}

bool regWriteString(const char* subkey, const char* value, const char* text) {
    regSetString(subkey, value, text);
    return regSaveNow();
}

bool regWriteNumber(const char* subkey, const char* value, uint32_t number) {
    regSetNumber(subkey, value, number);
    return regSaveNow();
}

// The store is loaded first: a file that cannot be parsed ends the program
// there and is never overwritten.
bool regTakeSnapshot(REG_SNAPSHOT* snapshot) {
    if (!regLoaded) loadStore();
    snapshot->text = formatStore(regStore);
    snapshot->sequence = ++regSnapshotsTaken;
    snapshot->held = regHeld;
    std::lock_guard<std::mutex> hold(diskLock);
    snapshot->onDisk = regDiskText;
    return true;
}

bool regWriteSnapshot(const REG_SNAPSHOT& snapshot) {
    std::lock_guard<std::mutex> hold(replaceLock);
    if (snapshot.held || snapshot.sequence < regNewestWritten) return true;
    if (!replaceFile(REG_FILE_NAME, REG_TEMP_FILE_NAME, snapshot.text, &snapshot.onDisk)) return false;
    regNewestWritten = snapshot.sequence;
    return true;
}

bool regSaveNow() {
    REG_SNAPSHOT snapshot;
    return regTakeSnapshot(&snapshot) && regWriteSnapshot(snapshot);
}

void regCloseKey() { regKeyOpen = false; }

bool regLoad(std::string* problem) {
    if (regLoaded) return true;
    unsigned badLine = 0;
    REG_DISK_TEXT disk;
    if (!readStoreFile(&regStore, &disk, problem, &badLine)) return false;
    knowDiskText(std::move(disk), false);
    regLoaded = true;
    return true;
}

// The operator's file is left as it is from a reload that did not take it
// until one does; the values written meanwhile wait in memory.
static void holdWrites(bool held) {
    if (held && !regHeld)
        fprintf(stderr, "qrserve: %s is not written until a reload takes it; the counters wait in memory\n",
                REG_FILE_NAME);
    if (!held && regHeld) fprintf(stderr, "qrserve: %s is written again\n", REG_FILE_NAME);
    regHeld = held;
    regHeldTold = held;
}

bool regBeginReread(std::string* problem) {
    REG_STORE fresh;
    unsigned badLine = 0;
    if (!readStoreFile(&fresh, &regRereadText, problem, &badLine)) {
        holdWrites(true);
        return false;
    }
    regPreviousStore = std::move(regStore);
    regStore = std::move(fresh);
    regLoaded = true;
    regRereading = true;
    regKeyOpen = false;
    return true;
}

void regEndReread(bool keep) {
    if (regRereading) {
        if (!keep) regStore = std::move(regPreviousStore);
        if (keep) knowDiskText(std::move(regRereadText), false);
        regPreviousStore = REG_STORE{};
        regRereadText = REG_DISK_TEXT{};
        regRereading = false;
        regKeyOpen = false;
    }
    holdWrites(!keep);
}

bool regWritesHeld() { return regHeld; }

void regReset() {
    regStore = REG_STORE{};
    regPreviousStore = REG_STORE{};
    regRereading = false;
    regHeld = false;
    regLoaded = false;
    regKeyOpen = false;
    regKeySection = -1;
    regKeyName.clear();
    regPath.clear();
    keysOpened = 0;
    regSnapshotsTaken = 0;
    regHeldTold = false;
    regRereadText = REG_DISK_TEXT{};
    knowDiskText(REG_DISK_TEXT{}, false);
    std::lock_guard<std::mutex> hold(replaceLock);
    regNewestWritten = 0;
}

bool replaceFileAtomically(const char* name, const char* tempName, const std::string& text) {
    std::lock_guard<std::mutex> hold(replaceLock);
    return replaceFile(name, tempName, text);
}

bool regParseText(const char* text, size_t length, unsigned* badLine) {
    REG_STORE scratch;
    return parseStore(text, length, &scratch, badLine);
}

bool regRewriteText(const char* text, size_t length, std::string* rewritten, unsigned* badLine) {
    REG_STORE scratch;
    if (!parseStore(text, length, &scratch, badLine)) return false;
    *rewritten = formatStore(scratch);
    return true;
}

void setFileWriteHooks(const FILE_WRITE_HOOKS* hooks) {
    writeHook.store(hooks ? hooks->write : nullptr);
    fsyncHook.store(hooks ? hooks->fsync : nullptr);
    renameHook.store(hooks ? hooks->rename : nullptr);
}

ssize_t hookedWrite(int fd, const void* bytes, size_t count) {
    auto hook = writeHook.load();
    return hook ? hook(fd, bytes, count) : write(fd, bytes, count);
}

int hookedFsync(int fd) {
    auto hook = fsyncHook.load();
    return hook ? hook(fd) : fsync(fd);
}

int hookedRename(const char* from, const char* to) {
    auto hook = renameHook.load();
    return hook ? hook(from, to) : rename(from, to);
}

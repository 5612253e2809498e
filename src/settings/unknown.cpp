// What qrserve.reg holds that qrserve does not read: values that no row of
// the table of settings names, and keys that are not the program's though
// they look meant to be (another version's, a misspelt subkey, another
// root), each with the nearest name qrserve does read when one is close.
// Other programs' keys are not looked at. Main thread, as the store.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace {

constexpr const char* USER_ROOT = "HKEY_CURRENT_USER";

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithName(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameName(text.substr(0, prefix.size()), prefix);
}

char folded(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }

// Edits (insert, delete, change, swap of neighbours) between two names,
// without regard to case.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            bool same = folded(a[i - 1]) == folded(b[j - 1]);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
            bool swapped = i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) && folded(a[i - 2]) == folded(b[j - 1]);
            if (swapped) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// How far a name may be from one qrserve reads to be taken for a slip of it.
size_t closeEnough(std::string_view known) { return known.size() <= 4 ? 1 : known.size() <= 9 ? 2 : 3; }

// "Software\...\0.5b": the program's key without its subkey.
std::string programKey() {
    std::string_view key = REG_PROGRAM_KEY;
    return std::string(key.substr(0, key.rfind('\\')));
}

// "Software\...\Quillrun List Server": the program's key of every version.
std::string productKey() {
    std::string key = programKey();
    return key.substr(0, key.rfind('\\'));
}

std::vector<std::string> knownKeys() {
    std::vector<std::string> keys;
    for (size_t i = 0; i < KNOWN_SETTING_COUNT; i++) {
        const char* key = KNOWN_SETTINGS[i].key;
        if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return sameName(k, key); }))
            keys.push_back(key);
    }
    return keys;
}

std::string bracketed(const char* root, const std::string& path) { return "[" + std::string(root) + "\\" + path + "]"; }

// The nearest known value name: first among the key's own, then (told with
// its key) among all the others.
std::string nearestValue(const std::string& key, const std::string& name) {
    for (bool ownKey : {true, false}) {
        const KNOWN_SETTING* best = nullptr;
        size_t bestDistance = 0;
        for (size_t i = 0; i < KNOWN_SETTING_COUNT; i++) {
            const KNOWN_SETTING& setting = KNOWN_SETTINGS[i];
            if (!setting.value || sameName(setting.key, key) != ownKey) continue;
            size_t distance = editDistance(name, setting.value);
            if (distance <= closeEnough(setting.value) && (!best || distance < bestDistance)) {
                best = &setting;
                bestDistance = distance;
            }
        }
        if (!best) continue;
        std::string nearest = "\"" + std::string(best->value) + "\"";
        if (!ownKey) nearest += " in " + bracketed(USER_ROOT, programKey() + "\\" + best->key);
        return nearest;
    }
    return "";
}

void addUnknown(std::vector<SETTING_UNKNOWN>* found, unsigned line, const std::string& name, const char* what,
                const std::string& nearest) {
    std::string text = name + " (line " + std::to_string(line) + "): " + what;
    if (!nearest.empty()) text += "; did you mean " + nearest + "?";
    found->push_back(SETTING_UNKNOWN{line, name, nearest, text});
}

void checkValues(const REG_FILE_KEY& key, const std::string& subkey, std::vector<SETTING_UNKNOWN>* found) {
    for (const REG_FILE_VALUE& value : key.values) {
        if (!subkey.empty() && findKnownSetting(subkey.c_str(), value.name.c_str())) continue;
        std::string name = value.name.empty() ? "@" : "\"" + value.name + "\"";
        addUnknown(found, value.line, name, "not a setting", nearestValue(subkey, value.name));
    }
}

// The path as it would be meant: the program's version in place of another.
std::string meantPath(const std::string& path) {
    std::string product = productKey();
    if (!startsWithName(path, product + "\\")) return path;
    std::string rest = path.substr(product.size() + 1);
    size_t cut = rest.find('\\');
    std::string version = programKey().substr(product.size() + 1);
    return product + "\\" + version + (cut == std::string::npos ? "" : rest.substr(cut));
}

// The nearest of the program's keys to a path, or empty.
std::string nearestKey(const std::string& path) {
    std::string base = programKey();
    std::string meant = meantPath(path);
    std::string best;
    size_t bestDistance = 0;
    std::vector<std::string> candidates = {base};
    for (const std::string& key : knownKeys()) candidates.push_back(base + "\\" + key);
    for (const std::string& candidate : candidates) {
        size_t distance = editDistance(meant, candidate);
        std::string_view last = std::string_view(candidate).substr(candidate.rfind('\\') + 1);
        if (distance <= closeEnough(last) && (best.empty() || distance < bestDistance)) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// A key that is not the program's: named when it is the program's of
// another version, or a slip away from one of the program's keys.
void checkOtherKey(const REG_FILE_KEY& key, std::vector<SETTING_UNKNOWN>* found) {
    std::string base = programKey();
    // The keys above the program's are in every export.
    if (sameName(key.root, USER_ROOT) && startsWithName(base, key.path) &&
        (key.path.size() == base.size() || base[key.path.size()] == '\\'))
        return;
    // Another version's own key matters only for what it holds.
    if (sameName(meantPath(key.path), base) && key.values.empty()) return;
    std::string nearest = nearestKey(key.path);
    if (nearest.empty() && !startsWithName(key.path, productKey() + "\\")) return;
    addUnknown(found, key.line, bracketed(key.root, key.path), "not a settings key",
               nearest.empty() ? "" : bracketed(USER_ROOT, nearest));
}

}  // namespace

void findUnknownSettings(std::vector<SETTING_UNKNOWN>* found) {
    found->clear();
    std::vector<REG_FILE_KEY> keys;
    regListFileKeys(&keys);
    std::string base = programKey();
    std::vector<std::string> known = knownKeys();
    for (const REG_FILE_KEY& key : keys) {
        bool user = sameName(key.root, USER_ROOT);
        if (user && sameName(key.path, base)) {
            checkValues(key, "", found);
            continue;
        }
        std::string subkey = user && startsWithName(key.path, base + "\\") ? key.path.substr(base.size() + 1) : "";
        auto own = std::find_if(known.begin(), known.end(), [&](const std::string& k) { return sameName(k, subkey); });
        if (own == known.end()) {
            checkOtherKey(key, found);
            continue;
        }
        // A key whose value names are the operator's has no unknown value.
        if (!findKnownSetting(own->c_str(), nullptr)) checkValues(key, *own, found);
    }
    std::stable_sort(found->begin(), found->end(),
                     [](const SETTING_UNKNOWN& a, const SETTING_UNKNOWN& b) { return a.line < b.line; });
}

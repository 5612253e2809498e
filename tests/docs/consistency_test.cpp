// The manual pages and the reference under docs/ hold what the program
// holds: its events (the names its calls to logEvent give), the metrics
// and refusal reasons a running qrserve's /metrics shows, the settings of
// its table, and the options its --help lists; each the other way round
// too, so nothing documented is gone from the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "docs/docs_text.h"
#include "settings/settings.h"
#include "support/qrtest.h"
#include "support/service_fixture.h"

namespace {

using NAMES = std::set<std::string>;

// The set keeps the names sorted, so a failure message reads the same on each run: {"b", "a"}
// gives "a, b". An empty set becomes "(none)" and not a blank.
std::string listed(const NAMES& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out.empty() ? "(none)" : out;
}

// Fails with the names that one side has and the other lacks.
void expectSame(const NAMES& program, const NAMES& documented, const std::string& what, const std::string& where) {
    // Both differences are worked out before anything is reported, and EXPECT lets the test go on,
    // so one run shows what is undocumented as well as what is stale.
    NAMES missing, stale;
    for (const std::string& name : program)
        if (!documented.count(name)) missing.insert(name);
    for (const std::string& name : documented)
        if (!program.count(name)) stale.insert(name);
    EXPECT_TRUE(missing.empty()) << what << " the program has but " << where << " leaves out: " << listed(missing);
    EXPECT_TRUE(stale.empty()) << what << " " << where << " names but the program lacks: " << listed(stale);
}

// The first code span of each row's first cell, without its labels.
NAMES firstCells(const std::string& markdown) {
    NAMES names;
    for (const auto& row : markdownRows(markdown)) {
        // A row with no cells is read as an empty string, so row[0] is not touched; a row whose
        // first cell has no code span, such as a plain heading row, adds nothing.
        std::vector<std::string> spans = codeSpans(row.empty() ? "" : row[0]);
        if (spans.empty()) continue;
        // With no brace find gives npos and the whole span is kept; a span such as
        // `name{label="x"}` is cut to `name`.
        names.insert(spans[0].substr(0, spans[0].find('{')));
    }
    return names;
}

// The manual page's counterpart of firstCells: the first word of each entry's tag, cut at its
// labels in the same way, so the two sets can be held against the same program names.
NAMES firstTagWords(const std::string& manSectionText) {
    NAMES names;
    for (const MAN_ENTRY& entry : manEntries(manSectionText))
        if (!entry.tagWords.empty()) names.insert(entry.tagWords[0].substr(0, entry.tagWords[0].find('{')));
    return names;
}

// The quoted name after a priority: logEvent(EVENT_NOTICE, "bans", ...)
// and the peers' own teller alike.
NAMES sourceEvents() {
    NAMES events;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(QRSERVE_SOURCE_DIR) + "/src")) {
        // Headers are not read, so an event raised from one would not be in the set and its
        // documentation would be called stale.
        if (entry.path().extension() != ".cpp") continue;
        std::string text = readFile(entry.path());
        // A plain text search, not a parse: a match in a comment or a string counts too if the
        // rest of the pattern follows it.
        for (size_t at = text.find("EVENT_"); at != std::string::npos; at = text.find("EVENT_", at + 1)) {
            size_t end = at + 6;
            while (end < text.size() && isupper(static_cast<unsigned char>(text[end]))) end++;
            while (end < text.size() && isspace(static_cast<unsigned char>(text[end]))) end++;
            // Other uses of the prefix drop out here: in EVENT_TEXT the capitals are followed by
            // something other than a comma. The bound leaves at least one character after the
            // comma to look at.
            if (end + 1 >= text.size() || text[end] != ',') continue;
            end++;
            while (end < text.size() && isspace(static_cast<unsigned char>(text[end]))) end++;
            // The name has to be a literal right after the priority; one passed in a variable is
            // not found.
            if (text[end] != '"') continue;
            size_t close = text.find('"', end + 1);
            std::string name = text.substr(end + 1, close - end - 1);
            // Messages that also follow a priority, such as "Cannot resolve host name", are
            // refused for their capitals and blanks. An event's name must therefore keep to
            // lower-case letters and hyphens to be compared at all.
            if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos)
                events.insert(name);
        }
    }
    return events;
}

TEST(DocsAgree, EveryEventIsDocumentedInTheReferenceAndTheManualPage) {
    NAMES program = sourceEvents();
    // Two names known to be raised show that the scan worked. Without this, a scan and a
    // documentation section that both came back empty would agree.
    ASSERT_TRUE(program.count("start") && program.count("peer-down")) << listed(program);
    expectSame(program, firstCells(markdownSection(markdownReference(), "Events")), "events", "the reference");
    expectSame(program, firstTagWords(manSection(sourceFile("docs/qrserve.8"), "JOURNAL")), "events",
               "qrserve(8)");
}

// Exactly one underscore, with lower-case letters on both sides. `table_full` passes with its
// underscore at 5 of 10 characters; `registration-refused` has none, and
// `qrserve_registrations_refused_total` has more than one.
bool isReasonWord(const std::string& span) {
    size_t joint = span.find('_');
    return joint != std::string::npos && joint > 0 && joint + 1 < span.size() && span.find('_', joint + 1) == std::string::npos &&
           span.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
}

// /metrics of a running qrserve.
std::string liveMetrics() {
    QRSERVE_PROCESS server;
    if (!startQrserve(&server, "127.0.61.1")) return "";
    std::string answer;
    // The server may not be listening yet, so a refused connection or an answer without the build
    // metric is simply tried again. The request is HTTP/1.0 without keep-alive, where the server's
    // close marks the end of the answer.
    waitUntil([&] {
        int fd = connectTo("127.0.61.1", 10058);
        if (fd < 0) return false;
        sendAll(fd, "GET /metrics HTTP/1.0\r\n\r\n");
        answer = readAll(fd);
        close(fd);
        return answer.find("qrserve_build_info") != std::string::npos;
    });
    // The outcome of the wait is not looked at: the server is stopped either way, and the last
    // answer goes back for the caller to check and print.
    stopQrserve(&server);
    return answer;
}

TEST(DocsAgree, EveryMetricAndRefusalReasonIsDocumented) {
    std::string metrics = liveMetrics();
    ASSERT_NE(metrics.find("qrserve_build_info"), std::string::npos) << metrics;
    NAMES program, reasons;
    const std::string type = "# TYPE ", refused = "qrserve_registrations_refused_total{reason=\"";
    // The exposition format gives each metric a line "# TYPE name kind", so the name is what
    // stands between the prefix and the next blank. Metrics are thus counted once, however many
    // labelled samples they have.
    for (size_t at = metrics.find(type); at != std::string::npos; at = metrics.find(type, at + 1))
        program.insert(metrics.substr(at + type.size(), metrics.find(' ', at + type.size()) - at - type.size()));
    // The search text ends inside the label's opening quote, so what follows up to the next quote
    // is the reason. It relies on reason being the first label.
    for (size_t at = metrics.find(refused); at != std::string::npos; at = metrics.find(refused, at + 1))
        reasons.insert(metrics.substr(at + refused.size(), metrics.find('"', at + refused.size()) - at - refused.size()));
    // The number is fixed on purpose of the comparison below: a new refusal reason needs this
    // count changed along with both documents.
    ASSERT_EQ(reasons.size(), 3u) << metrics;

    std::string reference = markdownReference(), page = sourceFile("docs/qrserve.8");
    expectSame(program, firstCells(markdownSection(reference, "Metrics")), "metrics", "the reference");
    expectSame(program, firstTagWords(manSection(page, "METRICS")), "metrics", "qrserve(8)");

    // Wherever the refusals are listed, as the metric's labels or as the
    // event's reasons, every reason is there and no other.
    int lists = 0;
    for (const auto& row : markdownRows(reference)) {
        // The cells are joined because the metric or event name and its reasons may stand in
        // different columns of one row.
        std::string joined;
        for (const std::string& cell : row) joined += cell + "|";
        if (joined.find("qrserve_registrations_refused_total") == std::string::npos &&
            joined.find("`registration-refused`") == std::string::npos)
            continue;
        lists++;
        // A reason is one word of two parts (`table_full`), unlike the
        // row's other spans (the metric, field names, values).
        NAMES documented;
        for (const std::string& span : codeSpans(joined))
            if (isReasonWord(span)) documented.insert(span);
        expectSame(reasons, documented, "refusal reasons", "the reference's row \"" + joined.substr(0, 60) + "...\"");
    }
    EXPECT_GE(lists, 2) << "the reference lists the refusal reasons with the metric and with the event";
    // Tags are matched by their beginning, since labels or other words may follow the name.
    for (const MAN_ENTRY& entry : manEntries(manSection(page, "METRICS") + manSection(page, "JOURNAL"))) {
        if (entry.tag.rfind("qrserve_registrations_refused_total", 0) != 0 &&
            entry.tag.rfind("registration-refused", 0) != 0)
            continue;
        lists++;
        // The body is prose, so this goes one way only: each reason must occur in it, but a word
        // the program does not have is not noticed.
        for (const std::string& name : reasons)
            EXPECT_NE(manPlain(entry.body).find(name), std::string::npos) << "qrserve(8)'s " << entry.tag << ": " << name;
    }
    // The count runs on from the reference's rows: with two there, the page has to bring at least
    // two entries more.
    EXPECT_GE(lists, 4) << "qrserve(8) lists the refusal reasons with the metric and with the event";
}

// The long options a --help text names: "--word" at the start of a
// word (after a blank, "[", "|" or "(").
NAMES helpOptions(const std::string& help) {
    NAMES options;
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        // A double hyphen inside a word or a rule of hyphens is passed over; one at the very start
        // of the text has no character before it and is accepted.
        if (at > 0 && !strchr(" \n\t[|(", help[at - 1])) continue;
        // The name ends at the first character that is neither a lower-case letter nor a hyphen,
        // so "--name=VALUE" gives "--name". A digit ends it too.
        size_t end = at + 2;
        while (end < help.size() && (islower(static_cast<unsigned char>(help[end])) || help[end] == '-')) end++;
        if (end > at + 2) options.insert(help.substr(at, end - at));
    }
    return options;
}

// Every word of a tag is looked at, since an entry may give a short form before the long one.
// Short forms are left out, and an argument joined by "=" or a blank is cut off, to match what
// helpOptions yields.
NAMES manOptions(const std::string& section) {
    NAMES options;
    for (const MAN_ENTRY& entry : manEntries(section))
        for (const std::string& word : entry.tagWords)
            if (word.rfind("--", 0) == 0) options.insert(word.substr(0, word.find_first_of(" =")));
    return options;
}

// Unlike firstCells this takes all code spans of the first cell, so a long option is found even
// when its short form comes first.
NAMES referenceOptions(const std::string& markdown) {
    NAMES options;
    for (const auto& row : markdownRows(markdown))
        for (const std::string& span : codeSpans(row.empty() ? "" : row[0]))
            if (span.rfind("--", 0) == 0) options.insert(span.substr(0, span.find_first_of(" =")));
    return options;
}

TEST(DocsAgree, QrserveOptionsAreThoseOfItsHelp) {
    // The options come from the built program's own output, run in a fresh directory, and not from
    // its source; outPath is relative to that directory.
    SPAWN_SPEC spec;
    std::string dir = makeTempDir();
    spec.argv = {QRSERVE_BIN, "--help"};
    spec.dir = dir;
    spec.outPath = "help.txt";
    ASSERT_EQ(waitExit(spawnProgram(spec), 10000), 0);
    NAMES program = helpOptions(readFile(dir + "/help.txt"));
    // Guards against a help text in which no options were recognised.
    ASSERT_TRUE(program.count("--check")) << readFile(dir + "/help.txt");
    expectSame(program, manOptions(manSection(sourceFile("docs/qrserve.8"), "OPTIONS")), "options", "qrserve(8)");
    expectSame(program, referenceOptions(markdownSection(markdownReference(), "Command line")), "options",
               "the reference's \"Command line\"");
    std::filesystem::remove_all(dir);
}

TEST(DocsAgree, QrqueryOptionsAreThoseOfItsHelp) {
    COMMAND_RESULT help = runQrquery({"--help"});
    ASSERT_EQ(help.status, 0);
    NAMES program = helpOptions(help.out);
    ASSERT_TRUE(program.count("--json")) << help.out;
    std::string page = manSection(sourceFile("docs/qrquery.1"), "OPTIONS");
    expectSame(program, manOptions(page), "options", "qrquery(1)");
    expectSame(program, referenceOptions(markdownSection(sourceFile("docs/qrquery.md"), "Options")), "options",
               "docs/qrquery.md");
    // A short form the page gives is one the program takes.
    for (const MAN_ENTRY& entry : manEntries(page))
        for (const std::string& word : entry.tagWords)
            if (word.size() == 2 && word[0] == '-') {
                // The short form is run alone and must succeed, so a form that needs a command or
                // an argument beside it would fail here.
                EXPECT_EQ(runQrquery({word}).status, 0) << word;
            }
}

NAMES signalNames(const std::string& text) {
    NAMES names;
    for (size_t at = text.find("SIG"); at != std::string::npos; at = text.find("SIG", at + 3)) {
        size_t end = at + 3;
        while (end < text.size() && isupper(static_cast<unsigned char>(text[end]))) end++;
        // A bare "SIG" names nothing. Only capitals are taken, so "SIGTERM" is whole while a digit
        // ends the name.
        if (end > at + 3) names.insert(text.substr(at, end - at));
    }
    return names;
}

// The signals that stop watch and announce, as the help and the page say.
TEST(DocsAgree, QrqueryHelpAndPageNameTheSameStopSignals) {
    COMMAND_RESULT help = runQrquery({"--help"});
    ASSERT_EQ(help.status, 0);
    NAMES helpSignals = signalNames(help.out);
    ASSERT_TRUE(helpSignals.count("SIGTERM")) << help.out;
    // Markup is taken out first, since font changes in the page's source could split or join the
    // names.
    expectSame(helpSignals, signalNames(manPlain(manSection(sourceFile("docs/qrquery.1"), "COMMANDS"))), "signals",
               "qrquery(1)'s commands");
}

// Every manual page renders without a warning: man's own check where man
// is installed, else groff's, which it runs.
TEST(DocsAgree, ManualPagesRenderWithoutWarnings) {
    // MANWIDTH fixes the line length, so warnings about lines that do not fit do not depend on the
    // terminal. With groff, -ww turns the warnings on and -z drops the rendered page.
    std::string render;
    if (system("command -v man >/dev/null 2>&1") == 0)
        render = "MANWIDTH=80 man --warnings -l";
    else if (system("command -v groff >/dev/null 2>&1") == 0)
        render = "groff -man -Tutf8 -ww -z";
    else
        GTEST_SKIP() << "neither man nor groff is installed (scripts/deps test)";
    for (const char* page : {"docs/qrserve.8", "docs/qrquery.1"}) {
        std::string dir = makeTempDir();
        std::string command = render + " '" + std::string(QRSERVE_SOURCE_DIR) + "/" + page + "' >/dev/null 2>'" +
                              dir + "/warnings'";
        // Both the status and the error output are checked, because a warning alone need not make
        // the renderer fail.
        EXPECT_EQ(system(command.c_str()), 0) << page;
        EXPECT_EQ(readFile(dir + "/warnings"), "") << page;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace

namespace {

// "Key\Value", or "Key\*" for a key whose value names are the operator's.
std::string settingName(const KNOWN_SETTING& setting) {
    return std::string(setting.key) + "\\" + (setting.value ? setting.value : "*");
}

NAMES tableSettings() {
    NAMES names;
    for (size_t i = 0; i < KNOWN_SETTING_COUNT; i++) names.insert(settingName(KNOWN_SETTINGS[i]));
    return names;
}

TEST(DocsAgree, EverySettingOfTheProgramsTableIsDocumented) {
    NAMES program = tableSettings();
    // Backslash and blank are part of the name as settingName builds it; the other sets have to be
    // put together in the same form.
    ASSERT_TRUE(program.count("Server\\Host Name")) << listed(program);
    // The reference's table: the key in the first column, the value's name
    // (in double quotes) in the second.
    NAMES reference;
    for (const auto& row : markdownRows(markdownSection(markdownReference(), "Every setting"))) {
        // Rows without a key in a code span are not settings.
        if (row.size() < 2 || codeSpans(row[0]).empty()) continue;
        std::vector<std::string> values = codeSpans(row[1]);
        // A quoted value loses its quotes: `"Host Name"` has 11 characters, and 9 are taken from
        // position 1. Anything else becomes "*", the form settingName gives a setting without a
        // value name.
        std::string value = values.empty() || values[0].size() < 2 || values[0][0] != '"'
                                ? "*"
                                : values[0].substr(1, values[0].size() - 2);
        reference.insert(codeSpans(row[0])[0] + "\\" + value);
    }
    expectSame(program, reference, "settings", "the reference's \"Every setting\"");

    // The manual page names every key and value; each value it gives an
    // entry of its own is one the program reads.
    std::string section = manSection(sourceFile("docs/qrserve.8"), "SETTINGS");
    std::string plain = manPlain(section);
    // Key and value are looked for separately, so this shows that both are named, not that they
    // stand together. The quotes around the value keep a longer name that contains it from
    // counting.
    for (size_t i = 0; i < KNOWN_SETTING_COUNT; i++) {
        const KNOWN_SETTING& setting = KNOWN_SETTINGS[i];
        EXPECT_NE(plain.find(setting.key), std::string::npos) << "qrserve(8) leaves out the key " << setting.key;
        if (setting.value)
            EXPECT_NE(plain.find("\"" + std::string(setting.value) + "\""), std::string::npos)
                << "qrserve(8) leaves out " << settingName(setting);
    }
    for (const MAN_ENTRY& entry : manEntries(section)) {
        if (entry.tag.size() < 2 || entry.tag[0] != '"') continue;
        std::string value = entry.tag.substr(1, entry.tag.find('"', 1) - 1);
        bool known = false;
        // The null test comes first because a std::string must not be compared with a null
        // pointer. The key is not compared, as the entry's tag gives only the value.
        for (size_t i = 0; i < KNOWN_SETTING_COUNT; i++)
            known |= KNOWN_SETTINGS[i].value && value == KNOWN_SETTINGS[i].value;
        EXPECT_TRUE(known) << "qrserve(8) describes \"" << value << "\", which the program does not read";
    }
}

// The example file: each key's header, then its values, some commented out.
struct EXAMPLE_VALUE {
    // What follows the equals sign, unparsed: a text keeps its quotes and a number its "dword:"
    // prefix.
    std::string data;
    bool commented;
};
std::map<std::string, EXAMPLE_VALUE> exampleValues(const std::string& text) {
    std::map<std::string, EXAMPLE_VALUE> values;
    std::string program = REG_PROGRAM_KEY;
    // The program key is cut where its "%s" stands, so the header is the part that all of the
    // example's section lines share, and the rest of such a line is the key's name.
    std::string header = "[HKEY_CURRENT_USER\\" + program.substr(0, program.find("%s"));
    std::istringstream in(text);
    std::string key;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(header, 0) == 0) {
            // The last character, the closing bracket, is left off.
            key = line.substr(header.size(), line.size() - header.size() - 1);
            // The header alone stands for "Key\*", so a setting whose value names are free counts
            // as present once its key is there.
            values[key + "\\*"] = EXAMPLE_VALUE{"", false};
            continue;
        }
        // Only a semicolon directly before the quote marks a value that is commented out; other
        // comment lines fail the quote test below.
        bool commented = line.rfind(";\"", 0) == 0;
        // start is the opening quote and end the closing one. In `;"Port"=dword:00000001` they are
        // 1 and 6, so the name is the 4 characters from 2 and the data begins at 8.
        size_t start = commented ? 1 : 0, end = line.find("\"=", start + 1);
        if (line.compare(start, 1, "\"") != 0 || end == std::string::npos) continue;
        values[key + "\\" + line.substr(start + 1, end - start - 1)] = EXAMPLE_VALUE{line.substr(end + 2), commented};
    }
    return values;
}

TEST(ExampleSettings, HoldEverySettingAtItsDefaultAndPassTheCheck) {
    std::string example = sourceFile("contrib/qrserve.reg.example");
    std::map<std::string, EXAMPLE_VALUE> values = exampleValues(example);
    for (size_t i = 0; i < KNOWN_SETTING_COUNT; i++) {
        const KNOWN_SETTING& setting = KNOWN_SETTINGS[i];
        if (setting.type == SETTING_BINARY) continue;  // qrserve's own counters
        SCOPED_TRACE(settingName(setting));
        auto found = values.find(settingName(setting));
        // ASSERT and not EXPECT, since found is dereferenced below and must not be the end of the
        // map.
        ASSERT_NE(found, values.end()) << "the example leaves it out";
        // A value that is commented out only has to be present; its data is free to differ from
        // the default.
        if (setting.type == SETTING_DWORD && !found->second.commented) {
            char expected[32];
            // Registry files write numbers as eight hexadecimal digits, so a default of 10 is
            // expected as "dword:0000000a".
            snprintf(expected, sizeof expected, "dword:%08x", setting.defaultNumber);
            EXPECT_EQ(found->second.data, expected) << "the example's value is not the default";
        }
        if (setting.type == SETTING_TEXT && setting.defaultText && !found->second.commented)
            EXPECT_EQ(found->second.data, "\"" + std::string(setting.defaultText) + "\"");
    }
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", example);
    SPAWN_SPEC spec;
    // The program itself reads the whole example under the name of its real settings file, which
    // also covers the lines that the comparison above passes over.
    spec.argv = {QRSERVE_BIN, "--check"};
    spec.dir = dir;
    spec.outPath = "out.txt";
    spec.errPath = "err.txt";
    EXPECT_EQ(waitExit(spawnProgram(spec), 20000), 0) << readFile(dir + "/err.txt");
    // The output must be exactly this line, so any further text on standard output fails the test
    // even when the status is 0.
    EXPECT_EQ(readFile(dir + "/out.txt"), "ok\n") << readFile(dir + "/err.txt");
    std::filesystem::remove_all(dir);
}

}  // namespace

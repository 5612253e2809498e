// The readers of docs_text.h: plain string work on the files as written.
#include "docs/docs_text.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/qrtest.h"

// Fetches documentation pages from the source tree and cuts them into pieces that tests can
// compare. Apart from the two functions that fetch files, the readers take text and not paths, so
// calls can be chained: a page is narrowed to a section, and the section is then split into
// entries, rows or code spans. The line-based readers share linesOf and walk the lines once, with
// flags that tell whether the current line belongs to the wanted part. A title or mark that is not
// found gives an empty result, not an error.
std::string sourceFile(const std::string& relative) { return readFile(std::string(QRSERVE_SOURCE_DIR) + "/" + relative); }

std::string markdownReference() {
    std::string all = sourceFile("README.md");
    std::vector<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QRSERVE_SOURCE_DIR) + "/docs"))
        if (entry.path().extension() == ".md") pages.push_back(entry.path().filename());
    // Directory iteration has no specified order, so sorting keeps the joined text the same on
    // every machine.
    std::sort(pages.begin(), pages.end());
    // The newline keeps a page's first heading at the start of a line even when the page before it
    // lacks a final newline.
    for (const std::string& page : pages) all += "\n" + sourceFile("docs/" + page);
    return all;
}

// Blank lines are kept, but a final newline adds no empty line at the end.
static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string manSection(const std::string& page, const std::string& title) {
    std::string out;
    bool inside = false;
    for (const std::string& line : linesOf(page)) {
        if (line.rfind(".SH", 0) == 0) {
            std::string name = line.substr(3);
            while (!name.empty() && (name[0] == ' ' || name[0] == '"')) name.erase(0, 1);
            while (!name.empty() && name.back() == '"') name.pop_back();
            // Tested anew at each .SH, so a title that occurs twice gives the lines of both
            // sections.
            inside = name == title;
            continue;
        }
        if (inside) out += line + "\n";
    }
    return out;
}

std::string manPlain(const std::string& text) {
    static const std::pair<const char*, const char*> ESCAPES[] = {
        {"\\-", "-"},  {"\\(dq", "\""}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\(aq", "'"}, {"\\(bu", "*"},
        {"\\e", "\\"}, {"\\:", ""},      {"\\&", ""},     {"\\fB", ""},    {"\\fI", ""},   {"\\fR", ""},
        {"\\fP", ""},  {"\\c", ""},      {"\\ ", " "},
    };
    std::string out;
    // One pass that never rescans its output: "\efB" becomes the text "\fB", which is not then
    // dropped as a font change. An escape missing from the table is copied as it stands.
    for (size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& [from, to] : ESCAPES) {
            if (text.compare(at, strlen(from), from) == 0) {
                out += to;
                at += strlen(from);
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

// A macro line's arguments, split as roff splits them: by blanks, a
// double-quoted argument kept whole.
static std::vector<std::string> macroArguments(const std::string& line) {
    std::vector<std::string> arguments;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') at++;
        if (at >= line.size()) break;
        std::string argument;
        if (line[at] == '"') {
            size_t end = line.find('"', at + 1);
            // An unclosed quote runs to the end of the line; at then lands past the end and the
            // loop stops.
            if (end == std::string::npos) end = line.size();
            argument = line.substr(at + 1, end - at - 1);
            at = end + 1;
        } else {
            size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            argument = line.substr(at, end - at);
            at = end;
        }
        // Escapes are decoded only after the split, so a quote written as \(dq does not delimit an
        // argument.
        arguments.push_back(manPlain(argument));
    }
    return arguments;
}

static MAN_ENTRY entryOfTag(const std::string& line) {
    MAN_ENTRY entry;
    if (line.empty() || line[0] != '.') {
        entry.tag = manPlain(line);
        entry.tagWords = macroArguments(line);
        return entry;
    }
    size_t space = line.find(' ');
    // For ".BR qrserve (8)" the blank is at 3, so the two characters after the dot give "BR".
    std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    entry.tagWords = macroArguments(space == std::string::npos ? "" : line.substr(space + 1));
    // .B and .I join their arguments with blanks; .BR and the like without.
    const char* joint = macro.size() == 1 ? " " : "";
    // ".B -p port" gives "-p port", while ".BR qrserve (8)" gives "qrserve(8)".
    for (size_t i = 0; i < entry.tagWords.size(); i++) entry.tag += (i ? joint : "") + entry.tagWords[i];
    return entry;
}

std::vector<MAN_ENTRY> manEntries(const std::string& section) {
    std::vector<MAN_ENTRY> entries;
    std::vector<std::string> lines = linesOf(section);
    bool inBody = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        // The line after .TP is consumed as the tag, so it never reaches the body. A .TP on the
        // last line has no tag and opens no entry.
        if (line.rfind(".TP", 0) == 0 && i + 1 < lines.size()) {
            entries.push_back(entryOfTag(lines[++i]));
            inBody = true;
            continue;
        }
        for (const char* end : {".SH", ".SS", ".PP", ".LP", ".P"})
            if (line == end || line.rfind(std::string(end) + " ", 0) == 0) inBody = false;
        // inBody is set only after an entry was pushed, so back() is valid here. Lines after a
        // closing macro are dropped until the next .TP.
        if (inBody) entries.back().body += line + "\n";
    }
    return entries;
}

// The heading level of a markdown line (0 for none).
static int headingLevel(const std::string& line) {
    size_t level = 0;
    while (level < line.size() && line[level] == '#') level++;
    // "## Title" gives 2; "#tag" and a bare "##" give 0, as a blank must follow the hashes.
    return level > 0 && level < line.size() && line[level] == ' ' ? static_cast<int>(level) : 0;
}

std::string markdownSection(const std::string& text, const std::string& title) {
    std::string out;
    bool inside = false, fenced = false;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        // Within a fence a shell comment such as "# install" would otherwise pass for a heading
        // and end the section.
        int heading = fenced ? 0 : headingLevel(line);
        if (heading) {
            inside = line.substr(heading + 1) == title;
            continue;
        }
        if (inside) out += line + "\n";
    }
    return out;
}

std::vector<std::vector<std::string>> markdownRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : linesOf(text)) {
        if (line.empty() || line[0] != '|') continue;
        std::vector<std::string> cells;
        std::string cell;
        bool code = false, separator = true;
        for (size_t i = 1; i < line.size(); i++) {
            char c = line[i];
            if (c == '`') code = !code;
            // A bar inside backticks stays in its cell. A cell is stored only when its closing bar
            // comes, so text after the last bar is dropped; blanks around a cell's text are kept.
            if (c == '|' && !code) {
                cells.push_back(cell);
                cell.clear();
                continue;
            }
            cell += c;
            if (c != '-' && c != ':' && c != ' ') separator = false;
        }
        // A row made up of only hyphens, colons and blanks between its bars is skipped, which also
        // drops a row whose cells are all blank.
        if (!separator) rows.push_back(cells);
    }
    return rows;
}

std::vector<std::string> codeSpans(const std::string& text) {
    std::vector<std::string> spans;
    for (size_t at = text.find('`'); at != std::string::npos;) {
        size_t end = text.find('`', at + 1);
        if (end == std::string::npos) break;
        spans.push_back(text.substr(at + 1, end - at - 1));
        // The search resumes past the closing backtick, so that one is not taken as the next
        // opening.
        at = text.find('`', end + 1);
    }
    return spans;
}

std::vector<MARKED_BLOCK> markedBlocks(const std::string& text, const std::string& markPrefix) {
    std::vector<MARKED_BLOCK> blocks;
    bool inside = false;
    for (const std::string& line : linesOf(text)) {
        if (!inside && line.rfind("```sh " + markPrefix, 0) == 0) {
            inside = true;
            // Six characters cover "```sh ", so the mark is the rest of the line, not just the
            // prefix: "quickstart" also finds "quickstart-outside", and callers tell them apart by
            // mark.
            blocks.push_back(MARKED_BLOCK{line.substr(6), ""});
        } else if (inside && line == "```") {
            inside = false;
        } else if (inside) {
            blocks.back().text += line + "\n";
        }
    }
    return blocks;
}

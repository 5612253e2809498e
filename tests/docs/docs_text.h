// Reading the manual pages and the markdown reference for the tests that
// hold them to the program: sections, the tags of a manual page's .TP
// entries, table rows of a markdown page, and fenced blocks by their mark.
#pragma once

#include <string>
#include <vector>

// A file of the source tree, read whole ("" when missing).
std::string sourceFile(const std::string& relative);
// README.md and every docs/*.md page, one after another.
std::string markdownReference();

// The lines of a manual page from ".SH title" up to the next ".SH".
std::string manSection(const std::string& page, const std::string& title);
// One .TP entry of a manual page: its tag line as plain text (escapes and
// font macros gone, the arguments joined by spaces) and its body as written.
struct MAN_ENTRY {
    std::string tag;
    std::vector<std::string> tagWords;
    std::string body;
};
std::vector<MAN_ENTRY> manEntries(const std::string& section);
// A manual page's text with its escapes turned into the characters they print.
std::string manPlain(const std::string& text);

// The lines under every heading of a markdown text whose title is title,
// each up to the next heading of any level.
std::string markdownSection(const std::string& text, const std::string& title);
// The cells of each table row (header and separator rows left out).
std::vector<std::vector<std::string>> markdownRows(const std::string& text);
// The texts in backticks in a piece of markdown.
std::vector<std::string> codeSpans(const std::string& text);

// The fenced code blocks whose info string is "sh" and a mark that starts
// with markPrefix, in the order they come.
struct MARKED_BLOCK {
    std::string mark;
    std::string text;
};
std::vector<MARKED_BLOCK> markedBlocks(const std::string& text, const std::string& markPrefix);

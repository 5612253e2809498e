// The pages hold together: every relative link of the README and the
// reference reaches a file, and a heading where it names one, in the
// source and where an install puts them, beside the example settings.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "docs/docs_text.h"
#include "support/qrtest.h"

namespace {

// A heading's anchor as GitHub makes it: lower case, blanks to hyphens,
// and every other mark but hyphens and underscores dropped.
std::string anchorOf(const std::string& title) {
    std::string anchor;
    for (char c : title) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (isalnum(byte) || c == '-' || c == '_')
            anchor += static_cast<char>(tolower(byte));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

std::set<std::string> anchorsOf(const std::string& markdown) {
    std::set<std::string> anchors;
    bool fenced = false;
    size_t at = 0;
    while (at < markdown.size()) {
        size_t end = markdown.find('\n', at);
        if (end == std::string::npos) end = markdown.size();
        std::string line = markdown.substr(at, end - at);
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        size_t hashes = line.find_first_not_of('#');
        if (!fenced && hashes > 0 && hashes != std::string::npos && line[hashes] == ' ')
            anchors.insert(anchorOf(line.substr(hashes + 1)));
        at = end + 1;
    }
    return anchors;
}

// The targets of "](target)" and src="target" in a page.
std::vector<std::string> linkTargets(const std::string& page) {
    std::vector<std::string> targets;
    for (const std::string& opening : {std::string("]("), std::string("src=\"")}) {
        char closing = opening == "](" ? ')' : '"';
        for (size_t at = page.find(opening); at != std::string::npos; at = page.find(opening, at + 1)) {
            size_t start = at + opening.size(), end = page.find(closing, start);
            if (end != std::string::npos) targets.push_back(page.substr(start, end - start));
        }
    }
    return targets;
}

// Checks the README and the pages in docs/ below root.
void expectLinksReach(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> pages = {root / "README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(root / "docs"))
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    ASSERT_GE(pages.size(), 10u) << root;
    for (const std::filesystem::path& page : pages) {
        std::string text = readFile(page);
        for (const std::string& target : linkTargets(text)) {
            if (target.find("://") != std::string::npos) continue;
            SCOPED_TRACE(page.string() + ": " + target);
            std::string file = target.substr(0, target.find('#'));
            std::filesystem::path reached = file.empty() ? page : page.parent_path() / file;
            ASSERT_TRUE(std::filesystem::exists(reached)) << "no such file";
            if (target.find('#') == std::string::npos) continue;
            std::set<std::string> anchors = anchorsOf(readFile(reached));
            EXPECT_TRUE(anchors.count(target.substr(target.find('#') + 1))) << "no such heading";
        }
    }
}

TEST(DocsPages, EveryRelativeLinkReachesItsFileAndHeading) { expectLinksReach(QRSERVE_SOURCE_DIR); }

TEST(DocsPages, AnInstallPutsTheReferenceAndTheExampleBesideTheReadme) {
    std::string prefix = makeTempDir();
    std::string command = "cmake --install '" + std::string(QRSERVE_BUILD_DIR) + "' --prefix '" + prefix + "' >'" +
                          prefix + "/log' 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << readFile(prefix + "/log");
    std::string doc = prefix + "/share/doc/qrserve";
    EXPECT_EQ(readFile(doc + "/qrserve.reg.example"), sourceFile("contrib/qrserve.reg.example"));
    EXPECT_EQ(readFile(doc + "/README.md"), sourceFile("README.md"));
    for (const auto& entry : std::filesystem::directory_iterator(std::string(QRSERVE_SOURCE_DIR) + "/docs")) {
        if (entry.path().extension() != ".md") continue;
        SCOPED_TRACE(entry.path().filename());
        EXPECT_EQ(readFile(doc + "/docs/" + entry.path().filename().string()), readFile(entry.path()));
    }
    // The links hold there too.
    expectLinksReach(doc);
    std::filesystem::remove_all(prefix);
}

}  // namespace

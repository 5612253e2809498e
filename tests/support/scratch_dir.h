// Scratch directories for tests: SCRATCH_DIR, one that goes with its scope,
// and ScratchDirTest, a fresh working directory for tests of the settings
// store, the log and the main loop, with the store reset. Either leaves no
// files behind, whatever the test's outcome.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/base.h"
#include "settings/settings.h"
#include "support/qrtest.h"

// A fresh directory under /tmp, removed with all it holds when the scope
// ends, so an assertion that returns early leaves nothing behind either.
struct SCRATCH_DIR {
    std::string path = makeTempDir();
    SCRATCH_DIR() = default;
    SCRATCH_DIR(const SCRATCH_DIR&) = delete;
    SCRATCH_DIR& operator=(const SCRATCH_DIR&) = delete;
    ~SCRATCH_DIR() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
        regReset();
    }
    void TearDown() override {
        regReset();
        if (chdir("/") == 0) std::filesystem::remove_all(dir);
    }
    std::string settingsText() const { return readFile(dir + "/" + REG_FILE_NAME); }
    void writeSettings(const std::string& text) const { writeFile(dir + "/" + REG_FILE_NAME, text); }

    std::string dir;
};

// The program's key path below its root, for expected file contents.
inline const std::string PROGRAM_KEY = "Software\\Tarnwick\\Quillrun List Server\\0.5b";

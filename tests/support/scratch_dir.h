// A scratch working directory for tests of the settings store, the log and
// the main loop: each test runs in a fresh directory of its own, with the
// store reset, and leaves no files behind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/base.h"
#include "settings/settings.h"
#include "support/qrtest.h"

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

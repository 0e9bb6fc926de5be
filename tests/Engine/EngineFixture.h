#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BVHFSCompressedFileRepresentation.h"
#include "CompressedFiles.h"
#include "SystemLog.h"
#include "TemporaryFolder.h"

// A folder for the files under test and a private temporary folder, so that
// every replacement and image file the engine leaves behind can be seen.
class EngineTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::string temporary = folder / "tmp";
    std::string savedTmpdir;
    std::vector<std::string> logLines;

    void SetUp() override
    {
        ::mkdir(temporary.c_str(), 0700);
        if (const char* old = std::getenv("TMPDIR")) {
            savedTmpdir = old;
        }
        ::setenv("TMPDIR", temporary.c_str(), 1);
        SystemLog::setSinkForTesting([this](const std::string& line) { logLines.push_back(line); });
    }

    void TearDown() override
    {
        SystemLog::setSinkForTesting({});
        BVHFSCompressedFileRepresentation::setSaveStepHookForTesting({});
        BVHFSCompressedFileRepresentation::setUseSeamlessFileSwitch(true);
        if (savedTmpdir.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
        }
    }

    // What is in the temporary folder, the user's private folder there
    // looked into ("crambler-<uid>/name"); that folder itself, empty, is
    // no leftover.
    std::vector<std::string> leftovers() const { return leftoversIn(temporary); }
    static std::vector<std::string> leftoversIn(const std::string& temporaryFolder)
    {
        const std::string own = "crambler-" + std::to_string(::geteuid());
        std::vector<std::string> found;
        for (const auto& name : testfiles::folderEntries(temporaryFolder)) {
            if (name != own) {
                found.push_back(name);
                continue;
            }
            for (const auto& inner : testfiles::folderEntries(temporaryFolder + "/" + own)) {
                found.push_back(own + "/" + inner);
            }
        }
        return found;
    }

    // The file is plain, holds exactly its former bytes, and nothing of the
    // attempt is left in the temporary folder.
    void expectLeftAlone(const std::string& path, const std::vector<uint8_t>& bytes) const
    {
        EXPECT_EQ(compressedfiles::State::Plain, compressedfiles::stateOf(path)) << path;
        EXPECT_EQ(bytes, testfiles::readFile(path)) << path;
        EXPECT_TRUE(leftovers().empty());
    }

    bool logged(const std::string& text) const
    {
        for (const auto& line : logLines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static void waitForNextTimestampTick() { compressedfiles::waitForNextTimestampTick(); }

    std::string makeFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = folder / name;
        testfiles::writeFile(path, bytes);
        return path;
    }
};

// A compressed file written by programs that do not know its layout (no view
// mounted: they write the raw image bytes), and copies that lost their
// attributes: what `crambler info`, `cat` and `expand` then show and do.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "CRCompressionSignature.h"
#include "CRExtendedAttributesHelper.h"
#include "CramblerChild.h"
#include "TemporaryFolder.h"

namespace {

using testfiles::compressibleBytes;
using testfiles::hasRawAttribute;
using testfiles::readFile;
using testfiles::writeFile;
using namespace toolstest;

void shell(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Compressed by the tool, its signature dated a minute back: the programs
// below write it later, as they would in use (a write within the same tick
// of the kernel's clock as the compression could not be told by its time).
void compressEarlier(const std::string& path)
{
    const ChildRun run = crambler({"compress", path});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(isCompressed(path));
    const auto signature = CRExtendedAttributesHelper::compressionSignatureAtPath(path);
    ASSERT_TRUE(signature.has_value());
    ASSERT_TRUE(CRExtendedAttributesHelper::setCompressionSignature(
        CRCompressionSignature(signature->uncompressedSize(), signature->lastCompressed() - 60), path));
    // The tool keeps the file's own time, from before the compression.
    const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

bool hasLayoutMarkers(const std::string& path)
{
    for (const char* name : {"user.cramble.rsrc", "user.cramble.flags", "user.com.apple.decmpfs",
                             "user.com.brisvalenton.cramble.signature"}) {
        if (hasRawAttribute(path, name)) {
            return true;
        }
    }
    return false;
}

struct Expected {
    std::string state;               // the first column of `crambler info`
    std::optional<std::string> cat;  // nothing: cat fails and prints nothing
    // After `crambler expand`: the plain file's bytes, or nothing when
    // expand fails and leaves the raw bytes and the markers as they were.
    std::optional<std::string> expanded;
};

struct Case {
    const char* name;
    // Writes the file f of the folder (its contents were `contents`, of
    // another compressed file g: `other`) and says what follows.
    std::function<Expected(const TemporaryFolder& folder, const std::string& contents, const std::string& other)>
        write;
    const char* examined = "f";
};

TEST(ForeignWritesTest, WhatTheUserWroteWinsAndNoOldImageIsServed)
{
    const std::string line = "one more line\n";
    const std::vector<Case> cases = {
        {">> appends",
         [&](const TemporaryFolder& folder, const std::string& contents, const std::string&) {
             shell("echo 'one more line' >> " + quoted(folder / "f"));
             return Expected{"changed outside the view", contents + line, contents + line};
         }},
        {"> rewrites",
         [&](const TemporaryFolder& folder, const std::string&, const std::string&) {
             shell("echo 'one more line' > " + quoted(folder / "f"));
             return Expected{"changed outside the view", line, line};
         }},
        {"truncate -s 0 empties",
         [&](const TemporaryFolder& folder, const std::string&, const std::string&) {
             shell("truncate -s 0 " + quoted(folder / "f"));
             return Expected{"changed outside the view", "", ""};
         }},
        {"truncate -s +N appends zeros",
         [&](const TemporaryFolder& folder, const std::string& contents, const std::string&) {
             shell("truncate -s +3000 " + quoted(folder / "f"));
             const std::string grown = contents + std::string(3000, '\0');
             return Expected{"changed outside the view", grown, grown};
         }},
        {"truncate into the blocks cuts the image",
         [&](const TemporaryFolder& folder, const std::string&, const std::string&) {
             struct stat st {};
             ::stat((folder / "f").c_str(), &st);
             shell("truncate -s " + std::to_string(st.st_size / 2) + " " + quoted(folder / "f"));
             return Expected{"damaged", std::nullopt, std::nullopt};
         }},
        {"cp of a plain file over it",
         [&](const TemporaryFolder& folder, const std::string&, const std::string&) {
             writeFile(folder / "plain", "a plain file\n");
             shell("cp " + quoted(folder / "plain") + " " + quoted(folder / "f"));
             return Expected{"changed outside the view", "a plain file\n", "a plain file\n"};
         }},
        {"cp of another compressed file over it",
         [&](const TemporaryFolder& folder, const std::string&, const std::string& other) {
             shell("cp " + quoted(folder / "g") + " " + quoted(folder / "f"));
             return Expected{"stripped copy", other, other};
         }},
        {"dd conv=notrunc into the middle",
         [&](const TemporaryFolder& folder, const std::string&, const std::string&) {
             struct stat st {};
             ::stat((folder / "f").c_str(), &st);
             shell("printf 'XXXXXXXXXXXXXXXX' | dd of=" + quoted(folder / "f") + " bs=1 seek=" +
                   std::to_string(st.st_size / 2) + " conv=notrunc status=none");
             return Expected{"damaged", std::nullopt, std::nullopt};
         }},
        {"touch only",
         [&](const TemporaryFolder& folder, const std::string& contents, const std::string&) {
             shell("touch " + quoted(folder / "f"));
             return Expected{"compressed", contents, contents};
         }},
        {"cat f > h copies without attributes",
         [&](const TemporaryFolder& folder, const std::string& contents, const std::string&) {
             shell("cat " + quoted(folder / "f") + " > " + quoted(folder / "h"));
             // Without the markers it is plain to every reader, as through
             // the view; expand gives its contents back.
             return Expected{"stripped copy", rawBytesOf(folder / "h"), contents};
         },
         "h"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string contents = textOf(compressibleBytes(200000, 7));
        const std::string other = textOf(compressibleBytes(90000, 8));
        writeFile(folder / "f", contents);
        writeFile(folder / "g", other);
        compressEarlier(folder / "f");
        compressEarlier(folder / "g");
        const Expected expected = c.write(folder, contents, other);
        const std::string path = folder / c.examined;
        const std::string rawBefore = rawBytesOf(path);
        const bool markersBefore = hasLayoutMarkers(path);

        const ChildRun info = crambler({"info", path});
        EXPECT_EQ(info.out.substr(info.out.find('\n') + 1, expected.state.size()), expected.state) << info.out;

        const ChildRun cat = crambler({"cat", path});
        if (expected.cat) {
            EXPECT_EQ(cat.status, 0) << cat.err;
            EXPECT_TRUE(cat.out == *expected.cat) << cat.out.size() << " bytes instead of " << expected.cat->size();
        } else {
            EXPECT_NE(cat.status, 0);
            EXPECT_EQ(cat.out, "");
            EXPECT_TRUE(cat.err.find("damaged") != std::string::npos ||
                        cat.err.find("cannot be uncompressed") != std::string::npos)
                << cat.err;
        }

        const ChildRun expand = crambler({"expand", path});
        if (expected.expanded) {
            EXPECT_EQ(expand.status, 0) << expand.err;
            EXPECT_TRUE(rawBytesOf(path) == *expected.expanded);
            EXPECT_FALSE(hasLayoutMarkers(path));
            const ChildRun after = crambler({"info", path});
            EXPECT_EQ(after.out.substr(after.out.find('\n') + 1, 5), "plain") << after.out;
        } else {
            EXPECT_NE(expand.status, 0);
            EXPECT_TRUE(rawBytesOf(path) == rawBefore);
            EXPECT_EQ(hasLayoutMarkers(path), markersBefore);
        }
    }
}

// A plain file is never taken for an image, and an image that is not whole
// is no stripped copy: expand leaves both alone.
TEST(ForeignWritesTest, OnlyAWholeImageIsAStrippedCopy)
{
    TemporaryFolder folder;
    writeFile(folder / "f", compressibleBytes(150000, 3));
    compressEarlier(folder / "f");
    shell("head -c 2000 " + quoted(folder / "f") + " > " + quoted(folder / "head"));
    shell("cat " + quoted(folder / "f") + " > " + quoted(folder / "longer") + " && echo tail >> " +
          quoted(folder / "longer"));
    writeFile(folder / "text", compressibleBytes(5000, 4));
    for (const char* name : {"head", "longer", "text"}) {
        SCOPED_TRACE(name);
        const std::string path = folder / name;
        const std::string raw = rawBytesOf(path);
        const ChildRun info = crambler({"info", path});
        EXPECT_EQ(info.out.substr(info.out.find('\n') + 1, 5), "plain") << info.out;
        const ChildRun cat = crambler({"cat", path});
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_TRUE(cat.out == raw);
        crambler({"expand", path});
        EXPECT_TRUE(rawBytesOf(path) == raw);
    }
}

}  // namespace

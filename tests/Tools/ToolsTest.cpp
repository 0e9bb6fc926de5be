// The file tools of `crambler`, run as a child process on real folders.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "CRExtendedAttributesHelper.h"
#include "CRFileInProcessWatchdog.h"
#include "CramblerChild.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

namespace {

using testfiles::compressibleBytes;
using testfiles::randomBytes;
using testfiles::readFile;
using testfiles::writeFile;
using namespace toolstest;

// Runs the command-line tool as a child process on files planted in a temporary folder and checks
// what it leaves behind. A test writes its files, calls crambler() with the arguments and, where
// needed, a ChildSetup for standard input, environment, descriptor limit or terminal width. The
// ChildRun that comes back holds exit status and captured output, searched as text or parsed
// through jsonOf and fileRecord. The disk is then examined from the test process itself, through
// the file layer and the attribute helper, so the tool's own report is not the only evidence. Many
// tests chain runs, so the order of the calls matters.
class ToolsTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so tests share no files and a
    // summary may be compared with exact counts.
    TemporaryFolder folder;
};

// With blocks of 65536 bytes, 300000 bytes are four full blocks and 37856 bytes more, 131072 bytes
// are exactly two blocks, and 60000 bytes do not fill one.
TEST_F(ToolsTest, CompressThenCatGivesTheOriginalBytes)
{
    // A partial last block, an exact block multiple, and one block.
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"partial.txt", compressibleBytes(300000, 1)},
        {"exact.txt", compressibleBytes(2 * 65536, 2)},
        {"one.txt", compressibleBytes(60000, 3)},
    };
    for (const auto& [name, bytes] : files) {
        writeFile(folder / name, bytes);
    }
    const ChildRun run = crambler({"compress", "-r", folder.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The exact counts hold because the folder contains these three files and nothing else;
    // plain.txt is written only after this run.
    EXPECT_NE(run.out.find("3 compressed, 0 skipped, 0 failed"), std::string::npos) << run.out;

    std::string all;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isCompressed(folder / name));
        const auto signature = CRExtendedAttributesHelper::compressionSignatureAtPath(folder / name);
        // An assertion that stops the test here, since the lines below dereference the optional.
        ASSERT_TRUE(signature.has_value());
        EXPECT_EQ(signature->uncompressedSize(), bytes.size());
        // A bound rather than an exact value, because some time passes between the compress run
        // and this check.
        EXPECT_LT(signature->age(), 60);
        const ChildRun cat = crambler({"cat", folder / name});
        EXPECT_EQ(cat.status, 0) << cat.err;
        // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of thousands of
        // bytes.
        EXPECT_TRUE(cat.out == textOf(bytes));
        // Gathers the contents in the order of the list, which is also the order of the arguments
        // in the last cat run below.
        all += textOf(bytes);
    }
    // Several files, compressed and plain, come out one after another.
    writeFile(folder / "plain.txt", "not compressed\n");
    all += "not compressed\n";
    const ChildRun cat = crambler({"cat", folder / "partial.txt", folder / "exact.txt", folder / "one.txt",
                              folder / "plain.txt"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == all);
}

TEST_F(ToolsTest, CatDashCopiesStandardInputThrough)
{
    // A file called "-" where cat runs: "-" still means standard input, the
    // file is reached as "./-".
    writeFile(folder / "-", "the file called dash\n");
    writeFile(folder / "packed.txt", compressibleBytes(100000));
    // Compressed beforehand, so that one cat run has to join standard input, a plain file and a
    // compressed file.
    ASSERT_EQ(crambler({"compress", folder / "packed.txt"}).status, 0);
    // The input file lives in a folder of its own, apart from the one where cat runs.
    TemporaryFolder inputFolder;
    writeFile(inputFolder / "input", "from standard input\n");
    ChildSetup setup;
    setup.input = inputFolder / "input";
    // Makes the relative names "./-" and "packed.txt" resolve to the files planted above.
    setup.workingFolder = folder.path();
    const ChildRun run = crambler({"cat", "-", "./-", "packed.txt"}, setup);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == "from standard input\nthe file called dash\n" + textOf(compressibleBytes(100000)))
        << run.out.substr(0, 100);
}

TEST_F(ToolsTest, SkipsWhatTheHelperWouldNeverCompressAndSaysWhy)
{
    const auto bytes = compressibleBytes(100000);
    // One byte below the limit of 4096 that the expected reason names.
    writeFile(folder / "small.txt", compressibleBytes(4095));
    writeFile(folder / "target.txt", bytes);
    // The target is relative, so it is looked up in the folder that holds the link.
    ASSERT_EQ(::symlink("target.txt", (folder / "link").c_str()), 0);
    writeFile(folder / "linked.txt", bytes);
    // A second name raises the link count of linked.txt to 2, the number the expected reason
    // quotes.
    ASSERT_EQ(::link((folder / "linked.txt").c_str(), (folder / "other-name.txt").c_str()), 0);
    writeFile(folder / "done.txt", bytes);
    ASSERT_EQ(crambler({"compress", folder / "done.txt"}).status, 0);
    {
        int fork = -1;
        ASSERT_EQ(HFSFileLayer::current().openResourceFork(folder / "forked", O_RDWR | O_CREAT, 0644, fork), 0);
        ASSERT_EQ(::write(fork, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(fork);
    }
    writeFile(folder / "header.txt", bytes);
    // Four bytes are less than the 16-byte header that a compressed file carries in the info test;
    // the attribute being there is enough for the file to be skipped.
    ASSERT_EQ(HFSFileLayer::current().setAttribute(folder / "header.txt", "com.apple.decmpfs", "fpmc", 4), 0);
    ASSERT_EQ(::mkdir((folder / "sub").c_str(), 0755), 0);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"small.txt", "smaller than 4096 bytes"},
        {"linked.txt", "has 2 hard links"},
        {"done.txt", "already compressed"},
        {"forked", "carries a resource fork"},
        {"header.txt", "carries a \"com.apple.decmpfs\" attribute"},
        {"sub", "is a folder (use -r)"},
    };
    std::vector<std::string> arguments = {"compress", "--json"};
    // Taken before the run, so that the comparison afterwards shows that a skipped file was not
    // rewritten.
    std::map<std::string, std::string> rawBefore;
    for (const auto& [name, reason] : cases) {
        arguments.push_back(folder / name);
        rawBefore[name] = rawBytesOf(folder / name);
    }
    const ChildRun run = crambler(arguments);
    // Skipping is not a failure: a run that skips everything it was given still exits with 0.
    EXPECT_EQ(run.status, 0) << run.err;
    const QJsonObject report = jsonOf(run);
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        const QJsonObject record = fileRecord(report, folder / name);
        EXPECT_EQ(record["outcome"].toString().toStdString(), "skipped");
        EXPECT_EQ(record["reason"].toString().toStdString(), reason);
        EXPECT_TRUE(rawBytesOf(folder / name) == rawBefore[name]);
    }
    EXPECT_FALSE(isCompressed(folder / "linked.txt"));
    // target.txt was not among the arguments; it has to be plain still, or the run on the link
    // below would have nothing to compress.
    EXPECT_FALSE(isCompressed(folder / "target.txt"));
    EXPECT_EQ(report["summary"].toObject()["skipped"].toInt(), int(cases.size()));

    // A link named by the user stands for what it points to; the link
    // itself stays a link. One found inside a folder is left alone.
    const ChildRun named = crambler({"compress", "--json", folder / "link"});
    EXPECT_EQ(named.status, 0) << named.err;
    // The record is filed under the name the user gave, the link, although the data that changed
    // is that of target.txt.
    EXPECT_EQ(fileRecord(jsonOf(named), folder / "link")["outcome"].toString(), "compressed");
    EXPECT_TRUE(isCompressed(folder / "target.txt"));
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and could not show whether the link had
    // been replaced by a file.
    ASSERT_EQ(::lstat((folder / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(crambler({"expand", folder / "target.txt"}).status, 0);
    const ChildRun walked = crambler({"compress", "-r", "-v", "--json", folder.path()});
    EXPECT_EQ(fileRecord(jsonOf(walked), folder / "link")["reason"].toString(), "is a symbolic link");
}

TEST_F(ToolsTest, IncompressibleDataGetsTheUncompressableMarker)
{
    const std::string file = folder / "noise.bin";
    const auto bytes = randomBytes(200000);
    writeFile(file, bytes);
    const ChildRun first = crambler({"compress", file});
    // Data that does not shrink counts as an ordinary result, so the exit status is 0.
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("would not compress enough to free space (marked uncompressable)"), std::string::npos)
        << first.out;
    EXPECT_TRUE(CRExtendedAttributesHelper::isUncompressableAttributeValidAt(file));
    EXPECT_FALSE(isCompressed(file));
    EXPECT_EQ(readFile(file), bytes);

    // Unchanged, it is not tried again; rewritten, it is.
    const ChildRun second = crambler({"compress", file});
    EXPECT_NE(second.out.find("marked uncompressable and unchanged since"), std::string::npos) << second.out;
    // The first entry leaves the access time alone, the second sets the modification time to 1000
    // seconds after the epoch. That differs from the time the file had when it was marked, so the
    // marker no longer holds, although the bytes are the same.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    const ChildRun third = crambler({"compress", file});
    EXPECT_NE(third.out.find("would not compress enough to free space"), std::string::npos) << third.out;
    // estimate gives the same reason for the same data.
    writeFile(folder / "noise-copy.bin", bytes);
    const ChildRun estimated = crambler({"estimate", "--no-exclusions", folder / "noise-copy.bin"});
    EXPECT_NE(estimated.out.find("would not compress enough to free space"), std::string::npos) << estimated.out;
    // The third run has to have written a new marker for the changed modification time; the old
    // one would be invalid here, just as the marker on changed.txt is below.
    EXPECT_TRUE(CRExtendedAttributesHelper::isUncompressableAttributeValidAt(file));

    // A stale marker on data that compresses now: no marker is left beside
    // the compressed file.
    const std::string changed = folder / "changed.txt";
    writeFile(changed, compressibleBytes(200000));
    ASSERT_TRUE(CRExtendedAttributesHelper::setUncompressableAttributeAt(changed));
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), later, 0), 0);
    // Confirms the starting point: the marker is present but no longer valid. Were it still valid,
    // the next run would skip the file as unchanged.
    ASSERT_FALSE(CRExtendedAttributesHelper::isUncompressableAttributeValidAt(changed));
    const ChildRun fourth = crambler({"compress", changed});
    EXPECT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_TRUE(isCompressed(changed));
    // Asks whether the attribute is set, not whether it is valid: a stale marker left behind would
    // also count as not valid, and the check would miss it.
    EXPECT_FALSE(CRExtendedAttributesHelper::isUncompressableAttributeSetAt(changed));
}

TEST_F(ToolsTest, ExpandRestoresPlainFiles)
{
    const auto bytes = compressibleBytes(200000);
    writeFile(folder / "a.txt", bytes);
    ASSERT_EQ(::mkdir((folder / "sub").c_str(), 0755), 0);
    writeFile(folder / "sub/b.txt", bytes);
    writeFile(folder / "plain.txt", "plain");
    // plain.txt is not passed here, so exactly two files are compressed when the expand run below
    // counts them.
    ASSERT_EQ(crambler({"compress", "-r", folder / "a.txt", folder / "sub"}).status, 0);
    ASSERT_TRUE(isCompressed(folder / "sub/b.txt"));

    const ChildRun run = crambler({"expand", "-r", "--json", folder.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    const QJsonObject report = jsonOf(run);
    EXPECT_EQ(report["summary"].toObject()["expanded"].toInt(), 2);
    EXPECT_EQ(fileRecord(report, folder / "plain.txt")["reason"].toString().toStdString(), "not compressed");
    // The size reported is that of the restored contents, 200000 bytes, not that of the compressed
    // image.
    EXPECT_EQ(fileRecord(report, folder / "a.txt")["size"].toInteger(), qint64(bytes.size()));
    for (const std::string name : {"a.txt", "sub/b.txt"}) {
        SCOPED_TRACE(name);
        HFSFileLayer::Status status;
        ASSERT_EQ(HFSFileLayer::current().status(folder / name, status), 0);
        // The next checks go through what compression adds to a file one by one: flags, resource
        // fork, header attribute and signature. A file could read back correctly and still carry
        // one of them.
        EXPECT_EQ(status.flags, 0u);
        EXPECT_FALSE(status.hasResourceFork);
        EXPECT_FALSE(CRExtendedAttributesHelper::isCompressionAttributeSetAt(folder / name));
        EXPECT_FALSE(CRExtendedAttributesHelper::compressionSignatureAtPath(folder / name).has_value());
        EXPECT_EQ(readFile(folder / name), bytes);
    }
}

// Each file of a batch keeps its descriptors open until the batch is
// committed: a run that may open few files works in smaller batches rather
// than failing files for want of a descriptor.
TEST_F(ToolsTest, ARunAllowedFewOpenFilesStillDoesEveryFile)
{
    // If each file of a batch held only two descriptors, 60 files at once would want 120, well
    // past the limit of 64 set below. With far fewer files the test would pass even without
    // smaller batches.
    constexpr int kFiles = 60;
    const auto bytes = compressibleBytes(20000);
    for (int k = 0; k < kFiles; ++k) {
        writeFile(folder / ("f" + std::to_string(k)), bytes);
    }
    ChildSetup tight;
    tight.openFiles = 64;
    // The order matters: expand works on what the compress round left, so both directions run
    // under the same limit.
    for (const std::string command : {"compress", "expand"}) {
        SCOPED_TRACE(command);
        const ChildRun run = crambler({command, "-r", "-j1", "--json", folder.path()}, tight);
        EXPECT_EQ(run.status, 0) << run.err;
        const QJsonObject summary = jsonOf(run)["summary"].toObject();
        EXPECT_EQ(summary[command == "compress" ? "compressed" : "expanded"].toInt(), kFiles);
        EXPECT_EQ(summary["failed"].toInt(), 0);
        for (int k = 0; k < kFiles; ++k) {
            const std::string path = folder / ("f" + std::to_string(k));
            // Both sides are booleans: each file has to be compressed after the first round and
            // plain after the second. The loop looks at the files themselves and does not rely on
            // the summary.
            EXPECT_EQ(isCompressed(path), command == "compress") << path;
        }
    }
    for (int k = 0; k < kFiles; ++k) {
        EXPECT_EQ(readFile(folder / ("f" + std::to_string(k))), bytes);
    }
}

TEST_F(ToolsTest, InterruptedCompressionIsShownReadAndRepaired)
{
    // What a swap stopped before the flag leaves: image and header, no flag.
    const std::string file = folder / "interrupted.txt";
    const auto bytes = compressibleBytes(200000);
    writeFile(file, bytes);
    ASSERT_EQ(crambler({"compress", file}).status, 0);
    // Clears only the compression flag, so the image and the header stay in place as they were.
    ASSERT_TRUE(HFSCompression::setFile(file, false));

    const QJsonObject info = jsonOf(crambler({"info", "--json", file}));
    const QJsonObject record = info["files"].toArray().at(0).toObject();
    EXPECT_EQ(record["state"].toString(), "interrupted");
    // The original size of 200000 bytes is expected although the flag is gone and the file no
    // longer passes as compressed.
    EXPECT_EQ(record["size"].toInteger(), qint64(bytes.size()));
    EXPECT_NE(record["hint"].toString().indexOf("crambler expand"), -1);
    const ChildRun text = crambler({"info", file});
    EXPECT_NE(text.out.find("interrupted"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("`crambler expand` repairs it"), std::string::npos) << text.out;

    const ChildRun cat = crambler({"cat", file});
    EXPECT_EQ(cat.status, 0) << cat.err;
    // cat gives the original bytes even without the flag, so the contents can be reached before
    // any repair.
    EXPECT_TRUE(cat.out == textOf(bytes));

    const ChildRun compress = crambler({"compress", "--json", file});
    EXPECT_EQ(fileRecord(jsonOf(compress), file)["outcome"].toString(), "skipped");
    // compress does not finish the interrupted swap by setting the flag again; the repair is left
    // to expand.
    EXPECT_FALSE(isCompressed(file));

    const ChildRun expand = crambler({"expand", file});
    EXPECT_EQ(expand.status, 0) << expand.err;
    EXPECT_NE(expand.out.find("1 expanded"), std::string::npos) << expand.out;
    HFSFileLayer::Status status;
    ASSERT_EQ(HFSFileLayer::current().status(file, status), 0);
    EXPECT_EQ(status.flags, 0u);
    EXPECT_FALSE(status.hasResourceFork);
    EXPECT_FALSE(CRExtendedAttributesHelper::isCompressionAttributeSetAt(file));
    EXPECT_EQ(readFile(file), bytes);
}

// A compress run killed inside a batch leaves its record, naming every file
// of the batch; the next run repairs those files and removes the record. A
// record that a live run holds is left alone.
TEST_F(ToolsTest, ARunKilledInsideABatchIsRepairedByTheNextRun)
{
    TemporaryFolder helperFolders;
    // The run is pointed at a data folder of its own through the environment, so the records it
    // finds are those planted here. The Crambler folder inside is made by hand because the records
    // are written before the run under test starts.
    const std::string data = helperFolders / "data";
    ASSERT_EQ(0, ::mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((data + "/Crambler").c_str(), 0700));
    ChildSetup setup;
    setup.environment = {{"XDG_DATA_HOME", data}};
    const auto bytes = compressibleBytes(150000);
    // The record names two files in different states: this one was cut off halfway through its
    // swap, the other was never touched. The repair has to restore the first and leave the second
    // as it is.
    const std::string cutShort = folder / "cut short.txt";
    const std::string notSwapped = folder / "not swapped.txt";
    writeFile(cutShort, bytes);
    writeFile(notSwapped, bytes);
    ASSERT_EQ(crambler({"compress", cutShort}, setup).status, 0);
    ASSERT_TRUE(HFSCompression::setFile(cutShort, false));  // image and header, no flag
    struct stat a {}, b {};
    // Device and inode go into the record, so they are read after the compress run above and
    // describe the file as it now stands.
    ASSERT_EQ(0, ::lstat(cutShort.c_str(), &a));
    ASSERT_EQ(0, ::lstat(notSwapped.c_str(), &b));
    const std::string dead = data + "/Crambler/inprocess-crambler-999999.cr";
    const std::string live = data + "/Crambler/inprocess-crambler-1.cr";
    const std::string record = CRFileInProcessWatchdog::encodeRecords(
        {{cutShort, int64_t(bytes.size()), a.st_dev, a.st_ino}, {notSwapped, int64_t(bytes.size()), b.st_dev, b.st_ino}});
    // Both files get the same text. They differ in their names and in the lock taken on the
    // second, so their different fates cannot come from their contents.
    writeFile(dead, record);
    writeFile(live, record);
    // An flock lock lasts as long as its open file is held, so the descriptor stays open until the
    // child has finished. O_CLOEXEC keeps the child from inheriting it across exec.
    const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    // Does not wait for the lock; had the open above failed, this assertion would fail as well.
    ASSERT_EQ(0, ::flock(held, LOCK_EX | LOCK_NB));

    writeFile(folder / "other.txt", bytes);
    // The argument is a file that the record does not name, so the repair has to come from
    // starting a run, not from being asked about the damaged file.
    const ChildRun run = crambler({"compress", "-q", folder / "other.txt"}, setup);
    ::close(held);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string& path : {cutShort, notSwapped}) {
        HFSFileLayer::Status status;
        ASSERT_EQ(HFSFileLayer::current().status(path, status), 0);
        EXPECT_FALSE(status.hasResourceFork) << path;
        EXPECT_FALSE(CRExtendedAttributesHelper::isCompressionAttributeSetAt(path)) << path;
        EXPECT_EQ(readFile(path), bytes) << path;
    }
    EXPECT_NE(::access(dead.c_str(), F_OK), 0) << "the dead run's record is used up";
    EXPECT_EQ(rawBytesOf(live), record) << "a live run's record is its own";
    EXPECT_TRUE(isCompressed(folder / "other.txt"));
}

TEST_F(ToolsTest, InfoReportsStatesMarkersAndTotals)
{
    const auto bytes = compressibleBytes(300000);
    writeFile(folder / "packed.txt", bytes);
    ASSERT_EQ(crambler({"compress", folder / "packed.txt"}).status, 0);
    writeFile(folder / "noise.bin", randomBytes(70000));
    ASSERT_EQ(crambler({"compress", folder / "noise.bin"}).status, 0);
    // A name a script must still be able to read: quote, newline, a byte
    // that is not UTF-8.
    const std::string odd = folder / "odd \"name\"\n\xff.txt";
    writeFile(odd, "plain text");

    const ChildRun run = crambler({"info", "-r", "--json", folder.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    const QJsonObject info = jsonOf(run);
    std::map<std::string, QJsonObject> byName;
    for (const auto& value : info["files"].toArray()) {
        const std::string path = value.toObject()["path"].toString().toStdString();
        // Keeps what follows the last slash as the key; the quotes and the newline in the odd name
        // stay part of it.
        byName[path.substr(path.rfind('/') + 1)] = value.toObject();
    }
    // Checked before the lookups below, since operator[] on a map adds an empty object for a
    // missing name.
    ASSERT_EQ(byName.size(), 3u) << run.out;

    const QJsonObject packed = byName["packed.txt"];
    EXPECT_EQ(packed["state"].toString(), "compressed");
    EXPECT_EQ(packed["size"].toInteger(), qint64(bytes.size()));
    EXPECT_LT(packed["allocated"].toInteger(), qint64(bytes.size()) / 2);
    // Allocated bytes are the block count times 512, the unit in which the system counts
    // st_blocks.
    EXPECT_EQ(packed["allocated"].toInteger(), packed["allocatedBlocks"].toInteger() * 512);
    EXPECT_EQ(packed["signature"].toObject()["uncompressedSize"].toInteger(), qint64(bytes.size()));
    EXPECT_EQ(byName["noise.bin"]["state"].toString(), "plain");
    EXPECT_EQ(byName["noise.bin"]["marker"].toString(), "valid");
    // A null value is not the same as a missing key: Qt gives undefined for a missing key, and
    // isNull() is false for that. The signature key therefore has to be in the record even when
    // there is no signature.
    EXPECT_TRUE(byName["noise.bin"]["signature"].isNull());
    // The byte 0xff cannot stand in JSON text, so it comes back as U+FFFD, in UTF-8 the bytes EF
    // BF BD. The size of 10 is the length of "plain text".
    EXPECT_EQ(byName["odd \"name\"\n\xEF\xBF\xBD.txt"]["size"].toInt(), 10);

    const QJsonObject totals = info["totals"].toObject();
    EXPECT_EQ(totals["compressed"].toObject()["files"].toInt(), 1);
    EXPECT_EQ(totals["plain"].toObject()["files"].toInt(), 2);
    // 300000 + 70000 + 10 = 370010 bytes: the compressed file counts with its original size, not
    // with what it takes on disk.
    EXPECT_EQ(totals["total"].toObject()["size"].toInteger(), qint64(bytes.size() + 70000 + 10));

    // A marker goes stale when the file is written again.
    writeFile(folder / "noise.bin", randomBytes(70000, 2));
    const ChildRun text = crambler({"info", "-r", folder.path()});
    EXPECT_NE(text.out.find("uncompressable marker stale"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("TOTAL"), std::string::npos) << text.out;

    // A header that states other contents than the image holds: info calls
    // it damaged, as cat and expand refuse it.
    std::vector<uint8_t> header(16);
    // Read under its raw name: Linux keeps attributes that ordinary programs may set in the
    // "user." namespace.
    ASSERT_EQ(::getxattr((folder / "packed.txt").c_str(), "user.com.apple.decmpfs", header.data(), header.size()), 16);
    // The header now claims 500000 bytes, which would take 8 blocks of 65536, while the image was
    // made from 300000 bytes and has 5.
    const uint64_t wrongSize = bytes.size() + 200000;
    // The uncompressed size is the 64-bit number at offset 8 of the header; the bytes before it
    // stay as they are, so the size is the only thing wrong.
    std::memcpy(header.data() + 8, &wrongSize, sizeof wrongSize);
    ASSERT_EQ(::setxattr((folder / "packed.txt").c_str(), "user.com.apple.decmpfs", header.data(), header.size(), 0), 0);
    const QJsonObject damaged = jsonOf(crambler({"info", "--json", folder / "packed.txt"}));
    EXPECT_EQ(damaged["files"].toArray().first().toObject()["state"].toString(), "damaged");
    EXPECT_NE(crambler({"cat", folder / "packed.txt"}).status, 0);
}

// A replacement the engine left beside a file (its temporary folder on another
// mount) is neither compressed nor counted; abandoned images and
// replacements in the temporary folder are swept at the start of a run,
// unless the helper still has a swap to repair.
TEST_F(ToolsTest, ReplacementFilesAreLeftAloneAndAbandonedOnesSwept)
{
    TemporaryFolder helperFolders;
    const std::string temporary = helperFolders / "tmp";
    const std::string data = helperFolders / "data";
    ASSERT_EQ(0, ::mkdir(temporary.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((data + "/Crambler").c_str(), 0700));
    ChildSetup setup;
    // Both folders are private to the test, so the sweep sees only planted files and the pending
    // record is the one written here.
    setup.environment = {{"TMPDIR", temporary}, {"XDG_DATA_HOME", data}};
    const auto bytes = compressibleBytes(100000);
    writeFile(folder / "doc.txt", bytes);
    const std::string replacements[] = {"doc.txt.BVT-tmp-123", "doc.txt.BVT-tmp-123-former"};
    for (const std::string& name : replacements) {
        writeFile(folder / name, bytes);
    }
    // Only the engine's names: the tools may keep other things there.
    auto debris = [&] {
        std::vector<std::string> names;
        for (const std::string& name : testfiles::folderEntries(temporary)) {
            if (name.rfind("BVT-tmp", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    };
    // Called before a run that has to leave both files in place; the run after it then has to
    // remove the same two.
    auto plantDebris = [&] {
        writeFile(temporary + "/BVT-tmp.Ab12Cd", "abandoned image");
        writeFile(temporary + "/BVT-tmp-42", "abandoned replacement");
    };

    // A swap left for the helper to repair: the temporary folder is its.
    plantDebris();
    // A path and a number on two lines. Nothing here creates elsewhere.txt: the pending entry
    // alone is enough to keep the temporary folder from being swept.
    writeFile(data + "/Crambler/inprocess.cr", folder / "elsewhere.txt" + "\n5");
    // doc.txt is still plain, so there is nothing to expand and the exit status is 0; the run
    // matters only for what it does when it starts.
    EXPECT_EQ(crambler({"expand", folder / "doc.txt"}, setup).status, 0);
    EXPECT_EQ(debris().size(), 2u);
    // An empty record means that no swap is pending, so the next run may sweep.
    writeFile(data + "/Crambler/inprocess.cr", std::string());

    const ChildRun run = crambler({"compress", "-r", "--json", folder.path()}, setup);
    EXPECT_EQ(run.status, 0) << run.err;
    const QJsonObject report = jsonOf(run);
    EXPECT_EQ(fileRecord(report, folder / "doc.txt")["outcome"].toString(), "compressed");
    for (const std::string& name : replacements) {
        SCOPED_TRACE(name);
        const QJsonObject record = fileRecord(report, folder / name);
        EXPECT_EQ(record["outcome"].toString(), "skipped");
        EXPECT_EQ(record["reason"].toString(), "a replacement file of an interrupted or running swap, left alone");
        EXPECT_FALSE(isCompressed(folder / name));
        EXPECT_TRUE(readFile(folder / name) == bytes);
    }
    EXPECT_TRUE(debris().empty()) << "swept";

    const ChildRun info = crambler({"info", "-r", "--json", folder.path()}, setup);
    EXPECT_EQ(info.status, 0) << info.err;
    const QJsonObject totals = jsonOf(info)["totals"].toObject();
    EXPECT_EQ(totals["compressed"].toObject()["files"].toInt(), 1);
    // The folder holds three files, but only doc.txt is counted; the two replacements appear in
    // neither total.
    EXPECT_EQ(totals["plain"].toObject()["files"].toInt(), 0);
    // The note about the skipped file goes to stderr even with --json, so stdout can still be
    // parsed.
    EXPECT_NE(info.err.find(folder / "doc.txt.BVT-tmp-123: skipped: a replacement file"), std::string::npos)
        << info.err;
}

TEST_F(ToolsTest, TextOutputEscapesControlCharactersInNames)
{
    // A name that would retitle the window, clear the screen, break the
    // line and start a C1 control sequence; the accented letter stays.
    const std::string name = "esc\x1b]0;owned\x07\x1b[2J\n\xc2\x9b caf\xc3\xa9.txt";
    // The same name as it should be printed: escape, bell and newline become backslash sequences,
    // the C1 character is written as its two bytes, and the accented letter is left as UTF-8.
    const std::string shown = "esc\\x1b]0;owned\\a\\x1b[2J\\n\\xc2\\x9b caf\xc3\xa9.txt";
    writeFile(folder / name, "small");
    const std::string missing = folder / ("gone\x1b[31m");
    // Between them the commands print the name in a row, in a skip notice and in an error. The
    // slash appended for cat makes the lookup of a regular file fail, which brings up the error.
    const std::vector<std::vector<std::string>> commands = {
        {"info", folder / name},      // the row
        {"compress", folder / name},  // skipped: too small
        {"expand", folder / name},    // skipped: not compressed
        {"cat", folder / name + "/"}, // the failure names it
        {"compress", missing},
    };
    for (const auto& arguments : commands) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const ChildRun run = crambler(arguments);
        // The two streams are joined, because the name may appear on either one depending on the
        // command.
        const std::string all = run.out + run.err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
        EXPECT_EQ(all.find('\x07'), std::string::npos) << all;
        EXPECT_EQ(all.find("\xc2\x9b"), std::string::npos) << all;
        // A raw newline cannot be searched for, since the output has line ends of its own. Finding
        // the whole escaped name shows that the newline was escaped too.
        EXPECT_NE(all.find(arguments.back() == missing ? "gone\\x1b[31m" : shown), std::string::npos) << all;
    }
}

TEST_F(ToolsTest, ProgressBarOnlyForPeopleNeverBetweenJsonLines)
{
    // stdout piped to a script, stderr the user's terminal: the bar would
    // share a line with the JSON on a terminal that shows both.
    struct Case {
        std::vector<std::string> options;
        bool barExpected;
    };
    const std::vector<Case> cases = {{{}, true}, {{"--json"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.barExpected ? "text" : "json");
        // A new folder for each case: files compressed in the first would be skipped in the
        // second, and the count of 2 would be wrong.
        TemporaryFolder files;
        writeFile(files / "a.txt", compressibleBytes(100000, 1));
        writeFile(files / "b.txt", compressibleBytes(100000, 2));
        std::vector<std::string> arguments = {"compress", "-r"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(files.path());
        ChildSetup setup;
        setup.terminalColumns = 100;
        const ChildRun run = crambler(arguments, setup);
        EXPECT_EQ(run.status, 0) << run.terminal;
        EXPECT_EQ(run.terminal.find("2/2 files") != std::string::npos, c.barExpected) << run.terminal;
        if (!c.barExpected) {
            // Nothing at all may reach the terminal with --json, not even the codes that draw or
            // erase a bar.
            EXPECT_EQ(run.terminal, "");
            EXPECT_EQ(jsonOf(run)["summary"].toObject()["compressed"].toInt(), 2);
        }
    }
}

TEST_F(ToolsTest, ProgressBarCutsLongNamesBetweenCharacters)
{
    // Three-byte characters: at some of these widths a cut counted in bytes
    // falls inside one.
    std::string name;
    // 60 characters of three bytes each make a name of 180 bytes, so a width counted in bytes and
    // one counted in characters lead to different cuts.
    for (int k = 0; k < 60; ++k) {
        name += "\xe2\x82\xac";  // the euro sign
    }
    writeFile(folder / name, compressibleBytes(100000));
    // Three widths in a row leave the remainders 2, 0 and 1 when divided by 3, so a cut counted in
    // bytes can fall between two characters at no more than one of them.
    for (const int columns : {80, 81, 82}) {
        SCOPED_TRACE(columns);
        // Undoes the compression of the round before, as compress would otherwise skip the file.
        // In the first round the file is still plain and expand merely skips it.
        ASSERT_EQ(crambler({"expand", folder / name}).status, 0);
        ChildSetup setup;
        setup.terminalColumns = columns;
        const ChildRun run = crambler({"compress", folder / name}, setup);
        EXPECT_EQ(run.status, 0) << run.terminal;
        // The dots have to be followed at once by a whole character, not by the tail of one.
        EXPECT_NE(run.terminal.find("...\xe2\x82\xac"), std::string::npos) << run.terminal;
        const QByteArray drawn = QByteArray::fromStdString(run.terminal);
        // Decoding replaces broken sequences with U+FFFD, so text that was cut inside a character
        // does not come back as the same bytes.
        EXPECT_EQ(QString::fromUtf8(drawn).toUtf8(), drawn) << "not UTF-8: " << run.terminal;
    }
}

TEST_F(ToolsTest, RecursionNeverFollowsLinksToFolders)
{
    ASSERT_EQ(::mkdir((folder / "inside").c_str(), 0755), 0);
    writeFile(folder / "inside/a.txt", compressibleBytes(100000));
    // ".." leads from inside back to the folder where the walk began; a walk that followed it
    // would come round to the same files again and again.
    ASSERT_EQ(::symlink("..", (folder / "inside/loop").c_str()), 0);
    TemporaryFolder elsewhere;
    writeFile(elsewhere / "b.txt", compressibleBytes(100000));
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (folder / "inside/away").c_str()), 0);

    const ChildRun run = crambler({"compress", "-r", "--json", folder.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    const QJsonObject report = jsonOf(run);
    // One file and two links: the links are listed in the report but not entered, so b.txt adds no
    // fourth record.
    EXPECT_EQ(report["files"].toArray().size(), 3);
    EXPECT_TRUE(isCompressed(folder / "inside/a.txt"));
    EXPECT_FALSE(isCompressed(elsewhere / "b.txt"));
}

TEST_F(ToolsTest, ExitStatusTellsUsageErrorsFromFailures)
{
    // 10000 bytes are above the minimum of 4096, so the file can be compressed in the case that
    // pairs it with a missing path.
    writeFile(folder / "file.txt", compressibleBytes(10000));
    const std::string missing = folder / "missing.txt";
    const std::string dangling = folder / "dangling";
    ASSERT_EQ(::symlink("missing.txt", dangling.c_str()), 0);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;  // part of stderr
    };
    // A wrong command line ends with 2, a file that cannot be handled with 1. For the dangling
    // link the message has to name the link the user typed, not the missing target.
    const std::vector<Case> cases = {
        {{"compress"}, 2, "no path given"},
        {{"expand", "--bogus", folder / "file.txt"}, 2, "unknown option '--bogus'"},
        {{"cat", "-r", folder / "file.txt"}, 2, "unknown option '-r'"},
        {{"compress", missing, folder / "file.txt"}, 1, missing + ": No such file or directory"},
        {{"expand", missing}, 1, missing + ": No such file or directory"},
        {{"info", missing}, 1, missing + ": No such file or directory"},
        {{"cat", missing}, 1, missing + ": No such file or directory"},
        {{"cat", folder.path()}, 1, folder.path() + ": is a folder"},
        {{"cat", dangling}, 1, dangling + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        // The first case has no second argument, hence the test of the size before it is read.
        SCOPED_TRACE(c.arguments.front() + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        const ChildRun run = crambler(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // One failure among successes still fails the run, and the rest is done.
    EXPECT_TRUE(isCompressed(folder / "file.txt"));
}

TEST_F(ToolsTest, FailuresNameTheFileAndLeaveItIntact)
{
    const std::string locked = folder / "locked.txt";
    const auto bytes = compressibleBytes(100000);
    writeFile(locked, bytes);
    {
        // Another process's lock: compress refuses the file.
        const int fd = ::open(locked.c_str(), O_RDONLY);
        // flock locks belong to an open file, so the child's own open of the same path conflicts
        // with this one for as long as the descriptor stays open.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        const ChildRun run = crambler({"compress", locked});
        ::close(fd);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(locked + ": locked by another process"), std::string::npos)
            << run.err;
        EXPECT_FALSE(isCompressed(locked));
        EXPECT_EQ(readFile(locked), bytes);
    }

    // A damaged block: cat and expand fail and the file stays as it was.
    ASSERT_EQ(crambler({"compress", locked}).status, 0);
    {
        const int fd = ::open(locked.c_str(), O_WRONLY);
        // 15 characters and the closing zero byte fill the array exactly, so 16 bytes are
        // overwritten and the length of the file does not change.
        const char garbage[16] = "not zlib at all";
        ASSERT_EQ(::pwrite(fd, garbage, sizeof garbage, 300), ssize_t(sizeof garbage));  // inside block 0
        ::close(fd);
    }
    // Read after the damage was done: the comparison at the end shows that a failed expand leaves
    // the file as it found it, not that it mends it.
    const auto damaged = readFile(locked);
    const ChildRun cat = crambler({"cat", locked});
    EXPECT_EQ(cat.status, 1);
    EXPECT_NE(cat.err.find(locked + ": block 0 cannot be uncompressed"), std::string::npos) << cat.err;
    const ChildRun expand = crambler({"expand", locked});
    EXPECT_EQ(expand.status, 1);
    EXPECT_NE(expand.err.find("Source data cannot be uncompressed"), std::string::npos) << expand.err;
    // The flag has to survive as well; a file with its flag cleared but its contents not restored
    // would be in the interrupted state.
    EXPECT_TRUE(isCompressed(locked));
    EXPECT_EQ(readFile(locked), damaged);
}

}  // namespace

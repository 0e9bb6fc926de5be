/*
 * Rebuilds on disk the states a crash during a swap can leave, runs the recovery on them and
 * checks what remains under each name. Most tests call recoverInProcessFileAtPath directly with
 * the size the file had before compression. The batch test instead goes through a watchdog record
 * and the startup check, and the last test sweeps the temporary folders. A setup must be complete
 * before recovery runs, since recovery works from what it finds on disk. Apart from the user's
 * file, the tests look at the temporary files left over and at the log.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <unistd.h>

#include "BVFileManager.h"
#include "CRFileInProcessWatchdog.h"
#include "CRStartupRecovery.h"
#include "BVHFSCompressionStructsHelper.h"
#include "EngineFixture.h"
#include "HFSFileLayer.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;
using compressedfiles::State;
using compressedfiles::stateOf;

// Puts a compressed image's fork on a plain empty file, as an interrupted
// swap leaves it, with or without the header.
void giveForkOf(const std::vector<uint8_t>& data, const std::string& path, bool withHeader)
{
    // The representation has to outlive both steps below: the image is copied from its data file
    // and the header is read from the same object. The ASSERT macros return from the function they
    // stand in, so this helper must stay void.
    auto representation = Representation::createFromData(data);
    ASSERT_TRUE(representation);
    ASSERT_TRUE(Representation::simpleCopyFile(representation->compressedDataFileName(),
                                               Representation::resourceForkPathOf(path)));
    // Nothing here sets the compressed flag, so even with the header the file is not yet a
    // finished compressed one. That is the state in which the swap's last step is still to come.
    if (withHeader) {
        const auto& header = representation->decmpfsData();
        ASSERT_EQ(0, HFSFileLayer::current().setAttribute(path, "com.apple.decmpfs", header.data(), header.size()));
    }
}

class RecoveryTest : public EngineTest {};

// Each row builds one state, recovers it and compares the answer, the state and the contents. The
// one row answered with false is the empty file without a fork: 200000 bytes are on record, but
// there is nothing left to rebuild them from. A missing file is answered with true.
TEST_F(RecoveryTest, EveryStateAnInterruptedSwapCanLeave)
{
    const auto data = testfiles::compressibleBytes(200000);
    enum class Setup { Gone, Finished, NotSwapped, EmptyNoFork, ForkWithoutHeader, ForkAndHeaderNoFlag };
    const struct {
        Setup setup;
        // What the recovery returns. It does not tell whether the file ended up compressed: true
        // goes with Missing, Compressed and Plain alike.
        bool answer;
        State after;
    } cases[] = {
        {Setup::Gone, true, State::Missing},
        {Setup::Finished, true, State::Compressed},
        {Setup::NotSwapped, true, State::Plain},
        {Setup::EmptyNoFork, false, State::Plain},
        {Setup::ForkWithoutHeader, true, State::Plain},
        {Setup::ForkAndHeaderNoFlag, true, State::Plain},
    };
    for (const auto& c : cases) {
        // The trace shows only the enum's number, which is also in the file name: 3 and "file3"
        // stand for EmptyNoFork. Reordering Setup changes both.
        SCOPED_TRACE(int(c.setup));
        const std::string path = folder / ("file" + std::to_string(int(c.setup)));
        switch (c.setup) {
        case Setup::Gone: break;
        case Setup::Finished:
            testfiles::writeFile(path, data);
            ASSERT_TRUE(Representation::compressInPlacePath(path));
            break;
        case Setup::NotSwapped: testfiles::writeFile(path, data); break;
        case Setup::EmptyNoFork: testfiles::writeFile(path, ""); break;
        // The two fork setups differ only in the header, so they share their steps and the
        // comparison gives the last argument.
        case Setup::ForkWithoutHeader:
        case Setup::ForkAndHeaderNoFlag:
            testfiles::writeFile(path, "");
            giveForkOf(data, path, c.setup == Setup::ForkAndHeaderNoFlag);
            break;
        }
        EXPECT_EQ(c.answer, Representation::recoverInProcessFileAtPath(path, data.size()));
        EXPECT_EQ(c.after, stateOf(path));
        // Plain alone proves little, because an emptied file is Plain too. The bytes are compared
        // as well, except for EmptyNoFork, whose contents are already lost before the recovery
        // starts.
        if (c.after == State::Plain && c.setup != Setup::EmptyNoFork) {
            EXPECT_EQ(data, testfiles::readFile(path));
        }
        if (c.after == State::Compressed) {
            EXPECT_EQ(data, compressedfiles::contentsOf(path));
        }
        EXPECT_TRUE(leftovers().empty());
    }
}

// A batch's record names every file of the batch, each in whatever state
// the crash left it: the next start repairs every one of them, says so for
// each, and empties the record.
TEST_F(RecoveryTest, EveryFileOfABatchRecordIsRepaired)
{
    const auto data = testfiles::compressibleBytes(120000, 5);
    const std::string records = folder / "records";
    ::mkdir(records.c_str(), 0700);
    const std::string watchdogFile = records + "/inprocess.cr";
    std::vector<CRFileInProcessWatchdog::Record> batch;
    // The name decides the setup: the first two get the full data, the two "cut-short" names get
    // an image on an empty file, and "gone" is never created but still gets a record.
    const char* names[] = {"finished", "not-swapped", "cut-short", "cut-short-with-header", "gone"};
    for (const char* name : names) {
        const std::string path = folder / name;
        const std::string which = name;
        if (which == "finished" || which == "not-swapped") {
            testfiles::writeFile(path, data);
        } else if (which != "gone") {
            testfiles::writeFile(path, "");
            giveForkOf(data, path, which == "cut-short-with-header");
        }
        if (which == "finished") {
            ASSERT_TRUE(Representation::compressInPlacePath(path));
        }
        // The identity is taken after the setup, so it is that of the file now under the name,
        // also where compression has put a replacement there. For "gone" lstat fails and the
        // zeroed struct supplies device 0 and inode 0.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        batch.push_back({path, int64_t(data.size()), st.st_dev, st.st_ino});
    }
    // The record is written before the watchdog is constructed on that path, as it would be for a
    // process starting after the crash.
    testfiles::writeFile(watchdogFile, CRFileInProcessWatchdog::encodeRecords(batch));

    CRFileInProcessWatchdog watchdog(watchdogFile);
    // One call has to deal with all five records; a file that is missing or was never swapped must
    // not turn the answer to false.
    EXPECT_TRUE(CRStartupRecovery::checkIntegrityOfPreviousRun(watchdog));
    EXPECT_EQ(stateOf(folder / "finished"), State::Compressed);
    EXPECT_EQ(data, compressedfiles::contentsOf(folder / "finished"));
    for (const char* name : {"not-swapped", "cut-short", "cut-short-with-header"}) {
        EXPECT_EQ(stateOf(folder / name), State::Plain) << name;
        EXPECT_EQ(data, testfiles::readFile(folder / name)) << name;
    }
    EXPECT_EQ(stateOf(folder / "gone"), State::Missing);
    // Runs over all five names, so "gone" and "not-swapped" must be reported as finished as well.
    for (const char* name : names) {
        EXPECT_TRUE(logged("Successfully finished pending compression of previous run for file " + (folder / name)))
            << name;
    }
    EXPECT_TRUE(testfiles::readFile(watchdogFile).empty());
    EXPECT_TRUE(leftovers().empty());
}

// A swap cut short whose raw bytes a program wrote since: the recovery
// keeps what was written, never the old image alone.
TEST_F(RecoveryTest, AnInterruptedSwapWrittenSinceKeepsWhatWasWritten)
{
    const auto data = testfiles::compressibleBytes(200000);
    const std::string tail = "written since\n";
    auto appended = data;
    appended.insert(appended.end(), tail.begin(), tail.end());
    const std::vector<uint8_t> rewritten(tail.begin(), tail.end());
    const struct {
        const char* name;
        bool append;
        // The expected contents: 200000 bytes of data plus the 14 of the tail make 200014 for
        // "appended", while "rewritten" is the 14 bytes alone.
        std::vector<uint8_t> after;
    } cases[] = {{"appended", true, appended}, {"rewritten", false, rewritten}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        testfiles::writeFile(path, "");
        giveForkOf(data, path, true);
        // O_APPEND keeps what the file holds and writes behind it, so the old data must come back
        // in front of the tail. O_TRUNC discards it first, so none of the old data may return.
        const int fd = ::open(path.c_str(), O_WRONLY | (c.append ? O_APPEND : O_TRUNC));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
        ::close(fd);
        // The recorded size is still 200000, which is the final length of neither file. Recovery
        // must answer true all the same and not cut or pad to that size.
        EXPECT_TRUE(Representation::recoverInProcessFileAtPath(path, data.size()));
        EXPECT_EQ(State::Plain, stateOf(path));
        EXPECT_EQ(c.after, testfiles::readFile(path));
        // The header set by giveForkOf has to go too; a plain file must not keep it.
        EXPECT_TRUE(testfiles::rawAttributeNames(path).empty());
        EXPECT_TRUE(leftovers().empty());
    }
}

// The user's file is whole from the start, so only the file under the temporary name is at stake.
TEST_F(RecoveryTest, RemovesTheReplacementACrashLeftBehind)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string path = makeFile("file", data);
    // The name is derived from the path, which is how a later run finds the leftover knowing
    // nothing but the path.
    const std::string leftover = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
    testfiles::writeFile(leftover, "half-made replacement");
    EXPECT_TRUE(Representation::recoverInProcessFileAtPath(path, data.size()));
    EXPECT_TRUE(leftovers().empty());

    // Someone else's file under that name stays.
    ASSERT_EQ(0, ::symlink(path.c_str(), leftover.c_str()));
    // The name now holds a symbolic link. It is left in place, yet the answer is still true: a
    // leftover that is not removed does not make the recovery fail.
    EXPECT_TRUE(Representation::recoverInProcessFileAtPath(path, data.size()));
    EXPECT_EQ(1u, leftovers().size());
}

// What a crash inside a swap leaves under the file's temporary names, told
// apart by the identity the record kept: the file examined and our
// replacement go, another program's file is kept beside the user's file,
// and a file moved aside before the replacement took its name comes back.
TEST_F(RecoveryTest, TemporaryNamesAreClearedByIdentity)
{
    const auto data = testfiles::compressibleBytes(100000);
    const auto theirs = testfiles::compressibleBytes(3000, 4);
    enum class Left { TheirSave, TheExamined, OurReplacement, MovedAside };
    const struct {
        const char* name;
        Left left;
        bool swapped;  // the file holds our compressed replacement
        std::vector<uint8_t> expected;
        // Only tested for null: any text means that a kept file is expected beside the user's
        // file.
        const char* kept;
    } cases[] = {
        {"another program's save displaced by the swap", Left::TheirSave, true, data, "theirs"},
        {"the file examined, displaced by the swap", Left::TheExamined, true, data, nullptr},
        {"our replacement, never swapped in", Left::OurReplacement, false, data, nullptr},
        {"the file moved aside, nothing in its place", Left::MovedAside, false, data, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        testfiles::writeFile(path, data);
        // Taken before anything is moved, because this is the identity a record would hold and the
        // one handed to the recovery below.
        struct stat examined {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &examined));
        // A second name keeps the examined file's inode number from being
        // given to their file.
        const std::string original = path + " (original)";
        ASSERT_EQ(0, ::link(path.c_str(), original.c_str()));
        const std::string replacementName = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
        // Made for every row, though MovedAside has no use for it; the unlink after the swap
        // clears it there. In the other rows a rename has already taken it away.
        const std::string compressedCopy = folder / "compressed copy";
        testfiles::writeFile(compressedCopy, data);
        ASSERT_TRUE(Representation::compressInPlacePath(compressedCopy));
        switch (c.left) {
        case Left::TheirSave:
            testfiles::writeFile(replacementName, theirs);
            break;
        case Left::TheExamined:
            // A second link to the same inode. Once the compressed copy is renamed over the path,
            // the examined file lives on under the temporary name, as after a real exchange of
            // names.
            ASSERT_EQ(0, ::link(original.c_str(), replacementName.c_str()));
            break;
        case Left::OurReplacement:
            ASSERT_EQ(0, ::rename(compressedCopy.c_str(), replacementName.c_str()));
            break;
        case Left::MovedAside:
            // Leaves nothing under the user's path, so recovery has to find the file by the
            // displaced name and rename it back.
            ASSERT_EQ(0, ::rename(path.c_str(), BVFileManager::displacedNameFor(replacementName).c_str()));
            break;
        }
        if (c.swapped) {
            ASSERT_EQ(0, ::rename(compressedCopy.c_str(), path.c_str()));
        }
        ::unlink(compressedCopy.c_str());
        if (c.left != Left::TheirSave) {
            ::unlink(original.c_str());  // the examined file has a name of its own again
        }
        // The setup compresses a file and may log; clearing here makes the check below see only
        // what the recovery reports.
        logLines.clear();
        EXPECT_TRUE(Representation::recoverInProcessFileAtPath(path, data.size(), examined.st_dev, examined.st_ino));
        // Reads through compression, so the same comparison serves the rows that end compressed
        // and those that end plain.
        EXPECT_EQ(c.expected, compressedfiles::contentsOf(path));
        EXPECT_EQ(std::vector<std::string>{}, leftovers());
        if (c.kept) {
            EXPECT_EQ(theirs, testfiles::readFile(path + ".crambler-kept-1"));
            EXPECT_TRUE(logged("A file that is not ours was under a temporary name: " + replacementName +
                               " is kept as " + path + ".crambler-kept-1"));
        } else {
            struct stat st {};
            EXPECT_NE(0, ::lstat((path + ".crambler-kept-1").c_str(), &st));
        }
    }
}

// Three of the names go: the image "BVT-tmp.Ab12Cd", "BVT-tmp-12345" and, in the private folder,
// "BVT-tmp-777". A link, a suffix that is no number, a "-former" file and an unrelated name all
// stay.
TEST_F(RecoveryTest, SweepsOnlyTheTemporaryFilesOfKilledProcesses)
{
    // Held through the whole test, so that the sweep runs while an image is in use; the last check
    // saves from it.
    auto live = Representation::createFromData(testfiles::compressibleBytes(100000));
    ASSERT_TRUE(live);
    testfiles::writeFile(temporary + "/BVT-tmp.Ab12Cd", "orphaned image");
    testfiles::writeFile(temporary + "/BVT-tmp-12345", "orphaned replacement");
    testfiles::writeFile(temporary + "/BVT-tmp-notanumber", "not ours");
    testfiles::writeFile(temporary + "/unrelated", "not ours");
    ASSERT_EQ(0, ::symlink("/etc/hostname", (temporary + "/BVT-tmp-999").c_str()));
    // Where replacements are made now: the user's private folder there.
    const std::string own = BVFileManager::privateTemporaryFolder();
    ASSERT_EQ(own, temporary + "/crambler-" + std::to_string(::geteuid()));
    testfiles::writeFile(own + "/BVT-tmp-777", "orphaned replacement");
    testfiles::writeFile(own + "/BVT-tmp-777-former", "orphaned former contents");

    EXPECT_EQ(3, BVFileManager::removeAbandonedTemporaryFiles());
    auto remaining = leftovers();
    // Folder listings come in no fixed order. The expected list is in byte order, with capitals
    // before small letters and digits before letters, so a new entry must be put in its sorted
    // place.
    std::sort(remaining.begin(), remaining.end());
    // The live image has no name there at all: nothing to sweep, nothing a
    // kill could leave.
    std::vector<std::string> expected = {"BVT-tmp-999", "BVT-tmp-notanumber",
                                         "crambler-" + std::to_string(::geteuid()) + "/BVT-tmp-777-former",
                                         "unrelated"};
    EXPECT_EQ(expected, remaining);
    EXPECT_TRUE(live->saveToHFSCompressedFile(folder / "made")) << "and still usable";
}

}  // namespace

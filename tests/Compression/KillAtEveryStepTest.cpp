// A save killed at any point leaves a file that the next start returns to its
// original bytes, plain or validly compressed, with the watchdog emptied.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BVCompressionBatch.h"
#include "BVFileManager.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "CRFileInProcessWatchdog.h"
#include "CRStartupRecovery.h"
#include "CRUtil.h"
#include "HFSFileLayer.h"
#include "StandInFileLayers.h"
#include "TemporaryFolder.h"

namespace {

using Step = BVHFSCompressedFileRepresentation::SaveStep;

// Both tests loop over this list, so a step missing here is never a kill point. A placement need
// not pass through each step: where the hook never sees the chosen one, the save runs to its end
// and the run is reported as "not reached, compressed", with the same checks afterwards.
constexpr Step kEverySteps[] = {
    Step::ImageBuilt,       Step::ReplacementCreated,     Step::ResourceForkWritten, Step::HeaderWritten,
    Step::FlagSet,          Step::AttributesCopied,       Step::ReplacementVerified, Step::ReplacementSynced,
    Step::DestinationLocked, Step::CriticalSectionEntered, Step::ContentsExchanged,  Step::HeaderSetOnDestination,
    Step::FlagSetOnDestination, Step::Renamed,            Step::SwapSynced,          Step::CriticalSectionExited,
    Step::AttributesReapplied, Step::Finished,
};

// The compressor's wiring of the notices: its critical-section lock and the
// watchdog record around every swap.
class CompressorWiring : public BVHFSCompressedFileRepresentationDelegate {
public:
    void compressorWillEnterCriticalSectionForFile(BVHFSCompressedFileRepresentation* representation,
                                                   const std::string& path) override
    {
        // The lock is taken before the watchdog is told and stays held after this method returns;
        // the matching exit notice releases it. The two notices must therefore come in pairs and
        // on the same thread, as a std::mutex requires.
        criticalSection_.lock();
        // In a batch, one record naming all its files was already made by compressorWillSwapBatch.
        // Calling willProcessFile here would announce the file a second time, so the watchdog is
        // only told that a file it already has on record is about to be swapped.
        if (inBatch_) {
            CRFileInProcessWatchdog::sharedWatchdog().willSwapRecordedFile();
            return;
        }
        // The device and inode come from the representation's own examination of the file, so the
        // record ties the path to the file that was examined and not just to whatever bears that
        // name later.
        CRFileInProcessWatchdog::sharedWatchdog().willProcessFile(path, representation->examinedDevice(),
                                                                  representation->examinedInode());
    }
    void compressorDidExitCriticalSectionForFile(BVHFSCompressedFileRepresentation*, const std::string& path) override
    {
        // The watchdog is told before the lock is released, so the next thread to enter finds this
        // file's record already settled. Unlocking first would let two files' notices interleave.
        if (inBatch_) {
            CRFileInProcessWatchdog::sharedWatchdog().didSwapRecordedFile();
        } else {
            CRFileInProcessWatchdog::sharedWatchdog().didProcessFile(path);
        }
        criticalSection_.unlock();
    }
    void compressorWillSwapBatch(const std::vector<BatchFile>& files) override
    {
        std::vector<CRFileInProcessWatchdog::Record> records;
        for (const BatchFile& file : files) {
            records.push_back({file.path, 0, file.device, file.inode});
        }
        // The record of the whole batch is made before inBatch_ is set and before the first file
        // enters its critical section. From then on the per-file notices rely on that record
        // instead of making their own.
        CRFileInProcessWatchdog::sharedWatchdog().willProcessFiles(records);
        inBatch_ = true;
    }
    void compressorDidSwapBatch() override
    {
        // With the flag down, a later single save makes and clears its own record again. The batch
        // record goes in one call, after the last file, so a kill between two files still finds
        // all of them named.
        inBatch_ = false;
        CRFileInProcessWatchdog::sharedWatchdog().didProcessFiles();
    }

private:
    std::mutex criticalSection_;
    bool inBatch_ = false;
};

// The helper's folders for one run: its data (watchdog) and temporary files.
struct HelperFolders {
    std::string data;
    std::string temporary;

    // Called first in each child, before anything there uses the watchdog or a temporary name. The
    // environment belongs to the whole process, which is one reason why the runs happen in
    // children: the test process keeps its own values.
    void enter() const
    {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("TMPDIR", temporary.c_str(), 1);
        CRUtil::resetApplicationSupportFolderForTesting();
    }
    std::string watchdogFile() const { return data + "/Crambler/inprocess.cr"; }
};

// Runs the body in a new process; answers its wait status.
int inNewProcess(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    // The child works on a copy of the parent's memory, so the body can use captured references,
    // and hooks, layers and singletons it changes vanish with it. _exit skips destructors and exit
    // handlers, so the child does not tear down its copies of the parent's objects or flush copied
    // output buffers a second time.
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // This is the raw wait status, not the exit code. Callers must take it apart with WIFEXITED
    // and WIFSIGNALED; a body that returns 1 arrives here as 256 on Linux.
    return status;
}

std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A read that throws gives a marker text instead of an empty string. That keeps an unreadable
// watchdog file apart from an emptied one, which matters because the tests take "" as proof that
// the record was cleared.
std::string readPlain(const std::string& path)
{
    try {
        return textOf(testfiles::readFile(path));
    } catch (...) {
        return "<unreadable>";
    }
}

// The contents a compressed file stands for, or nothing when its image or
// header is not valid.
std::optional<std::string> decompress(const std::string& path, std::string& why)
{
    HFSFileLayer& files = HFSFileLayer::current();
    std::vector<uint8_t> header;
    // The size must match exactly, so a header with data stored behind the fixed record is turned
    // down too. The check also guards the memcpy below, which copies sizeof record bytes whatever
    // the attribute holds.
    if (files.getAttribute(path, "com.apple.decmpfs", &header) != 0 || header.size() != sizeof(HFSPlusDecmpfs)) {
        why = "no header";
        return std::nullopt;
    }
    HFSPlusDecmpfs record;
    std::memcpy(&record, header.data(), sizeof record);
    BVHFSCompressionStructsHelper::flipHFSPlusDecmpfs(&record);
    int fd = -1;
    if (files.openResourceFork(path, O_RDONLY, 0, fd) != 0) {
        why = "no fork";
        return std::nullopt;
    }
    BVHFSCompressedImageReader reader;
    std::string contents;
    std::vector<uint8_t> block(BVHFSCompressionStructsHelper::kBlockSize);
    // A failed open skips the loop and a failed block ends it. Bytes appended by a failing read do
    // no harm, since contents is thrown away below once valid is false.
    bool valid = reader.open(fd) == 0;
    for (uint32_t k = 0; valid && k < reader.blockCount(); ++k) {
        size_t length = 0;
        valid = reader.readBlock(k, block.data(), length) == 0;
        contents.append(reinterpret_cast<const char*>(block.data()), length);
    }
    ::close(fd);
    // The descriptor is closed before this test, so both outcomes release it. Blocks that decode
    // are not enough: their total must equal the size in the header, 200000 for the file of the
    // first test.
    if (!valid || record.compression_magic != BVHFSCompressionStructsHelper::kDecmpfsMagic ||
        record.uncompressed_size != contents.size()) {
        why = "image does not decode to the header's size";
        return std::nullopt;
    }
    return contents;
}

// What a path holds, in a few words, and whether it holds the original.
struct FileState {
    // Tests compare this text as well as print it: one looks for the prefix "compressed" and for
    // "compressed, decodes to the original". Rewording stateOf means changing those places too.
    std::string words;
    bool whole = false;  // plain or validly compressed, standing for the original
};

FileState stateOf(const std::string& path, const std::string& original)
{
    HFSFileLayer::Status status;
    if (HFSFileLayer::current().status(path, status) != 0) {
        return {"missing", false};
    }
    const bool flag = status.flags & HFSFileLayer::kUFCompressed;
    const bool header = HFSFileLayer::current().getAttribute(path, "com.apple.decmpfs", nullptr) == 0;
    // A file counts as plain only when fork, flag and header are all absent. One leftover mark
    // sends it down the compressed path, where all three are required; a fork and header without
    // the flag give "no flag, fork, header, decodes to the original" and whole stays false, even
    // though the bytes can be recovered.
    if (!status.hasResourceFork && !flag && !header) {
        const std::string contents = readPlain(path);
        if (contents == original) {
            return {"plain, original bytes", true};
        }
        return {"plain, " + std::to_string(contents.size()) + " other bytes", false};
    }
    std::string why;
    // Decoding is tried in mixed states as well, so the table shows whether the image was still
    // good when a kill fell between setting two of the marks.
    const auto contents = decompress(path, why);
    std::string words = std::string(flag ? "flag" : "no flag") + (status.hasResourceFork ? ", fork" : ", no fork") +
                        (header ? ", header" : ", no header");
    if (!contents) {
        return {words + " (" + why + ")", false};
    }
    if (flag && status.hasResourceFork && header && *contents == original) {
        return {"compressed, decodes to the original", true};
    }
    return {words + (*contents == original ? ", decodes to the original" : ", decodes to other bytes"), false};
}

std::string watchdogState(const std::string& file, const std::string& path)
{
    const std::string contents = readPlain(file);
    if (contents.empty()) {
        return "empty";
    }
    // Decodes a record of a single file, and the path must match as well. The first test expects
    // exactly "names the file, size 200000"; any other text shows up verbatim in the failure
    // message.
    const auto record = CRFileInProcessWatchdog::decodeRecord(contents);
    return record && record->path == path ? "names the file, size " + std::to_string(record->size)
                                          : "holds '" + contents + "'";
}

// Debris of ours: the replacement under its fixed name, and image files.
std::string debrisIn(const std::string& replacement, const std::string& temporary)
{
    std::string words;
    struct stat st {};
    // lstat looks at the name itself, so a dangling link left under the replacement's name would
    // be counted too.
    if (::lstat(replacement.c_str(), &st) == 0) {
        words += "replacement";
    }
    // The second name is derived from the replacement's, not from the user's file, so both kinds
    // of debris can be looked up from one string.
    if (::lstat(BVFileManager::displacedNameFor(replacement).c_str(), &st) == 0) {
        words += words.empty() ? "file moved aside" : " + file moved aside";
    }
    for (const std::string& name : testfiles::folderEntries(temporary)) {
        // One image file is enough to report, so the words stay the same however many are left.
        if (name.rfind("BVT-tmp.", 0) == 0) {
            words += words.empty() ? "image file" : " + image file";
            break;
        }
    }
    return words.empty() ? "none" : words;
}

// The flags choose among three ways of swapping: exchange set uses contents, both at their
// defaults uses names, and exchangeNames false moves the file aside. enterVolume looks at exchange
// first, so exchangeNames has no effect when exchange is true.
struct Placement {
    const char* name;
    bool exchange;             // the stand-in volume that exchanges contents, else the real rename
    bool replacementBesideFile; // temporary folder on another volume
    bool exchangeNames = true;  // else a file system that cannot exchange names: the file is moved aside
};

// Puts the placement's file layer in place in a child process.
void enterVolume(const Placement& placement)
{
    // The current layer is set by address, so these objects must outlive this function; static
    // storage keeps them until the child ends. The test process and the recovering child never
    // call this, so they look at and repair the files through the default layer.
    static ExchangingFileLayer exchanging;
    static FaultyFileLayer withoutNameExchange;
    if (placement.exchange) {
        HFSFileLayer::setCurrent(&exchanging);
    } else if (!placement.exchangeNames) {
        withoutNameExchange.setExchangeNamesSupported(false);
        HFSFileLayer::setCurrent(&withoutNameExchange);
    }
}

TEST(KillAtEveryStepTest, TheNextStartReturnsTheFileToItsOriginalBytes)
{
    // A temporary folder on another volume puts the replacement beside the
    // file, in the user's folder; /dev/shm is one on most machines.
    TemporaryFolder shmCheck;
    struct stat ours {}, shm {};
    // The device numbers must differ, since /dev/shm may be missing, read-only for this user or on
    // the same volume as the test's folders. The later checks run only if the stat before them
    // worked.
    const bool otherVolume = ::stat("/dev/shm", &shm) == 0 && ::access("/dev/shm", W_OK) == 0 &&
                             ::stat(shmCheck.path().c_str(), &ours) == 0 && shm.st_dev != ours.st_dev;
    // Three placements always run, and three more when a second volume exists. With 18 steps that
    // makes 54 or 108 kills, each with its own folders.
    std::vector<Placement> placements = {
        {"exchange", true, false}, {"rename", false, false}, {"move aside", false, false, false}};
    if (otherVolume) {
        placements.push_back({"exchange, replacement beside the file", true, true});
        placements.push_back({"rename, replacement beside the file", false, true});
        placements.push_back({"move aside, replacement beside the file", false, true, false});
    } else {
        std::cout << "no second volume: the replacement is only made in the temporary folder\n";
    }

    const std::vector<uint8_t> bytes = testfiles::compressibleBytes(200000, 7);
    const std::string original = textOf(bytes);
    std::ostringstream table;
    table << "placement | kill point | compressing process | before recovery: file; watchdog; debris"
             " | after recovery: file; watchdog; debris\n";

    for (const Placement& placement : placements) {
        for (const Step step : kEverySteps) {
            const std::string label = std::string(placement.name) + " / " +
                                      BVHFSCompressedFileRepresentation::nameOfStep(step);
            SCOPED_TRACE(label);
            TemporaryFolder folder;
            std::string temporary = folder / "tmp";
            if (placement.replacementBesideFile) {
                // mkdtemp writes the final name into its argument, so the pattern has to be a
                // writable array, and temporary takes it only after the call. This folder lies
                // outside the TemporaryFolder, which is why the loop removes it itself at the end.
                char pattern[] = "/dev/shm/cramble-kill.XXXXXX";
                ASSERT_NE(::mkdtemp(pattern), nullptr);
                temporary = pattern;
            } else {
                ::mkdir(temporary.c_str(), 0700);
            }
            const HelperFolders helper{folder / "data", temporary};
            ::mkdir(helper.data.c_str(), 0700);
            const std::string userFolder = folder / "Documents";
            ::mkdir(userFolder.c_str(), 0755);
            const std::string path = userFolder + "/report.txt";
            testfiles::writeFile(path, bytes);

            // The replacement's fixed name, as the compressing process sees it.
            std::string replacement;
            {
                const char* saved = std::getenv("TMPDIR");
                // The old value is copied before setenv, which may invalidate the pointer from
                // getenv. Afterwards saved only tells whether the variable was set at all, so that
                // an unset one is removed again and not left empty.
                const std::string previous = saved ? saved : "";
                ::setenv("TMPDIR", temporary.c_str(), 1);
                replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
                saved ? (void)::setenv("TMPDIR", previous.c_str(), 1) : (void)::unsetenv("TMPDIR");
            }
            // Confirms that the placement had its effect: the name must begin with the user's
            // folder or with the temporary one. Otherwise the debris checks below would look in
            // the wrong place and find nothing.
            EXPECT_EQ(replacement.rfind(placement.replacementBesideFile ? userFolder : temporary, 0), 0u);

            const int compressing = inNewProcess([&] {
                helper.enter();
                enterVolume(placement);
                // SIGKILL cannot be caught, so the child stops right at the step with no unwinding
                // or clean-up, and the disk keeps what the save had done so far. The hook is set
                // after the volume and before the save, and exists in this child alone.
                BVHFSCompressedFileRepresentation::setSaveStepHookForTesting([step](Step reached) {
                    if (reached == step) {
                        ::kill(::getpid(), SIGKILL);
                    }
                });
                static CompressorWiring wiring;
                CRFileInProcessWatchdog::sharedWatchdog();  // the start-up read
                return BVHFSCompressedFileRepresentation::compressInPlacePath(path, nullptr, nullptr, nullptr, &wiring)
                           ? 0
                           : 1;
            });
            const bool killed = WIFSIGNALED(compressing) && WTERMSIG(compressing) == SIGKILL;
            // A normal exit with 0 means the step was not part of this placement's path. Other
            // endings show the raw wait status, so a failed save with exit code 1 reads "ended
            // 256".
            const std::string outcome = killed ? "killed" : WIFEXITED(compressing) && WEXITSTATUS(compressing) == 0
                                                                ? "not reached, compressed"
                                                                : "ended " + std::to_string(compressing);

            // The state before recovery is put in the table but not asserted: a half-swapped file
            // is allowed here, as long as the next process can repair it.
            const FileState before = stateOf(path, original);
            const std::string watchdogBefore = watchdogState(helper.watchdogFile(), path);
            const std::string debrisBefore = debrisIn(replacement, temporary);

            // Stands for the next start: a fresh process with the same folders but no hook and no
            // special volume, so all it knows about the kill is what lies on disk.
            const int recovering = inNewProcess([&] {
                helper.enter();
                return CRStartupRecovery::checkIntegrityOfPreviousRun() ? 0 : 1;
            });
            EXPECT_TRUE(WIFEXITED(recovering) && WEXITSTATUS(recovering) == 0) << recovering;

            const FileState after = stateOf(path, original);
            const std::string watchdogAfter = watchdogState(helper.watchdogFile(), path);
            const std::string debrisAfter = debrisIn(replacement, temporary);
            table << placement.name << " | " << BVHFSCompressedFileRepresentation::nameOfStep(step) << " | "
                  << outcome << " | " << before.words << "; " << watchdogBefore << "; " << debrisBefore << " | "
                  << after.words << "; " << watchdogAfter << "; " << debrisAfter << "\n";

            EXPECT_TRUE(after.whole) << after.words;
            EXPECT_EQ(watchdogAfter, "empty");
            // Nothing of ours stays in the user's folder once the record was used.
            if (watchdogBefore != "empty") {
                EXPECT_EQ(watchdogBefore, "names the file, size " + std::to_string(bytes.size()));
                EXPECT_EQ(debrisAfter, "none");
            }
            // One entry is the file itself. A second is accepted only for a replacement that was
            // placed beside it and left over; a replacement in the temporary folder never changes
            // this count.
            EXPECT_EQ(testfiles::folderEntries(userFolder).size(),
                      debrisAfter.find("replacement") != std::string::npos && placement.replacementBesideFile ? 2u
                                                                                                                : 1u);

            // The next compression of the file succeeds and clears whatever a
            // kill before the critical section left.
            const int again = inNewProcess([&] {
                helper.enter();
                enterVolume(placement);
                static CompressorWiring wiring;
                // When the kill came late enough that the file is already compressed, no second
                // save is made and the child reports success. Otherwise compressInPlacePath runs
                // without a hook and its result decides the exit code.
                const bool compressedBefore = stateOf(path, original).words.rfind("compressed", 0) == 0;
                return compressedBefore || BVHFSCompressedFileRepresentation::compressInPlacePath(
                                               path, nullptr, nullptr, nullptr, &wiring)
                           ? 0
                           : 1;
            });
            EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
            EXPECT_EQ(stateOf(path, original).words, "compressed, decodes to the original");
            EXPECT_EQ(debrisIn(replacement, temporary), "none");
            EXPECT_EQ(testfiles::folderEntries(userFolder), std::vector<std::string>{"report.txt"});

            if (placement.replacementBesideFile) {
                std::filesystem::remove_all(temporary);
            }
        }
    }
    std::cout << table.str();
    RecordProperty("kill_points", table.str());
}

// The batch's own steps, each reached once per batch.
constexpr Step kBatchSteps[] = {Step::BatchFlushed, Step::BatchRecorded, Step::BatchSwapped,
                                Step::BatchFoldersSynced, Step::BatchReleased};

// A batch of files in two folders, killed at every step of every one of its
// files and at every step of the batch itself: each file is as it was or
// compressed, with its bytes, and the next start repairs what the record
// names and leaves nothing of ours behind.
TEST(KillAtEveryStepTest, ABatchKilledAnywhereLeavesEveryFileWhole)
{
    const std::vector<Placement> placements = {
        {"exchange", true, false}, {"rename", false, false}, {"move aside", false, false, false}};
    struct KillPoint {
        Step step;
        int occurrence;  // the step's n-th time in the batch
    };
    constexpr int kFiles = 3;
    std::vector<KillPoint> points;
    for (const Step step : kEverySteps) {
        // Each ordinary step is tried for its first, second and third occurrence, and a batch step
        // once: 18 * 3 + 5 = 59 points, run for three placements.
        for (int n = 1; n <= kFiles; ++n) {
            points.push_back({step, n});
        }
    }
    for (const Step step : kBatchSteps) {
        points.push_back({step, 1});
    }
    std::vector<std::string> originals;
    for (int k = 0; k < kFiles; ++k) {
        // The files get 90000, 91000 and 92000 bytes, so contents that ended up under the wrong
        // name would be noticed.
        const auto bytes = testfiles::compressibleBytes(90000 + 1000 * k, 11 + k);
        originals.push_back(textOf(bytes));
    }
    std::ostringstream table;
    table << "placement | kill point | compressing process | before recovery: files; watchdog"
             " | after recovery: files\n";
    // Guards against the test passing without having tried recovery from a batch record: it counts
    // the runs in which the record was found filled.
    int killedInsideRecord = 0;

    for (const Placement& placement : placements) {
        for (const KillPoint& point : points) {
            const std::string label = std::string(placement.name) + " / " +
                                      BVHFSCompressedFileRepresentation::nameOfStep(point.step) + " #" +
                                      std::to_string(point.occurrence);
            SCOPED_TRACE(label);
            TemporaryFolder folder;
            const std::string temporary = folder / "tmp";
            ::mkdir(temporary.c_str(), 0700);
            const HelperFolders helper{folder / "data", temporary};
            ::mkdir(helper.data.c_str(), 0700);
            const std::string userFolder = folder / "Documents";
            ::mkdir(userFolder.c_str(), 0755);
            ::mkdir((userFolder + "/Sub").c_str(), 0755);
            const std::vector<std::string> paths = {userFolder + "/a.txt", userFolder + "/b.txt",
                                                    userFolder + "/Sub/c.txt"};
            for (int k = 0; k < kFiles; ++k) {
                testfiles::writeFile(paths[k], originals[k]);
            }

            const int compressing = inNewProcess([&] {
                helper.enter();
                enterVolume(placement);
                int reached = 0;
                BVHFSCompressedFileRepresentation::setSaveStepHookForTesting([&](Step step) {
                    // The counter moves only when the step matches, because && stops early. For
                    // occurrence 2 the first match gives 1 and goes on, and the second gives 2 and
                    // kills.
                    if (step == point.step && ++reached == point.occurrence) {
                        ::kill(::getpid(), SIGKILL);
                    }
                });
                static CompressorWiring wiring;
                CRFileInProcessWatchdog::sharedWatchdog();  // the start-up read
                // The vector gets its full size at once because batch keeps pointers into it;
                // growing it in the loop could move the files and leave those pointers dangling.
                std::vector<BVCompressionBatch::File> files(kFiles);
                std::vector<BVCompressionBatch::File*> batch;
                for (int k = 0; k < kFiles; ++k) {
                    files[k].path = paths[k];
                    // All files are prepared before the one commit. Success is read per file after
                    // the commit, so one failed file makes the child exit with 1.
                    BVCompressionBatch::prepare(files[k], &wiring);
                    batch.push_back(&files[k]);
                }
                BVCompressionBatch::commit(batch, &wiring);
                for (const auto& file : files) {
                    if (!file.success) {
                        return 1;
                    }
                }
                return 0;
            });
            const bool killed = WIFSIGNALED(compressing) && WTERMSIG(compressing) == SIGKILL;
            const std::string outcome = killed ? "killed" : WIFEXITED(compressing) && WEXITSTATUS(compressing) == 0
                                                                ? "not reached, compressed"
                                                                : "ended " + std::to_string(compressing);
            std::string filesBefore;
            for (int k = 0; k < kFiles; ++k) {
                const FileState state = stateOf(paths[k], originals[k]);
                // Names exchanged in one step: whole at every moment, before
                // any repair.
                if (!placement.exchange && placement.exchangeNames) {
                    EXPECT_TRUE(state.whole) << paths[k] << ": " << state.words << " right after the kill";
                }
                filesBefore += (k ? ", " : "") + state.words;
            }
            const std::string record = readPlain(helper.watchdogFile());
            std::string watchdogBefore = "empty";
            // An unreadable file gives a text that is not empty, so it goes on to decodeRecords
            // instead of passing for an emptied record. A decoded record must name all three files
            // in the order they were put in the batch, even if only one of them had been swapped.
            if (!record.empty()) {
                const auto named = CRFileInProcessWatchdog::decodeRecords(record);
                ASSERT_TRUE(named) << record;
                std::vector<std::string> namedPaths;
                for (const auto& file : *named) {
                    namedPaths.push_back(file.path);
                }
                EXPECT_EQ(namedPaths, paths) << "the record names the whole batch";
                watchdogBefore = "names the batch";
                ++killedInsideRecord;
            }

            const int recovering = inNewProcess([&] {
                helper.enter();
                return CRStartupRecovery::checkIntegrityOfPreviousRun() ? 0 : 1;
            });
            EXPECT_TRUE(WIFEXITED(recovering) && WEXITSTATUS(recovering) == 0) << recovering;
            std::string filesAfter;
            for (int k = 0; k < kFiles; ++k) {
                const FileState state = stateOf(paths[k], originals[k]);
                EXPECT_TRUE(state.whole) << paths[k] << ": " << state.words;
                filesAfter += (k ? ", " : "") + state.words;
            }
            // Unlike in the single-file test, these checks do not depend on whether a record was
            // found: after each kill point the watchdog file must be empty and both folders must
            // hold just the user's entries.
            EXPECT_EQ(readPlain(helper.watchdogFile()), "");
            auto entries = testfiles::folderEntries(userFolder);
            // The listing is sorted before comparing, so its order on disk does not matter. Byte
            // order puts the capital of "Sub" before the lower-case names.
            std::sort(entries.begin(), entries.end());
            EXPECT_EQ(entries, (std::vector<std::string>{"Sub", "a.txt", "b.txt"}));
            EXPECT_EQ(testfiles::folderEntries(userFolder + "/Sub"), std::vector<std::string>{"c.txt"});
            for (const std::string& path : paths) {
                // The name is worked out under the child's TMPDIR, then the test process gets its
                // own value back, or none if it had none.
                const char* saved = std::getenv("TMPDIR");
                const std::string previous = saved ? saved : "";
                ::setenv("TMPDIR", temporary.c_str(), 1);
                const std::string replacement = BVFileManager::getTemporaryFileNameBasedOnExistingPath(path);
                saved ? (void)::setenv("TMPDIR", previous.c_str(), 1) : (void)::unsetenv("TMPDIR");
                EXPECT_EQ(debrisIn(replacement, temporary), "none") << path;
            }
            table << placement.name << " | " << BVHFSCompressedFileRepresentation::nameOfStep(point.step) << " #"
                  << point.occurrence << " | " << outcome << " | " << filesBefore << "; " << watchdogBefore << " | "
                  << filesAfter << "\n";
        }
    }
    EXPECT_GT(killedInsideRecord, 0) << "some kills fall inside the batch's record";
    std::cout << table.str();
    RecordProperty("batch_kill_points", table.str());
}

}  // namespace

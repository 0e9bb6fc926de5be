// Files compressed in a batch: their replacements reach the disk with one
// flush of the file system, each file is still checked and swapped on its
// own, and each folder the swaps changed is synced once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "BVCompressionBatch.h"
#include "EngineFixture.h"
#include "StandInFileLayers.h"

namespace {

using Batch = BVCompressionBatch;
using Operation = FaultyFileLayer::Operation;
using Step = BVHFSCompressedFileRepresentation::SaveStep;

class BatchCommitTest : public EngineTest {
protected:
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> originals;

    void SetUp() override
    {
        EngineTest::SetUp();
        ::mkdir((folder / "Sub").c_str(), 0755);
        for (const char* name : {"a.txt", "b.txt", "Sub/c.txt", "Sub/d.txt"}) {
            originals.push_back(testfiles::compressibleBytes(70000 + 3000 * paths.size(), uint32_t(paths.size() + 3)));
            paths.push_back(makeFile(name, originals.back()));
        }
    }

    // Prepares every file, then commits them together; answers which were
    // compressed.
    std::vector<bool> compressAll(Batch::Delegate* delegate = nullptr)
    {
        std::vector<Batch::File> files(paths.size());
        std::vector<Batch::File*> batch;
        for (size_t k = 0; k < paths.size(); ++k) {
            files[k].path = paths[k];
            Batch::prepare(files[k], delegate);
            batch.push_back(&files[k]);
        }
        Batch::commit(batch, delegate);
        std::vector<bool> compressed;
        for (const auto& file : files) {
            EXPECT_TRUE(file.done);
            compressed.push_back(file.success);
        }
        return compressed;
    }

    void expectCompressed(size_t k)
    {
        EXPECT_EQ(compressedfiles::State::Compressed, compressedfiles::stateOf(paths[k])) << paths[k];
        EXPECT_EQ(originals[k], compressedfiles::contentsOf(paths[k]).value_or(std::vector<uint8_t>{})) << paths[k];
    }
    void expectPlain(size_t k, const std::vector<uint8_t>& bytes)
    {
        EXPECT_EQ(compressedfiles::State::Plain, compressedfiles::stateOf(paths[k])) << paths[k];
        EXPECT_EQ(bytes, testfiles::readFile(paths[k])) << paths[k];
    }
};

TEST_F(BatchCommitTest, OneFlushForTheBatchAndOneSyncPerFolder)
{
    FaultyFileLayer layer;
    layer.setExchangeSupported(false);
    ScopedFileLayer scoped(layer);
    // No swap before the flush: every replacement is on disk before the
    // first file is replaced.
    int swappedBeforeFlush = 0;
    bool flushed = false;
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting([&](Step step) {
        flushed = flushed || step == Step::BatchFlushed;
        swappedBeforeFlush += step == Step::CriticalSectionEntered && !flushed;
    });

    EXPECT_EQ(compressAll(), std::vector<bool>(4, true));
    for (size_t k = 0; k < paths.size(); ++k) {
        expectCompressed(k);
    }
    EXPECT_EQ(swappedBeforeFlush, 0);
    EXPECT_EQ(layer.callsOf(Operation::SyncFileSystem), 1) << "one flush of the one file system";
    EXPECT_EQ(layer.callsOf(Operation::Sync), 0) << "no flush file by file";
    // The two folders of the files and the private folder the replacements
    // were made in, each once.
    EXPECT_EQ(layer.callsOf(Operation::SyncFolder), 3);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Files spread over many folders (a tree of one file per folder): one more
// flush of the file system instead of a sync of each folder.
TEST_F(BatchCommitTest, ManyFoldersAreSyncedByOneMoreFlush)
{
    paths.clear();
    originals.clear();
    for (int k = 0; k < 6; ++k) {
        const std::string sub = "many-" + std::to_string(k);
        ::mkdir((folder / sub).c_str(), 0755);
        originals.push_back(testfiles::compressibleBytes(40000, uint32_t(k + 20)));
        paths.push_back(makeFile(sub + "/file.txt", originals.back()));
    }
    FaultyFileLayer layer;
    layer.setExchangeSupported(false);
    ScopedFileLayer scoped(layer);
    EXPECT_EQ(compressAll(), std::vector<bool>(6, true));
    for (size_t k = 0; k < paths.size(); ++k) {
        expectCompressed(k);
    }
    EXPECT_EQ(layer.callsOf(Operation::SyncFileSystem), 2) << "the replacements, then the seven folders";
    EXPECT_EQ(layer.callsOf(Operation::SyncFolder), 0);
}

TEST_F(BatchCommitTest, AReplacementThatCannotBeMadeDurableIsNeverSwappedIn)
{
    struct Case {
        const char* name;
        int fileSystemError;  // the batch's flush fails with this, 0: it works
        int fileFlushesThatWork;  // then: how many flushes file by file work
        std::vector<bool> compressed;
    };
    const Case cases[] = {
        {"the volume's flush works", 0, 0, {true, true, true, true}},
        {"it fails, each file's flush works", EIO, 4, {true, true, true, true}},
        {"it fails, and so do the third and fourth files'", EIO, 2, {true, true, false, false}},
        {"not offered, every file's flush fails", ENOSYS, 0, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k < paths.size(); ++k) {
            ::unlink(paths[k].c_str());  // a plain file again, without the layout's attributes
            testfiles::writeFile(paths[k], originals[k]);
        }
        FaultyFileLayer layer;
        layer.setExchangeSupported(false);
        if (c.fileSystemError != 0) {
            layer.fail(Operation::SyncFileSystem, c.fileSystemError);
            layer.fail(Operation::Sync, EIO, c.fileFlushesThatWork);
        }
        ScopedFileLayer scoped(layer);
        EXPECT_EQ(compressAll(), c.compressed);
        for (size_t k = 0; k < paths.size(); ++k) {
            if (c.compressed[k]) {
                expectCompressed(k);
            } else {
                expectPlain(k, originals[k]);
            }
        }
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// Between the batch's flush and a file's swap, another program rewrites
// the file: that file keeps the new bytes, the others are compressed.
TEST_F(BatchCommitTest, EachFileIsStillCheckedJustBeforeItsSwap)
{
    const std::vector<uint8_t> rewritten = testfiles::compressibleBytes(50000, 99);
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting([&](Step step) {
        if (step == Step::BatchRecorded) {
            waitForNextTimestampTick();
            testfiles::writeFile(paths[1], rewritten);
        }
    });
    EXPECT_EQ(compressAll(), (std::vector<bool>{true, false, true, true}));
    expectCompressed(0);
    expectPlain(1, rewritten);
    expectCompressed(2);
    expectCompressed(3);
    EXPECT_TRUE(logged("**** File " + paths[1] + " modified while compressing, aborting"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The delegate hears of the batch once, with every file and its identity,
// before the first swap, and lets it go only after the folders are synced.
TEST_F(BatchCommitTest, TheDelegateRecordsTheWholeBatchAroundItsSwaps)
{
    struct Recorder : BVHFSCompressedFileRepresentationDelegate {
        std::vector<std::string> events;
        void compressorWillEnterCriticalSectionForFile(BVHFSCompressedFileRepresentation*,
                                                      const std::string& path) override
        {
            events.push_back("enter " + path.substr(path.rfind('/') + 1));
        }
        void compressorDidExitCriticalSectionForFile(BVHFSCompressedFileRepresentation*,
                                                    const std::string& path) override
        {
            events.push_back("exit " + path.substr(path.rfind('/') + 1));
        }
        void compressorWillSwapBatch(const std::vector<BatchFile>& files) override
        {
            std::string names = "record";
            for (const BatchFile& file : files) {
                struct stat st {};
                ::lstat(file.path.c_str(), &st);
                names += " " + file.path.substr(file.path.rfind('/') + 1) +
                         (st.st_ino == file.inode && st.st_dev == file.device ? "" : "(other identity)");
            }
            events.push_back(names);
        }
        void compressorDidSwapBatch() override { events.push_back("release"); }
    } recorder;
    BVHFSCompressedFileRepresentation::setSaveStepHookForTesting([&](Step step) {
        if (step == Step::BatchFoldersSynced) {
            recorder.events.push_back("folders synced");
        }
    });
    EXPECT_EQ(compressAll(&recorder), std::vector<bool>(4, true));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"record a.txt b.txt c.txt d.txt", "enter a.txt", "exit a.txt",
                                                         "enter b.txt", "exit b.txt", "enter c.txt", "exit c.txt",
                                                         "enter d.txt", "exit d.txt", "folders synced", "release"}));
}

// The image is built straight into the replacement on the file's own file
// system: nothing is written to the temporary folder's image files.
TEST_F(BatchCommitTest, TheImageIsBuiltInTheReplacementNotInTheTemporaryFolder)
{
    FaultyFileLayer layer;
    layer.setExchangeSupported(false);
    ScopedFileLayer scoped(layer);
    std::vector<std::string> unnamedIn;
    layer.setHook(Operation::CreateUnnamed, [&] { unnamedIn.push_back("x"); });
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(paths[0]));
    expectCompressed(0);
    EXPECT_EQ(unnamedIn.size(), 1u) << "one file without a name: the replacement, holding the image";

    // Where the folder cannot hold a file without a name, the image goes to
    // the temporary folder as before.
    layer.setUnnamedFilesSupported(false);
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(paths[1]));
    expectCompressed(1);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace

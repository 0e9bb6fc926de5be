/*
 * Checks that expanding compressed files in place, singly or in batches, ends with the right
 * contents in plain form or with the file still compressed as it was. Helpers build images and
 * headers byte by byte and lay them over files the engine has compressed, so the expander meets
 * damage on its ordinary path. The batch tests prepare a replacement per file, add it to the
 * batch, commit, and then ask the pending objects and the files what happened. A FaultyFileLayer
 * counts, fails or interrupts file operations, and a forked child that exits midway plays the part
 * of a killed process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "BVExpansionBatch.h"
#include "BVFileManager.h"
#include "BVHFSUncompressor.h"
#include "EngineFixture.h"
#include "HFSCompression.h"
#include "HFSFileLayer.h"
#include "StandInFileLayers.h"

namespace {

using Representation = BVHFSCompressedFileRepresentation;
using compressedfiles::State;
using compressedfiles::stateOf;

// Stores the low byte first: 65537 becomes 01 00 01 00. It overwrites and does not grow the image,
// so at + 4 must lie within it.
void putLE32(std::vector<uint8_t>& image, size_t at, uint32_t value)
{
    for (int k = 0; k < 4; ++k) {
        image[at + size_t(k)] = uint8_t(value >> (8 * k));
    }
}

// An image laid out as the builder lays it out, of blocks that each hold
// the given bytes: lets a test make blocks the builder never would.
std::vector<uint8_t> imageOfBlocks(const std::vector<std::vector<uint8_t>>& blocks)
{
    const uint32_t n = uint32_t(blocks.size());
    // 256 bytes of header, 4 of data length and 4 of block count make 264; a table entry of 8
    // bytes per block follows.
    std::vector<uint8_t> image(264 + 8 * size_t(n));
    // Offsets count from byte 260, where the block count lies, so the first block comes after 4
    // bytes of count and 8 per entry. With three blocks that is 28, or byte 288 of the image,
    // which is 264 + 24.
    uint32_t offset = 8 * n + 4;
    for (uint32_t k = 0; k < n; ++k) {
        // compressBound() gives room for the worst case, which incompressible blocks need.
        // compress2() then lowers length to the bytes really used, and no more than those are
        // appended.
        std::vector<uint8_t> compressed(compressBound(uLong(blocks[k].size())));
        uLongf length = uLongf(compressed.size());
        ::compress2(compressed.data(), &length, blocks[k].data(), uLong(blocks[k].size()), 5);
        // An entry is the block's offset and then its compressed length, both little-endian,
        // unlike the big-endian fields of the header around them.
        putLE32(image, 264 + 8 * k, offset);
        putLE32(image, 264 + 8 * k + 4, uint32_t(length));
        image.insert(image.end(), compressed.begin(), compressed.begin() + long(length));
        offset += uint32_t(length);
    }
    // Taken before the map is appended, so it covers what follows the 256-byte header, the 4-byte
    // length field included. An image without blocks gives 264 - 256 = 8.
    const uint32_t dataLength = uint32_t(image.size()) - 256;
    auto putBE32 = [&](size_t at, uint32_t value) {
        for (int k = 0; k < 4; ++k) {
            image[at + size_t(k)] = uint8_t(value >> (24 - 8 * k));
        }
    };
    // The header's four fields are where the data starts, where the map starts, and the length of
    // each. The map follows directly on the data, at 256 + dataLength.
    putBE32(0, 256);
    putBE32(4, 256 + dataLength);
    putBE32(8, dataLength);
    putBE32(12, 50);
    // This length does not count its own four bytes, hence 4 less than in the header.
    putBE32(256, dataLength - 4);
    putLE32(image, 260, n);
    // The size must agree with the 50 written at byte 12 of the header. Bytes not set below stay
    // zero.
    std::vector<uint8_t> map(50);
    map[25] = 28;
    map[27] = 50;
    std::memcpy(map.data() + 30, "cmpf", 4);
    map[37] = 10;
    map[39] = 1;
    map[40] = map[41] = 0xFF;
    image.insert(image.end(), map.begin(), map.end());
    return image;
}

// Builds 16 bytes: the magic at 0, the type at 4 and the uncompressed size at 8, both
// little-endian. A size of 132072 is stored as E8 03 02 00 and four zeros. The defaults give the
// header that expands; a test changes one argument to spoil one field. The magic must have at
// least four characters.
std::vector<uint8_t> decmpfsHeader(uint64_t size, uint32_t type = 4, const char* magic = "fpmc")
{
    std::vector<uint8_t> header(16);
    std::memcpy(header.data(), magic, 4);
    putLE32(header, 4, type);
    for (int k = 0; k < 8; ++k) {
        header[8 + size_t(k)] = uint8_t(size >> (8 * k));
    }
    return header;
}

// Takes a copy, so the caller's header stays whole. The bytes must not be empty, since pop_back()
// on an empty vector is undefined.
std::vector<uint8_t> withoutLastByte(std::vector<uint8_t> bytes)
{
    bytes.pop_back();
    return bytes;
}

// Rewrites a compressed file's fork in place (flag cleared and set around it).
void replaceImage(const std::string& path, const std::vector<uint8_t>& image)
{
    HFSFileLayer& files = HFSFileLayer::current();
    // The ASSERT macros leave just this function when they fail. The calling test is marked failed
    // but runs on.
    ASSERT_TRUE(HFSCompression::setFile(path, false));
    int fd = -1;
    // O_TRUNC matters when the new image is shorter than the old one, whose tail would otherwise
    // remain behind it.
    ASSERT_EQ(0, files.openResourceFork(path, O_WRONLY | O_TRUNC, 0, fd));
    ASSERT_EQ(ssize_t(image.size()), ::write(fd, image.data(), image.size()));
    ::close(fd);
    // The flag goes back on whatever the bytes are, even none, because the expander must take the
    // file for a compressed one to reach the case under test.
    ASSERT_TRUE(HFSCompression::setFile(path, true));
}

class ExpanderTest : public EngineTest {};

TEST_F(ExpanderTest, DamagedImagesAreRefusedAndLeftAsTheyWere)
{
    // 196708 bytes make four blocks, and the offsets in the cases depend on that. The table takes
    // 32 bytes from 264, so 264 + 32 = 296 is the first byte of the first block.
    const auto data = testfiles::compressibleBytes(3 * 65536 + 100);
    const struct {
        const char* name;
        // Changes one thing in a good image. Byte 260 is the block count, 264 + 4 the first
        // entry's length, set one above a block's 65536, and 264 + 8 the second entry's offset,
        // set to 4 although the first block already lies at 8 * 4 + 4 = 36.
        std::function<void(std::vector<uint8_t>&)> damage;
        int code;
    } cases[] = {
        {"truncated", [](std::vector<uint8_t>& image) { image.resize(image.size() / 2); }, 706},
        {"oversized entry", [](std::vector<uint8_t>& image) { putLE32(image, 264 + 4, 65537); }, 706},
        {"count beyond the fork", [](std::vector<uint8_t>& image) { putLE32(image, 260, 100000000); }, 706},
        {"bad zlib", [](std::vector<uint8_t>& image) { std::memset(image.data() + 264 + 32, 0xAB, 16); }, 706},
        {"entry out of order", [](std::vector<uint8_t>& image) { putLE32(image, 264 + 8, 4); }, 706},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, data);
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        auto image = compressedfiles::imageOf(path);
        c.damage(image);
        replaceImage(path, image);
        CRError error;
        EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(path, &error));
        EXPECT_EQ(c.code, error.code);
        EXPECT_EQ("Source data cannot be uncompressed", error.description);
        EXPECT_TRUE(HFSCompression::isFileUFCompressed(path)) << "the flag is back";
        // Compared with the damaged image, not the good one: a refusal must not repair, cut or
        // rewrite anything.
        EXPECT_EQ(image, compressedfiles::imageOf(path));
        EXPECT_TRUE(leftovers().empty());
    }
}

// Bytes that no longer begin with an image were written by a program that
// does not know the layout: they are the file's contents now, and only the
// markers go. Never the old image, never 706 for what the user wrote.
TEST_F(ExpanderTest, BytesThatAreNoImageAnyMoreAreKeptAsWritten)
{
    const auto data = testfiles::compressibleBytes(3 * 65536 + 100);
    const struct {
        const char* name;
        // Gets the real image. Cutting it to 10 bytes keeps a piece of the header, while the other
        // two cases leave nothing of it.
        std::function<void(std::vector<uint8_t>&)> write;
    } cases[] = {
        {"cut inside the resource header", [](std::vector<uint8_t>& image) { image.resize(10); }},
        {"emptied", [](std::vector<uint8_t>& image) { image.clear(); }},
        {"rewritten with text", [](std::vector<uint8_t>& image) { image.assign(70000, 'x'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, data);
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        auto image = compressedfiles::imageOf(path);
        c.write(image);
        replaceImage(path, image);
        CRError error;
        uint64_t written = 0;
        EXPECT_TRUE(BVHFSUncompressor::expandInPlacePath(path, &error, nullptr, &written)) << error.description;
        EXPECT_EQ(image, testfiles::readFile(path));
        // The size reported is that of the bytes found, 70000 for the text, and not the 196708 the
        // file held before it was compressed.
        EXPECT_EQ(image.size(), written);
        EXPECT_EQ(compressedfiles::stateOf(path), compressedfiles::State::Plain);
        // The markers must be gone as well, or the kept bytes could be taken for a damaged image
        // later.
        EXPECT_TRUE(testfiles::rawAttributeNames(path).empty());
        EXPECT_TRUE(leftovers().empty());
    }
}

// One rule for every reader: an image that does not decode to exactly the
// size its header states is damaged, and the expander leaves it as it is
// rather than writing shifted or cut contents.
TEST_F(ExpanderTest, OnlyImagesOfExactlyTheStatedSizeExpand)
{
    const auto full = testfiles::compressibleBytes(65536, 1);
    // One byte short of a block. With it in the middle the blocks add up to 65536 + 65535 + 1000 =
    // 132071, which is the size - 1 its header states. The total agrees, so the short block itself
    // has to be noticed.
    const auto shorter = testfiles::compressibleBytes(65535, 2);
    const auto tail = testfiles::compressibleBytes(1000, 3);
    const uint64_t size = 2 * 65536 + 1000;
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> blocks;
        // Written as the file's attribute as it stands, so a case can spoil the header while its
        // blocks are good, or the other way round.
        std::vector<uint8_t> header;
        bool expands;
    } cases[] = {
        {"whole", {full, full, tail}, decmpfsHeader(size), true},
        {"a middle block inflates short", {full, shorter, tail}, decmpfsHeader(size - 1), false},
        {"the first block inflates short", {shorter, full, tail}, decmpfsHeader(size - 1), false},
        {"header states more", {full, full, tail}, decmpfsHeader(size + 1), false},
        {"header states less", {full, full, tail}, decmpfsHeader(size - 1), false},
        {"header states a block more", {full, full, tail}, decmpfsHeader(size + 65536), false},
        {"header states a block less", {full, full, tail}, decmpfsHeader(2 * 65536), false},
        {"header states nothing", {full, full, tail}, decmpfsHeader(0), false},
        {"no blocks for stated bytes", {}, decmpfsHeader(1), false},
        {"header of another type", {full, full, tail}, decmpfsHeader(size, 3), false},
        {"header without its magic", {full, full, tail}, decmpfsHeader(size, 4, "cmpf"), false},
        {"header cut short", {full, full, tail}, withoutLastByte(decmpfsHeader(size)), false},
        {"header of an absurd size", {full, full, tail}, decmpfsHeader(~uint64_t(0)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file first holds other data of the same size, made with another seed, so the
        // contents expected later can come from the case's blocks alone and not from what was
        // there before.
        const std::string path = makeFile(c.name, testfiles::compressibleBytes(size, 4));
        ASSERT_TRUE(Representation::compressInPlacePath(path));
        const auto image = imageOfBlocks(c.blocks);
        replaceImage(path, image);
        // Set after replaceImage(), so the header under test is the last thing written before the
        // expander reads the file.
        ASSERT_EQ(0, HFSFileLayer::current().setAttribute(path, "com.apple.decmpfs", c.header.data(), c.header.size()));
        CRError error;
        uint64_t written = 0;
        EXPECT_EQ(c.expands, BVHFSUncompressor::expandInPlacePath(path, &error, nullptr, &written));
        if (c.expands) {
            // Joined from the blocks as they were before compression, so the expected bytes do not
            // depend on any reader of images.
            std::vector<uint8_t> contents;
            for (const auto& block : c.blocks) {
                contents.insert(contents.end(), block.begin(), block.end());
            }
            EXPECT_EQ(contents, testfiles::readFile(path));
            EXPECT_EQ(size, written);
        } else {
            EXPECT_EQ(706, error.code);
            EXPECT_TRUE(HFSCompression::isFileUFCompressed(path)) << "the flag is back";
            EXPECT_EQ(image, compressedfiles::imageOf(path));
            std::vector<uint8_t> header;
            // The result needs no check: if the read fails, header stays empty and differs from
            // every case's header, the shortest of which has 15 bytes.
            HFSFileLayer::current().getAttribute(path, "com.apple.decmpfs", &header);
            EXPECT_EQ(c.header, header);
        }
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(ExpanderTest, RefusalsOfTheExpander)
{
    const auto data = testfiles::compressibleBytes(100000);
    const std::string plain = makeFile("plain", data);
    CRError error;
    EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(plain, &error));
    // A plain file has a code of its own, apart from the 706 of an image that cannot be decoded,
    // so a caller can tell nothing to do from damage.
    EXPECT_EQ(705, error.code);
    EXPECT_EQ("Source file is not compressed at " + plain, error.description);
    EXPECT_EQ(data, testfiles::readFile(plain));

    // Held open for writing by another process at the end: stays compressed.
    const std::string busy = makeFile("busy", data);
    ASSERT_TRUE(Representation::compressInPlacePath(busy));
    const auto image = compressedfiles::imageOf(busy);
    // One pipe tells the parent that the child has made its open call, the other tells the child
    // when to let go. Without them the attempt could run before the open or after the child's
    // exit.
    int ready[2], release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    const pid_t child = ::fork();
    if (child == 0) {
        // Nothing is written through it. The open descriptor alone has to keep the expander from
        // swapping the file.
        const int fd = ::open(busy.c_str(), O_WRONLY | O_APPEND);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has answered, so the attempt below cannot come too early.
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    EXPECT_FALSE(BVHFSUncompressor::expandInPlacePath(busy));
    (void)!::write(release[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(State::Compressed, stateOf(busy));
    EXPECT_EQ(image, compressedfiles::imageOf(busy));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ExpanderTest, ZeroBlocksExpandToAnEmptyFile)
{
    const std::string path = folder / "empty";
    auto representation = Representation::createFromData({});
    ASSERT_TRUE(representation);
    ASSERT_TRUE(representation->saveToHFSCompressedFile(path));
    EXPECT_EQ(State::Compressed, stateOf(path));
    // Both start at 1 so that the 0 expected of uncompressed must have been stored by the call and
    // is not just its starting value.
    uint64_t compressed = 1, uncompressed = 1;
    EXPECT_TRUE(BVHFSUncompressor::expandInPlacePath(path, nullptr, &compressed, &uncompressed));
    EXPECT_EQ(State::Plain, stateOf(path));
    EXPECT_TRUE(testfiles::readFile(path).empty());
    EXPECT_EQ(0u, uncompressed);
}

// A batch of files expanded with one flush for all of them, each swapped in
// as a single expansion would be.
TEST_F(ExpanderTest, ABatchIsFlushedOnceAndEachFileSwapped)
{
    FaultyFileLayer layer;
    layer.setExchangeNamesSupported(true);
    // Puts the counting layer in place for this scope, so the engine's file operations go through
    // it. It is declared after the layer and therefore destroyed before it.
    const ScopedFileLayer scoped(layer);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // Sizes run from 20000 to 48000 bytes, all different, so contents swapped into the wrong file
    // would show.
    for (int k = 0; k < 5; ++k) {
        auto data = testfiles::compressibleBytes(20000 + 7000 * size_t(k));
        files.emplace_back(makeFile("f" + std::to_string(k), data), data);
        ASSERT_TRUE(Representation::compressInPlacePath(files.back().first));
    }
    // Forgets the calls made while compressing, so the counts below belong to the batch alone.
    layer.clear();
    BVExpansionBatch batch;
    // The test keeps its own reference to each pending expansion, because the batch is empty after
    // commit() and swapped() is asked after that.
    std::vector<std::shared_ptr<BVHFSUncompressor::Pending>> pending;
    for (const auto& [path, data] : files) {
        pending.push_back(BVHFSUncompressor::prepareInPlacePath(path));
        ASSERT_TRUE(pending.back());
        batch.add(pending.back());
        EXPECT_EQ(State::Compressed, stateOf(path)) << "nothing swapped before the flush";
    }
    EXPECT_EQ(0, layer.callsOf(FaultyFileLayer::Operation::SyncFileSystem));
    batch.commit();
    EXPECT_EQ(1, layer.callsOf(FaultyFileLayer::Operation::SyncFileSystem)) << "one flush for the batch";
    EXPECT_EQ(0, layer.callsOf(FaultyFileLayer::Operation::Sync)) << "not one per file";
    EXPECT_TRUE(batch.empty());
    for (size_t k = 0; k < files.size(); ++k) {
        EXPECT_TRUE(pending[k]->swapped());
        EXPECT_EQ(State::Plain, stateOf(files[k].first));
        EXPECT_EQ(files[k].second, testfiles::readFile(files[k].first));
    }
    // Let go before the folder is looked at, so nothing the pending objects still hold counts as a
    // leftover.
    pending.clear();
    EXPECT_TRUE(leftovers().empty());
}

// Until it takes the file's place, a replacement is its owner's alone, an
// access list copied onto it included: where it has a name from the start
// (beside the file, where the private folder is on another file system),
// others would otherwise read, or write, it half made.
TEST_F(ExpanderTest, AReplacementIsTheOwnersAloneUntilTheSwapWhateverItsAccessList)
{
    FaultyFileLayer layer;
    // Without unnamed files the replacement has to have a name while it is being written, which
    // lets the test find it and read its mode.
    layer.setUnnamedFilesSupported(false);
    const ScopedFileLayer scoped(layer);
    const auto data = testfiles::compressibleBytes(90000);
    const std::string path = makeFile("shared", data);
    ASSERT_EQ(0, ::chmod(path.c_str(), 0664));
    // Owner rw, user 1234 r, owning group rw, mask rw, others r.
    if (!testfiles::setAccessList(path, {6, 1234, 4, 6, 6, 4})) {
        GTEST_SKIP() << "no access lists on this file system";
    }
    ASSERT_TRUE(Representation::compressInPlacePath(path));
    // The raw attribute, kept to be compared after the swap: the mode bits alone would not show
    // that the entry for user 1234 survived.
    const std::string granted = testfiles::rawAttribute(path, "system.posix_acl_access");

    BVExpansionBatch batch;
    std::shared_ptr<BVHFSUncompressor::Pending> pending = BVHFSUncompressor::prepareInPlacePath(path);
    ASSERT_TRUE(pending);
    batch.add(pending);
    int replacements = 0;
    // Recursive because the private temporary folder lies inside this one, so a replacement is
    // found there as well as beside the file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        if (entry.path() == path || !entry.is_regular_file()) {
            continue;
        }
        ++replacements;
        struct stat st {};
        ASSERT_EQ(0, ::lstat(entry.path().c_str(), &st));
        // On a file with an access list the group bits of the mode show the list's mask. With them
        // at zero, the entries for user 1234 and the owning group grant nothing either.
        EXPECT_EQ(0u, st.st_mode & 077) << entry.path() << " is open to others before the swap";
    }
    EXPECT_EQ(1, replacements) << "the replacement has a name from the start";
    batch.commit();
    ASSERT_TRUE(pending->swapped());
    EXPECT_EQ(data, testfiles::readFile(path));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask of 6 appears as the group bits, so the list {owner 6, mask 6, others 4} reads as
    // 0664 again.
    EXPECT_EQ(0664u, st.st_mode & 07777);
    EXPECT_EQ(granted, testfiles::rawAttribute(path, "system.posix_acl_access"));
}

// A volume that cannot be flushed whole: each replacement is synced on its
// own, and one that cannot be synced never takes its file's place.
TEST_F(ExpanderTest, ABatchWhoseFlushFailsSwapsNothingUnsynced)
{
    FaultyFileLayer layer;
    layer.setExchangeNamesSupported(true);
    const ScopedFileLayer scoped(layer);
    const auto data = testfiles::compressibleBytes(50000);
    const std::string first = makeFile("first", data);
    const std::string second = makeFile("second", data);
    ASSERT_TRUE(Representation::compressInPlacePath(first));
    ASSERT_TRUE(Representation::compressInPlacePath(second));
    layer.clear();
    BVExpansionBatch batch;
    auto a = std::shared_ptr(BVHFSUncompressor::prepareInPlacePath(first));
    auto b = std::shared_ptr(BVHFSUncompressor::prepareInPlacePath(second));
    ASSERT_TRUE(a && b);
    batch.add(a);
    batch.add(b);
    // The volume's flush and the first file's own sync fail; the second's works.
    layer.fail(FaultyFileLayer::Operation::SyncFileSystem, EIO);
    // With the whole-volume flush failing too, the batch falls back to syncing file by file, and
    // that is where the two files are told apart.
    layer.fail(FaultyFileLayer::Operation::Sync, EIO);
    int syncs = 0;
    // Lifts the injected errors during the first sync, so the file added first fails and the
    // second goes through.
    layer.setHook(FaultyFileLayer::Operation::Sync, [&] {
        if (++syncs == 1) {
            layer.clear();
        }
    });
    batch.commit();
    EXPECT_FALSE(a->swapped());
    EXPECT_TRUE(b->swapped());
    EXPECT_EQ(State::Compressed, stateOf(first));
    // Read through the compressed form: the file whose replacement was given up must still yield
    // its data.
    EXPECT_EQ(data, compressedfiles::contentsOf(first));
    EXPECT_EQ(State::Plain, stateOf(second));
    EXPECT_EQ(data, testfiles::readFile(second));
    // The first replacement never took its file's place, so it must be cleared away once its
    // pending object is gone.
    a.reset();
    b.reset();
    EXPECT_TRUE(leftovers().empty());
}

// A run of batches leaves each batch's folders to the next batch's flush,
// which puts the swaps before it on the disk too: only a batch that flushes
// nothing, and the run's last batch, sync folders of their own.
TEST_F(ExpanderTest, BatchesOfARunLeaveTheirFoldersToTheNextFlush)
{
    FaultyFileLayer layer;
    layer.setExchangeNamesSupported(true);
    const ScopedFileLayer scoped(layer);
    using Op = FaultyFileLayer::Operation;
    using Folders = BVExpansionBatch::Folders;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (int k = 0; k < 4; ++k) {
        auto data = testfiles::compressibleBytes(20000 + 5000 * size_t(k));
        files.emplace_back(makeFile("f" + std::to_string(k), data), data);
        ASSERT_TRUE(Representation::compressInPlacePath(files.back().first));
    }
    layer.clear();
    BVExpansionBatch batch;
    std::vector<std::shared_ptr<BVHFSUncompressor::Pending>> pending;
    // Handles files from up to but not including to. Equal bounds add nothing and still call
    // commit(), which is how the empty batch below is made.
    auto commitFiles = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            pending.push_back(BVHFSUncompressor::prepareInPlacePath(files[k].first));
            ASSERT_TRUE(pending.back());
            batch.add(pending.back());
        }
        batch.commit({}, Folders::LeaveToNextFlush);
    };
    commitFiles(0, 2);
    EXPECT_EQ(1, layer.callsOf(Op::SyncFileSystem));
    EXPECT_EQ(0, layer.callsOf(Op::SyncFolder)) << "left to the next flush";
    commitFiles(2, 4);
    EXPECT_EQ(2, layer.callsOf(Op::SyncFileSystem));
    EXPECT_EQ(0, layer.callsOf(Op::SyncFolder)) << "the second flush holds the first batch's folders";
    // A batch with nothing to flush syncs what the one before left.
    commitFiles(4, 4);
    EXPECT_EQ(2, layer.callsOf(Op::SyncFileSystem));
    // Kept as a value because how many folders get synced is not fixed here. What matters is that
    // it is above 0 now and does not rise again below.
    const int afterEmpty = layer.callsOf(Op::SyncFolder);
    EXPECT_GT(afterEmpty, 0);
    batch.syncFolders();
    EXPECT_EQ(afterEmpty, layer.callsOf(Op::SyncFolder)) << "nothing left after the empty batch";
    for (size_t k = 0; k < files.size(); ++k) {
        EXPECT_TRUE(pending[k]->swapped());
        EXPECT_EQ(State::Plain, stateOf(files[k].first));
        EXPECT_EQ(files[k].second, testfiles::readFile(files[k].first));
    }
    // The run's last batch: its folders are synced by syncFolders().
    const std::string last = makeFile("last", files[0].second);
    ASSERT_TRUE(Representation::compressInPlacePath(last));
    // Goes to index 4, so that commitFiles(4, 5) picks up this file alone.
    files.emplace_back(last, files[0].second);
    commitFiles(4, 5);
    // Read after the commit, so a rise from here on can come from syncFolders() alone.
    const int beforeEnd = layer.callsOf(Op::SyncFolder);
    batch.syncFolders();
    EXPECT_GT(layer.callsOf(Op::SyncFolder), beforeEnd);
    EXPECT_EQ(State::Plain, stateOf(last));
    pending.clear();
    EXPECT_TRUE(leftovers().empty());
}

// A kill at any step of a batch leaves each file compressed as it was or
// expanded with all its bytes; the sweep of the next run clears what the
// kill left, and expanding again finishes the job.
TEST_F(ExpanderTest, AKillAtAnyStepOfABatchLosesNothing)
{
    using Step = BVExpansionBatch::Step;
    // Describes one moment to stop at: after a step reported by commit(), before the nth call of a
    // file operation, or after a whole commit. With none of them set, the child stops once the
    // files are prepared and before commit().
    struct KillPoint {
        const char* name;
        std::optional<Step> step;  // stop after this step...
        size_t swapped = 0;        // ...of this file, for Swapped
        // or inside a swap: before the nth call of this operation
        std::optional<FaultyFileLayer::Operation> operation = std::nullopt;
        int call = 0;
        // or once the batch is swapped, its folders left to a next flush
        bool leaveFolders = false;
    };
    using Op = FaultyFileLayer::Operation;
    const KillPoint points[] = {
        {"before the flush", std::nullopt},
        {"after the flush", Step::Flushed},
        {"replacement named, names not exchanged", std::nullopt, 0, Op::Link, 1},
        {"names exchanged, former not removed", std::nullopt, 0, Op::Remove, 1},
        {"after the first swap", Step::Swapped, 0},
        {"second swap's names exchanged", std::nullopt, 0, Op::Remove, 2},
        {"after the last swap", Step::Swapped, 2},
        {"after the folders' sync", Step::FoldersSynced},
        {"swapped, folders left to the next batch's flush", std::nullopt, 0, std::nullopt, 0, true},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        // Each point works in a folder of its own, named after it, so files of an earlier point
        // cannot hide or add to what this one leaves.
        const std::string where = folder / point.name;
        ASSERT_EQ(0, ::mkdir(where.c_str(), 0755));
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        for (int k = 0; k < 3; ++k) {
            auto data = testfiles::compressibleBytes(30000 + 11000 * size_t(k));
            const std::string path = where + "/f" + std::to_string(k);
            testfiles::writeFile(path, data);
            ASSERT_TRUE(Representation::compressInPlacePath(path));
            files.emplace_back(path, data);
        }
        // The child ends with _exit(), which runs no destructors. Replacements and half-done swaps
        // stay as a kill would leave them, and the parent has to deal with them.
        const pid_t child = ::fork();
        if (child == 0) {
            // Made and installed in the child alone, so the parent checks and recovers with the
            // layer it had before.
            FaultyFileLayer layer;
            layer.setExchangeNamesSupported(true);
            HFSFileLayer::setCurrent(&layer);
            int calls = 0;
            if (point.operation) {
                layer.setHook(*point.operation, [&] {
                    // Calls count from 1 and the hook runs before the operation. Remove with call
                    // 2 thus stops when the first swap's former file is gone and the second's is
                    // still there.
                    if (++calls == point.call) {
                        ::_exit(0);
                    }
                });
            }
            BVExpansionBatch batch;
            for (const auto& file : files) {
                auto pending = BVHFSUncompressor::prepareInPlacePath(file.first);
                if (!pending) {
                    ::_exit(2);
                }
                batch.add(std::move(pending));
            }
            if (!point.step && !point.operation && !point.leaveFolders) {
                ::_exit(0);
            }
            batch.commit(
                [&](Step step, size_t k) {
                    // The file's index counts for Swapped alone. With {Swapped, 2} the reports for
                    // files 0 and 1 pass, and the child exits at the third file's.
                    if (point.step && step == *point.step && (step != Step::Swapped || k == point.swapped)) {
                        ::_exit(0);
                    }
                },
                point.leaveFolders ? BVExpansionBatch::Folders::LeaveToNextFlush
                                   : BVExpansionBatch::Folders::SyncNow);
            ::_exit(point.leaveFolders ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        // Status 2 means a file could not be prepared, and 3 that commit() ran to its end without
        // meeting the point. Accepting just 0 keeps a kill point that is not reached from passing
        // unnoticed.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const auto& [path, data] : files) {
            const State state = stateOf(path);
            ASSERT_TRUE(state == State::Compressed || state == State::Plain) << path;
            // How the bytes are read depends on the state found, but either way they must be the
            // original data. Which files were swapped is left open here.
            EXPECT_EQ(data, state == State::Plain ? testfiles::readFile(path) : compressedfiles::contentsOf(path))
                << path;
        }
        // Runs before the files are expanded again, so what the dead child left is cleared by the
        // sweep and not by the new batch.
        BVFileManager::removeAbandonedTemporaryFiles();
        EXPECT_TRUE(leftovers().empty());
        BVExpansionBatch again;
        for (const auto& [path, data] : files) {
            // Files swapped before the kill are plain already and would be refused with 705. After
            // a late kill nothing is left to add, and commit() then runs on an empty batch.
            if (stateOf(path) == State::Compressed) {
                auto pending = BVHFSUncompressor::prepareInPlacePath(path);
                ASSERT_TRUE(pending) << path;
                again.add(std::move(pending));
            }
        }
        again.commit();
        for (const auto& [path, data] : files) {
            EXPECT_EQ(State::Plain, stateOf(path)) << path;
            EXPECT_EQ(data, testfiles::readFile(path)) << path;
        }
        EXPECT_TRUE(leftovers().empty());
        // leftovers() looks in the temporary folder alone. This catches replacements or former
        // files left beside the originals, where exactly the three files may remain.
        EXPECT_TRUE(testfiles::folderEntries(where).size() == files.size()) << "nothing left beside the files";
    }
}

}  // namespace

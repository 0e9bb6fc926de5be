/*
 * Judges a file for tests by asking the current HFSFileLayer for its flags, resource fork and
 * com.apple.decmpfs header and checking these against one another. stateOf makes the cheap
 * structural checks first and then relies on contentsOf, which inflates the blocks, so a file
 * counts as compressed only when its data can be read back. Nothing is cached between calls, so a
 * result describes the file at that moment.
 */
#include "CompressedFiles.h"

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "HFSFileLayer.h"
#include "TemporaryFolder.h"

namespace compressedfiles {

std::vector<uint8_t> imageOf(const std::string& path)
{
    std::vector<uint8_t> image;
    HFSFileLayer::current().getAttribute(path, HFSFileLayer::kResourceForkAttribute, &image, false);
    return image;
}

State stateOf(const std::string& path)
{
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status status;
    if (files.status(path, status) != 0) {
        return State::Missing;
    }
    const bool flagged = status.flags & HFSFileLayer::kUFCompressed;
    std::vector<uint8_t> header;
    const bool hasHeader = files.getAttribute(path, "com.apple.decmpfs", &header, false) == 0;
    // Plain needs all three marks to be absent. A file with just one or two of them, say a flag
    // without a header, falls through to Broken below.
    if (!flagged && !status.hasResourceFork && !hasHeader) {
        return State::Plain;
    }
    if (!flagged || !status.hasResourceFork || !hasHeader || header.size() != 16 ||
        std::memcmp(header.data(), "fpmc", 4) != 0) {
        return State::Broken;
    }
    return contentsOf(path) ? State::Compressed : State::Broken;
}

std::optional<std::vector<uint8_t>> contentsOf(const std::string& path)
{
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status status;
    if (files.status(path, status) != 0) {
        return std::nullopt;
    }
    if (!status.hasResourceFork) {
        // The fork alone decides the route here: without one the bytes are returned as stored,
        // whatever the flag or header says.
        return testfiles::readFile(path);
    }
    int fd = -1;
    if (files.openResourceFork(path, O_RDONLY | O_NOFOLLOW, 0, fd) != 0) {
        return std::nullopt;
    }
    BVHFSCompressedImageReader reader;
    std::optional<std::vector<uint8_t>> contents;
    if (reader.open(fd) == 0) {
        contents.emplace();
        std::vector<uint8_t> block(BVHFSCompressionStructsHelper::kBlockSize);
        for (uint32_t k = 0; k < reader.blockCount(); ++k) {
            size_t length = 0;
            if (reader.readBlock(k, block.data(), length) != 0) {
                // One unreadable block discards what was gathered so far, so a caller gets no
                // truncated contents.
                contents.reset();
                break;
            }
            contents->insert(contents->end(), block.begin(), block.begin() + long(length));
        }
    }
    ::close(fd);
    std::vector<uint8_t> header;
    if (contents && files.getAttribute(path, "com.apple.decmpfs", &header, false) == 0 && header.size() == 16) {
        // Bytes 8 to 15 of the header hold the uncompressed size: blocks that inflate to 65536 and
        // 100 bytes need 65636 there.
        uint64_t size = 0;
        std::memcpy(&size, header.data() + 8, 8);
        if (size != contents->size()) {
            contents.reset();  // the header disagrees with the blocks
        }
    }
    return contents;
}

void waitForNextTimestampTick()
{
    struct timespec start {}, now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    // Spins without sleeping. Seconds are compared as well as nanoseconds, so a change in either
    // ends the wait.
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
}

}  // namespace compressedfiles

#include "BVCompressedFileCheck.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "BVCompressionSignature.h"
#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "HFSFileLayer.h"

namespace {

using Helper = BVHFSCompressionStructsHelper;
using Reader = BVHFSCompressedImageReader;
using Kind = BVCompressedFileCheck::Kind;

// The smallest image: resource header, block-table head, map.
constexpr off_t kSmallestImage = Helper::kResourceDataOffset + 8 + Helper::kResourceMapLength;

// The first bytes of a file, read once for the looks at its head.
struct Prefix {
    uint8_t bytes[Helper::kResourceDataOffset + sizeof(HFSPlusCmpfRsrcBlockHead)];
    size_t size = 0;
};

// 0, Reader::kMalformed when fewer bytes are there, Reader::kReadError.
// Bytes the prefix holds are taken from it.
int readAt(int fd, void* buffer, size_t size, off_t position, const Prefix* prefix = nullptr)
{
    if (prefix && position >= 0 && uint64_t(position) + size <= prefix->size) {
        std::memcpy(buffer, prefix->bytes + position, size);
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Reader::kReadError;
        }
        if (n == 0) {
            return Reader::kMalformed;
        }
        bytes += n;
        size -= size_t(n);
        position += n;
    }
    return 0;
}

// The head of an image as the builder lays it out: resource header, then
// the block table's head at the data offset, the map right after the data.
struct ImageHead {
    off_t imageLength = 0;
    off_t tableEnd = 0;
    uint32_t blockCount = 0;
};

// 0 when the raw bytes begin with such a head; Reader::kMalformed when they
// do not; Reader::kReadError.
int readImageHead(int fd, off_t rawSize, ImageHead& head, const Prefix* prefix = nullptr)
{
    if (rawSize < kSmallestImage) {
        return Reader::kMalformed;
    }
    HFSPlusCmpfRsrcHead header {};
    if (int error = readAt(fd, &header, sizeof header, 0, prefix); error != 0) {
        return error;
    }
    Helper::flipRsrcHead(&header);
    if (header.headerSize != Helper::kResourceDataOffset || header.flags != Helper::kResourceMapLength ||
        header.dataSize < 8 || uint64_t(header.totalSize) != uint64_t(header.headerSize) + header.dataSize) {
        return Reader::kMalformed;
    }
    HFSPlusCmpfRsrcBlockHead blocks {};
    if (int error = readAt(fd, &blocks, sizeof blocks, header.headerSize, prefix); error != 0) {
        return error;
    }
    Helper::flipRsrcBlockHead(&blocks);
    head.imageLength = off_t(header.totalSize) + header.flags;
    head.tableEnd = off_t(header.headerSize) + off_t(sizeof blocks) + off_t(blocks.numBlocks) * 8;
    head.blockCount = blocks.numBlocks;
    if (blocks.dataSize != header.dataSize - 4 || head.tableEnd > off_t(header.totalSize)) {
        return Reader::kMalformed;
    }
    return 0;
}

// The builder's resource map at the image's end.
int readMapIsIntact(int fd, off_t imageLength, bool& intact)
{
    HFSPlusCmpfEnd map {};
    const int error = readAt(fd, &map, sizeof map, imageLength - off_t(sizeof map));
    if (error == Reader::kReadError) {
        return error;
    }
    auto expected = Helper::createFooter();
    Helper::flipHFSPlusCmpfEnd(expected.get());
    intact = error == 0 && std::memcmp(&map, expected.get(), sizeof map) == 0;
    return 0;
}

// Inflates every block of the image (the first imageLength raw bytes):
// 0 with the contents' size when the strict reader accepts all of it.
int inflateWholeImage(int fd, std::optional<uint64_t> statedSize, off_t imageLength, uint64_t& contentSize,
                      int64_t* failedBlock = nullptr)
{
    contentSize = 0;
    Reader reader;
    reader.setReadAhead(true);  // every block is read
    if (int error = reader.open(fd, statedSize, imageLength); error != 0) {
        return error;
    }
    std::vector<uint8_t> block(Helper::kBlockSize);
    for (uint32_t k = 0; k < reader.blockCount(); ++k) {
        size_t length = 0;
        if (int error = reader.readBlock(k, block.data(), length); error != 0) {
            if (failedBlock) {
                *failedBlock = k;
            }
            return error;
        }
        contentSize += length;
    }
    return 0;
}

// A whole image and nothing else: its head, its map, every block.
int readWholeImage(int fd, off_t rawSize, BVCompressedFileCheck::Result& out, bool& whole)
{
    whole = false;
    ImageHead head;
    int error = readImageHead(fd, rawSize, head);
    if (error != 0) {
        return error == Reader::kReadError ? error : 0;
    }
    if (head.imageLength != rawSize || head.blockCount == 0) {
        return 0;
    }
    bool mapIntact = false;
    if ((error = readMapIsIntact(fd, head.imageLength, mapIntact)) != 0 || !mapIntact) {
        return error;
    }
    uint64_t contentSize = 0;
    error = inflateWholeImage(fd, std::nullopt, head.imageLength, contentSize);
    if (error != 0) {
        return error == Reader::kReadError ? error : 0;
    }
    out.kind = Kind::StrippedCopy;
    out.contentSize = contentSize;
    out.imageLength = head.imageLength;
    whole = true;
    return 0;
}

bool modifiedAfter(const struct stat& st, double time)
{
    const double modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    return modified > time;
}

// A file with the layout's markers whose bytes were written since (their
// length is not their image's, or they were modified after the signature's
// time): what do they hold now?
int examineWritten(int fd, off_t rawSize, BVCompressedFileCheck::Result& out)
{
    ImageHead head;
    int error = readImageHead(fd, rawSize, head);
    if (error == Reader::kReadError) {
        return error;
    }
    const auto rewritten = [&] {
        out.kind = Kind::Rewritten;
        out.contentSize = uint64_t(rawSize);
        out.imageLength = 0;
        return 0;
    };
    if (error != 0) {
        return rewritten();  // no longer begins with an image
    }
    if (out.statedSize && head.blockCount != Helper::blocksRequiredForUncompressedSize(int64_t(*out.statedSize))) {
        // Another image than the one stated, e.g. another compressed file's
        // bytes copied over this one: when whole, it is a copy of that file.
        bool whole = false;
        if ((error = readWholeImage(fd, rawSize, out, whole)) != 0 || whole) {
            return error;
        }
        return rewritten();
    }
    if (rawSize < head.imageLength) {
        out.kind = Kind::Damaged;  // its head intact, its end cut off
        return 0;
    }
    {
        Reader reader;
        if ((error = reader.open(fd, out.statedSize, head.imageLength)) != 0) {
            return error == Reader::kReadError ? error : rewritten();  // the table does not parse
        }
    }
    bool mapIntact = false;
    if ((error = readMapIsIntact(fd, head.imageLength, mapIntact)) != 0) {
        return error;
    }
    uint64_t contentSize = 0;
    if (mapIntact) {
        error = inflateWholeImage(fd, out.statedSize, head.imageLength, contentSize, &out.damagedBlock);
    }
    if (error == Reader::kReadError) {
        return error;
    }
    const bool inflated = mapIntact && error == 0;
    if (mapIntact && !inflated) {
        // Another image of as many blocks copied over this one reads whole
        // without the size this file's header states.
        bool whole = false;
        const int64_t failed = out.damagedBlock;
        if ((error = readWholeImage(fd, rawSize, out, whole)) != 0 || whole) {
            return error;
        }
        out.damagedBlock = failed;
    }
    if (!inflated) {
        out.kind = Kind::Damaged;  // the image altered in place
        return 0;
    }
    out.imageLength = head.imageLength;
    if (rawSize == head.imageLength) {
        out.kind = Kind::Compressed;
        out.contentSize = contentSize;
    } else {
        out.kind = Kind::Appended;
        out.contentSize = contentSize + uint64_t(rawSize - head.imageLength);
    }
    return 0;
}

}  // namespace

const char* BVCompressedFileCheck::nameOf(Kind kind)
{
    switch (kind) {
    case Kind::Plain: return "plain";
    case Kind::Compressed: return "compressed";
    case Kind::Appended: return "appended";
    case Kind::Rewritten: return "rewritten";
    case Kind::Damaged: return "damaged";
    case Kind::StrippedCopy: return "stripped copy";
    }
    return "?";
}

int BVCompressedFileCheck::check(int fd, const struct stat& st, Result& out, bool lookForStrippedCopy)
{
    out = Result {};
    out.contentSize = uint64_t(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    HFSFileLayer::Status status;
    if (HFSFileLayer::current().statusOfDescriptor(fd, status) != 0) {
        return Reader::kReadError;
    }
    return check(fd, status, out, lookForStrippedCopy);
}

int BVCompressedFileCheck::check(int fd, const HFSFileLayer::Status& status, Result& out, bool lookForStrippedCopy,
                                 const std::optional<std::optional<std::vector<uint8_t>>>& header)
{
    out = Result {};
    out.contentSize = uint64_t(status.st.st_size);
    if (!S_ISREG(status.st.st_mode)) {
        return 0;
    }
    // The bytes' length now, from the same look as the markers: a status
    // that counts a fork's bytes as none (the layer's) must not pass for
    // a file that lost them.
    const off_t rawSize = status.hasResourceFork ? status.resourceForkSize : status.st.st_size;
    out.contentSize = uint64_t(rawSize);
    if (!status.hasResourceFork) {
        if (!lookForStrippedCopy) {
            return 0;
        }
        bool whole = false;
        const int error = readWholeImage(fd, rawSize, out, whole);
        if (!whole) {
            out.kind = Kind::Plain;
            out.contentSize = uint64_t(rawSize);
            out.imageLength = 0;
        }
        return error;
    }
    // A fork without the flag is a swap cut short, or one being made: its
    // bytes are judged alike, and the caller decides about the flag.
    const int error = !header ? Reader::statedSizeOf(fd, out.statedSize)
                      : *header ? Reader::statedSizeOf(**header, out.statedSize)
                                : 0;
    if (error == Reader::kReadError) {
        return error;
    }
    if (error != 0) {
        out.kind = Kind::Damaged;  // a header no builder wrote: nothing to go by
        return 0;
    }
    if (!out.statedSize && !(status.flags & HFSFileLayer::kUFCompressed)) {
        out.contentSize = 0;  // a resource fork of its own, beside an empty data fork
        return 0;
    }
    // The cheap rule: the bytes are exactly as long as the image their own
    // resource header declares, and not modified since the image was made.
    // The head of the bytes, read once for both looks at it below.
    Prefix prefix;
    ssize_t got;
    do {
        got = ::pread(fd, prefix.bytes, sizeof prefix.bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return Reader::kReadError;
    }
    prefix.size = size_t(got);
    off_t declared = 0;
    const int declaredError = Reader::declaredImageLength(prefix.bytes, prefix.size, declared);
    bool writtenSince = declaredError != 0 || declared != rawSize;
    if (!writtenSince) {
        if (const auto signature = BVCompressionSignature::ofDescriptor(fd)) {
            writtenSince = modifiedAfter(status.st, signature->lastCompressed);
        }
    }
    if (writtenSince) {
        return examineWritten(fd, rawSize, out);
    }
    ImageHead head;
    const int headError = readImageHead(fd, rawSize, head, &prefix);
    if (headError == Reader::kReadError) {
        return headError;
    }
    if (headError != 0) {
        out.kind = Kind::Damaged;  // altered in place, its length kept
        return 0;
    }
    if (out.statedSize && head.blockCount == Helper::blocksRequiredForUncompressedSize(int64_t(*out.statedSize))) {
        out.kind = Kind::Compressed;
        out.contentSize = *out.statedSize;
        out.imageLength = rawSize;
        return 0;
    }
    // Nothing wrote the bytes that could be told, yet header and image
    // disagree (or there is no header): whole, or damaged.
    uint64_t contentSize = 0;
    bool mapIntact = false;
    int failure = readMapIsIntact(fd, head.imageLength, mapIntact);
    if (failure == 0 && mapIntact) {
        failure = inflateWholeImage(fd, out.statedSize, head.imageLength, contentSize, &out.damagedBlock);
    }
    if (failure == Reader::kReadError) {
        return failure;
    }
    if (failure != 0 || !mapIntact) {
        out.kind = Kind::Damaged;
        return 0;
    }
    out.kind = Kind::Compressed;
    out.contentSize = contentSize;
    out.imageLength = rawSize;
    return 0;
}

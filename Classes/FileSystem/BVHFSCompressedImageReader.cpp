#include "BVHFSCompressedImageReader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "FileDescriptor.h"
#include "WorkProgress.h"

int BVHFSCompressedImageReader::open(int forkDescriptor)
{
    using Helper = BVHFSCompressionStructsHelper;
    fd_ = forkDescriptor;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return kReadError;
    }
    forkSize_ = st.st_size;
    HFSPlusCmpfRsrcHead header {};
    if (forkSize_ < off_t(sizeof header) || !FileDescriptor::readExactly(fd_, &header, sizeof header, 0)) {
        return forkSize_ < off_t(sizeof header) ? kMalformed : kReadError;
    }
    Helper::flipRsrcHead(&header);
    const off_t dataOffset = header.headerSize;
    HFSPlusCmpfRsrcBlockHead head {};
    if (dataOffset < off_t(sizeof header) || dataOffset + off_t(sizeof head) > forkSize_) {
        return kMalformed;
    }
    if (!FileDescriptor::readExactly(fd_, &head, sizeof head, dataOffset)) {
        return kReadError;
    }
    Helper::flipRsrcBlockHead(&head);
    const off_t tableEnd = dataOffset + off_t(sizeof head) + off_t(head.numBlocks) * 8;
    if (tableEnd > forkSize_) {
        return kMalformed;  // a count the fork cannot hold
    }
    blocks_.assign(head.numBlocks, HFSPlusCmpfRsrcBlock{});
    if (head.numBlocks > 0 && !FileDescriptor::readExactly(fd_, blocks_.data(), blocks_.size() * 8, dataOffset + 8)) {
        return kReadError;
    }
    positions_.assign(head.numBlocks, 0);
    off_t position = tableEnd;
    compressedBytes_ = 0;
    for (uint32_t k = 0; k < head.numBlocks; ++k) {
        Helper::flipRsrcBlock(&blocks_[k]);
        const auto& block = blocks_[k];
        // Offsets count from the block-count word, four bytes into the data.
        const bool inOrder = dataOffset + 4 + off_t(block.offset) == position;
        if (block.size == 0 || block.size > Helper::kBlockSize || !inOrder ||
            position + off_t(block.size) > forkSize_) {
            return kMalformed;
        }
        positions_[k] = position;
        position += block.size;
        compressedBytes_ += block.size;
    }
    input_.resize(Helper::kBlockSize);
    return 0;
}

int BVHFSCompressedImageReader::readBlock(uint32_t k, uint8_t* out, size_t& length)
{
    length = 0;
    const uint32_t size = blocks_[k].size;
    if (!FileDescriptor::readExactly(fd_, input_.data(), size, positions_[k])) {
        return kReadError;
    }
    uLongf produced = BVHFSCompressionStructsHelper::kBlockSize;
    if (::uncompress(out, &produced, input_.data(), size) != Z_OK) {
        return kMalformed;
    }
    length = produced;
    WorkProgress::addInflatedBytes(length);
    return 0;
}

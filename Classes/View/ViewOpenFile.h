#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "BVCompressedFileCheck.h"
#include "BVHFSCompressedImageReader.h"
#include "FileDescriptor.h"
#include "ViewBlockCache.h"

// A file opened through the view: the real file held open with the
// client's access mode (so that writers stay visible to the engine's
// checks), and for a compressed file the reader of its image.
class ViewOpenFile {
public:
    // Takes the descriptor. A plain file passes reads and writes through.
    explicit ViewOpenFile(int fd) : fd_(fd) {}
    // Waits for the threads still holding use(): a serving thread answers
    // the kernel before it lets go, and the kernel may release the file at
    // once, on another thread.
    ~ViewOpenFile();
    ViewOpenFile(const ViewOpenFile&) = delete;
    ViewOpenFile& operator=(const ViewOpenFile&) = delete;
    // A compressed file (Compressed or Appended): reads decompress. Answers
    // 0 or BVHFSCompressedImageReader's codes.
    int openContents(const BVCompressedFileCheck::Result& check);

    // Held while the descriptor or what it holds is used: follow() waits
    // for it.
    std::shared_lock<std::shared_mutex> use() const { return std::shared_lock(use_); }
    int descriptor() const { return fd_.get(); }
    bool decompresses() const { return decompresses_; }
    // The bytes a reader gets (a file that decompresses).
    uint64_t contentSize() const { return contentSize_; }

    // Fills out with up to size bytes of the contents at offset; the length
    // read, or a negative errno. Safe from several threads at once.
    ssize_t readContents(uint8_t* out, size_t size, off_t offset);

    // The contents this reader holds are about to be written in the plain
    // file fd (the image it reads expanded or emptied, or the same contents
    // moved to another file beneath): it reads on in fd, whatever is
    // written to it from now on, as a reader of any file that is written
    // to does. Takes fd.
    void follow(int fd);

private:
    // Copies the part of block k that lies in [offset, offset + size).
    int copyFromBlock(uint32_t k, uint8_t* out, size_t size, off_t offset, size_t& copied);

    mutable std::shared_mutex use_;
    FileDescriptor fd_;
    bool decompresses_ = false;
    uint64_t imageContents_ = 0;  // bytes the image holds
    off_t imageLength_ = 0;       // raw bytes from here on are appended ones
    uint64_t contentSize_ = 0;
    std::mutex mutex_;  // the reader and the cache are one client's at a time
    BVHFSCompressedImageReader reader_;
    ViewBlockCache cache_;
};

#pragma once

#include <sys/stat.h>

#include <string>

// A run's claim on one file while it compresses or expands it, so that
// another run over the same folder skips the file instead of building a
// second copy that then fails to take its place. The claim is a lock on
// one byte, the file's inode number, of a file named after the file's
// device in the user's run-time folder ($XDG_RUNTIME_DIR/crambler, else a
// private folder under the temporary folder): a lock of the open file,
// which goes with the process, however that ends. The run keeps each
// device's file open, so a claim costs one call and its release another.
// An inode number too large for a position, or a system without such
// locks, takes a locked file named after device and inode instead; any
// other failure leaves the file unclaimed.
class FileClaim {
public:
    enum class Result { Claimed, HeldByAnotherRun, Unavailable };

    FileClaim() = default;
    ~FileClaim() { release(); }
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    // Unavailable when the claims folder cannot be used: the work goes on
    // unclaimed, as it did before claims existed.
    Result claim(const struct stat& file);
    void release();

    // The folder holding the claims, made and checked on first use; empty
    // when there is none that is safely ours.
    static std::string claimsFolder();

private:
    // The claim as one locked byte of the device's file; false when it
    // cannot be taken that way (the result then says nothing).
    bool claimByte(const std::string& folder, const struct stat& file, Result& result);
    Result claimByFile(const std::string& folder, const struct stat& file);

    int fd_ = -1;
    std::string path_;
    // A claimed byte: the device's file and the inode.
    int byteFile_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

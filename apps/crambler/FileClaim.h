#pragma once

#include <sys/stat.h>

#include <string>

// A run's claim on one file while it compresses or expands it, so that
// another run over the same folder skips the file instead of building a
// second copy that then fails to take its place. The claim is a locked
// file named after the file's device and inode in the user's run-time
// folder ($XDG_RUNTIME_DIR/crambler, else a private folder under the
// temporary folder); it goes with the process, however that ends.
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
    int fd_ = -1;
    std::string path_;
};

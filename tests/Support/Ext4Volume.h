#pragma once

#include <string>

#include "TemporaryFolder.h"

// A small ext4 file system of the usual make (4 KiB blocks, 256-byte
// inodes) in an image file, mounted through a loop device for one test: a
// place where allocation, extended attributes included, is counted as on a
// user's disk, whatever file system the temporary folder is on. Needs root,
// mkfs.ext4 and loop devices; otherwise unavailable says why.
class Ext4Volume {
public:
    Ext4Volume();
    ~Ext4Volume();
    Ext4Volume(const Ext4Volume&) = delete;
    Ext4Volume& operator=(const Ext4Volume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& unavailable() const { return reason_; }
    const std::string& path() const { return mountPoint_; }
    std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }

private:
    TemporaryFolder folder_;
    std::string mountPoint_;
    std::string reason_;
    int loop_ = -1;
    bool mounted_ = false;
};

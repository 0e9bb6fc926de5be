/*
 * Measures disk traffic by summing kernel counters. wholeDisks picks the device names, and
 * bytesMoved adds up the counters of the names it is given. The object keeps no totals between
 * calls, so a caller gets a rate from the difference of two sums over the same list.
 */
#include "DiskLoadSource.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

// The match is anchored at the start of the name, so "ram" does not cover "zram0" and zram needs
// its own entry.
bool isVirtualDisk(const std::string& name)
{
    for (const char* prefix : {"loop", "ram", "zram"}) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

DiskLoadSource::DiskLoadSource(std::string diskStatsPath, std::string blockDevicesPath)
    : diskStatsPath_(std::move(diskStatsPath)), blockDevicesPath_(std::move(blockDevicesPath))
{
}

std::vector<std::string> DiskLoadSource::wholeDisks()
{
    // /sys/block lists whole disks only; partitions live below them.
    std::vector<std::string> disks;
    DIR* folder = ::opendir(blockDevicesPath_.c_str());
    // A folder that cannot be opened gives an empty list, the same answer as a machine without
    // disks.
    if (!folder) {
        return disks;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !isVirtualDisk(name)) {
            disks.push_back(name);
        }
    }
    ::closedir(folder);
    // readdir promises no order; sorted lists can be compared directly from call to call.
    std::sort(disks.begin(), disks.end());
    return disks;
}

uint64_t DiskLoadSource::bytesMoved(const std::vector<std::string>& disks)
{
    std::ifstream stats(diskStatsPath_);
    uint64_t bytes = 0;
    std::string line;
    while (std::getline(stats, line)) {
        // major minor name reads merged sectors-read ms writes merged sectors-written ...
        std::istringstream fields(line);
        unsigned major = 0, minor = 0;
        std::string name;
        uint64_t reads = 0, readsMerged = 0, sectorsRead = 0, readTime = 0;
        uint64_t writes = 0, writesMerged = 0, sectorsWritten = 0;
        // A line with too few or unreadable fields is skipped whole, so it adds nothing to the
        // sum.
        if (!(fields >> major >> minor >> name >> reads >> readsMerged >> sectorsRead >> readTime >> writes >>
              writesMerged >> sectorsWritten)) {
            continue;
        }
        // Partitions have lines of their own here, and their traffic is also in their disk's line;
        // matching whole names keeps it from counting twice.
        if (std::find(disks.begin(), disks.end(), name) != disks.end()) {
            // The kernel counts in units of 512 bytes whatever the disk's real sector size: 2000
            // read and 48 written give 2048 * 512 = 1048576 bytes.
            bytes += (sectorsRead + sectorsWritten) * 512;
        }
    }
    return bytes;
}

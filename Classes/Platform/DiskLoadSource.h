#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Stands in for the block-storage drivers' statistics of the load monitor:
// the whole disks present (no partitions, loop, ram or zram devices) and the
// bytes read and written on them, from /proc/diskstats and /sys/block. The
// paths are parameters so that tests feed their own counters through real
// files.
class DiskLoadSource {
public:
    explicit DiskLoadSource(std::string diskStatsPath = "/proc/diskstats", std::string blockDevicesPath = "/sys/block");
    virtual ~DiskLoadSource() = default;

    // Names of the whole disks present now.
    virtual std::vector<std::string> wholeDisks();
    // Cumulative bytes read plus written on those of the named disks that
    // are still present (sectors of 512 bytes).
    virtual uint64_t bytesMoved(const std::vector<std::string>& disks);

private:
    std::string diskStatsPath_;
    std::string blockDevicesPath_;
};

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Stands in for the processor queries of the load monitor: the clock rate,
// the processor count and each processor's cumulative tick counters, read
// from /proc and /sys. The paths are parameters so that tests feed their own
// counters through real files.
class ProcessorLoadSource {
public:
    struct Ticks {
        uint32_t processor = 0;  // the N of "cpuN"
        // Cumulative, modulo 2^32: a difference taken modulo 2^32 stays true.
        uint32_t user = 0;
        uint32_t system = 0;
        uint32_t idle = 0;
        uint32_t nice = 0;
    };

    explicit ProcessorLoadSource(std::string statPath = "/proc/stat",
                                 std::string maximumFrequencyPath = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
                                 std::string cpuInfoPath = "/proc/cpuinfo");
    virtual ~ProcessorLoadSource() = default;

    // In Hz; false when no source tells it (common in virtual machines).
    virtual bool clockRate(uint64_t& hertz);
    // The processors online now; false when the counters cannot be read.
    virtual bool processorCount(uint32_t& count);
    // One record per online processor, in the order the kernel lists them.
    virtual bool sample(std::vector<Ticks>& ticks);

private:
    std::string statPath_;
    std::string maximumFrequencyPath_;
    std::string cpuInfoPath_;
};

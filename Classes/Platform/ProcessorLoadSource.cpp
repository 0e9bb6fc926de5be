/*
 * Reads the clock rate and the per-processor tick counters from text files, opened afresh on each
 * call so that the numbers are current. processorCount() counts the records of a full sample(), so
 * a subclass that replaces sample() changes the count with it.
 */
#include "ProcessorLoadSource.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

ProcessorLoadSource::ProcessorLoadSource(std::string statPath, std::string maximumFrequencyPath,
                                         std::string cpuInfoPath)
    : statPath_(std::move(statPath)), maximumFrequencyPath_(std::move(maximumFrequencyPath)),
      cpuInfoPath_(std::move(cpuInfoPath))
{
}

bool ProcessorLoadSource::clockRate(uint64_t& hertz)
{
    // cpufreq gives kHz; /proc/cpuinfo gives the current rate in MHz on x86.
    if (std::ifstream frequency(maximumFrequencyPath_); frequency) {
        uint64_t kilohertz = 0;
        if (frequency >> kilohertz && kilohertz > 0) {
            hertz = kilohertz * 1000;
            return true;
        }
    }
    std::ifstream info(cpuInfoPath_);
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("cpu MHz", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const double megahertz = std::strtod(line.c_str() + colon + 1, nullptr);
            if (megahertz > 0) {
                // Adding 0.5 rounds to the nearest hertz, since the cast alone would cut a product
                // that falls just below a whole number.
                hertz = uint64_t(megahertz * 1e6 + 0.5);
                return true;
            }
        }
    }
    return false;
}

bool ProcessorLoadSource::processorCount(uint32_t& count)
{
    std::vector<Ticks> ticks;
    if (!sample(ticks)) {
        return false;
    }
    count = uint32_t(ticks.size());
    return true;
}

bool ProcessorLoadSource::sample(std::vector<Ticks>& ticks)
{
    std::ifstream stat(statPath_);
    if (!stat) {
        return false;
    }
    ticks.clear();
    std::string line;
    while (std::getline(stat, line)) {
        // "cpuN user nice system idle ...": the line "cpu " is the total.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
            continue;
        }
        // Cutting off "cpu" leaves the processor number as the first field: "cpu12 50 0 7 900"
        // reads as processor 12, user 50, nice 0, system 7, idle 900.
        std::istringstream fields(line.substr(3));
        uint64_t processor = 0, user = 0, nice = 0, system = 0, idle = 0;
        if (!(fields >> processor >> user >> nice >> system >> idle)) {
            // One malformed processor line fails the whole sample, and ticks may then hold the
            // records before it.
            return false;
        }
        ticks.push_back(Ticks{uint32_t(processor), uint32_t(user), uint32_t(system), uint32_t(idle), uint32_t(nice)});
    }
    return !ticks.empty();
}

#pragma once

#include <cstdint>
#include <string>

// Volume queries. A volume is a device number here.
class BVVolume {
public:
    static constexpr uint32_t kExchangeCapability = 0x10;

    // The device number of the volume holding the path, or -1.
    static int64_t volumeReferenceNumberForPath(const std::string& path);
    // Two paths whose volumes both cannot be determined count as the same.
    static bool areInSameVolumePath(const std::string& path, const std::string& otherPath);
    static bool exchangedataSupportedInVolumeForCPath(const char* path);
    // Capability word of the volume mounted at the path: kExchangeCapability
    // when it can exchange two files' contents.
    static uint32_t volumeCapabilitiesForVolumeAtPath(const char* mountPoint);
};

#include "BVVolume.h"

#include "HFSFileLayer.h"

int64_t BVVolume::volumeReferenceNumberForPath(const std::string& path)
{
    dev_t device = 0;
    if (HFSFileLayer::current().volumeOf(path, device) != 0) {
        return -1;
    }
    return int64_t(device);
}

bool BVVolume::areInSameVolumePath(const std::string& path, const std::string& otherPath)
{
    return volumeReferenceNumberForPath(path) == volumeReferenceNumberForPath(otherPath);
}

bool BVVolume::exchangedataSupportedInVolumeForCPath(const char* path)
{
    // The file layer answers for the volume that holds any path on it: no
    // mount point to look up (a resolved path and a read of the mount
    // table) for every file.
    return (volumeCapabilitiesForVolumeAtPath(path) & kExchangeCapability) != 0;
}

uint32_t BVVolume::volumeCapabilitiesForVolumeAtPath(const char* mountPoint)
{
    return HFSFileLayer::current().canExchangeContents(mountPoint) ? kExchangeCapability : 0;
}

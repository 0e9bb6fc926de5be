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
    std::string mountPoint;
    if (HFSFileLayer::current().mountPointOf(path, mountPoint) != 0) {
        mountPoint = path;
    }
    return (volumeCapabilitiesForVolumeAtPath(mountPoint.c_str()) & kExchangeCapability) != 0;
}

uint32_t BVVolume::volumeCapabilitiesForVolumeAtPath(const char* mountPoint)
{
    return HFSFileLayer::current().canExchangeContents(mountPoint) ? kExchangeCapability : 0;
}

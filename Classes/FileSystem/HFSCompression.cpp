/*
 * Reads and changes one flag bit of a path through the current HFSFileLayer. setFile fetches the
 * status first, because the flags are written back as one word.
 */
#include "HFSCompression.h"

#include <cstring>

#include "HFSFileLayer.h"
#include "SystemLog.h"

bool HFSCompression::isFileUFCompressed(const std::string& path)
{
    HFSFileLayer::Status status;
    if (HFSFileLayer::current().status(path, status) != 0) {
        // A path whose status cannot be read counts as not compressed.
        return false;
    }
    return (status.flags & HFSFileLayer::kUFCompressed) != 0;
}

bool HFSCompression::setFile(const std::string& path, bool asUFCompressed)
{
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status status;
    if (files.status(path, status) != 0) {
        return false;
    }
    const bool isSet = (status.flags & HFSFileLayer::kUFCompressed) != 0;
    if (!asUFCompressed) {
        // Clearing reports failure through the result alone; a failure to set is also logged.
        return !isSet || files.setFlags(path, status.flags & ~HFSFileLayer::kUFCompressed) == 0;
    }
    if (isSet) {
        return true;
    }
    if (int error = files.setFlags(path, status.flags | HFSFileLayer::kUFCompressed); error != 0) {
        CRLog("Could not set UF_COMPRESSED flag for file %s: %u [%s]", path.c_str(), unsigned(error),
              std::strerror(error));
        return false;
    }
    return true;
}

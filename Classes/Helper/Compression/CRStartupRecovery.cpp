#include "CRStartupRecovery.h"

#include "BVFileManager.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "CRFileInProcessWatchdog.h"
#include "SystemLog.h"

bool CRStartupRecovery::checkIntegrityOfPreviousRun(CRFileInProcessWatchdog& watchdog)
{
    // Image and replacement files of a process killed before its swap began
    // are nobody's any more.
    BVFileManager::removeAbandonedTemporaryFiles();
    if (!watchdog.hasInProcessFileFromPreviousSession()) {
        return true;
    }
    const std::string path = watchdog.inProcessFileFromPreviousSession().value_or("");
    const int64_t size = watchdog.expectedSizeOfInProcessFile();
    // The engine also removes the replacement file the crash left under the
    // file's fixed temporary name.
    const bool recovered = BVHFSCompressedFileRepresentation::recoverInProcessFileAtPath(path, uint64_t(size));
    if (recovered) {
        CRLog("Successfully finished pending compression of previous run for file %s", path.c_str());
    } else {
        CRLog("Could not recover previous file %s with expected size %lld", path.c_str(), (long long)size);
    }
    watchdog.reset();
    return recovered;
}

bool CRStartupRecovery::checkIntegrityOfPreviousRun()
{
    return checkIntegrityOfPreviousRun(CRFileInProcessWatchdog::sharedWatchdog());
}

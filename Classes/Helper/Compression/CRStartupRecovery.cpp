#include "CRStartupRecovery.h"

#include "BVFileManager.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "CRFileInProcessWatchdog.h"
#include "CRRealFolderMap.h"
#include "SystemLog.h"

bool CRStartupRecovery::checkIntegrityOfPreviousRun(CRFileInProcessWatchdog& watchdog)
{
    if (!watchdog.hasInProcessFileFromPreviousSession()) {
        // Image and replacement files of a process killed before its swap
        // began are nobody's any more.
        BVFileManager::removeAbandonedTemporaryFiles();
        return true;
    }
    // Recorded by the folder's own path: under a view still mounted, the
    // file is repaired beneath it, where its layout is.
    const std::string recorded = watchdog.inProcessFileFromPreviousSession().value_or("");
    const std::string path = recorded.empty() ? recorded : CRRealFolderMap::shared().attachViewHolding(recorded);
    const int64_t size = watchdog.expectedSizeOfInProcessFile();
    // The engine also clears the temporary names of the file: what is ours
    // goes, another program's file is kept beside the file. Before the
    // sweep, which cannot tell the two apart.
    const bool recovered = BVHFSCompressedFileRepresentation::recoverInProcessFileAtPath(
        path, uint64_t(size), watchdog.examinedDeviceOfInProcessFile(), watchdog.examinedInodeOfInProcessFile());
    BVFileManager::removeAbandonedTemporaryFiles();
    if (recovered) {
        CRLog("Successfully finished pending compression of previous run for file %s", recorded.c_str());
    } else {
        CRLog("Could not recover previous file %s with expected size %lld", recorded.c_str(), (long long)size);
    }
    watchdog.reset();
    return recovered;
}

bool CRStartupRecovery::checkIntegrityOfPreviousRun()
{
    return checkIntegrityOfPreviousRun(CRFileInProcessWatchdog::sharedWatchdog());
}

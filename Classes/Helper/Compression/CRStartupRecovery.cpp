#include "CRStartupRecovery.h"

#include <vector>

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
    // A batch's record names every file of the batch: each is as it was,
    // compressed, or cut short in its swap.
    std::vector<CRFileInProcessWatchdog::Record> files = watchdog.inProcessFilesFromPreviousSession();
    if (files.empty()) {
        files.push_back({watchdog.inProcessFileFromPreviousSession().value_or(""), watchdog.expectedSizeOfInProcessFile(),
                         watchdog.examinedDeviceOfInProcessFile(), watchdog.examinedInodeOfInProcessFile()});
    }
    bool allRecovered = true;
    for (const CRFileInProcessWatchdog::Record& file : files) {
        // Recorded by the folder's own path: under a view still mounted, the
        // file is repaired beneath it, where its layout is.
        const std::string& recorded = file.path;
        const std::string path = recorded.empty() ? recorded : CRRealFolderMap::shared().attachViewHolding(recorded);
        // The engine also clears the temporary names of the file: what is
        // ours goes, another program's file is kept beside the file. Before
        // the sweep, which cannot tell the two apart.
        const bool recovered = BVHFSCompressedFileRepresentation::recoverInProcessFileAtPath(
            path, uint64_t(file.size), file.device, file.inode);
        if (recovered) {
            CRLog("Successfully finished pending compression of previous run for file %s", recorded.c_str());
        } else {
            CRLog("Could not recover previous file %s with expected size %lld", recorded.c_str(),
                  (long long)file.size);
        }
        allRecovered = allRecovered && recovered;
    }
    BVFileManager::removeAbandonedTemporaryFiles();
    watchdog.reset();
    return allRecovered;
}

bool CRStartupRecovery::checkIntegrityOfPreviousRun()
{
    return checkIntegrityOfPreviousRun(CRFileInProcessWatchdog::sharedWatchdog());
}

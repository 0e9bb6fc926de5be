#include "RunSwapRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CRFileInProcessWatchdog.h"
#include "CRUtil.h"
#include "SystemLog.h"

namespace {

constexpr const char* kSuffix = ".cr";

// Returns each file a record names to a good state, as the helper's start
// does with its own record.
void repairRecordedFiles(const CRFileInProcessWatchdog& watchdog)
{
    for (const CRFileInProcessWatchdog::Record& file : watchdog.inProcessFilesFromPreviousSession()) {
        if (BVHFSCompressedFileRepresentation::recoverInProcessFileAtPath(file.path, uint64_t(file.size),
                                                                         file.device, file.inode)) {
            CRLog("Successfully finished pending compression of previous run for file %s", file.path.c_str());
        } else {
            CRLog("Could not recover previous file %s with expected size %lld", file.path.c_str(),
                  (long long)file.size);
        }
    }
}

bool isRecordName(const std::string& name)
{
    const std::string prefix = RunSwapRecord::kPrefix;
    const std::string suffix = kSuffix;
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

RunSwapRecord::RunSwapRecord()
{
    const std::string folder = CRUtil::applicationSupportFolder();
    if (!folder.empty()) {
        filename_ = folder + "/" + kPrefix + std::to_string(::getpid()) + kSuffix;
    }
}

RunSwapRecord::~RunSwapRecord()
{
    if (watchdog_) {
        ::unlink(filename_.c_str());  // still locked: no other run repairs it meanwhile
        watchdog_.reset();
    }
}

void RunSwapRecord::compressorWillSwapBatch(const std::vector<BatchFile>& files)
{
    if (filename_.empty()) {
        return;
    }
    if (!watchdog_) {
        // Made on the first batch: a run that swaps nothing leaves nothing.
        watchdog_ = std::make_unique<CRFileInProcessWatchdog>(filename_);
        if (watchdog_->hasInProcessFileFromPreviousSession()) {
            repairRecordedFiles(*watchdog_);  // a dead run's of the same number
            watchdog_->reset();
        }
    }
    std::vector<CRFileInProcessWatchdog::Record> records;
    for (const BatchFile& file : files) {
        records.push_back({file.path, 0, file.device, file.inode});
    }
    watchdog_->willProcessFiles(records);
}

void RunSwapRecord::compressorDidSwapBatch()
{
    if (watchdog_) {
        watchdog_->didProcessFiles();
    }
}

int RunSwapRecord::repairInterruptedRuns()
{
    const std::string folder = CRUtil::applicationSupportFolder();
    DIR* directory = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!directory) {
        return 0;
    }
    std::vector<std::string> records;
    while (dirent* entry = ::readdir(directory)) {
        if (isRecordName(entry->d_name)) {
            records.push_back(folder + "/" + entry->d_name);
        }
    }
    ::closedir(directory);
    int repaired = 0;
    for (const std::string& record : records) {
        // The run's own process still there (or its number taken again): its
        // record may be one it is only making, not yet locked.
        const std::string name = record.substr(record.rfind('/') + 1);
        const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
        if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) {
            continue;
        }
        // A live run holds its record locked: only an abandoned one is read
        // (the watchdog reads nothing from a file it cannot lock).
        const int probe = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (probe < 0) {
            continue;
        }
        const bool abandoned = ::flock(probe, LOCK_EX | LOCK_NB) == 0;
        ::close(probe);
        if (!abandoned) {
            continue;
        }
        CRFileInProcessWatchdog watchdog(record);
        if (watchdog.hasInProcessFileFromPreviousSession()) {
            repairRecordedFiles(watchdog);
            ++repaired;
        }
        ::unlink(record.c_str());
    }
    return repaired;
}

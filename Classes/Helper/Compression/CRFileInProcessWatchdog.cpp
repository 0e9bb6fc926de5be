#include "CRFileInProcessWatchdog.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CRUtil.h"
#include "HFSFileLayer.h"
#include "SystemLog.h"

std::atomic<int> CRFileInProcessWatchdog::s_filesInCriticalSection{0};
std::atomic<pid_t> CRFileInProcessWatchdog::s_criticalSectionThread{0};

namespace {

// The whole file behind the descriptor, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, off_t(text.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, size_t(got));
    }
    return text;
}

// Leading white space skipped, an optional sign, digits up to the first
// other character; 0 without a number, the extreme value on overflow.
int64_t lenientInteger(const std::string& text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return int64_t(value);
}

}  // namespace

CRFileInProcessWatchdog& CRFileInProcessWatchdog::sharedWatchdog()
{
    // Never destroyed: the descriptor and its lock live as long as the process.
    static CRFileInProcessWatchdog* shared = new CRFileInProcessWatchdog(watchdogFilename());
    return *shared;
}

std::string CRFileInProcessWatchdog::watchdogFilename()
{
    const std::string folder = CRUtil::applicationSupportFolder();
    return folder.empty() ? std::string() : folder + "/inprocess.cr";
}

CRFileInProcessWatchdog::CRFileInProcessWatchdog(const std::string& filename)
{
    if (filename.empty()) {
        // No application-support folder: there is nowhere to keep the record.
        CRLog("Could not create watchdog file at %s, errno: %u [%s]", filename.c_str(), unsigned(ENOENT),
              std::strerror(ENOENT));
        return;
    }
    HFSFileLayer& layer = HFSFileLayer::current();
    // Without O_EXCL first we could not tell whether the file is new, and a
    // new file needs its mode set past the umask and its name made durable.
    int fd = -1;
    int error = layer.openLocked(filename, O_RDWR | O_CREAT | O_EXCL, 0644, fd);
    const bool created = error == 0;
    if (error == EEXIST) {
        error = layer.openLocked(filename, O_RDWR, 0644, fd);
    }
    if (error != 0) {
        // Another helper may hold the lock: what the file names is then its
        // swap under way, not one a crash left behind, so nothing is read.
        CRLog("Could not create watchdog file at %s, errno: %u [%s]", filename.c_str(), unsigned(error),
              std::strerror(error));
        return;
    }
    if (created) {
        ::fchmod(fd, 0644);
        layer.syncDescriptor(fd);
        layer.syncDirectoryOf(filename);
    }
    f_watchdog = fd;

    if (const auto text = readWholeFile(fd); text && !text->empty()) {
        const size_t lineFeed = text->find('\n');
        previousFile = text->substr(0, lineFeed);
        if (lineFeed != std::string::npos) {
            const size_t next = text->find('\n', lineFeed + 1);
            expectedSize = lenientInteger(text->substr(lineFeed + 1, next == std::string::npos
                                                                         ? std::string::npos
                                                                         : next - lineFeed - 1));
        }
    }
}

CRFileInProcessWatchdog::~CRFileInProcessWatchdog()
{
    if (f_watchdog != -1) {
        ::close(f_watchdog);
    }
}

void CRFileInProcessWatchdog::willProcessFile(const std::string& path)
{
    s_criticalSectionThread.store(pid_t(::syscall(SYS_gettid)));
    s_filesInCriticalSection.fetch_add(1);
    if (f_watchdog == -1) {
        return;
    }
    HFSFileLayer::Status status;
    const uint64_t size = HFSFileLayer::current().status(path, status, false) == 0 ? uint64_t(status.st.st_size) : 0;
    char sizeText[32];
    std::snprintf(sizeText, sizeof sizeText, "%" PRIu64, size);
    const std::string record = path + "\n" + sizeText;
    // A failed write is not fatal: the swap goes on unprotected.
    (void)::pwrite(f_watchdog, record.data(), record.size(), 0);
    // On disk before the swap begins: a power cut inside the swap must find
    // the record at the next start.
    HFSFileLayer::current().syncDescriptor(f_watchdog);
}

void CRFileInProcessWatchdog::didProcessFile(const std::string&)
{
    reset();
    s_filesInCriticalSection.fetch_sub(1);
}

void CRFileInProcessWatchdog::reset()
{
    if (f_watchdog == -1) {
        return;
    }
    (void)::ftruncate(f_watchdog, 0);
    HFSFileLayer::current().syncDescriptor(f_watchdog);
}

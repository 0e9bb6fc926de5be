#include "CRFileInProcessWatchdog.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// Marks the second form of the record; a path of the first form begins
// with "/" (or is empty).
constexpr const char* kRecordVersion2 = "crambler-inprocess 2\n";
// The record of a batch: the count, then each file as in the second form.
constexpr const char* kRecordVersion3 = "crambler-inprocess 3\n";

// A line of decimal digits at position, advancing past its line feed.
std::optional<uint64_t> numberLine(const std::string& text, size_t& position)
{
    const size_t end = text.find('\n', position);
    if (end == std::string::npos || end == position || end - position > 20) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t k = position; k < end; ++k) {
        if (text[k] < '0' || text[k] > '9' || value > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + uint64_t(text[k] - '0');
    }
    position = end + 1;
    return value;
}

}  // namespace

std::string CRFileInProcessWatchdog::encodeRecord(const std::string& path, uint64_t size, dev_t device, ino_t inode)
{
    return kRecordVersion2 + std::to_string(path.size()) + "\n" + path + "\n" + std::to_string(size) + "\n" +
           std::to_string(uint64_t(device)) + "\n" + std::to_string(uint64_t(inode)) + "\n";
}

std::string CRFileInProcessWatchdog::encodeRecords(const std::vector<Record>& files)
{
    std::string text = kRecordVersion3 + std::to_string(files.size()) + "\n";
    for (const Record& file : files) {
        text += std::to_string(file.path.size()) + "\n" + file.path + "\n" + std::to_string(uint64_t(file.size)) +
                "\n" + std::to_string(uint64_t(file.device)) + "\n" + std::to_string(uint64_t(file.inode)) + "\n";
    }
    return text;
}

std::optional<std::vector<CRFileInProcessWatchdog::Record>> CRFileInProcessWatchdog::decodeRecords(
    const std::string& text)
{
    const std::string version = kRecordVersion3;
    if (text.compare(0, version.size(), version) != 0) {
        auto single = decodeRecord(text);
        if (!single) {
            return std::nullopt;
        }
        return std::vector<Record>{*single};
    }
    size_t position = version.size();
    const auto count = numberLine(text, position);
    // Each file takes at least ten bytes: no count beyond what the bytes hold.
    if (!count || *count == 0 || *count > text.size() / 10) {
        return std::nullopt;
    }
    std::vector<Record> files;
    for (uint64_t k = 0; k < *count; ++k) {
        const auto length = numberLine(text, position);
        if (!length || *length > text.size() - position || text.size() - position - *length < 1 ||
            text[position + *length] != '\n') {
            return std::nullopt;
        }
        Record record;
        record.path = text.substr(position, *length);
        position += *length + 1;
        const auto size = numberLine(text, position);
        const auto device = numberLine(text, position);
        const auto inode = numberLine(text, position);
        if (!size || !device || !inode || *size > uint64_t(INT64_MAX)) {
            return std::nullopt;
        }
        record.size = int64_t(*size);
        record.device = dev_t(*device);
        record.inode = ino_t(*inode);
        files.push_back(std::move(record));
    }
    if (position != text.size()) {
        return std::nullopt;
    }
    return files;
}

std::optional<CRFileInProcessWatchdog::Record> CRFileInProcessWatchdog::decodeRecord(const std::string& text)
{
    if (text.compare(0, std::strlen(kRecordVersion3), kRecordVersion3) == 0) {
        const auto files = decodeRecords(text);
        return files ? std::optional<Record>(files->front()) : std::nullopt;
    }
    Record record;
    const std::string version = kRecordVersion2;
    if (text.compare(0, version.size(), version) != 0) {
        if (text.empty()) {
            return std::nullopt;
        }
        // The first form: the path up to the first line feed, then the size,
        // read leniently.
        const size_t lineFeed = text.find('\n');
        record.path = text.substr(0, lineFeed);
        if (lineFeed != std::string::npos) {
            const size_t next = text.find('\n', lineFeed + 1);
            record.size = lenientInteger(
                text.substr(lineFeed + 1, next == std::string::npos ? std::string::npos : next - lineFeed - 1));
        }
        return record;
    }
    size_t position = version.size();
    const auto length = numberLine(text, position);
    if (!length || *length > text.size() - position || text.size() - position - *length < 1 ||
        text[position + *length] != '\n') {
        return std::nullopt;
    }
    record.path = text.substr(position, *length);
    position += *length + 1;
    const auto size = numberLine(text, position);
    const auto device = numberLine(text, position);
    const auto inode = numberLine(text, position);
    if (!size || !device || !inode || position != text.size() || *size > uint64_t(INT64_MAX)) {
        return std::nullopt;
    }
    record.size = int64_t(*size);
    record.device = dev_t(*device);
    record.inode = ino_t(*inode);
    return record;
}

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
        if (auto records = decodeRecords(*text)) {
            previousFiles = std::move(*records);
            const Record& record = previousFiles.front();
            previousFile = record.path;
            expectedSize = record.size;
            examinedDevice = record.device;
            examinedInode = record.inode;
        } else {
            // Made durable before every swap: a record that does not read
            // was cut short before its swap began.
            CRLog("Ignoring an unreadable watchdog record at %s", filename.c_str());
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
    HFSFileLayer::Status status;
    const bool known = HFSFileLayer::current().status(path, status, false) == 0;
    willProcessFile(path, known ? status.st.st_dev : 0, known ? status.st.st_ino : 0);
}

void CRFileInProcessWatchdog::willProcessFile(const std::string& path, dev_t device, ino_t inode)
{
    s_criticalSectionThread.store(pid_t(::syscall(SYS_gettid)));
    s_filesInCriticalSection.fetch_add(1);
    if (f_watchdog == -1) {
        return;
    }
    HFSFileLayer::Status status;
    const uint64_t size = HFSFileLayer::current().status(path, status, false) == 0 ? uint64_t(status.st.st_size) : 0;
    writeRecord(encodeRecord(path, size, device, inode));
}

void CRFileInProcessWatchdog::writeRecord(const std::string& bytes)
{
    // A failed write is not fatal: the swap goes on unprotected.
    (void)::pwrite(f_watchdog, bytes.data(), bytes.size(), 0);
    // On disk before the swap begins: a power cut inside the swap must find
    // the record at the next start.
    HFSFileLayer::current().syncDescriptor(f_watchdog);
}

void CRFileInProcessWatchdog::willProcessFiles(const std::vector<Record>& files)
{
    if (f_watchdog == -1 || files.empty()) {
        return;
    }
    std::vector<Record> sized = files;
    for (Record& file : sized) {
        HFSFileLayer::Status status;
        file.size = HFSFileLayer::current().status(file.path, status, false) == 0 ? int64_t(status.st.st_size) : 0;
    }
    writeRecord(encodeRecords(sized));
}

void CRFileInProcessWatchdog::didProcessFiles() { reset(); }

void CRFileInProcessWatchdog::willSwapRecordedFile()
{
    s_criticalSectionThread.store(pid_t(::syscall(SYS_gettid)));
    s_filesInCriticalSection.fetch_add(1);
}

void CRFileInProcessWatchdog::didSwapRecordedFile() { s_filesInCriticalSection.fetch_sub(1); }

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

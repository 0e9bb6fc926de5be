/*
 * Issues event ids that keep growing from run to run, with the counters changed under one mutex.
 * The first use settles where ids begin: at the number in the mark file, or at the clock when
 * there is none. issue then counts up in memory and writes a new mark, a block ahead, when the
 * covered ids run out. Issued ids also enter a bounded record of times, from which
 * lastEventIdBeforeTime answers. Methods whose names end in Locked expect the caller to hold the
 * mutex.
 */
#include "FileSystemEventIds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "FileDescriptor.h"
#include "SystemLog.h"

namespace {

uint64_t timeFloor(double now)
{
    // 1.5 seconds gives 1500000. The result is at least 1 for a clock at or below zero, since 0
    // stands for "no id".
    return now > 0 ? uint64_t(std::floor(now * 1e6)) : 1;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileSystemEventIds& FileSystemEventIds::shared()
{
    // Created on first use and never deleted, so it can still be used while other static objects
    // are destroyed at exit.
    static auto* ids = new FileSystemEventIds;
    return *ids;
}

uint64_t FileSystemEventIds::readMark(const std::string& path, bool* damaged)
{
    if (damaged) {
        *damaged = false;
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // Missing is a first run; anything else is a mark we cannot trust.
        if (damaged && errno != ENOENT) {
            *damaged = true;
        }
        return 0;
    }
    char text[32];
    ssize_t got;
    do {
        got = ::read(fd.get(), text, sizeof text);
    } while (got < 0 && errno == EINTR);
    // One decimal number and a newline, nothing else.
    uint64_t value = 0;
    // A read that fills the buffer is refused, as the text may go on beyond it. "42\n" gives got =
    // 3 and passes.
    bool good = got >= 2 && got < ssize_t(sizeof text) && text[got - 1] == '\n';
    for (ssize_t i = 0; good && i < got - 1; ++i) {
        const unsigned digit = unsigned(text[i] - '0');
        // A character below '0' wraps to a large unsigned value, so one comparison refuses every
        // non-digit. The second test stops before value * 10 + digit could overflow.
        if (digit > 9 || value > (UINT64_MAX - digit) / 10) {
            good = false;
        } else {
            value = value * 10 + digit;
        }
    }
    if (!good || value == 0 || value == kSinceNow) {
        if (damaged) {
            *damaged = true;
        }
        return 0;
    }
    return value;
}

void FileSystemEventIds::useMarkFile(const std::string& path, double now)
{
    std::lock_guard lock(mutex_);
    path_ = path;
    // Clearing started_ makes startLocked run again for the new path; last_ is kept, so ids do not
    // fall back.
    started_ = false;
    damaged_ = false;
    startLocked(now);
}

void FileSystemEventIds::startLocked(double now)
{
    // issue comes through here too, so ids also work when useMarkFile was never called.
    if (started_) {
        return;
    }
    started_ = true;
    uint64_t mark = 0;
    if (!path_.empty()) {
        mark = readMark(path_, &damaged_);
        if (damaged_) {
            CRLog("The event id mark %s is damaged; event ids go on from the current time, and every watched folder "
                  "is scanned again.",
                  path_.c_str());
        }
    }
    const uint64_t floor = mark ? mark : timeFloor(now);
    // last_ may already be higher, through raiseAbove or an earlier mark file, and must not go
    // down.
    last_ = std::max(last_, floor);
    reserved_ = std::max(reserved_, last_);
    recordStart_ = now;
    idAtRecordStart_ = last_;
    record_.clear();
}

bool FileSystemEventIds::writeMarkLocked(uint64_t mark)
{
    if (path_.empty()) {
        return true;
    }
    std::string temporary = path_ + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    bool written = false;
    if (fd.valid()) {
        const std::string text = std::to_string(mark) + "\n";
        // The order matters: the text is on disk before the rename puts it in place, so a crash
        // leaves either the old mark or the new one, not half a number.
        written = FileDescriptor::writeAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0 &&
                  fd.reset() == 0 && ::rename(temporary.c_str(), path_.c_str()) == 0;
        if (!written) {
            ::unlink(temporary.c_str());
        } else {
            // Syncing the folder makes the rename itself last through a power loss.
            FileDescriptor folder(::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.valid()) {
                ::fsync(folder.get());
            }
        }
    }
    if (!written && !writeFailureLogged_) {
        writeFailureLogged_ = true;
        CRLog("Cannot write the event id mark %s: %s", path_.c_str(), std::strerror(errno));
    }
    return written;
}

uint64_t FileSystemEventIds::issue(double now)
{
    std::lock_guard lock(mutex_);
    startLocked(now);
    // kSinceNow has a meaning of its own as a starting point, so ids stop one short of it.
    if (last_ >= kSinceNow - 1) {
        return last_;  // not reached in the life of any installation
    }
    const uint64_t id = ++last_;
    // With last_ and reserved_ at 1000, id 1001 writes the mark 5096, and the ids up to 5096 need
    // no further write. If the run ends at id 1200, the next one reads 5096 and goes on with 5097:
    // ids may skip but do not repeat.
    if (id > reserved_) {
        // A mark that cannot be written leaves ids growing in this run; the
        // next run starts from the time floor, which lies above them.
        const uint64_t mark = std::min(kSinceNow - 1, id + kReserve - 1);
        writeMarkLocked(mark);
        reserved_ = mark;
    }
    // Several ids at one time share an entry. A clock that went back also lands here, which keeps
    // the times in the record ascending.
    if (!record_.empty() && record_.back().first >= now) {
        record_.back().second = id;
    } else {
        record_.emplace_back(now, id);
        if (record_.size() > kRecordLimit) {
            // Exactly known only for times after the dropped entry's.
            recordStart_ = std::nextafter(record_.front().first, INFINITY);
            idAtRecordStart_ = record_.front().second;
            record_.pop_front();
        }
    }
    return id;
}

uint64_t FileSystemEventIds::current() const
{
    std::lock_guard lock(mutex_);
    return last_;
}

void FileSystemEventIds::raiseAbove(uint64_t id)
{
    std::lock_guard lock(mutex_);
    if (id != kSinceNow && id > last_) {
        last_ = id;
    }
}

uint64_t FileSystemEventIds::lastEventIdBeforeTime(double time) const
{
    std::lock_guard lock(mutex_);
    if (!started_ || time < recordStart_) {
        return 0;
    }
    // Entries at exactly the asked time do not count. With (10, 7) and (12, 9) in the record, 12
    // answers 7 and 12.5 answers 9; a time of 10 gets idAtRecordStart_.
    uint64_t answer = idAtRecordStart_;
    for (const auto& [when, id] : record_) {
        if (when >= time) {
            break;
        }
        answer = id;
    }
    return answer;
}

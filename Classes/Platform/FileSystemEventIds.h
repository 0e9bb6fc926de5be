#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

// The ids of file-system events: unsigned 64-bit, strictly growing for the
// life of the installation, so that an id stored in one run compares
// correctly with the ids of the next. A high-water mark in a small file
// (written atomically, ahead of use in blocks) says how far ids may have
// gone. Without a usable mark (first run, lost or damaged file) ids start
// at the time in microseconds, which lies above any id an earlier run could
// have reached. The ids issued in this process are recorded with their
// times, to answer which id was the last one before a time.
class FileSystemEventIds {
public:
    static constexpr uint64_t kSinceNow = UINT64_MAX;
    // Ids reserved by one write of the mark.
    static constexpr uint64_t kReserve = 4096;
    // Entries of the record kept before the oldest are dropped.
    static constexpr size_t kRecordLimit = 8192;

    // The source every stream of the process shares.
    static FileSystemEventIds& shared();

    FileSystemEventIds() = default;
    FileSystemEventIds(const FileSystemEventIds&) = delete;
    FileSystemEventIds& operator=(const FileSystemEventIds&) = delete;

    // Reads the mark at the path (empty: keep nothing on disk). A damaged
    // mark is logged and replaced; ids then go on from the time floor.
    // The record of ids and times begins at now.
    void useMarkFile(const std::string& path, double now);
    const std::string& markPath() const { return path_; }
    bool markWasDamaged() const { return damaged_; }

    // A new id, above every id issued or marked before.
    uint64_t issue(double now);
    // The last id issued (or covered by the mark read), 0 before any.
    uint64_t current() const;
    // The next id issued will be above this one: ids a caller learnt
    // elsewhere (a stored resume point) keep comparing below new ones.
    void raiseAbove(uint64_t id);

    // The last id issued before the time; 0 when the time is older than
    // the record.
    uint64_t lastEventIdBeforeTime(double time) const;

    // The high-water mark as written on disk, or 0 when none is readable.
    static uint64_t readMark(const std::string& path, bool* damaged = nullptr);

private:
    void startLocked(double now);
    bool writeMarkLocked(uint64_t mark);

    mutable std::mutex mutex_;
    std::string path_;
    bool started_ = false;
    bool damaged_ = false;
    bool writeFailureLogged_ = false;
    uint64_t last_ = 0;      // the last id issued
    uint64_t reserved_ = 0;  // ids up to here are covered by the mark
    // (time, the last id issued at that time), oldest first.
    std::deque<std::pair<double, uint64_t>> record_;
    double recordStart_ = 0;
    uint64_t idAtRecordStart_ = 0;
};

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileDescriptor.h"
#include "FileSystemEventIds.h"

struct FileSystemEvent {
    std::string path;
    uint32_t flags = 0;
    uint64_t id = 0;

    bool operator==(const FileSystemEvent&) const = default;
};

// Change events for a few folders (the roots) and everything below them,
// built on inotify. A change of any entry is an event for the folder that
// holds it; the events gathered within the latency are delivered together,
// one per folder, in id order. Every folder gets its watch before it is
// read, so nothing made in between is missed, and a folder that appears is
// reported with the must-scan flag: whatever it holds is new.
//
// The kernel keeps no history, so a start from an earlier id asks for a
// rescan of each root (must-scan), unless this same stream has kept its
// queue since it delivered that id; so does a queue overflow. A root that is
// moved, renamed, deleted or made again is reported as root-changed (its
// parent and ancestors are watched for that).
//
// One thread drives a stream. Time is passed in, so the latency can be
// stepped by a test clock.
class FileSystemEventStream {
public:
    enum Flag : uint32_t {
        kMustScanSubDirs = 0x01,
        kEventIdsWrapped = 0x08,
        kHistoryDone = 0x10,
        kRootChanged = 0x20,
        kMount = 0x40,
        kUnmount = 0x80,
    };
    static constexpr double kDefaultLatency = 3.0;

    explicit FileSystemEventStream(std::vector<std::string> roots, double latency = kDefaultLatency,
                                   FileSystemEventIds& ids = FileSystemEventIds::shared());
    ~FileSystemEventStream();
    FileSystemEventStream(const FileSystemEventStream&) = delete;
    FileSystemEventStream& operator=(const FileSystemEventStream&) = delete;

    // Opens the instance and watches the roots' trees. False when no
    // instance can be had (errno tells why); a tree that cannot be watched
    // whole is logged, not a failure.
    bool open(double now);
    bool isOpen() const { return fd_.valid(); }
    // Delivers from the id on: kSinceNow for new events only. An earlier id
    // first gives a must-scan event per root, unless this stream has watched
    // without a break since it delivered that id; then a history-done event.
    void startFrom(uint64_t since, double now);

    // For the caller's poll or socket notifier.
    int descriptor() const { return fd_.get(); }
    // Reads what the kernel has queued, without blocking.
    void readEvents(double now);
    // When the gathered events are due; nothing while none are gathered.
    std::optional<double> deliveryTime() const { return deliverAt_; }
    // The gathered events once due, in id order; nothing before.
    std::vector<FileSystemEvent> takeDueEvents(double now);

    const std::vector<std::string>& roots() const { return rootPaths_; }
    uint64_t lastDeliveredId() const { return lastDelivered_; }
    uint64_t lastEventIdBeforeTime(double time) const { return ids_.lastEventIdBeforeTime(time); }
    // Roots with a folder left unwatched because the watch limit was reached.
    std::vector<std::string> notFullyWatchedRoots() const;
    size_t watchCount() const { return nodes_.size(); }

    // Raw inotify records, as read from the descriptor: for records the
    // kernel cannot be made to cut short.
    void processRecordsForTesting(const char* data, size_t size, double now);

private:
    struct Root {
        std::string path;
        std::string parent;
        std::string name;
        dev_t device = 0;
        int wd = -1;
        int parentWd = -1;
        std::vector<int> ancestorWds;
    };
    struct Node {
        std::string path;
        dev_t device = 0;
        bool tree = false;  // a folder of a root's tree, not only a parent or ancestor
    };
    struct Pending {
        uint32_t flags = 0;
        uint64_t id = 0;
    };

    void watchRoot(Root& root);
    // followTop: top is a root, looked up through a final link.
    void watchTree(const std::string& top, dev_t device, bool followTop = false);
    void forgetTree(const std::string& top);
    void processRecords(const char* data, size_t size, double now);
    void handle(int wd, uint32_t mask, const std::string& name, double now);
    void rescanAfterOverflow(double now);
    void note(const std::string& path, uint32_t flags, double now);
    void noteRootChanged(const Root& root, double now);
    void arm(double when);
    void reportWatchLimit();
    bool isRoot(const std::string& path) const;

    std::vector<std::string> rootPaths_;
    std::vector<Root> roots_;
    double latency_;
    FileSystemEventIds& ids_;
    FileDescriptor fd_;
    std::unordered_map<int, Node> nodes_;
    std::vector<char> buffer_;
    bool overflowed_ = false;
    bool limitReached_ = false;
    std::set<std::string> unwatchedFolders_;  // first folders the limit kept out

    std::unordered_map<std::string, Pending> gathered_;
    std::vector<FileSystemEvent> special_;  // root changes and history done
    std::optional<double> deliverAt_;
    // Everything after it is in the kernel's queue or gathered here.
    uint64_t lastDelivered_ = 0;
};

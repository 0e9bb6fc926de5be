/*
 * Watches folder trees through inotify and hands out their changes as gathered events. open puts
 * watches on the roots, their ancestors and the folders below; readEvents drains the queue, and
 * handle turns records into pending events or adjusts the watches. Changes in one folder merge in
 * gathered_, while root changes and the end of history wait in special_; takeDueEvents gives out
 * both in id order once the time set by arm has come. nodes_ maps watch descriptors to folders and
 * has to follow the kernel's own set. Lost records lead to a rescan of the roots, an exhausted
 * watch limit to a logged notice.
 */
#include "FileSystemEventStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "SystemLog.h"

namespace {

// Entry changes a tree folder reports. Never opens, reads or closes without
// writing: the helper's own walks would flood the queue.
constexpr uint32_t kEntryMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE;
constexpr uint32_t kSelfMask = IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kTreeMask = kEntryMask | kSelfMask;
// A root's parent: the root's own name going or coming back.
constexpr uint32_t kParentMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kSelfMask;
// Every other ancestor: only its own move or deletion.
constexpr uint32_t kAncestorMask = kSelfMask;
// inotify keeps one watch per folder and instance, so a folder that is both an ancestor and part
// of a tree gets the same descriptor twice. IN_MASK_ADD joins the two masks; without it the later
// call would replace the earlier one's events.
constexpr uint32_t kAddFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;

std::string parentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // "/a/b" gives "/a"; "/a" and "/" both give "/", which ends the climb through the ancestors.
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool holds(const std::string& folder, const std::string& path)
{
    // The character after the prefix must be a slash, so "/a/b" holds "/a/b/c" but not "/a/bc".
    // "/" is a case of its own because its slash is already part of the prefix.
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || folder == "/" || path[folder.size()] == '/');
}

std::string currentWatchLimit()
{
    // Read for the text of the log message; no decision depends on it.
    std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
    std::string value;
    limit >> value;
    return value.empty() ? "unknown" : value;
}

// What was last said about the watch limit, for the whole process, so that
// a stream started again does not say it again.
std::mutex g_limitMutex;
std::string g_limitReported;

}  // namespace

FileSystemEventStream::FileSystemEventStream(std::vector<std::string> roots, double latency, FileSystemEventIds& ids)
    : rootPaths_(std::move(roots)), latency_(latency), ids_(ids)
{
    for (const std::string& path : rootPaths_) {
        Root root;
        root.path = path;
        root.parent = parentOf(path);
        // For "/srv/data" the parent is "/srv" and the name "data". handle compares this name with
        // the entry names of the parent's records, so a root path must not end in a slash.
        root.name = path.substr(path.find_last_of('/') + 1);
        roots_.push_back(root);
    }
}

FileSystemEventStream::~FileSystemEventStream() = default;

bool FileSystemEventStream::open(double now)
{
    (void)now;
    // Opening an open stream changes nothing and succeeds.
    if (fd_.valid()) {
        return true;
    }
    *fd_.out() = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (!fd_.valid()) {
        return false;
    }
    // Large enough for many records at once. A read fails when the buffer cannot hold the next
    // record, so it must not shrink below one header plus the longest file name.
    buffer_.resize(64 * 1024);
    for (Root& root : roots_) {
        watchRoot(root);
    }
    reportWatchLimit();
    return true;
}

void FileSystemEventStream::watchRoot(Root& root)
{
    // The parent and every ancestor first: a move of any of them takes the
    // root away.
    if (root.path != "/") {
        root.parentWd = ::inotify_add_watch(fd_.get(), root.parent.c_str(), kParentMask | kAddFlags);
        if (root.parentWd >= 0) {
            // try_emplace leaves an existing node alone: the parent may already belong to another
            // root's tree and must keep its tree flag.
            nodes_.try_emplace(root.parentWd, Node{root.parent, 0, false});
        } else if (errno == ENOSPC) {
            limitReached_ = true;
            // Without the parent's watch the root's going and coming back would be missed, so the
            // root counts as not fully watched.
            unwatchedFolders_.insert(root.path);
        }
        root.ancestorWds.clear();
        // For "/a/b/c" the parent "/a/b" is already watched, and the loop adds "/a" and then "/".
        for (std::string ancestor = root.parent; ancestor != "/";) {
            ancestor = parentOf(ancestor);
            const int wd = ::inotify_add_watch(fd_.get(), ancestor.c_str(), kAncestorMask | kAddFlags);
            if (wd >= 0) {
                nodes_.try_emplace(wd, Node{ancestor, 0, false});
                root.ancestorWds.push_back(wd);
            }
        }
    }
    struct stat status {};
    // Followed: a root may be a real folder under a view, /proc/self/fd/N.
    if (::stat(root.path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        root.wd = -1;
        return;  // its parent's watch tells when it appears
    }
    root.device = status.st_dev;
    watchTree(root.path, root.device, true);
    // watchTree returns no descriptor, so the root's own is found again by its path. It stays -1
    // when the root could not be watched.
    const auto found = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
        return entry.second.tree && entry.second.path == root.path;
    });
    root.wd = found == nodes_.end() ? -1 : found->first;
}

void FileSystemEventStream::watchTree(const std::string& top, dev_t device, bool followTop)
{
    // A list of folders still to visit takes the place of recursion, so deep trees do not use up
    // the call stack.
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        // Once the limit is hit, the folders still waiting are recorded instead of tried. Their
        // subfolders are not listed; holds later assigns the recorded ones to their roots.
        if (limitReached_) {
            unwatchedFolders_.insert(folder);
            continue;
        }
        // A root is looked up through itself ("/."), so that one given as
        // /proc/self/fd/N is the folder it leads to, not the link; below
        // it, links are never followed.
        const std::string lookup = followTop && folder == top ? folder + "/." : folder;
        // The watch before the listing, so that nothing made in between
        // goes unseen.
        const int wd = ::inotify_add_watch(fd_.get(), lookup.c_str(), kTreeMask | kAddFlags);
        if (wd < 0) {
            if (errno == ENOSPC) {
                limitReached_ = true;
                unwatchedFolders_.insert(folder);
            }
            continue;  // gone, not a folder any more, or not ours to read
        }
        // Walking a folder again returns the same descriptor, so its node is refreshed, not
        // doubled. A node made for an ancestor becomes a tree node here.
        Node& node = nodes_[wd];
        node.path = folder;
        node.device = device;
        node.tree = true;
        const int descriptor = ::open(lookup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            // The watch stays although the folder cannot be listed: changes directly in it are
            // still reported, but its subfolders are not reached.
            continue;
        }
        // On success the listing owns the descriptor, and closedir closes both; the descriptor is
        // closed by hand only when this call fails.
        DIR* listing = ::fdopendir(descriptor);
        if (!listing) {
            ::close(descriptor);
            continue;
        }
        while (const dirent* entry = ::readdir(listing)) {
            // Some file systems do not fill in the type and answer DT_UNKNOWN; fstatat below then
            // decides.
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
                continue;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            struct stat status {};
            // Another volume mounted inside is not entered.
            if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
                status.st_dev == device) {
                folders.push_back(join(folder, entry->d_name));
            }
        }
        ::closedir(listing);
    }
}

void FileSystemEventStream::forgetTree(const std::string& top)
{
    for (auto& [wd, node] : nodes_) {
        if (!node.tree || !holds(top, node.path)) {
            continue;
        }
        // Cleared before the watch is removed: records already queued for this folder still
        // arrive, and handle then reports no change for them.
        node.tree = false;
        // A folder that is also the parent or an ancestor of a root keeps its watch, as that root
        // still depends on it.
        const bool otherRole = std::any_of(roots_.begin(), roots_.end(), [wd = wd](const Root& root) {
            return root.parentWd == wd ||
                   std::find(root.ancestorWds.begin(), root.ancestorWds.end(), wd) != root.ancestorWds.end();
        });
        if (!otherRole) {
            ::inotify_rm_watch(fd_.get(), wd);  // the node goes with its IN_IGNORED
        }
    }
}

bool FileSystemEventStream::isRoot(const std::string& path) const
{
    return std::find(rootPaths_.begin(), rootPaths_.end(), path) != rootPaths_.end();
}

void FileSystemEventStream::startFrom(uint64_t since, double now)
{
    if (since == FileSystemEventIds::kSinceNow) {
        return;
    }
    // Ids issued from now on must compare above the caller's resume point, even if this process
    // has not yet counted that far.
    ids_.raiseAbove(since);
    // Changes from before the stream cannot be listed one by one, so the history consists of a
    // request to scan each root.
    if (lastDelivered_ == 0 || since < lastDelivered_) {
        for (const Root& root : roots_) {
            note(root.path, kMustScanSubDirs, now);
        }
    }
    // Its id is issued after those of the scans, so the sort in takeDueEvents puts the end of
    // history behind them.
    special_.push_back({std::string(), kHistoryDone, ids_.issue(now)});
    arm(now);  // history is delivered without waiting
}

void FileSystemEventStream::readEvents(double now)
{
    if (!fd_.valid()) {
        return;
    }
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // EAGAIN: the queue is empty
        }
        processRecords(buffer_.data(), size_t(got), now);
    }
    // Handled after the queue is drained, so several losses in one go cost one rescan.
    if (overflowed_) {
        rescanAfterOverflow(now);
    }
}

void FileSystemEventStream::processRecords(const char* data, size_t size, double now)
{
    size_t offset = 0;
    while (offset < size) {
        inotify_event header;
        if (size - offset < sizeof header) {
            overflowed_ = true;  // a record cut short: something was lost
            break;
        }
        // Copied out: the buffer gives no alignment for the header.
        std::memcpy(&header, data + offset, sizeof header);
        // Compared by subtraction from what is left, so that a huge length cannot overflow a sum
        // and pass.
        if (header.len > size - offset - sizeof header) {
            overflowed_ = true;
            break;
        }
        const char* name = data + offset + sizeof header;
        // The kernel pads names with zero bytes: "a.txt" may come with len = 16, and strnlen cuts
        // it to 5 characters. offset still moves by the full 16 plus the header.
        const std::string entry(name, ::strnlen(name, header.len));
        offset += sizeof header + header.len;
        if (header.mask & IN_Q_OVERFLOW) {
            overflowed_ = true;
            // An overflow record belongs to no watch, so it must not reach handle.
            continue;
        }
        handle(header.wd, header.mask, entry, now);
    }
}

void FileSystemEventStream::processRecordsForTesting(const char* data, size_t size, double now)
{
    processRecords(data, size, now);
    if (overflowed_) {
        rescanAfterOverflow(now);
    }
}

void FileSystemEventStream::handle(int wd, uint32_t mask, const std::string& entry, double now)
{
    const auto found = nodes_.find(wd);
    if (found == nodes_.end()) {
        return;  // a watch already given up
    }
    // The kernel sends this when a watch is gone, whether removed, deleted or unmounted. The
    // descriptor is cleared from the node table and from each root, so that nothing refers to a
    // dead watch.
    if (mask & IN_IGNORED) {
        nodes_.erase(found);
        for (Root& root : roots_) {
            if (root.wd == wd) {
                root.wd = -1;
            }
            if (root.parentWd == wd) {
                root.parentWd = -1;
            }
            std::erase(root.ancestorWds, wd);
        }
        return;
    }
    const Node node = found->second;  // handling may change the table

    if (!entry.empty()) {
        for (Root& root : roots_) {
            // The parent reports all its entries; the ones that bear a root's name matter here.
            if (root.parentWd != wd || root.name != entry) {
                continue;
            }
            if (mask & (IN_MOVED_FROM | IN_DELETE)) {
                noteRootChanged(root, now);
            }
            // Only a folder can take the root's place; a plain file of that name starts no
            // watching.
            if ((mask & (IN_CREATE | IN_MOVED_TO)) && (mask & IN_ISDIR)) {
                // Back at its place: watched again, and all of it is new.
                noteRootChanged(root, now);
                watchRoot(root);
                note(root.path, kMustScanSubDirs, now);
                reportWatchLimit();
            }
        }
    }
    if (mask & kSelfMask) {
        // A move of the root or of a folder above it makes the root's path lead elsewhere, so each
        // root that depends on this descriptor is told.
        for (const Root& root : roots_) {
            if (root.wd == wd || root.parentWd == wd ||
                std::find(root.ancestorWds.begin(), root.ancestorWds.end(), wd) != root.ancestorWds.end()) {
                noteRootChanged(root, now);
            }
        }
    }
    // Nodes kept for parents and ancestors alone end here; ordinary changes in them are not
    // reported.
    if (!node.tree) {
        return;
    }
    if (mask & IN_UNMOUNT) {
        note(node.path, kUnmount, now);
    }
    // Records about the folder itself carry no name and were dealt with above.
    if (entry.empty() || !(mask & kEntryMask)) {
        return;
    }
    // The event names the folder, not the entry, so many changed files in one folder become one
    // event.
    note(node.path, 0, now);
    if (!(mask & IN_ISDIR)) {
        return;
    }
    const std::string child = join(node.path, entry);
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
        watchTree(child, node.device);
        // Entries made inside before the watch was set gave no record, so the new folder has to be
        // scanned with all below it.
        note(child, kMustScanSubDirs, now);
        reportWatchLimit();
    } else if ((mask & IN_MOVED_FROM) && !isRoot(child)) {
        // A moved folder keeps its watches, which would go on reporting under the old path. A
        // deleted one needs nothing here, since the kernel drops its watch and sends IN_IGNORED.
        forgetTree(child);
    }
}

void FileSystemEventStream::rescanAfterOverflow(double now)
{
    overflowed_ = false;
    // Folders made while events were lost have no watch yet: watch again,
    // then rescan every root.
    for (Root& root : roots_) {
        if (root.wd >= 0 || ::access(root.path.c_str(), F_OK) == 0) {
            watchRoot(root);
        }
        // Noted even for a root that is missing now, since its disappearance may be among the lost
        // records.
        note(root.path, kMustScanSubDirs, now);
    }
    reportWatchLimit();
}

void FileSystemEventStream::note(const std::string& path, uint32_t flags, double now)
{
    Pending& pending = gathered_[path];
    // Flags add up, so a scan request is not lost when a plain change of the same folder follows.
    pending.flags |= flags;
    // The latest change's id: an analysis that began before it has not seen it.
    pending.id = ids_.issue(now);
    arm(now + latency_);
}

void FileSystemEventStream::noteRootChanged(const Root& root, double now)
{
    for (const FileSystemEvent& event : special_) {
        if (event.path == root.path && (event.flags & kRootChanged)) {
            return;  // one per root and delivery
        }
    }
    special_.push_back({root.path, kRootChanged, ids_.issue(now)});
    arm(now + latency_);
}

void FileSystemEventStream::arm(double when)
{
    // The earliest time wins, so steady changes cannot put delivery off for ever: with a latency
    // of 2, changes at 10 and 11 are both delivered at 12.
    if (!deliverAt_ || when < *deliverAt_) {
        deliverAt_ = when;
    }
}

std::vector<FileSystemEvent> FileSystemEventStream::takeDueEvents(double now)
{
    if (!deliverAt_ || now < *deliverAt_) {
        return {};
    }
    std::vector<FileSystemEvent> events = std::move(special_);
    special_.clear();
    events.reserve(events.size() + gathered_.size());
    for (auto& [path, pending] : gathered_) {
        events.push_back({path, pending.flags, pending.id});
    }
    gathered_.clear();
    // Disarmed until the next note, root change or startFrom sets a new time.
    deliverAt_.reset();
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (!events.empty()) {
        // After the sort the last event has the highest id; startFrom compares it with the
        // caller's resume point.
        lastDelivered_ = events.back().id;
    }
    return events;
}

std::vector<std::string> FileSystemEventStream::notFullyWatchedRoots() const
{
    std::vector<std::string> result;
    // Nested roots are judged one by one: an unwatched folder below both the outer and the inner
    // root marks both.
    for (const std::string& root : rootPaths_) {
        const bool partial = std::any_of(unwatchedFolders_.begin(), unwatchedFolders_.end(),
                                         [&](const std::string& folder) { return holds(root, folder); });
        if (partial) {
            result.push_back(root);
        }
    }
    return result;
}

void FileSystemEventStream::reportWatchLimit()
{
    const std::vector<std::string> partial = notFullyWatchedRoots();
    if (partial.empty()) {
        return;
    }
    std::string list;
    for (const std::string& root : partial) {
        list += (list.empty() ? "" : ", ") + root;
    }
    std::lock_guard lock(g_limitMutex);
    // Repeated for a different list of roots, but not for the same one twice in a row. The lock
    // covers the comparison and the update, so two streams cannot both log one list.
    if (list == g_limitReported) {
        return;
    }
    g_limitReported = list;
    CRLog("The limit of inotify watches was reached (fs.inotify.max_user_watches = %s): changes in %s are found "
          "only by the periodic sweep. To watch them fully, raise the limit, e.g. \"sysctl "
          "fs.inotify.max_user_watches=524288\" (and in /etc/sysctl.d/ to keep it).",
          currentWatchLimit().c_str(), list.c_str());
}

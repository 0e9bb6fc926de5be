#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// Where the real files of a folder under a view are. A view mounts over the
// folder itself, so the folder's own path leads into the view, where the
// layout is invisible and nothing can be compressed; the real files are
// reached through a descriptor of the real folder that the view hands over,
// as "/proc/self/fd/N/relative/path" (every lookup from there stays beneath
// the mount). Watching, analysis and compression work on real paths; the
// history, messages, notices, the status and the watchdog record use the
// folder's own path. This is the one place that turns one into the other.
// A folder without a view maps to itself. Any thread.
class CRRealFolderMap {
public:
    static CRRealFolderMap& shared();

    // The folder's real files are reached through realFolderFd from now on
    // (the map owns it). A descriptor of the same real folder as the one
    // already attached is closed and the old one kept, so that real paths
    // handed out stay valid; answers whether the real path changed.
    bool attach(const std::string& folder, int realFolderFd);
    // Stops mapping the folder. Its descriptor is kept open (not reused for
    // another file) so that a real path still queued somewhere can never
    // lead into something else.
    void detach(const std::string& folder);
    bool isAttached(const std::string& folder) const;
    std::vector<std::string> attachedFolders() const;

    // The real path of a path at or under an attached folder, else the path.
    std::string realPathFor(const std::string& path) const;
    // The folder's own path of a real path, else the path.
    std::string ownPathFor(const std::string& path) const;
    // The text with every real folder's path in it ("/proc/self/fd/N", as a
    // whole path component) replaced by the folder's own: for log lines,
    // which must name the files users know.
    std::string ownPathsIn(const std::string& text) const;
    // The path with links, "." and ".." resolved, as realpath(3) does, but
    // kept beneath the views: a real path stays real. False when the path
    // cannot be resolved.
    bool resolvedPath(const std::string& path, std::string& resolved) const;

    // After a file beneath a view was replaced or changed (a swap, an
    // expansion, a repair): tells the view, so that programs see the file
    // as it is now (the view lets the kernel keep names and attributes for
    // long). realPath: a real path under an attached folder; nothing is
    // done for any other. Answers 0 or the view's errno.
    int tellViewOfChange(const std::string& realPath) const;
    // The same for many files at once: one message to each view that holds
    // any of them. Answers 0 or the first view's errno.
    int tellViewsOfChanges(const std::vector<std::string>& realPaths) const;

    // lstat(2), except that a real folder given as /proc/self/fd/N is the
    // folder it leads to, not the link: walks begin at such roots.
    static int statusOf(const std::string& path, struct stat& status);

    // For a path recorded before a restart: attaches the live view holding
    // it (if a view is mounted there and answers), and answers its real
    // path. A dead view is detached lazily first, so that the path leads to
    // the real file again.
    std::string attachViewHolding(const std::string& path);

    // Forgets every mapping (tests).
    void resetForTesting();

private:
    struct Entry {
        int fd = -1;
        std::string real;  // "/proc/self/fd/N"
    };
    static bool holds(const std::string& folder, const std::string& path);

    mutable std::mutex lock_;
    std::map<std::string, Entry> byFolder_;
    std::vector<int> retired_;
};

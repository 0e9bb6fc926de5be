#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CRClock.h"

// Keeps a view mounted over every watched folder that wants one (all but
// those added with --no-view), each as its own process, so that a restart
// or crash of the helper leaves the folders usable. Every kCheckInterval a
// view that died is detached lazily and mounted again; a folder that leaves
// the list has its view taken off. The real folder of each mounted view is
// attached to the real-folder map, so that watching and compression reach
// the real files. Nothing happens until the helper enables it, so programs
// and tests that only use the watcher never mount anything. Main thread.
class CRViewSupervisor {
public:
    static constexpr double kCheckInterval = 5.0;

    static CRViewSupervisor& shared();

    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }

    // The watched folders (their own paths). Mounts, attaches and takes
    // views off at once; answers whether a folder's real path changed.
    bool superviseFolders(const std::vector<std::string>& folders);
    // One look at every supervised view; answers whether a real path changed.
    bool check();
    // Told when a check changed a folder's real path (the watcher must
    // then watch the new real folder).
    void setRealFoldersChangedHandler(std::function<void()> handler) { changed_ = std::move(handler); }

    // Folders that left the watch list but whose files are being expanded:
    // their views stay (beneath them the real files are reached) until
    // they leave this list too.
    void setFoldersBeingExpanded(const std::vector<std::string>& folders);

    // Folders whose views this helper keeps mounted.
    const std::set<std::string>& supervisedFolders() const { return supervised_; }

private:
    CRViewSupervisor() = default;
    bool wantsView(const std::string& folder) const;
    bool ensureMounted(const std::string& folder);
    bool attachRealFolder(const std::string& folder);
    void scheduleCheck();

    bool enabled_ = false;
    std::vector<std::string> folders_;
    std::vector<std::string> expanding_;
    std::set<std::string> supervised_;
    std::set<std::string> failing_;  // logged once until they mount again
    std::function<void()> changed_;
    CRClock::TimerId timer_ = 0;
    CRClock* timerClock_ = nullptr;
};

/*
 * Keeps the set of mounted views in step with the folder list and the settings. superviseFolders
 * makes a full pass: it drops what no longer belongs, mounts or attaches the rest, then arms a
 * timer whose check looks again at the supervised folders alone. Both go through ensureMounted,
 * which starts a view if needed and passes the descriptor received from its socket to
 * CRRealFolderMap. The boolean handed up through these calls means that a folder's real path
 * changed.
 */
#include "CRViewSupervisor.h"

#include <unistd.h>

#include <algorithm>

#include "CRDefaultsController.h"
#include "CRRealFolderMap.h"
#include "SystemLog.h"
#include "ViewControlSocket.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"

namespace {

// Each failed try sleeps on the calling thread, so a view that never answers holds up its caller
// for 50 x 20 ms.
constexpr int kAnswerAttempts = 50;
constexpr useconds_t kAnswerPause = 20000;  // 1 s in all

}  // namespace

CRViewSupervisor& CRViewSupervisor::shared()
{
    static CRViewSupervisor* supervisor = new CRViewSupervisor;
    return *supervisor;
}

void CRViewSupervisor::setEnabled(bool enabled)
{
    enabled_ = enabled;
    // A timer id means something only to the clock that issued it, so it is cancelled only if that
    // clock is still the current one. Views already mounted stay mounted.
    if (!enabled && timer_ != 0 && timerClock_ == &CRClock::current()) {
        CRClock::current().cancel(timer_);
    }
    if (!enabled) {
        timer_ = 0;
        timerClock_ = nullptr;
    }
}

bool CRViewSupervisor::wantsView(const std::string& folder) const
{
    return !CRDefaultsController::sharedDefaultsController().folderHasNoView(folder);
}

bool CRViewSupervisor::superviseFolders(const std::vector<std::string>& folders)
{
    if (!enabled_) {
        return false;
    }
    CRDefaultsController::sharedDefaultsController().reload();
    // Kept for setFoldersBeingExpanded, which passes folders_ itself back in; assigning a vector
    // to itself leaves it as it was.
    folders_ = folders;
    std::vector<std::string> all = folders;
    for (const std::string& folder : expanding_) {
        // Watched A, B and expanding B, C give A, B, C, so no folder is handled twice.
        if (std::find(all.begin(), all.end(), folder) == all.end()) {
            all.push_back(folder);
        }
    }
    const std::set<std::string> listed(all.begin(), all.end());
    CRRealFolderMap& map = CRRealFolderMap::shared();
    // Views of folders that left the list, or that now want none, go.
    for (auto it = supervised_.begin(); it != supervised_.end();) {
        if (listed.count(*it) == 0 || !wantsView(*it)) {
            std::string message;
            if (ViewLauncher::stop(*it, &message) != 0) {
                // A failed stop is only logged: the folder is forgotten below all the same, and
                // later checks do not retry it.
                CRLog("Could not take the view off %s: %s", it->c_str(), message.c_str());
            }
            map.detach(*it);
            failing_.erase(*it);
            it = supervised_.erase(it);
        } else {
            ++it;
        }
    }
    // Catches attachments that supervised_ does not know, such as those of views mounted by hand.
    for (const std::string& folder : map.attachedFolders()) {
        if (listed.count(folder) == 0) {
            map.detach(folder);
        }
    }
    bool changed = false;
    for (const std::string& folder : all) {
        if (wantsView(folder)) {
            // Entered before the mount is tried, so that a folder whose mount fails is tried again
            // at each check.
            supervised_.insert(folder);
            changed |= ensureMounted(folder);
        } else if (ViewMountState::isMountedAt(folder) && !ViewMountState::isDeadAt(folder)) {
            // Mounted by hand (`crambler mount`): not ours to keep, but its
            // real files are still only reachable beneath it.
            changed |= attachRealFolder(folder);
        } else if (map.isAttached(folder)) {
            map.detach(folder);
            changed = true;
        }
    }
    scheduleCheck();
    return changed;
}

void CRViewSupervisor::setFoldersBeingExpanded(const std::vector<std::string>& folders)
{
    if (folders == expanding_) {
        return;
    }
    expanding_ = folders;
    // The pass must stand first in the condition: it has to run even when no handler is set.
    if (superviseFolders(folders_) && changed_) {
        changed_();
    }
}

bool CRViewSupervisor::ensureMounted(const std::string& folder)
{
    const bool mounted = ViewMountState::isMountedAt(folder);
    const bool dead = mounted && ViewMountState::isDeadAt(folder);
    // The usual case at a check: alive and attached, so nothing is started or received.
    if (mounted && !dead && CRRealFolderMap::shared().isAttached(folder)) {
        return false;
    }
    if (!mounted || dead) {
        if (mounted) {
            CRLog("The view of %s has died; mounting it again", folder.c_str());
        }
        std::string message;
        if (ViewLauncher::start(folder, &message) != 0) {
            // insert() reports true only for a folder not yet in the set, which keeps a lasting
            // failure from being logged every five seconds.
            if (failing_.insert(folder).second) {
                CRLog("Could not mount the view of %s: %s", folder.c_str(), message.c_str());
            }
            // Watched as it is: without a view its own path is the real one.
            if (CRRealFolderMap::shared().isAttached(folder) && !ViewMountState::isMountedAt(folder)) {
                CRRealFolderMap::shared().detach(folder);
                return true;
            }
            return false;
        }
        failing_.erase(folder);
        // A view just started may begin answering on its socket a moment
        // after its mount is in place.
        for (int attempt = 0; attempt < kAnswerAttempts; ++attempt) {
            int fd = -1;
            if (ViewControlSocket::receiveRealFolder(folder, fd) == 0) {
                return CRRealFolderMap::shared().attach(folder, fd);
            }
            ::usleep(kAnswerPause);
        }
    }
    // Reached by a live view not yet attached, and by a new one that stayed silent through every
    // attempt; this last try logs the error.
    return attachRealFolder(folder);
}

bool CRViewSupervisor::attachRealFolder(const std::string& folder)
{
    int fd = -1;
    const int error = ViewControlSocket::receiveRealFolder(folder, fd);
    if (error != 0) {
        if (failing_.insert(folder).second) {
            CRLog("The view of %s does not hand over its folder: error %d", folder.c_str(), error);
        }
        return false;
    }
    return CRRealFolderMap::shared().attach(folder, fd);
}

bool CRViewSupervisor::check()
{
    if (!enabled_) {
        return false;
    }
    bool changed = false;
    for (const std::string& folder : supervised_) {
        changed |= ensureMounted(folder);
    }
    // Called after the loop, because a handler that calls superviseFolders may change supervised_,
    // which must not happen during the iteration.
    if (changed && changed_) {
        changed_();
    }
    return changed;
}

void CRViewSupervisor::scheduleCheck()
{
    CRClock& clock = CRClock::current();
    if (timer_ != 0 && timerClock_ == &clock) {
        clock.cancel(timer_);
    }
    timerClock_ = &clock;
    timer_ = clock.scheduleOnMainThread(kCheckInterval, [this] {
        // Cleared first, as this timer has fired. If the handler run by check() arms another,
        // scheduleCheck() cancels and replaces it, so one timer remains.
        timer_ = 0;
        check();
        scheduleCheck();
    });
}

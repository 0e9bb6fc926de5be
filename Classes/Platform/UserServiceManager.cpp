/*
 * Finds out whether a process belongs to a service unit, and restarts units of the user's manager
 * by running systemctl. Membership is read from a cgroup listing alone, without asking the
 * manager.
 */
#include "UserServiceManager.h"

#include <fstream>

#include "ProgramRun.h"
#include "ViewLauncher.h"

namespace {
constexpr double kCommandTimeLimit = 10.0;
}  // namespace

bool UserServiceManager::isRunning() { return ViewLauncher::hasUserManager(); }

bool UserServiceManager::processRunsInUnit(const std::string& unit, const std::string& cgroupFile)
{
    if (unit.empty()) {
        return false;
    }
    // Lines "ID:CONTROLLERS:PATH"; the manager names a service's group after
    // the unit, in the unified hierarchy or its own named one.
    std::ifstream lines(cgroupFile);
    std::string line;
    // The slash makes the whole last component match: "a.service" does not match a group
    // "ba.service".
    const std::string ending = "/" + unit;
    while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // In "0::/x/foo.service" the controllers are empty, which marks the unified hierarchy;
        // groups of other hierarchies say nothing about the unit.
        if (!controllers.empty() && controllers != "name=systemd") {
            continue;
        }
        const std::string path = line.substr(second + 1);
        if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
            return true;
        }
    }
    return false;
}

bool UserServiceManager::restartUnitWithoutWaiting(const std::string& unit)
{
    const std::string systemctl = ProgramRun::findInPath("systemctl");
    if (systemctl.empty()) {
        return false;
    }
    // Status 0 tells that the restart was queued, not that the unit came up again.
    return ProgramRun::run({systemctl, "--user", "--no-block", "restart", unit}, kCommandTimeLimit, false).status == 0;
}

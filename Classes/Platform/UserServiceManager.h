#pragma once

#include <string>

// The user's service manager (systemd --user), reached with systemctl over
// its private socket, as the views' units are. A program it runs as a
// service is stopped with its unit, children and all, and a clean exit is
// not followed by a start: such a program restarts through the manager.
class UserServiceManager {
public:
    // Whether a manager runs for this user and systemctl is there.
    static bool isRunning();
    // Whether the process whose control groups the file lists (the kernel's
    // /proc/PID/cgroup) runs in the service unit of this name.
    static bool processRunsInUnit(const std::string& unit, const std::string& cgroupFile = "/proc/self/cgroup");
    // Queues a restart (a stop, then a start) of the unit; true once the
    // manager took it. Does not wait for it: the caller may be the unit's
    // own process, which the restart stops.
    static bool restartUnitWithoutWaiting(const std::string& unit);
};

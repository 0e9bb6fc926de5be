/*
 * Brings a folder's view up or down by running other programs, and judges the outcome by the mount
 * table as well as by exit status. Starting first clears a dead mount, then tries the systemd user
 * instance, then falls back to running cramblefs directly. Stopping asks systemd first and then
 * detaches whatever view is still mounted, so both directions share the same lazy detach. Failures
 * come back as errno values, with a reason in the optional message. The only shared state is the
 * program path set for tests, kept under a lock.
 */
#include "ViewLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ProgramRun.h"
#include "UnitNameEscape.h"
#include "ViewMountState.h"

namespace {

constexpr double kCommandTimeLimit = 30.0;

std::mutex g_programLock;
std::string g_programForTesting;

// Command output usually ends in a newline; stripping it lets callers treat blank output as empty
// and put their own text in its place.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void setMessage(std::string* message, const std::string& text)
{
    if (message) {
        *message = text;
    }
}

}  // namespace

std::string ViewLauncher::unitNameFor(const std::string& folder)
{
    return "cramblefs@" + UnitNameEscape::escapePath(folder) + ".service";
}

void ViewLauncher::setProgramPathForTesting(const std::string& path)
{
    std::lock_guard lock(g_programLock);
    g_programForTesting = path;
}

std::string ViewLauncher::programPath()
{
    {
        std::lock_guard lock(g_programLock);
        if (!g_programForTesting.empty()) {
            return g_programForTesting;
        }
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    // A program in /usr/lib/crambler/helper finds /usr/bin/cramblefs by the second path: three
    // steps up lead to /usr. The first executable match wins, so a copy beside the program goes
    // before the installed one.
    for (const char* relative : {"cramblefs", "../../../bin/cramblefs"}) {
        const std::filesystem::path candidate = self.parent_path() / relative;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return std::filesystem::weakly_canonical(candidate, error).string();
        }
    }
    return {};
}

bool ViewLauncher::hasUserManager()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') {
        return false;
    }
    struct stat status {};
    const std::string manager = std::string(runtime) + "/systemd/private";
    // Both are needed: the manager's socket shows that one was set up for this user, and without
    // systemctl it could not be asked.
    return ::stat(manager.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
           !ProgramRun::findInPath("systemctl").empty();
}

int ViewLauncher::start(const std::string& folder, std::string* message)
{
    if (ViewMountState::isMountedAt(folder)) {
        if (!ViewMountState::isDeadAt(folder)) {
            return 0;
        }
        // A view that died leaves its mount behind, failing every access.
        if (const int error = detachLazily(folder, message)) {
            return error;
        }
    }
    std::string reason;
    if (hasUserManager()) {
        const auto run = ProgramRun::run({ProgramRun::findInPath("systemctl"), "--user", "start", unitNameFor(folder)},
                                         kStartTimeLimit, false);
        // Exit status 0 alone does not count as started: the view must also be the topmost mount
        // at the folder, or the direct run below is tried.
        if (run.status == 0 && ViewMountState::isMountedAt(folder)) {
            return 0;
        }
        // The template may not be installed (a build run in place): the
        // view then runs on its own.
        reason = trimmed(run.errorOutput);
    }
    const std::string program = programPath();
    if (program.empty()) {
        setMessage(message, "the program cramblefs was not found");
        return ENOENT;
    }
    const auto run = ProgramRun::run({program, folder}, kStartTimeLimit, true);
    if (run.status == 0 && ViewMountState::isMountedAt(folder)) {
        return 0;
    }
    reason = trimmed(run.errorOutput);
    setMessage(message, reason.empty() ? "cramblefs did not mount the folder" : reason);
    // EIO says the program ran but left no view in place, ENOENT that it could not be run at all.
    return run.started ? EIO : ENOENT;
}

int ViewLauncher::stop(const std::string& folder, std::string* message)
{
    if (hasUserManager()) {
        // Inactive or unknown instances are no error: the mount decides.
        ProgramRun::run({ProgramRun::findInPath("systemctl"), "--user", "stop", unitNameFor(folder)},
                        kCommandTimeLimit, false);
    }
    return detachLazily(folder, message);
}

int ViewLauncher::detachLazily(const std::string& folder, std::string* message)
{
    // This check keeps another file system mounted at the folder from being detached, and makes a
    // second stop succeed.
    if (!ViewMountState::isMountedAt(folder)) {
        return 0;
    }
    const std::string fusermount = ProgramRun::findInPath("fusermount3");
    if (fusermount.empty()) {
        setMessage(message, "the program fusermount3 was not found");
        return ENOENT;
    }
    const auto run = ProgramRun::run({fusermount, "-uz", folder}, kCommandTimeLimit, false);
    // A failed command still counts as success once the view is gone, for instance when something
    // else detached it in between.
    if (run.status == 0 || !ViewMountState::isMountedAt(folder)) {
        return 0;
    }
    const std::string reason = trimmed(run.errorOutput);
    setMessage(message, reason.empty() ? "fusermount3 could not detach the folder" : reason);
    return EBUSY;
}

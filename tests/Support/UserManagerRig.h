#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ScopedEnvironment;

// A user's service manager (`systemd --user`) of a test's own, in a mount
// namespace where it takes the machine for one booted with systemd (a
// /run/systemd/system of its own), with the units a test installs. Ended,
// with every unit it runs, when the rig goes.
class UserManagerRig {
public:
    enum class Namespace {
        // The manager alone enters a new one: the test keeps the machine's.
        OwnChild,
        // The test process enters it first, so the mounts the units make are
        // the test's too; XDG_RUNTIME_DIR then names the manager's for the
        // test's own calls, until the rig goes.
        ThisProcess,
    };
    struct Run {
        int status = -1;  // -1 when not started or killed
        std::string out;  // without the last newline
    };

    // units: file names and texts. environment: added to the manager's.
    UserManagerRig(const std::string& root, const std::vector<std::pair<std::string, std::string>>& units,
                   Namespace where, const std::vector<std::string>& environment = {});
    ~UserManagerRig();
    UserManagerRig(const UserManagerRig&) = delete;
    UserManagerRig& operator=(const UserManagerRig&) = delete;

    // Why no manager runs; empty once it does.
    const std::string& why() const { return why_; }
    std::string runtime() const { return root_ + "/run"; }
    std::string log() const;
    const std::vector<std::string>& environment() const { return environment_; }

    // `systemctl --user ARGUMENTS...` against this manager, for at most the
    // given time; whileWaiting, when given, runs between looks (a test
    // that answers a bus meanwhile).
    Run systemctl(std::vector<std::string> arguments, int seconds = 60,
                  const std::function<void()>& whileWaiting = {}) const;
    std::string property(const std::string& unit, const std::string& name) const;

    // A program run to its end with exactly this environment; its status
    // and standard output.
    static Run run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   int seconds, const std::function<void()>& whileWaiting = {});
    // The manager's program here; empty where systemd is not installed.
    static std::string managerProgram();

private:
    bool enterNamespace(Namespace where);
    void waitUntilAnswering();

    std::string root_;
    std::string why_;
    std::vector<std::string> environment_;
    std::unique_ptr<ScopedEnvironment> runtimeVariable_;
    pid_t pid_ = -1;
};

#pragma once

#include <string>

// Starts and stops the view of a folder. Where a systemd user manager runs,
// the view is the instance "cramblefs@<folder escaped>.service" of the
// installed template; otherwise (or when the template is not installed)
// `cramblefs FOLDER` runs in a session of its own. Either way the view is
// its own process, so that the starter may end, or crash, while programs
// keep using the folder. Stopping detaches lazily: programs with files
// open keep them until they close, and a busy folder does not fail the stop.
class ViewLauncher {
public:
    static constexpr double kStartTimeLimit = 30.0;

    // The instance of the view template for folder.
    static std::string unitNameFor(const std::string& folder);
    // The cramblefs program: beside the running program, else in the
    // installation's bin folder (the helper lies in lib/crambler/helper);
    // empty when none is found.
    static std::string programPath();
    // Tests point it at their build; empty goes back to looking.
    static void setProgramPathForTesting(const std::string& path);
    // Whether a user manager answers for this session.
    static bool hasUserManager();

    // Mounts the view and waits until it is in place. 0 once a view is
    // mounted at folder (also when one was already), else an errno with
    // the reason in message. A dead view is detached first.
    static int start(const std::string& folder, std::string* message = nullptr);
    // Detaches the view lazily and ends its service instance; 0 also when
    // none was mounted. Only a view is ever detached.
    static int stop(const std::string& folder, std::string* message = nullptr);
    // `fusermount3 -uz folder`, when a view is mounted there.
    static int detachLazily(const std::string& folder, std::string* message = nullptr);
};

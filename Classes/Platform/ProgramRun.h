#pragma once

#include <string>
#include <vector>

// Runs a program to its end: standard input and output on /dev/null, its
// error output kept for the caller, no descriptor of ours inherited. A
// program given its own session outlives our process group, which is how a
// view started by the helper survives the helper. A program still running
// at the time limit is killed.
class ProgramRun {
public:
    struct Result {
        bool started = false;
        int status = -1;  // the exit status; -1 when killed by a signal or not started
        std::string errorOutput;
    };

    static Result run(const std::vector<std::string>& arguments, double timeLimitSeconds, bool ownSession);
    // The first executable of the name in the folders of PATH, else in
    // /usr/bin and /bin; empty when none is.
    static std::string findInPath(const std::string& name);
};

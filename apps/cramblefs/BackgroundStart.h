#pragma once

// Runs the rest of the program in the background: the command returns only
// once the child says the view serves (exit 0) or why it could not (its
// message on the command's own error output, exit 1), so that whoever
// started it can use the folder as soon as it returns.
class BackgroundStart {
public:
    // In the parent this never returns; in the child it answers true, or
    // false when no child could be made.
    bool detach();
    // The child is serving: the parent exits 0, and the child lets go of the
    // terminal (its output goes to /dev/null, it leaves the working folder).
    void ready();
    // The child could not start; the parent exits 1.
    void failed();

private:
    int pipe_ = -1;
};

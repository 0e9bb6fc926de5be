#pragma once

#include <sys/types.h>

#include <string>

class TransparentView;

// Keeps a mounted view alive across the death of the process that serves
// it. The keeper holds the mount's FUSE connection, the real folder and the
// view's tables, and runs the serving process as its child
// (`cramblefs --serve`), handing it all three; when that child dies the
// kernel keeps the mount (a descriptor of the connection is still open), so
// the folder never shows its raw files, and the keeper starts another that
// takes over where the first stood. The keeper itself does nothing that
// could fail on a file's contents.
class ViewKeeper {
public:
    // Before any thread starts: the signals the keeper waits for are
    // blocked in every thread, so that they reach only its wait.
    static void blockSignals();
    // view: mounted by this process. Returns when the mount is gone (or the
    // keeper was told to stop, and has unmounted); the exit status.
    static int keep(TransparentView& view, const std::string& folder, bool debug);

    // The descriptor numbers a serving process finds its inheritance at.
    static constexpr int kConnection = 3;
    static constexpr int kRealFolder = 4;
    static constexpr int kTables = 5;
};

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
// could fail on a file's contents; should it die alone, the serving process
// becomes the keeper (see watchKeeper). docs/view-lifetime.md tells more.
class ViewKeeper {
public:
    // Before any thread starts: the signals the keeper waits for are
    // blocked in every thread, so that they reach only its wait.
    static void blockSignals();
    // view: mounted by this process. Returns when the mount is gone (or the
    // keeper was told to stop, and has unmounted); the exit status.
    // stored: the service manager keeps the mount's descriptors (see
    // serving processes' kStoredOption).
    static int keep(TransparentView& view, const std::string& folder, bool debug, bool stored);
    // Whether the kernel still has the mount of a connection: it reports
    // an error once unmounted (or aborted).
    static bool connectionAlive(int connection);

    // In a serving process: should its keeper die (killed alone), it
    // becomes the keeper itself (`cramblefs --keep`), so that the mount
    // stays kept.
    static void watchKeeper(TransparentView& view, const std::string& folder);

    // The descriptor numbers a serving process finds its inheritance at,
    // and the one that reads end-of-file once its keeper is gone.
    static constexpr int kConnection = 3;
    static constexpr int kRealFolder = 4;
    static constexpr int kTables = 5;
    static constexpr int kKeeperAlive = 6;
    // Tells a serving process that the service manager keeps the mount's
    // descriptors and starts the view again should its keeper die: it does
    // not become the keeper then.
    static constexpr const char* kStoredOption = "--stored";
};

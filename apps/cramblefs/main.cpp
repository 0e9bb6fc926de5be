// cramblefs: serves a folder of compressed files over itself, so that every
// program reads and writes them as plain files.

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "BackgroundStart.h"
#include "ServiceDescriptorStore.h"
#include "ServiceReadiness.h"
#include "TransparentView.h"
#include "ViewControlSocket.h"
#include "ViewKeeper.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"
#include "ViewSharing.h"

namespace {

const char kUsage[] =
    "usage: cramblefs [-f] [-d] FOLDER\n"
    "\n"
    "Mounts a view over FOLDER itself in which every file stored compressed by\n"
    "crambler reads and writes as the plain file it holds: reads decompress on\n"
    "the fly, `ls -l` shows the original size and `du` the space really used,\n"
    "and a program that opens a compressed file for writing gets it expanded\n"
    "first. Nothing is moved: when the view is unmounted the folder holds its\n"
    "compressed files as before.\n"
    "\n"
    "Every user the folder's permissions admit may use the view where FUSE\n"
    "allows it: always for root, for other users only with a line\n"
    "user_allow_other in /etc/fuse.conf; otherwise only you can.\n"
    "\n"
    "The crambler helper mounts a view over every folder it watches; use\n"
    "cramblefs directly, or `crambler mount FOLDER`, for a folder it does not.\n"
    "\n"
    "  -f, --foreground  stay in the foreground (implied when started by a\n"
    "                    service manager that waits for readiness)\n"
    "  -d, --debug       print every request (implies -f)\n"
    "  -h, --help        show this text\n"
    "  -V, --version     show the version\n"
    "\n"
    "Unmount with `fusermount3 -u FOLDER` (`-uz` while files are still open),\n"
    "`crambler unmount FOLDER`, or by ending the process (SIGTERM).\n";

// Descriptors of the real files, of clients' open files and of folders
// kept: as many as the system lets this user have.
void raiseOpenFileLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The names the keeper's descriptors go by in the service manager's store.
constexpr const char* kStoredConnection = "connection";
constexpr const char* kStoredFolder = "folder";
constexpr const char* kStoredTables = "tables";

// cramblefs --serve CONNECTION REALFOLDER TABLES [-d] [--stored] FOLDER:
// the process a keeper runs to serve its mount (see ViewKeeper); not for
// users.
int serveForKeeper(int argc, char** argv)
{
    if (argc < 6) {
        return 2;
    }
    bool debug = false;
    bool stored = false;
    for (int i = 5; i < argc - 1; ++i) {
        debug = debug || std::strcmp(argv[i], "-d") == 0;
        stored = stored || std::strcmp(argv[i], ViewKeeper::kStoredOption) == 0;
    }
    TransparentView view;
    std::string message;
    if (view.takeOver(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), debug, message) != 0) {
        std::fprintf(stderr, "cramblefs: %s\n", message.c_str());
        return 1;
    }
    // Where the service manager keeps the mount's descriptors, it starts
    // the view again should the keeper die, and the new keeper takes the
    // mount up: this process serves until it is stopped with the rest.
    if (!stored) {
        ViewKeeper::watchKeeper(view, argv[argc - 1]);
    }
    return view.serve();
}

// Keeps a mount this process did not make, offering the folder to the
// helper as the keeper that made it did. started: this process is the
// service's main one, which the manager waits for.
int keepTakenUp(TransparentView& view, const std::string& folder, bool started)
{
    ViewKeeper::blockSignals();
    ViewControlSocket control;
    control.setChangeListener([&view](const std::string& path) { return view.tellKernelChanged(path); });
    if (const int error = control.start(folder, view.realFolderDescriptor()); error != 0) {
        // Keeping the mount matters more than offering the folder.
        std::fprintf(stderr, "cramblefs: cannot offer the folder: %s\n", std::strerror(error));
    }
    if (started) {
        ServiceReadiness::notifyReady();
    }
    const int result = ViewKeeper::keep(view, folder, false, false);
    control.stop();
    return result;
}

// cramblefs --keep CONNECTION REALFOLDER TABLES FOLDER: a serving process
// whose keeper died becomes the keeper (see ViewKeeper); not for users.
int keepForKeeper(int argc, char** argv)
{
    if (argc != 6) {
        return 2;
    }
    const std::string folder = argv[5];
    TransparentView view;
    std::string message;
    if (view.keepHandedOver(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), folder, message) != 0) {
        std::fprintf(stderr, "cramblefs: %s\n", message.c_str());
        return 1;
    }
    return keepTakenUp(view, folder, false);
}

// A start by the service manager after every process of the view died
// (killed together, or the keeper alone): the manager kept the mount's
// connection, so the mount stayed and requests wait in the kernel. This
// process keeps it as the dead keeper did, and its serving process takes
// over. -1 when what was kept is no mount of folder now (unmounted
// meanwhile): then it is dropped, and the folder is mounted anew.
int keepStored(std::map<std::string, int>& stored, const std::string& folder)
{
    const auto take = [&](const char* name) {
        auto found = stored.find(name);
        const int fd = found == stored.end() ? -1 : found->second;
        if (found != stored.end()) {
            stored.erase(found);
        }
        return fd;
    };
    const int connection = take(kStoredConnection);
    const int realFolder = take(kStoredFolder);
    const int tables = take(kStoredTables);
    for (auto& [name, fd] : stored) {
        ::close(fd);  // not the view's
    }
    // The mount table only: a look at the folder itself would wait for a
    // view nobody serves yet.
    const bool live = connection >= 0 && realFolder >= 0 && tables >= 0 && !folder.empty() && folder[0] == '/' &&
                      ViewKeeper::connectionAlive(connection) && ViewMountState::isMountedAt(folder);
    std::string message;
    if (live) {
        TransparentView view;
        if (view.keepHandedOver(connection, realFolder, tables, folder, message) == 0) {
            return keepTakenUp(view, folder, true);
        }
        std::fprintf(stderr, "cramblefs: cannot keep the view of %s: %s\n", folder.c_str(), message.c_str());
    } else {
        for (int fd : {connection, realFolder, tables}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    for (const char* name : {kStoredConnection, kStoredFolder, kStoredTables}) {
        ServiceDescriptorStore::remove(name);
    }
    return -1;
}

// Hands the mount's descriptors to the service manager that runs this
// process, so that the mount outlives every process of the view; true when
// all three went.
bool storeDescriptors(const TransparentView& view)
{
    if (!ServiceReadiness::isExpected()) {
        return false;
    }
    return ServiceDescriptorStore::store(kStoredConnection, view.connectionDescriptor()) == 0 &&
           ServiceDescriptorStore::store(kStoredFolder, view.realFolderDescriptor()) == 0 &&
           ServiceDescriptorStore::store(kStoredTables, view.tablesDescriptor()) == 0;
}

// A view whose processes all died with nothing keeping its connection
// leaves its mount behind, failing every access: detached lazily, as
// `fusermount3 -uz` does. False when a live view is there.
bool detachDeadView(const std::string& folder)
{
    if (!ViewMountState::isDeadAt(folder)) {
        return false;
    }
    std::string message;
    return ViewLauncher::detachLazily(folder, &message) == 0 && !ViewMountState::isMountedAt(folder);
}

int usageError(const char* text)
{
    std::fprintf(stderr, "cramblefs: %s\nusage: cramblefs [-f] [-d] FOLDER (cramblefs --help tells more)\n", text);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    raiseOpenFileLimit();
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
        return serveForKeeper(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "--keep") == 0) {
        return keepForKeeper(argc, argv);
    }
    bool foreground = ServiceReadiness::isExpected();
    bool debug = false;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "-V" || argument == "--version") {
            std::printf("cramblefs %s (libfuse %s)\n", CRAMBLE_VERSION, fuse_pkgversion());
            return 0;
        }
        if (argument == "-f" || argument == "--foreground") {
            foreground = true;
        } else if (argument == "-d" || argument == "--debug") {
            debug = foreground = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usageError(("unknown option " + argument).c_str());
        } else if (folder.empty()) {
            folder = argument;
        } else {
            return usageError("one folder only");
        }
    }
    if (folder.empty()) {
        return usageError("no folder given");
    }
    if (auto stored = ServiceDescriptorStore::takeHandedBack(); !stored.empty()) {
        if (const int result = keepStored(stored, folder); result >= 0) {
            return result;
        }
    }
    char resolved[PATH_MAX];
    // A dead view there fails every look at the folder.
    if (folder[0] == '/' && ViewMountState::isMountedAt(folder)) {
        detachDeadView(folder);
    }
    // No such folder: a wrong use (2), which a service manager does not
    // start again.
    struct stat status {};
    if (!::realpath(folder.c_str(), resolved) || ::stat(resolved, &status) != 0) {
        const int error = errno;
        std::fprintf(stderr, "cramblefs: %s: %s\n", folder.c_str(), std::strerror(error));
        return error == ENOENT || error == ENOTDIR ? 2 : 1;
    }
    if (!S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "cramblefs: %s: %s\n", folder.c_str(), std::strerror(ENOTDIR));
        return 2;
    }
    folder = resolved;
    if (ViewMountState::isMountedAt(folder) && !detachDeadView(folder)) {
        std::fprintf(stderr, "cramblefs: %s has a view mounted already\n", folder.c_str());
        return 1;
    }

    // Threads start only once in the background.
    BackgroundStart background;
    if (!foreground && !background.detach()) {
        std::fprintf(stderr, "cramblefs: cannot start in the background: %s\n", std::strerror(errno));
        return 1;
    }
    TransparentView view;
    std::string message;
    if (view.mount(folder, debug, message) != 0) {
        std::fprintf(stderr, "cramblefs: %s\n", message.c_str());
        background.failed();
        return 1;
    }
    ViewKeeper::blockSignals();
    if (!view.servesOthers()) {
        std::fprintf(stderr, "cramblefs: %s\n", ViewSharing::othersLockedOutNote(folder).c_str());
    }
    // The helper reaches the real files beneath the view through this.
    ViewControlSocket control;
    control.setChangeListener([&view](const std::string& path) { return view.tellKernelChanged(path); });
    if (const int error = control.start(folder, view.realFolderDescriptor()); error != 0) {
        std::fprintf(stderr, "cramblefs: cannot offer the folder on %s: %s\n",
                     ViewControlSocket::pathFor(folder).c_str(), std::strerror(error));
        background.failed();
        return 1;  // the view unmounts as it goes
    }
    const bool stored = storeDescriptors(view);
    background.ready();
    ServiceReadiness::notifyReady();
    // This process keeps the mount; others serve it.
    const int result = ViewKeeper::keep(view, folder, debug, stored);
    control.stop();
    return result;
}

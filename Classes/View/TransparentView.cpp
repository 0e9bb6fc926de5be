#include "TransparentView.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "MountTable.h"
#include "SystemLog.h"
#include "ViewChangeNotices.h"
#include "ViewLogNames.h"
#include "ViewOperations.h"
#include "ViewSharing.h"
#include "ViewTableMemory.h"

namespace {

// Requests of up to 1 MiB each way: a sequential reader then costs one
// round trip per 16 blocks. The kernel checks every access against the
// modes the view shows, as it does for the folder itself.
constexpr const char* kMountOptions =
    "default_permissions,fsname=cramblefs,subtype=cramblefs,max_read=1048576";
// Every user the folder's modes admit, where this user may allow it.
constexpr const char* kForEveryone = ",allow_other";

// The kernel reads ahead no further than a device's default (128 KiB),
// whatever the view offers. Where we may, the view's own device reads ahead
// as far as the view offers. Its number comes from mountinfo: asking the
// mount itself would wait for a view that is not serving yet.
void readAheadAsFarAsOffered(const std::string& mountPoint)
{
    std::optional<dev_t> device;
    for (const MountEntry& mount : MountTable::read()) {
        if (mount.point == mountPoint) {
            device = mount.device;  // the last one is the view
        }
    }
    if (device) {
        std::ofstream("/sys/class/bdi/" + std::to_string(major(*device)) + ":" + std::to_string(minor(*device)) +
                      "/read_ahead_kb")
            << TransparentView::kReadAheadBytes / 1024;  // refused unless privileged
    }
}

constexpr unsigned kServingThreads = 8;

// FUSE_NOTIFY_RESEND, newer than the kernel headers of the build.
constexpr int32_t kNotifyResend = 7;

}  // namespace

TransparentView::TransparentView() = default;

TransparentView::~TransparentView()
{
    if (connection_ >= 0) {
        ::close(connection_);
    }
    if (session_) {
        if (mounted_) {
            fuse_session_unmount(session_);
        }
        fuse_remove_signal_handlers(session_);
        fuse_session_destroy(session_);
    }
}

int TransparentView::mount(const std::string& folder, bool debug, std::string& message)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        message = "cannot open " + folder + ": " + std::strerror(error);
        return error;
    }
    root_ = std::make_shared<ViewFolder>(fd);
    tables_ = ViewTableMemory::create();
    if (!tables_) {
        message = std::string("cannot make the view's tables: ") + std::strerror(errno);
        return ENOMEM;
    }
    operations_ = std::make_unique<ViewOperations>(root_, tables_);
    if (const int error = startSession(debug, message); error != 0) {
        return error;
    }
    // Files and folders are made with the modes clients ask for; the
    // kernel has applied their umask already.
    ::umask(0);
    if (fuse_session_mount(session_, folder.c_str()) != 0) {
        message = "cannot mount the view over " + folder;
        return EPERM;
    }
    mounted_ = true;
    readAheadAsFarAsOffered(folder);
    return 0;
}

int TransparentView::takeOver(int connection, int realFolder, int tables, bool debug, std::string& message)
{
    root_ = std::make_shared<ViewFolder>(realFolder);
    tables_ = ViewTableMemory::adopt(tables);
    if (!tables_) {
        ::close(connection);
        message = "the view's tables were not handed over";
        return EINVAL;
    }
    operations_ = std::make_unique<ViewOperations>(root_, tables_);
    if (const int error = startSession(debug, message); error != 0) {
        ::close(connection);
        return error;
    }
    ::umask(0);
    // libfuse serves a connection given as /dev/fd/N without mounting.
    const std::string device = "/dev/fd/" + std::to_string(connection);
    if (fuse_session_mount(session_, device.c_str()) != 0) {
        message = "cannot serve the connection handed over";
        return EBADF;
    }
    // The kernel began the connection with a process before: this session
    // is told the same beginning (its answer goes nowhere, as the kernel's
    // request was answered long ago)...
    const ViewTableMemory::Connection& begun = tables_->header().connection;
    if (begun.initLength != 0) {
        std::vector<char> init(begun.init, begun.init + begun.initLength);
        fuse_buf buffer {};
        buffer.mem = init.data();
        buffer.size = init.size();
        fuse_session_process_buf(session_, &buffer);
        // The kernel kept the first process's settings: where it served
        // opens, the kernel truncates at an open (atomic O_TRUNC) and sends
        // no truncation, so declining them here would lose it.
        if (!(__atomic_load_n(&begun.decisions, __ATOMIC_ACQUIRE) & ViewTableMemory::kOpensDeclined)) {
            operations_->setDeclinesOpens(false);
        }
    }
    // ... and the kernel sends again what the dead one read and did not
    // answer (kernels since 6.9; older ones leave those requests waiting
    // until their callers are interrupted).
    struct {
        uint32_t length;
        int32_t code;
        uint64_t unique;
    } resend {16, kNotifyResend, 0};
    if (::write(fuse_session_fd(session_), &resend, sizeof resend) < 0) {
        std::fprintf(stderr, "cramblefs: the kernel does not send requests again (%s)\n", std::strerror(errno));
    }
    return 0;
}

int TransparentView::keepHandedOver(int connection, int realFolder, int tables, const std::string& folder,
                                    std::string& message)
{
    for (int fd : {connection, realFolder, tables}) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    root_ = std::make_shared<ViewFolder>(realFolder);
    tables_ = ViewTableMemory::adopt(tables);
    connection_ = connection;
    folder_ = folder;
    if (!tables_) {
        message = "the view's tables were not handed over";
        return EINVAL;
    }
    return 0;
}

int TransparentView::takeInit()
{
    // The first request is the kernel's INIT: kept for a process that
    // takes over, then served as any other.
    fuse_buf buffer {};
    const int length = fuse_session_receive_buf(session_, &buffer);
    if (length > 0) {
        ViewTableMemory::Connection& begun = tables_->header().connection;
        if (size_t(length) <= sizeof begun.init) {
            std::memcpy(begun.init, buffer.mem, size_t(length));
            __atomic_store_n(&begun.initLength, uint32_t(length), __ATOMIC_RELEASE);
        }
        fuse_session_process_buf(session_, &buffer);
        // After the answer: a process taking over before this store serves
        // opens, which is right whatever the kernel was told.
        if (operations_->declinesOpens()) {
            __atomic_store_n(&begun.decisions, ViewTableMemory::kOpensDeclined, __ATOMIC_RELEASE);
        }
    }
    std::free(buffer.mem);
    return length;
}

int TransparentView::startSession(bool debug, std::string& message)
{
    // Whichever process serves logs the real paths it was given.
    SystemLog::setLineRewriter(ViewLogNames::named);
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "cramblefs");
    servesOthers_ = ViewSharing::othersAllowed();
    const std::string options = std::string(kMountOptions) + (servesOthers_ ? kForEveryone : "");
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, options.c_str());
    if (debug) {
        fuse_opt_add_arg(&args, "-d");
    }
    session_ = fuse_session_new(&args, &ViewOperations::table(), sizeof(fuse_lowlevel_ops), operations_.get());
    fuse_opt_free_args(&args);
    if (!session_) {
        message = "cannot start a FUSE session (is /dev/fuse there?)";
        return ENODEV;
    }
    operations_->setSession(session_);
    if (fuse_set_signal_handlers(session_) != 0) {
        message = "cannot set signal handlers";
        return EINVAL;
    }
    return 0;
}

int TransparentView::realFolderDescriptor() const { return root_ ? root_->fd : -1; }

int TransparentView::connectionDescriptor() const { return session_ ? fuse_session_fd(session_) : connection_; }

int TransparentView::tablesDescriptor() const { return tables_ ? tables_->descriptor() : -1; }

int TransparentView::tellKernelChanged(const std::string& relativePath) const
{
    const int connection = connectionDescriptor();
    if (connection < 0 || !tables_ || !root_) {
        return ENOTCONN;
    }
    return ViewChangeNotices(connection, root_->fd, *tables_).changed(relativePath);
}

void TransparentView::unmount()
{
    if (session_ && mounted_) {
        fuse_session_unmount(session_);
        mounted_ = false;
    } else if (connection_ >= 0 && !folder_.empty()) {
        // Kept, not mounted here: as libfuse unmounts, lazily.
        const pid_t child = ::fork();
        if (child == 0) {
            ::execlp("fusermount3", "fusermount3", "-u", "-q", "-z", "--", folder_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child > 0) {
            ::waitpid(child, nullptr, 0);
        }
        folder_.clear();
    }
}

int TransparentView::serve()
{
    if (tables_->header().connection.initLength == 0 && takeInit() <= 0) {
        return fuse_session_exited(session_) ? 0 : 1;
    }
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Threads that served stay for the next request: ending one when it
    // finds others idle and starting another at the next burst costs a
    // thread a file to a program that opens many. Each keeps a request
    // buffer of a megabyte, touched only as far as requests fill it.
    fuse_loop_cfg_set_max_threads(config, kServingThreads);
    fuse_loop_cfg_set_idle_threads(config, kServingThreads);
    fuse_loop_cfg_set_clone_fd(config, 0);
    const int result = fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    if (mounted_) {
        fuse_session_unmount(session_);
        mounted_ = false;
    }
    return result == 0 ? 0 : 1;
}

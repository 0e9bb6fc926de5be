#include "TransparentView.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "MountTable.h"
#include "SystemLog.h"
#include "ViewLogNames.h"
#include "ViewOperations.h"
#include "ViewSharing.h"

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

}  // namespace

TransparentView::TransparentView() = default;

TransparentView::~TransparentView()
{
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
    SystemLog::setNamer(ViewLogNames::named);
    operations_ = std::make_unique<ViewOperations>(root_);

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

int TransparentView::realFolderDescriptor() const { return root_ ? root_->fd : -1; }

int TransparentView::serve()
{
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Few idle threads: a view is mostly idle, and each thread keeps a
    // request buffer of a megabyte.
    fuse_loop_cfg_set_idle_threads(config, 2);
    fuse_loop_cfg_set_max_threads(config, 8);
    fuse_loop_cfg_set_clone_fd(config, 0);
    const int result = fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    if (mounted_) {
        fuse_session_unmount(session_);
        mounted_ = false;
    }
    return result == 0 ? 0 : 1;
}

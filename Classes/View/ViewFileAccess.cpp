#include "ViewFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "BVHFSUncompressor.h"
#include "CRError.h"
#include "HFSFileLayer.h"

namespace {

using Kind = BVCompressedFileCheck::Kind;

// The expander's answer for a file that is plain already.
constexpr int kNotCompressed = 705;

}  // namespace

ViewFileAccess::ViewFileAccess(ViewNodeTable& nodes) : nodes_(nodes) {}

bool ViewFileAccess::isMarked(const ViewLocation& where)
{
    return where.attribute(HFSFileLayer::kForkMarkerName, nullptr, 0) >= 0;
}

int ViewFileAccess::openFlagsForRealFile(int flags)
{
    return flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY);
}

std::string ViewFileAccess::descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int ViewFileAccess::markerOf(int fd)
{
    if (::fgetxattr(fd, HFSFileLayer::kForkMarkerName, nullptr, 0) >= 0) {
        return 1;
    }
    return errno == ENODATA || errno == ENOTSUP ? 0 : -errno;
}

int ViewFileAccess::examine(int fd, bool writer, struct stat& st, BVCompressedFileCheck::Result& check)
{
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    check = BVCompressedFileCheck::Result {};
    check.contentSize = uint64_t(st.st_size);
    const int marker = S_ISREG(st.st_mode) ? markerOf(fd) : 0;
    if (marker <= 0) {
        return -marker;
    }
    FileDescriptor reading(writer ? ::open(descriptorPath(fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1);
    if (writer && !reading.valid()) {
        return errno;
    }
    return BVCompressedFileCheck::check(writer ? reading.get() : fd, st, check) == 0 ? 0 : EIO;
}

// Truncation to nothing of a file of the layout: its raw bytes emptied,
// then its markers removed. Cut short in between, the emptied bytes with
// markers read as a rewritten file, the empty one it now is.
int ViewFileAccess::empty(int fd, const ViewLocation& where)
{
    if (::ftruncate(fd, 0) != 0) {
        return errno;
    }
    CRError error;
    BVCompressedFileCheck::Kind found = Kind::Plain;
    if (!BVHFSUncompressor::repairInPlacePath(where.procPath(), &error, false, &found) && found != Kind::Plain) {
        return EIO;
    }
    return 0;
}

namespace {

ViewFileAccess::Former formerOf(const struct stat& st, uint64_t contentSize)
{
    ViewFileAccess::Former former;
    former.device = st.st_dev;
    former.inode = st.st_ino;
    former.modified = st.st_mtim;
    former.contentSize = contentSize;
    return former;
}

}  // namespace

void ViewFileAccess::tellWriting(uint64_t node, const Former& former, int fd, const ViewLocation& where) const
{
    struct stat st {};
    if (writing_ && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        writing_(node, former, st.st_dev, st.st_ino, where);
    }
}

int ViewFileAccess::openWritable(uint64_t node, const ViewLocation& where, int flags, bool emptying, FileDescriptor& fd,
                                 ViewNodeTable::FileIdentity& identity)
{
    std::optional<Former> expandedFrom;
    for (int attempt = 0; attempt < 4; ++attempt) {
        fd.reset();
        *fd.out() = where.open(flags);
        if (!fd.valid()) {
            return errno;
        }
        struct stat st {};
        if (emptying) {
            // Whatever the file held, a damaged image included, the client
            // replaces all of it: nothing of the old bytes is read.
            if (::fstat(fd.get(), &st) != 0) {
                return errno;
            }
            const int marker = S_ISREG(st.st_mode) ? markerOf(fd.get()) : 0;
            if (marker < 0) {
                return -marker;
            }
            Former former = formerOf(st, uint64_t(st.st_size));
            int error = 0;
            if (marker == 0) {
                error = S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0 ? errno : 0;
            } else {
                BVCompressedFileCheck::Result check;
                former.contentSize = examine(fd.get(), true, st, check) == 0 ? check.contentSize : UINT64_MAX;
                error = empty(fd.get(), where);
            }
            if (error == 0 && ::fstat(fd.get(), &st) == 0) {
                identity = ViewNodeTable::FileIdentity::of(st);
                nodes_.rememberCheck(node, identity, BVCompressedFileCheck::Result {});
                tellWriting(node, former, fd.get(), where);
            }
            return error;
        }
        BVCompressedFileCheck::Result check;
        if (const int error = examine(fd.get(), true, st, check); error != 0) {
            return error;
        }
        identity = ViewNodeTable::FileIdentity::of(st);
        if (check.kind == Kind::Damaged) {
            return EIO;  // left as it is for `crambler info` to show
        }
        if (check.kind == Kind::Plain) {
            tellWriting(node, expandedFrom ? *expandedFrom : formerOf(st, uint64_t(st.st_size)), fd.get(), where);
            return 0;
        }
        fd.reset();
        expandedFrom = formerOf(st, check.contentSize);
        if (const int error = expandInPlace(where); error != 0) {
            return error;
        }
    }
    return EAGAIN;
}

int ViewFileAccess::openForClient(uint64_t node, const ViewLocation& where, int flags, std::unique_ptr<ViewOpenFile>& out,
                                  ViewNodeTable::FileIdentity& identity)
{
    FileDescriptor fd;
    if ((flags & O_ACCMODE) != O_RDONLY) {
        const int error = openWritable(node, where, openFlagsForRealFile(flags), (flags & O_TRUNC) != 0, fd,
                                       identity);
        if (error != 0) {
            return error;
        }
        const int raw = fd.get();
        *fd.out() = -1;
        out = std::make_unique<ViewOpenFile>(raw);
        return 0;
    }
    *fd.out() = where.open(openFlagsForRealFile(flags));
    if (!fd.valid()) {
        return errno;
    }
    struct stat st {};
    BVCompressedFileCheck::Result check;
    if (const int error = examine(fd.get(), false, st, check); error != 0) {
        return error;
    }
    identity = ViewNodeTable::FileIdentity::of(st);
    nodes_.rememberCheck(node, identity, check);
    const int raw = fd.get();
    *fd.out() = -1;
    auto file = std::make_unique<ViewOpenFile>(raw);
    switch (check.kind) {
    case Kind::Compressed:
    case Kind::Appended:
    case Kind::StrippedCopy:
        if (file->openContents(check) != 0) {
            return EIO;
        }
        break;
    case Kind::Plain:
    case Kind::Rewritten:
        break;
    case Kind::Damaged:
        return EIO;  // never bytes that may not be the file's
    }
    out = std::move(file);
    return 0;
}

int ViewFileAccess::expandInPlace(const ViewLocation& where)
{
    // Two clients opening one compressed file for writing: the first
    // expands it, the second waits and then finds it plain. Other files
    // expand meanwhile, so one large file holds up only its own writers.
    const std::pair<const ViewFolder*, std::string> key {where.folder.get(), where.name};
    {
        std::unique_lock lock(expansionsMutex_);
        expansionDone_.wait(lock, [&] { return expanding_.count(key) == 0; });
        expanding_.insert(key);
    }
    int result = EBUSY;
    const auto deadline = std::chrono::steady_clock::now() + kContentionWait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        CRError error;
        if (BVHFSUncompressor::expandInPlacePath(where.procPath(), &error)) {
            result = 0;
            break;
        }
        // Plain already (expanded by another writer): the caller looks again.
        if (error.code == kNotCompressed) {
            result = 0;
            break;
        }
        // The engine names what it could not read or decode: that is the
        // file's fault, and no wait mends it.
        if (error.code != 0) {
            result = EIO;
            break;
        }
        // Otherwise the expansion gave way: another process holds the file
        // for writing (the engine's own brief checks among them), or it
        // changed while it was read. Waited out, as a lock would be.
        struct stat st {};
        if (where.status(st) != 0) {
            result = 0;  // gone meanwhile: the caller finds out what is there now
            break;
        }
        if (std::chrono::steady_clock::now() + pause > deadline) {
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    {
        std::lock_guard lock(expansionsMutex_);
        expanding_.erase(key);
    }
    expansionDone_.notify_all();
    return result;
}

#include "ViewOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "BVHFSUncompressor.h"
#include "FileDescriptor.h"
#include "HFSFileLayer.h"
#include "ViewHiddenAttributes.h"
#include "TransparentView.h"
#include "ViewOpenFile.h"
#include "ViewRequester.h"

namespace {

using Kind = BVCompressedFileCheck::Kind;

ViewOperations& self(fuse_req_t req) { return *static_cast<ViewOperations*>(fuse_req_userdata(req)); }

using HandleKind = ViewHandleTable::Kind;

ViewOpenFile* openFile(ViewOperations& view, fuse_file_info* fi);
ViewOpenFile* openFile(fuse_req_t req, fuse_file_info* fi) { return openFile(self(req), fi); }

// An open folder being listed.
struct OpenFolder {
    DIR* stream = nullptr;
    off_t offset = 0;
    struct dirent* entry = nullptr;
    ~OpenFolder()
    {
        if (stream) {
            ::closedir(stream);
        }
    }
};

// The object of a handle; one opened by a process that served the mount
// before and died is opened again here, by its node. When it cannot be
// (its name is gone, the file is busy), this call fails and the next one
// tries again.
// adopted(node, object) is told of an object opened again and kept.
template <typename Object, typename Reopen, typename Adopted>
Object* handleObject(ViewOperations& view, fuse_file_info* fi, HandleKind kind, Reopen reopen, Adopted adopted)
{
    ViewHandleTable& handles = view.handles();
    void* object = nullptr;
    uint64_t node = 0;
    int flags = 0;
    if (!handles.find(fi->fh, kind, object, node, flags)) {
        return nullptr;
    }
    if (object) {
        return static_cast<Object*>(object);
    }
    std::unique_ptr<Object> reopened = reopen(node, flags);
    if (!reopened) {
        return nullptr;
    }
    object = handles.adopt(fi->fh, reopened.get());
    if (object == reopened.get()) {
        adopted(node, reopened.release());
    }
    return static_cast<Object*>(object);
}

ViewOpenFile* openFile(ViewOperations& view, fuse_file_info* fi)
{
    static ViewOpenFile closed(-1);  // every call on it fails with EBADF
    ViewOpenFile* file = handleObject<ViewOpenFile>(view, fi, HandleKind::File, [&](uint64_t node, int flags) {
        std::unique_ptr<ViewOpenFile> reopened;
        ViewNodeTable::FileIdentity identity;
        const auto where = view.nodes().locate(node);
        // Created or emptied once already: not again.
        const int again = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
        if (!where || view.files().openForClient(node, *where, again, reopened, identity) != 0) {
            reopened.reset();
        }
        return reopened;
    }, [&](uint64_t node, ViewOpenFile* kept) {
        // Open in this process from now on, as one opened here is.
        view.openFiles().add(node, kept);
    });
    return file ? file : &closed;
}

OpenFolder* openFolder(fuse_req_t req, fuse_file_info* fi)
{
    static OpenFolder closed;  // no stream: every call on it fails with EBADF
    OpenFolder* folder = handleObject<OpenFolder>(self(req), fi, HandleKind::Folder, [&](uint64_t node, int) {
        auto reopened = std::make_unique<OpenFolder>();
        const auto where = self(req).nodes().locate(node);
        const int fd = where ? where->open(O_RDONLY | O_DIRECTORY) : -1;
        reopened->stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!reopened->stream) {
            if (fd >= 0) {
                ::close(fd);
            }
            reopened.reset();
        }
        return reopened;
    }, [](uint64_t, OpenFolder*) {});
    return folder ? folder : &closed;
}

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The file a request is served from: its handle's, or for a request
// without one (opens declined) the node's (see ViewNodeFiles). Null with
// error set when there is none.
using FileRef = std::shared_ptr<ViewOpenFile>;
enum class Use { Reading, Writing };
FileRef fileFor(ViewOperations& view, fuse_ino_t node, fuse_file_info* fi, Use use, int& error)
{
    if (fi && fi->fh) {
        return FileRef(FileRef(), openFile(view, fi));  // the handle's: freed at its release
    }
    return use == Use::Writing ? view.nodeFiles().writing(node, error) : view.nodeFiles().reading(node, error);
}


// Handlers run inside C code: no exception may leave them.
template <typename Body>
void guarded(fuse_req_t req, Body body)
{
    try {
        body();
    } catch (const std::bad_alloc&) {
        fuse_reply_err(req, ENOMEM);
    }
}

// Runs call with the rights of the user who made the request (see
// ViewRequester); its result, with errno as the call left it.
template <typename Call>
auto asRequester(fuse_req_t req, Call call)
{
    int error = 0;
    decltype(call()) result;
    {
        ViewRequester requester(req);
        result = call();
        error = errno;
    }
    errno = error;
    return result;
}

// Runs body where the node is now, or answers ENOENT for a node whose
// name is gone.
template <typename Body>
void atNode(fuse_req_t req, fuse_ino_t node, Body body)
{
    guarded(req, [&] {
        std::optional<ViewLocation> where = self(req).nodes().locate(node);
        if (!where) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        body(*where);
    });
}

// Runs body with the real folder of a folder node.
template <typename Body>
void inFolder(fuse_req_t req, fuse_ino_t parent, Body body)
{
    guarded(req, [&] {
        auto folder = self(req).nodes().folderOf(parent);
        if (!folder) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        body(*folder);
    });
}

// The attribute calls that take a path: a folder's own descriptor is a
// /proc link that must be followed, an entry must not be.
ssize_t listAttributes(const ViewLocation& where, char* names, size_t size)
{
    const std::string path = where.procPath();
    return where.isFolderItself() ? ::listxattr(path.c_str(), names, size) : ::llistxattr(path.c_str(), names, size);
}

int setAttribute(const ViewLocation& where, const char* name, const char* value, size_t size, int flags)
{
    const std::string path = where.procPath();
    return where.isFolderItself() ? ::setxattr(path.c_str(), name, value, size, flags)
                                  : ::lsetxattr(path.c_str(), name, value, size, flags);
}

int removeAttribute(const ViewLocation& where, const char* name)
{
    const std::string path = where.procPath();
    return where.isFolderItself() ? ::removexattr(path.c_str(), name) : ::lremovexattr(path.c_str(), name);
}

void replyAttributes(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    ViewOperations& view = self(req);
    struct stat st {};
    std::optional<ViewLocation> where = view.nodes().locate(node);
    int error = ENOENT;
    if (where) {
        error = where->status(st);
        if (error == 0) {
            error = view.showContents(node, *where, st);
        }
    }
    if (error == ENOENT) {
        // Removed or replaced while open (fstat comes without the client's
        // descriptor): the client still has it, and it still holds what it
        // held.
        ViewOpenFile* file = fi && fi->fh ? openFile(req, fi) : nullptr;
        const auto inUse = file ? file->use() : std::shared_lock<std::shared_mutex>();
        if (file && ::fstat(file->descriptor(), &st) == 0) {
            error = 0;
            if (file->decompresses()) {
                st.st_size = off_t(file->contentSize());
            }
        } else {
            error = view.openFiles().status(node, st);
            int unread = 0;
            if (error == ENOENT && view.declinesOpens() && view.nodeFiles().reading(node, unread)) {
                // Held since its lookup, unread: removed beneath since.
                error = view.openFiles().status(node, st);
            }
        }
    }
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // The node's own number, whichever way its status was had.
    st.st_ino = view.nodes().shownInode(node, st);
    fuse_reply_attr(req, &st, ViewOperations::attributeSeconds(st));
}

// ---- the handlers -------------------------------------------------------

void viewInit(void* userdata, fuse_conn_info* conn)
{
    ViewOperations& view = *static_cast<ViewOperations*>(userdata);
    view.passthrough().request(conn);
    // Opens declined: a warm read then never reaches the view. Passthrough
    // needs them (the kernel takes its backing file at an open).
    view.setDeclinesOpens(!ViewPassthrough::built() && (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT));
    conn->max_write = 1 << 20;
    conn->max_read = 1 << 20;  // as the mount option says, or the kernel is refused
    // Readahead replies of 512 KiB still fit the largest pipe a process may
    // make without privilege, so they are spliced, not copied; measured,
    // they read faster than 1 MiB replies, which are copied.
    conn->max_readahead = TransparentView::kReadAheadBytes;
    for (unsigned capability : {FUSE_CAP_READDIRPLUS, FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE,
                                FUSE_CAP_SPLICE_READ, FUSE_CAP_ASYNC_READ, FUSE_CAP_ATOMIC_O_TRUNC}) {
        if (conn->capable & capability) {
            conn->want |= capability;
        }
    }
    // Writes go straight to the real file: a writer must be visible to the
    // engine the moment it writes, not when the kernel flushes.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // An open with O_TRUNC is truncated by the open's handler when this is
    // on; with opens declined, none runs: the kernel must send the
    // truncation itself.
    if (view.declinesOpens()) {
        conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    }
    // Every listing with attributes: left to choose, the kernel lists the
    // rest of a folder without them and then looks each entry up alone.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Folders listed without opens, where the kernel can (see viewOpendir).
    static_cast<ViewOperations*>(userdata)->setFoldersWithoutOpen(conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT);
}

void replyEntry(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    fuse_entry_param e {};
    const int error = self(req).lookupEntry(parent, name, e);
    if (error != 0) {
        fuse_reply_err(req, error);
    } else {
        fuse_reply_entry(req, &e);
    }
}

void viewLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    guarded(req, [&] {
        ViewOperations& view = self(req);
        fuse_entry_param e {};
        const int error = view.lookupEntry(parent, name, e);
        if (error == ENOENT) {
            // No such name, kept as long as a name is: a build or `git
            // status` looks for the same missing files again and again.
            // Names made through the view replace it; what makes files
            // beneath the view tells it (ViewChangeNotices), which makes the
            // kernel look again.
            e = fuse_entry_param {};
            e.entry_timeout = ViewOperations::kCacheSeconds;
            fuse_reply_entry(req, &e);
            return;
        }
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        // Looked up by name, most often to be opened: without opens, the
        // view holds its file from here (see ViewNodeFiles::looked), before
        // the program can open it.
        if (view.declinesOpens() && S_ISREG(e.attr.st_mode)) {
            if (auto folder = view.nodes().folderOf(parent)) {
                view.nodeFiles().looked(e.ino, ViewLocation {folder, name});
            }
        }
        fuse_reply_entry(req, &e);
    });
}

void forgetNode(ViewOperations& view, fuse_ino_t node, uint64_t lookups)
{
    if (view.nodes().forget(node, lookups)) {
        view.nodeFiles().forgotten(node);
    }
}

void viewForget(fuse_req_t req, fuse_ino_t node, uint64_t lookups)
{
    forgetNode(self(req), node, lookups);
    fuse_reply_none(req);
}

void viewForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets)
{
    for (size_t i = 0; i < count; ++i) {
        forgetNode(self(req), forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

void viewGetattr(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    guarded(req, [&] { replyAttributes(req, node, fi); });
}

int truncateNode(ViewOperations& view, fuse_ino_t node, const std::optional<ViewLocation>& where,
                 fuse_file_info* fi, off_t size)
{
    if (fi && fi->fh && !openFile(view, fi)->decompresses()) {
        return ::ftruncate(openFile(view, fi)->descriptor(), size) == 0 ? 0 : errno;
    }
    if (!where && (!fi || !fi->fh)) {
        // Removed through the view while a program holds it: its held file.
        int error = 0;
        const FileRef held = view.nodeFiles().writing(node, error);
        return !held ? error : ::ftruncate(held->descriptor(), size) == 0 ? 0 : errno;
    }
    if (!where) {
        return ENOENT;
    }
    FileDescriptor fd;
    ViewNodeTable::FileIdentity identity;
    if (const int error = view.files().openWritable(node, *where, O_WRONLY, size == 0, fd, identity); error != 0) {
        return error;
    }
    return size == 0 || ::ftruncate(fd.get(), size) == 0 ? 0 : errno;
}

void viewSetattr(fuse_req_t req, fuse_ino_t node, struct stat* attr, int toSet, fuse_file_info* fi)
{
    guarded(req, [&] {
        ViewOperations& view = self(req);
        const std::optional<ViewLocation> where = view.nodes().locate(node);
        // The client's own descriptor when it gave one (the file may have
        // lost its name), else the entry opened without following a link:
        // nothing done here ever reaches past a link swapped in meanwhile.
        FileDescriptor entry;
        int target = fi && fi->fh ? openFile(req, fi)->descriptor() : -1;
        if (target < 0 && where) {
            *entry.out() = where->open(O_PATH);
            target = entry.get();
        }
        // A file removed through the view while a program holds it.
        const FileRef held = target < 0 && !where ? view.nodeFiles().kept(node) : nullptr;
        const auto heldInUse = held ? held->use() : std::shared_lock<std::shared_mutex>();
        if (held) {
            target = held->descriptor();
        }
        if (target < 0) {
            fuse_reply_err(req, where ? errno : ENOENT);
            return;
        }
        struct stat st {};
        int error = ::fstat(target, &st) == 0 ? 0 : errno;
        const bool link = S_ISLNK(st.st_mode);
        if (error == 0 && (toSet & FUSE_SET_ATTR_MODE)) {
            // fchmod refuses a descriptor opened only to name the file; its
            // /proc link reaches the file itself.
            const std::string path = ViewFileAccess::descriptorPath(target);
            error = link ? EOPNOTSUPP
                         : asRequester(req, [&] { return ::chmod(path.c_str(), attr->st_mode); }) == 0 ? 0 : errno;
        }
        if (error == 0 && (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
            const uid_t uid = (toSet & FUSE_SET_ATTR_UID) ? attr->st_uid : uid_t(-1);
            const gid_t gid = (toSet & FUSE_SET_ATTR_GID) ? attr->st_gid : gid_t(-1);
            error = asRequester(req, [&] { return ::fchownat(target, "", uid, gid, AT_EMPTY_PATH); }) == 0 ? 0 : errno;
        }
        if (error == 0 && (toSet & FUSE_SET_ATTR_SIZE)) {
            error = truncateNode(view, node, where, fi, attr->st_size);
        }
        if (error == 0 && (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
            struct timespec times[2];
            times[0] = (toSet & FUSE_SET_ATTR_ATIME_NOW) ? timespec {0, UTIME_NOW}
                       : (toSet & FUSE_SET_ATTR_ATIME)   ? attr->st_atim
                                                         : timespec {0, UTIME_OMIT};
            times[1] = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? timespec {0, UTIME_NOW}
                       : (toSet & FUSE_SET_ATTR_MTIME)   ? attr->st_mtim
                                                         : timespec {0, UTIME_OMIT};
            const int result = asRequester(req, [&] {
                return link && where && !where->isFolderItself()
                           ? ::utimensat(where->folder->fd, where->name.c_str(), times, AT_SYMLINK_NOFOLLOW)
                           : ::utimensat(AT_FDCWD, ViewFileAccess::descriptorPath(target).c_str(), times, 0);
            });
            error = result == 0 ? 0 : errno;
        }
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        replyAttributes(req, node, fi);
    });
}

void viewReadlink(fuse_req_t req, fuse_ino_t node)
{
    atNode(req, node, [&](const ViewLocation& where) {
        if (where.isFolderItself()) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlinkat(where.folder->fd, where.name.c_str(), target.data(), target.size() - 1);
        if (n < 0) {
            fuse_reply_err(req, errno);
            return;
        }
        target[size_t(n)] = 0;
        fuse_reply_readlink(req, target.data());
    });
}

// Replies with the entry just made by a call on the real folder.
void replyMade(fuse_req_t req, fuse_ino_t parent, const char* name, int result)
{
    if (result != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    replyEntry(req, parent, name);
}

void viewMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev)
{
    inFolder(req, parent, [&](const ViewFolder& folder) {
        replyMade(req, parent, name, asRequester(req, [&] { return ::mknodat(folder.fd, name, mode, rdev); }));
    });
}

void viewMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    inFolder(req, parent, [&](const ViewFolder& folder) {
        replyMade(req, parent, name, asRequester(req, [&] { return ::mkdirat(folder.fd, name, mode); }));
    });
}

void viewSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name)
{
    inFolder(req, parent, [&](const ViewFolder& folder) {
        replyMade(req, parent, name, asRequester(req, [&] { return ::symlinkat(target, folder.fd, name); }));
    });
}

void viewLink(fuse_req_t req, fuse_ino_t node, fuse_ino_t parent, const char* name)
{
    atNode(req, node, [&](const ViewLocation& where) {
        if (where.isFolderItself()) {
            fuse_reply_err(req, EPERM);
            return;
        }
        // A compressed file becomes plain first: expanding it later, through
        // one name, would part it from its other names.
        FileDescriptor fd(where.open(O_RDONLY | O_NONBLOCK));
        struct stat st {};
        BVCompressedFileCheck::Result check;
        if (fd.valid() && ViewFileAccess::examine(fd.get(), false, st, check) == 0 && check.kind != Kind::Plain) {
            fd.reset();
            if (const int error = self(req).files().expandInPlace(where); error != 0) {
                fuse_reply_err(req, error);
                return;
            }
        }
        inFolder(req, parent, [&](const ViewFolder& folder) {
            const int result = asRequester(
                req, [&] { return ::linkat(where.folder->fd, where.name.c_str(), folder.fd, name, 0); });
            // The new name is a node of its own: what the kernel keeps of
            // the old one (its size, its single link) must not outlive this.
            self(req).forgetCachedAttributes(node);
            replyMade(req, parent, name, result);
        });
    });
}

// Without opens the view cannot tell whether a program holds the file a
// name removes or replaces: while the kernel holds its node, its file is
// held for it (see ViewNodeFiles). Before the name goes.
ViewNodeFiles::Hold prepareHold(ViewOperations& view, fuse_ino_t parent, const char* name)
{
    if (!view.declinesOpens()) {
        return {};  // the view's open files hold it for the programs
    }
    const uint64_t node = view.nodes().nodeOfEntry(parent, name);
    auto folder = node ? view.nodes().folderOf(parent) : nullptr;
    return folder ? view.nodeFiles().prepareHold(node, ViewLocation {folder, name}) : ViewNodeFiles::Hold {};
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, int flags)
{
    inFolder(req, parent, [&](const ViewFolder& folder) {
        ViewOperations& view = self(req);
        const uint64_t node = flags == 0 ? view.nodes().nodeOfEntry(parent, name) : 0;
        const ViewNodeFiles::Hold hold = node ? prepareHold(view, parent, name) : ViewNodeFiles::Hold {};
        int error = 0;
        {
            // Held before the tables lose the name; no read or write finds
            // the name meanwhile.
            const ViewNodeFiles::Change change(view.nodeFiles());
            if (asRequester(req, [&] { return ::unlinkat(folder.fd, name, flags); }) != 0) {
                error = errno;
            } else {
                view.nodeFiles().hold(node, hold);
                view.nodes().removed(parent, name);
            }
        }
        fuse_reply_err(req, error);
    });
}

void viewUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, 0); }

void viewRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, AT_REMOVEDIR); }

void viewRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                unsigned int flags)
{
    inFolder(req, parent, [&](const ViewFolder& from) {
        inFolder(req, newParent, [&](const ViewFolder& to) {
            ViewOperations& view = self(req);
            const bool replaces = !(flags & (RENAME_EXCHANGE | RENAME_NOREPLACE));
            const uint64_t replaced = replaces ? view.nodes().nodeOfEntry(newParent, newName) : 0;
            const ViewNodeFiles::Hold hold = replaced && replaced != view.nodes().nodeOfEntry(parent, name)
                                                 ? prepareHold(view, newParent, newName)
                                                 : ViewNodeFiles::Hold {};
            int error = 0;
            {
                // As for a removal: the replaced file held before the
                // tables move the name, no read or write finding it meanwhile.
                const ViewNodeFiles::Change change(view.nodeFiles());
                if (asRequester(req, [&] { return ::renameat2(from.fd, name, to.fd, newName, flags); }) != 0) {
                    error = errno;
                } else if (flags & RENAME_EXCHANGE) {
                    view.nodes().exchanged(parent, name, newParent, newName);
                } else {
                    view.nodeFiles().hold(replaced, hold);
                    view.nodes().renamed(parent, name, newParent, newName);
                }
            }
            fuse_reply_err(req, error);
        });
    });
}

void finishOpen(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi, std::unique_ptr<ViewOpenFile> file,
                const ViewNodeTable::FileIdentity& identity)
{
    fi->keep_cache = self(req).nodes().keepsPageCache(node, identity) ? 1 : 0;
    if (!fi->keep_cache) {
        // Another file, or this one changed, since the kernel last looked:
        // the size it keeps may be the old one, and a reader would stop
        // there. It asks anew before the first read.
        self(req).forgetCachedAttributes(node);
    }
    fi->fh = self(req).handles().add(HandleKind::File, node, fi->flags, file.get());
    if (fi->fh == 0) {
        fuse_reply_err(req, ENFILE);
        return;
    }
    int refusal = 0;
    const bool eligible = !file->decompresses() && (fi->flags & O_ACCMODE) == O_RDONLY;
    self(req).passthrough().open(req, node, fi->fh, file->descriptor(), eligible, fi, refusal);
    if (refusal != 0) {
        self(req).handles().remove(fi->fh);
        fuse_reply_err(req, refusal);
        return;
    }
    self(req).openFiles().add(node, file.get());
    if (fuse_reply_open(req, fi) == 0) {
        file.release();  // released when the kernel says so
    } else {
        self(req).passthrough().release(req, node, fi->fh);
        self(req).openFiles().remove(node, file.get());
        self(req).handles().remove(fi->fh);
    }
}

void viewOpen(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    if (self(req).declinesOpens()) {
        // The kernel opens the file itself from now on, for good, and
        // serves its reads from the pages it keeps (see ViewNodeFiles).
        fuse_reply_err(req, ENOSYS);
        return;
    }
    atNode(req, node, [&](const ViewLocation& where) {
        std::unique_ptr<ViewOpenFile> file;
        ViewNodeTable::FileIdentity identity;
        const int error = self(req).files().openForClient(node, where, fi->flags, file, identity);
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        finishOpen(req, node, fi, std::move(file), identity);
    });
}

void viewCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    guarded(req, [&] {
        ViewOperations& view = self(req);
        auto folder = view.nodes().folderOf(parent);
        if (!folder) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const int flags = ViewFileAccess::openFlagsForRealFile(fi->flags) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        const int fd = asRequester(req, [&] { return ::openat(folder->fd, name, flags, mode); });
        fuse_entry_param e {};
        std::unique_ptr<ViewOpenFile> file;
        ViewNodeTable::FileIdentity identity;
        if (fd < 0) {
            // An existing file opened with O_CREAT: opened as any other.
            if (errno != EEXIST || (fi->flags & O_EXCL)) {
                fuse_reply_err(req, errno);
                return;
            }
            // The kernel checked only the folder: the file is checked as it
            // would be on the folder itself, with the requester's rights.
            const int access = (fi->flags & O_ACCMODE) == O_RDONLY ? R_OK
                               : (fi->flags & O_ACCMODE) == O_WRONLY ? W_OK
                                                                     : R_OK | W_OK;
            if (asRequester(req, [&] {
                    return ::faccessat(folder->fd, name, access, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
                }) != 0) {
                fuse_reply_err(req, errno);
                return;
            }
            int error = view.lookupEntry(parent, name, e);
            if (error == 0 && view.declinesOpens()) {
                // Opened as every file is then: by the kernel alone, a
                // compressed one expanded at its first write.
                fi->fh = 0;
                fuse_reply_create(req, &e, fi);
                return;
            }
            if (error == 0) {
                error = view.files().openForClient(e.ino, ViewLocation {folder, name}, fi->flags, file, identity);
                if (error != 0) {
                    view.nodes().forget(e.ino, 1);
                }
            }
            if (error != 0) {
                fuse_reply_err(req, error);
                return;
            }
        } else {
            file = std::make_unique<ViewOpenFile>(fd);
            struct stat st {};
            ::fstat(fd, &st);
            identity = ViewNodeTable::FileIdentity::of(st);
            const int error = view.lookupEntry(parent, name, e);
            if (error != 0) {
                fuse_reply_err(req, error);
                return;
            }
            if (view.declinesOpens()) {
                // Without opens the kernel sends no release either, a
                // created file's included: a handle kept here would hold the
                // file open for writing for good (and the engine off it).
                // Its reads and writes go to the node's file, as any file's.
                fi->fh = 0;
                fuse_reply_create(req, &e, fi);
                return;
            }
        }
        fi->keep_cache = view.nodes().keepsPageCache(e.ino, identity) ? 1 : 0;
        fi->fh = view.handles().add(HandleKind::File, e.ino, fi->flags, file.get());
        int refusal = 0;
        if (fi->fh != 0) {
            view.passthrough().open(req, e.ino, fi->fh, file->descriptor(), false, fi, refusal);
            if (refusal != 0) {
                view.handles().remove(fi->fh);
                view.nodes().forget(e.ino, 1);
                fuse_reply_err(req, refusal);
                return;
            }
            view.openFiles().add(e.ino, file.get());
        }
        if (fi->fh != 0 && fuse_reply_create(req, &e, fi) == 0) {
            file.release();
        } else {
            view.passthrough().release(req, e.ino, fi->fh);
            view.openFiles().remove(e.ino, file.get());
            view.handles().remove(fi->fh);
            view.nodes().forget(e.ino, 1);  // the kernel never got the entry
            if (fi->fh == 0) {
                fuse_reply_err(req, ENFILE);
            }
        }
    });
}

void viewRead(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi)
{
    guarded(req, [&] {
        int error = 0;
        const FileRef file = fileFor(self(req), node, fi, Use::Reading, error);
        if (!file) {
            fuse_reply_err(req, error);
            return;
        }
        const auto inUse = file->use();
        if (!file->decompresses()) {
            fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
            buffer.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
            buffer.buf[0].fd = file->descriptor();
            buffer.buf[0].pos = offset;
            fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
            return;
        }
        thread_local std::vector<uint8_t> contents;
        if (contents.size() < size) {
            contents.resize(size);
        }
        const ssize_t n = file->readContents(contents.data(), size, offset);
        if (n < 0) {
            fuse_reply_err(req, int(-n));
        } else {
            fuse_reply_buf(req, reinterpret_cast<const char*>(contents.data()), size_t(n));
        }
    });
}

// The file a write-like request goes to; null once the error is answered.
FileRef writableFile(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    int error = 0;
    FileRef file = fileFor(self(req), node, fi, Use::Writing, error);
    if (file && file->decompresses()) {
        file = nullptr;
        error = EBADF;
    }
    if (!file) {
        fuse_reply_err(req, error);
    }
    return file;
}

void viewWriteBuf(fuse_req_t req, fuse_ino_t node, fuse_bufvec* in, off_t offset, fuse_file_info* fi)
{
    guarded(req, [&] {
        const FileRef file = writableFile(req, node, fi);
        if (!file) {
            return;
        }
        fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
        out.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        out.buf[0].fd = file->descriptor();
        out.buf[0].pos = offset;
        const ssize_t n = fuse_buf_copy(&out, in, fuse_buf_copy_flags(0));
        if (n < 0) {
            fuse_reply_err(req, int(-n));
        } else {
            fuse_reply_write(req, size_t(n));
        }
    });
}

void viewRelease(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    if (fi->fh == 0) {
        // A file created without a handle, before the kernel learnt that
        // opens are declined.
        fuse_reply_err(req, 0);
        return;
    }
    self(req).passthrough().release(req, node, fi->fh);
    auto* file = static_cast<ViewOpenFile*>(self(req).handles().remove(fi->fh));
    self(req).openFiles().remove(node, file);
    delete file;
    fuse_reply_err(req, 0);
}

int syncFile(const ViewOpenFile& file, int dataOnly)
{
    const auto inUse = file.use();
    const int result = dataOnly ? ::fdatasync(file.descriptor()) : ::fsync(file.descriptor());
    return result == 0 ? 0 : errno;
}

void viewFsync(fuse_req_t req, fuse_ino_t node, int dataOnly, fuse_file_info* fi)
{
    guarded(req, [&] {
        ViewOperations& view = self(req);
        if (fi && fi->fh) {
            fuse_reply_err(req, syncFile(*openFile(view, fi), dataOnly));
            return;
        }
        // No handle: writes went to the file the name held when each was
        // served (a compressed one expanded into a new file first), so that
        // is the file synced, not one the node kept for reading (opened at
        // the lookup, it may be the image replaced since). A name removed
        // through the view, or beneath it, leaves the file held for it.
        const std::optional<ViewLocation> where = view.nodes().locate(node);
        FileDescriptor named;
        if (where) {
            // Read-only: a close after writing would tell the engine of a writer.
            *named.out() = where->open(O_RDONLY | O_NONBLOCK);
            if (!named.valid() && errno == EWOULDBLOCK) {
                *named.out() = where->open(O_RDONLY);  // an engine's lease: wait for its end
            }
        }
        const int error = named.valid() ? 0 : where ? errno : ENOENT;
        if (named.valid()) {
            const int result = dataOnly ? ::fdatasync(named.get()) : ::fsync(named.get());
            fuse_reply_err(req, result == 0 ? 0 : errno);
            return;
        }
        const FileRef held = error == ENOENT ? view.nodeFiles().kept(node) : nullptr;
        fuse_reply_err(req, held ? syncFile(*held, dataOnly) : where ? error : EBADF);
    });
}

void viewFallocate(fuse_req_t req, fuse_ino_t node, int mode, off_t offset, off_t length, fuse_file_info* fi)
{
    guarded(req, [&] {
        const FileRef file = writableFile(req, node, fi);
        if (!file) {
            return;
        }
        fuse_reply_err(req, ::fallocate(file->descriptor(), mode, offset, length) == 0 ? 0 : errno);
    });
}

void viewOpendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi)
{
    if (self(req).foldersWithoutOpen()) {
        // The kernel takes this as "folders need no open here": it sends
        // no more opens of folders nor their releases, lists by node and
        // offset with no handle, and keeps each folder's listing until a
        // change through the view, a notice (ViewChangeNotices) or a new
        // modification time of the folder it asks for drops it.
        fuse_reply_err(req, ENOSYS);
        return;
    }
    atNode(req, node, [&](const ViewLocation& where) {
        const int fd = where.open(O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            fuse_reply_err(req, errno);
            return;
        }
        auto folder = std::make_unique<OpenFolder>();
        folder->stream = ::fdopendir(fd);
        if (!folder->stream) {
            const int error = errno;
            ::close(fd);
            fuse_reply_err(req, error);
            return;
        }
        fi->fh = self(req).handles().add(HandleKind::Folder, node, fi->flags, folder.get());
        if (fi->fh == 0) {
            fuse_reply_err(req, ENFILE);
            return;
        }
        // The kernel may keep a listing while the folder is the one it
        // listed, unchanged since (any entry made, removed or renamed, a swap
        // by the helper included, moves its times).
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            fi->cache_readdir = 1;
            fi->keep_cache = self(req).nodes().keepsPageCache(node, ViewNodeTable::FileIdentity::of(st)) ? 1 : 0;
        }
        if (fuse_reply_open(req, fi) == 0) {
            folder.release();
        } else {
            self(req).handles().remove(fi->fh);
        }
    });
}

// The real folder of a folder node, opened for listing or syncing; -1
// with errno set.
int openRealFolder(const ViewFolder& real) { return ::openat(real.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Lists the folder from offset: by its handle where the kernel opened it,
// else (listed without opens) in a stream opened for this request alone
// and moved to the offset the real file system gave with the entry before
// (its offsets are positions to seek to, kept across changes). Entries there
// throughout are listed once however the folder changes between requests.
void readFolder(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi, bool plus)
{
    guarded(req, [&] {
        ViewOperations& view = self(req);
        // The folder's real descriptor once for the whole request, not once
        // an entry.
        const std::shared_ptr<ViewFolder> real = plus || fi->fh == 0 ? view.nodes().folderOf(node) : nullptr;
        if ((plus || fi->fh == 0) && !real) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        OpenFolder unopened;
        OpenFolder* folder = &unopened;
        if (fi->fh == 0) {
            const int fd = openRealFolder(*real);
            unopened.stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
            if (!unopened.stream) {
                const int error = errno;
                if (fd >= 0) {
                    ::close(fd);
                }
                fuse_reply_err(req, error);
                return;
            }
        } else {
            folder = openFolder(req, fi);
        }
        if (!folder->stream) {
            fuse_reply_err(req, EBADF);
            return;
        }
        // One buffer a thread: listings come in many requests.
        thread_local std::vector<char> buffer;
        if (buffer.size() < size) {
            buffer.resize(size);
        }
        char* position = buffer.data();
        size_t room = size;
        int error = 0;
        if (offset != folder->offset) {
            ::seekdir(folder->stream, offset);
            folder->entry = nullptr;
            folder->offset = offset;
        }
        for (;;) {
            if (!folder->entry) {
                errno = 0;
                folder->entry = ::readdir(folder->stream);
                if (!folder->entry) {
                    error = errno;
                    break;
                }
            }
            const char* name = folder->entry->d_name;
            const off_t next = folder->entry->d_off;
            size_t used = 0;
            if (plus) {
                fuse_entry_param e {};
                if (isDotOrDotDot(name)) {
                    e.attr.st_ino = folder->entry->d_ino;
                    e.attr.st_mode = mode_t(folder->entry->d_type) << 12;
                } else {
                    const int lookupError = view.lookupEntry(node, real, name, e);
                    if (lookupError == ENOENT) {
                        folder->entry = nullptr;  // gone since it was listed
                        folder->offset = next;
                        continue;
                    }
                    if (lookupError != 0) {
                        error = lookupError;
                        break;
                    }
                }
                used = fuse_add_direntry_plus(req, position, room, name, &e, next);
                if (used > room) {
                    if (e.ino != 0) {
                        view.nodes().forget(e.ino, 1);
                    }
                    break;
                }
            } else {
                struct stat st {};
                st.st_ino = isDotOrDotDot(name) ? folder->entry->d_ino
                                                : view.nodes().shownInodeOfEntry(node, name, folder->entry->d_ino);
                st.st_mode = mode_t(folder->entry->d_type) << 12;
                used = fuse_add_direntry(req, position, room, name, &st, next);
                if (used > room) {
                    break;
                }
            }
            position += used;
            room -= used;
            folder->entry = nullptr;
            folder->offset = next;
        }
        if (error != 0 && room == size) {
            fuse_reply_err(req, error);
        } else {
            fuse_reply_buf(req, buffer.data(), size - room);
        }
    });
}

void viewReaddir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi)
{
    readFolder(req, node, size, offset, fi, false);
}

void viewReaddirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* fi)
{
    readFolder(req, node, size, offset, fi, true);
}

void viewReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete static_cast<OpenFolder*>(self(req).handles().remove(fi->fh));
    fuse_reply_err(req, 0);
}

void viewFsyncdir(fuse_req_t req, fuse_ino_t node, int dataOnly, fuse_file_info* fi)
{
    guarded(req, [&] {
        if (fi->fh == 0) {
            // Listed without opens: the folder is opened for this alone.
            const auto real = self(req).nodes().folderOf(node);
            FileDescriptor fd(real ? openRealFolder(*real) : -1);
            if (!fd.valid()) {
                fuse_reply_err(req, real ? errno : ENOENT);
                return;
            }
            const int result = dataOnly ? ::fdatasync(fd.get()) : ::fsync(fd.get());
            fuse_reply_err(req, result == 0 ? 0 : errno);
            return;
        }
        OpenFolder* folder = openFolder(req, fi);
        const int fd = folder->stream ? ::dirfd(folder->stream) : -1;
        const int result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
        fuse_reply_err(req, result == 0 ? 0 : errno);
    });
}

void viewStatfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st {};
    if (::fstatvfs(self(req).rootDescriptor(), &st) != 0) {
        fuse_reply_err(req, errno);
    } else {
        fuse_reply_statfs(req, &st);
    }
}

void viewSetxattr(fuse_req_t req, fuse_ino_t node, const char* name, const char* value, size_t size, int flags)
{
    if (ViewHiddenAttributes::isHidden(name)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    atNode(req, node, [&](const ViewLocation& where) {
        const int result = asRequester(req, [&] { return setAttribute(where, name, value, size, flags); });
        fuse_reply_err(req, result == 0 ? 0 : errno);
    });
}

void viewGetxattr(fuse_req_t req, fuse_ino_t node, const char* name, size_t size)
{
    if (ViewHiddenAttributes::isHidden(name)) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    atNode(req, node, [&](const ViewLocation& where) {
        if (size == 0) {
            const ssize_t n = where.attribute(name, nullptr, 0);
            n < 0 ? fuse_reply_err(req, errno) : fuse_reply_xattr(req, size_t(n));
            return;
        }
        std::vector<char> value(size);
        const ssize_t n = where.attribute(name, value.data(), size);
        n < 0 ? fuse_reply_err(req, errno) : fuse_reply_buf(req, value.data(), size_t(n));
    });
}

void viewListxattr(fuse_req_t req, fuse_ino_t node, size_t size)
{
    atNode(req, node, [&](const ViewLocation& where) {
        // The whole list is read, whatever the client's room, since the
        // hidden names change its length.
        std::vector<char> names;
        ssize_t n = 0;
        for (int attempt = 0; attempt < 8; ++attempt) {
            n = listAttributes(where, nullptr, 0);
            if (n < 0) {
                break;
            }
            names.resize(size_t(n) + 1);
            n = listAttributes(where, names.data(), names.size());
            if (n >= 0 || errno != ERANGE) {
                break;
            }
        }
        if (n < 0) {
            fuse_reply_err(req, errno);
            return;
        }
        const size_t shown = ViewHiddenAttributes::filterListing(names.data(), size_t(n));
        if (size == 0) {
            fuse_reply_xattr(req, shown);
        } else if (shown > size) {
            fuse_reply_err(req, ERANGE);
        } else {
            fuse_reply_buf(req, names.data(), shown);
        }
    });
}

void viewRemovexattr(fuse_req_t req, fuse_ino_t node, const char* name)
{
    if (ViewHiddenAttributes::isHidden(name)) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    atNode(req, node, [&](const ViewLocation& where) {
        fuse_reply_err(req, asRequester(req, [&] { return removeAttribute(where, name); }) == 0 ? 0 : errno);
    });
}

fuse_lowlevel_ops makeTable()
{
    fuse_lowlevel_ops ops {};
    ops.init = viewInit;
    ops.lookup = viewLookup;
    ops.forget = viewForget;
    ops.forget_multi = viewForgetMulti;
    ops.getattr = viewGetattr;
    ops.setattr = viewSetattr;
    ops.readlink = viewReadlink;
    ops.mknod = viewMknod;
    ops.mkdir = viewMkdir;
    ops.symlink = viewSymlink;
    ops.link = viewLink;
    ops.unlink = viewUnlink;
    ops.rmdir = viewRmdir;
    ops.rename = viewRename;
    ops.open = viewOpen;
    ops.create = viewCreate;
    ops.read = viewRead;
    ops.write_buf = viewWriteBuf;
    // No flush: writes reach the real file as they come, so a close has
    // nothing to wait for. Left out, the kernel stops sending one at the
    // first close.
    ops.release = viewRelease;
    ops.fsync = viewFsync;
    ops.fallocate = viewFallocate;
    ops.opendir = viewOpendir;
    ops.readdir = viewReaddir;
    ops.readdirplus = viewReaddirplus;
    ops.releasedir = viewReleasedir;
    ops.fsyncdir = viewFsyncdir;
    ops.statfs = viewStatfs;
    ops.setxattr = viewSetxattr;
    ops.getxattr = viewGetxattr;
    ops.listxattr = viewListxattr;
    ops.removexattr = viewRemovexattr;
    return ops;
}

}  // namespace

ViewOperations::ViewOperations(std::shared_ptr<ViewFolder> root, std::shared_ptr<ViewTableMemory> memory)
    : root_(root), nodes_(std::move(root), std::move(memory))
{
    files_.setWriteListener([this](uint64_t node, const ViewFileAccess::Former& former, dev_t device, ino_t inode,
                                   const ViewLocation& where) {
        openFiles_.followWriter(node, former, device, inode, where);
    });
}

const fuse_lowlevel_ops& ViewOperations::table()
{
    static const fuse_lowlevel_ops ops = makeTable();
    return ops;
}

int ViewOperations::lookupEntry(fuse_ino_t parent, const char* name, fuse_entry_param& e)
{
    auto folder = nodes_.folderOf(parent);
    if (!folder) {
        return ENOENT;
    }
    return lookupEntry(parent, folder, name, e);
}

int ViewOperations::lookupEntry(fuse_ino_t parent, const std::shared_ptr<ViewFolder>& folder, const char* name,
                                fuse_entry_param& e)
{
    if (std::strchr(name, '/') || isDotOrDotDot(name)) {
        return ENOENT;
    }
    ViewLocation where {folder, name};
    struct stat st {};
    int error = where.status(st);
    if (error != 0) {
        return error;
    }
    ino_t shown = 0;
    const uint64_t node = nodes_.remember(parent, name, st, shown);
    if (node == 0) {
        return nodes_.folderOf(parent) ? ENOMEM : ENOENT;
    }
    error = showContents(node, where, st);
    if (error != 0) {
        nodes_.forget(node, 1);
        return error;
    }
    e.ino = node;
    e.attr = st;
    e.attr.st_ino = shown;
    e.attr_timeout = attributeSeconds(st);
    e.entry_timeout = kCacheSeconds;
    return 0;
}

void ViewOperations::forgetCachedAttributes(fuse_ino_t node)
{
    if (session_) {
        fuse_lowlevel_notify_inval_inode(session_, node, -1, 0);  // attributes only, no pages
    }
}

double ViewOperations::attributeSeconds(const struct stat& st)
{
    // Each name is a node of its own, so the kernel caches a file with
    // several names once per name: a write through one would not show
    // through another while its attributes are trusted.
    return !S_ISDIR(st.st_mode) && st.st_nlink > 1 ? 0.0 : kCacheSeconds;
}

int ViewOperations::showContents(fuse_ino_t node, const ViewLocation& where, struct stat& st)
{
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    BVCompressedFileCheck::Result check;
    for (int attempt = 0;; ++attempt) {
        const auto identity = ViewNodeTable::FileIdentity::of(st);
        if (nodes_.lastCheck(node, identity, check)) {
            st.st_size = off_t(check.contentSize);
            return 0;
        }
        if (ViewFileAccess::isMarked(where)) {
            break;
        }
        // The marker was looked for by name. A plain file swapped in since
        // the status was taken (an expansion beneath) must not lend its
        // lack of one to the image's status: the image's length would be
        // shown, and kept by the kernel, as the file's size. (A file seen
        // compressed before is told by its remembered check above.)
        struct stat now {};
        // Compared by its times too: a file swapped out and back in has
        // its change time moved.
        if (attempt < 3 && where.status(now) == 0 && !(ViewNodeTable::FileIdentity::of(now) == identity)) {
            st = now;
            if (!S_ISREG(st.st_mode)) {
                return 0;
            }
            continue;
        }
        check.kind = Kind::Plain;
        check.contentSize = uint64_t(st.st_size);
        nodes_.rememberCheck(node, identity, check);
        return 0;
    }
    FileDescriptor fd(where.open(O_RDONLY | O_NONBLOCK));
    if (!fd.valid()) {
        // Unreadable to us: shown as it is, and its reads fail on their own.
        return 0;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        return errno;
    }
    if (BVCompressedFileCheck::check(fd.get(), opened, check) != 0) {
        return EIO;
    }
    nodes_.rememberCheck(node, ViewNodeTable::FileIdentity::of(opened), check);
    st = opened;
    st.st_size = off_t(check.contentSize);
    return 0;
}

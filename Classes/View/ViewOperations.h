#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <atomic>
#include <memory>
#include <string>

#include "ViewFileAccess.h"
#include "ViewHandleTable.h"
#include "ViewNodeFiles.h"
#include "ViewNodeTable.h"
#include "ViewOpenFiles.h"
#include "ViewPassthrough.h"

// The view's answers to the kernel: every request is served relative to
// descriptors of the real tree (see ViewNodeTable), and every handler sends
// exactly one reply. Compressed files read as their contents; a file opened
// for writing, or truncated, is expanded in place first.
class ViewOperations {
public:
    // root: the real folder, opened before the mount. memory: the tables of
    // the view that served the mount before, when this one takes over.
    explicit ViewOperations(std::shared_ptr<ViewFolder> root, std::shared_ptr<ViewTableMemory> memory = nullptr);

    static const fuse_lowlevel_ops& table();

    // How long the kernel may trust a name or attributes before asking
    // again. Long: what changes files beneath the view (the helper's swaps,
    // the file tools) tells the view, which makes the kernel forget at once
    // (ViewChangeNotices). Other programs writing beneath the view are seen
    // once this has passed (or at the next open, where opens are served).
    static constexpr double kCacheSeconds = 60.0;
    static double attributeSeconds(const struct stat& st);

    ViewNodeTable& nodes() { return nodes_; }
    // The session, for telling the kernel to forget what it cached.
    void setSession(fuse_session* session) { session_ = session; }
    // The kernel asks anew for the node's attributes from now on.
    void forgetCachedAttributes(fuse_ino_t node);
    int rootDescriptor() const { return root_->fd; }
    // Whether folders are listed without an open: the kernel offers it,
    // and then sends no OPENDIR or RELEASEDIR, and lists by node and
    // offset with no handle (see readFolder).
    void setFoldersWithoutOpen(bool without) { foldersWithoutOpen_ = without; }
    bool foldersWithoutOpen() const { return foldersWithoutOpen_; }

    // Fills e for the entry name of parent and remembers its node; errno or 0.
    int lookupEntry(fuse_ino_t parent, const char* name, fuse_entry_param& e);
    // The same in parent's real folder, already at hand (a listing's).
    int lookupEntry(fuse_ino_t parent, const std::shared_ptr<ViewFolder>& folder, const char* name,
                    fuse_entry_param& e);
    // Turns the real status of the node's file into what the view shows:
    // the contents' size for a compressed file, its real allocation kept.
    int showContents(fuse_ino_t node, const ViewLocation& where, struct stat& st);
    ViewFileAccess& files() { return files_; }
    // Files and folders open for clients, by the handles the kernel holds.
    ViewHandleTable& handles() { return handles_; }
    // The files this process holds open, by node (see ViewOpenFiles).
    ViewOpenFiles& openFiles() { return openFiles_; }
    // The files of nodes read and written without a handle, once opens
    // are declined (see ViewNodeFiles).
    ViewNodeFiles& nodeFiles() { return nodeFiles_; }
    // Whether the view declines opens of files: the kernel then serves
    // them itself, sends no release, and reads and writes with no handle.
    // Decided at the connection's start, where the kernel can (and opens
    // are not needed for passthrough).
    bool declinesOpens() const { return declinesOpens_.load(std::memory_order_relaxed); }
    void setDeclinesOpens(bool declines) { declinesOpens_.store(declines, std::memory_order_relaxed); }
    // Plain files the kernel reads itself, where built and offered.
    ViewPassthrough& passthrough() { return passthrough_; }

private:
    std::shared_ptr<ViewFolder> root_;
    ViewNodeTable nodes_;
    ViewFileAccess files_ {nodes_};
    ViewHandleTable handles_ {nodes_.memory()};
    ViewOpenFiles openFiles_;
    ViewNodeFiles nodeFiles_ {files_, openFiles_, [this](uint64_t node) { return nodes_.locate(node); }};
    ViewPassthrough passthrough_;
    std::atomic<bool> declinesOpens_ {false};
    fuse_session* session_ = nullptr;
    // Set at the kernel's first request, read by every serving thread.
    std::atomic<bool> foldersWithoutOpen_ {false};
};

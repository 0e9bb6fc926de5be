#pragma once

#include <memory>
#include <string>

struct fuse_session;
class ViewOperations;
class ViewTableMemory;
struct ViewFolder;

// A folder of compressed files served over itself: the folder is opened
// first, then the view is mounted on it, and from then on the real files
// are reached only through that descriptor. The process that mounts keeps
// the mount (see docs/view-lifetime.md); the ones that serve it may die
// and be replaced without the folder ever showing its raw files.
class TransparentView {
public:
    // The file-system type mountinfo shows, "fuse." + subtype.
    static constexpr const char* kSubtype = "cramblefs";
    static constexpr unsigned kReadAheadBytes = 512 * 1024;

    TransparentView();
    ~TransparentView();
    TransparentView(const TransparentView&) = delete;
    TransparentView& operator=(const TransparentView&) = delete;

    // folder: an absolute, resolved path. Answers 0, or an errno with a
    // message for the user.
    int mount(const std::string& folder, bool debug, std::string& message);
    // Serves a mount another process made and keeps: its connection, its
    // real folder and the tables in which the processes that served it
    // before left every node and handle the kernel holds (descriptors
    // taken). Requests the last one had not answered are sent again.
    int takeOver(int connection, int realFolder, int tables, bool debug, std::string& message);
    // Keeps a mount another process made, as the process that mounted it
    // does (descriptors taken): for a process that takes over as keeper.
    int keepHandedOver(int connection, int realFolder, int tables, const std::string& folder, std::string& message);
    // The real folder beneath the mount (valid once mounted).
    int realFolderDescriptor() const;
    // What a process that takes over needs (valid once mounted).
    int connectionDescriptor() const;
    int tablesDescriptor() const;
    // Whether users other than this one may use the view (see ViewSharing).
    bool servesOthers() const { return servesOthers_; }
    // Serves on several threads until unmounted or told to stop (SIGTERM,
    // SIGINT, SIGHUP); unmounts what it mounted. Answers 0, or 1 when
    // serving failed.
    int serve();
    // In the process keeping the mount: the kernel forgets what it kept of
    // the file or folder at relativePath, changed beneath the view (see
    // ViewChangeNotices). Answers 0 or an errno.
    int tellKernelChanged(const std::string& relativePath) const;
    // Takes the mount away (lazily, as fusermount3 -uz); a process
    // serving it then ends.
    void unmount();

private:
    int startSession(bool debug, std::string& message);
    int takeInit();

    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    int connection_ = -1;  // a connection kept, not mounted, by this process
    std::string folder_;
    bool servesOthers_ = false;
    std::shared_ptr<ViewFolder> root_;
    std::shared_ptr<ViewTableMemory> tables_;
    std::unique_ptr<ViewOperations> operations_;
};

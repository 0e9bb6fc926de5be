#pragma once

#include <memory>
#include <string>

struct fuse_session;
class ViewOperations;
struct ViewFolder;

// A folder of compressed files served over itself: the folder is opened
// first, then the view is mounted on it, and from then on the real files
// are reached only through that descriptor.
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
    // The real folder beneath the mount (valid once mounted).
    int realFolderDescriptor() const;
    // Whether users other than this one may use the view (see ViewSharing).
    bool servesOthers() const { return servesOthers_; }
    // Serves on several threads until unmounted or told to stop (SIGTERM,
    // SIGINT, SIGHUP); unmounts. Answers 0, or 1 when serving failed.
    int serve();

private:
    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    bool servesOthers_ = false;
    std::shared_ptr<ViewFolder> root_;
    std::unique_ptr<ViewOperations> operations_;
};

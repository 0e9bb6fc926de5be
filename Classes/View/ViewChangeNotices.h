#pragma once

#include <string>
#include <vector>

class ViewTableMemory;

// Tells the kernel to drop what it keeps of a file changed beneath a mounted
// view: its attributes, its pages, its folder's attributes and listing, and
// its name when the name is gone, and the absence it keeps of a name new
// to it. The view lets the kernel keep names and
// attributes for long (see ViewOperations::kCacheSeconds); the programs that
// change files beneath it (the helper's swaps, the file tools) say so over
// the view's socket, and the process keeping the mount sends these notices
// on the connection. It serves no request and has no index of its own, so
// it finds the nodes in the tables (ViewNodeTable::heldPath).
class ViewChangeNotices {
public:
    // connection: the mount's FUSE connection; realFolder: the folder
    // beneath it. Neither is taken.
    ViewChangeNotices(int connection, int realFolder, const ViewTableMemory& tables);

    // relativePath: beneath the real folder, "a/b/c". Answers 0, EINVAL for
    // a path that is not plainly inside the folder (empty parts, "." or
    // ".."), or the errno of a notice the kernel refused for another reason
    // than not holding the node.
    int changed(const std::string& relativePath) const;

    // The parts of a relative path; false for one that is not plainly
    // inside its folder.
    static bool split(const std::string& relativePath, std::vector<std::string>& components);

private:
    int dropNode(uint64_t node) const;
    // expireOnly: the kernel looks the name up again at its next use
    // rather than forgetting it at once.
    int dropName(uint64_t parent, const std::string& name, bool expireOnly) const;

    int connection_;
    int realFolder_;
    const ViewTableMemory& tables_;
};

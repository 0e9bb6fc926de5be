#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "BVCompressedFileCheck.h"
#include "ViewFolder.h"

// The view's nodes. A node is a name in a real folder, not a remembered
// inode: the helper replaces files by renaming a new one over the name,
// and the next open through the view must find the new file while the old
// one goes once its last descriptor closes. Folders, which nobody swaps,
// keep a descriptor of their own so that their entries resolve from it.
class ViewNodeTable {
public:
    static constexpr uint64_t kRootId = 1;

    // What was last learnt about a file, valid while its identity, size and
    // times are unchanged.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
        bool operator==(const FileIdentity& other) const;
        static FileIdentity of(const struct stat& st);
    };

    explicit ViewNodeTable(std::shared_ptr<ViewFolder> root);

    // The node for name in parent, made when new, its lookup count raised.
    // folder: the entry's own descriptor when it is a folder (replacing one
    // kept from before when it is another folder now), else null.
    uint64_t remember(uint64_t parent, const std::string& name, std::shared_ptr<ViewFolder> folder);
    void forget(uint64_t node, uint64_t lookups);

    // Where the node is now; nothing for an unknown node or one whose name
    // was removed (EN0ENT for callers).
    std::optional<ViewLocation> locate(uint64_t node) const;
    // A folder node's own descriptor, for entries inside it.
    std::shared_ptr<ViewFolder> folderOf(uint64_t node) const;

    // Names changed through the view.
    void renamed(uint64_t fromParent, const std::string& fromName, uint64_t toParent, const std::string& toName);
    void exchanged(uint64_t aParent, const std::string& aName, uint64_t bParent, const std::string& bName);
    void removed(uint64_t parent, const std::string& name);

    // The last check of a file's contents, if the file is still the one checked.
    bool lastCheck(uint64_t node, const FileIdentity& now, BVCompressedFileCheck::Result& result) const;
    void rememberCheck(uint64_t node, const FileIdentity& now, const BVCompressedFileCheck::Result& result);
    // True when the kernel may keep what it cached of the file: the file
    // opened now is the one it cached from. Records now for the next open.
    bool keepsPageCache(uint64_t node, const FileIdentity& now);

    size_t size() const;

private:
    using Key = std::pair<uint64_t, std::string>;
    struct KeyHash {
        size_t operator()(const Key& key) const
        {
            // The folder's id mixed in well: the same names recur in every folder.
            uint64_t folder = key.first * 0x9e3779b97f4a7c15ull;
            folder ^= folder >> 29;
            return std::hash<std::string>()(key.second) ^ (folder * 0xbf58476d1ce4e5b9ull);
        }
    };
    // Kept small: a view of a large tree holds a node for every entry the
    // kernel still caches. A node's name is its key in byName_ (stable in
    // an unordered map); what a file holds is kept only for files of the
    // layout, and the page-cache identity only for files opened.
    struct Checked {
        FileIdentity identity;
        BVCompressedFileCheck::Result check;
    };
    struct Node {
        const Key* key = nullptr;  // none for the root and for a node whose name went
        uint64_t lookups = 0;
        std::shared_ptr<ViewFolder> folder;  // folders only
        std::unique_ptr<Checked> checked;
        std::unique_ptr<FileIdentity> cached;
    };

    void detach(const Key& key);
    void name(uint64_t id, Node& node, Key key);

    mutable std::mutex mutex_;  // guards everything below; never held across a system call
    std::unordered_map<uint64_t, Node> nodes_;
    std::unordered_map<Key, uint64_t, KeyHash> byName_;
    uint64_t nextId_ = kRootId + 1;
};

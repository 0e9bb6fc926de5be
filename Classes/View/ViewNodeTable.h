#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "BVCompressedFileCheck.h"
#include "ViewFolder.h"
#include "ViewTableMemory.h"

// The view's nodes. A node is a name in a real folder, not a remembered
// inode: the helper replaces files by renaming a new one over the name,
// and the next open through the view must find the new file while the old
// one goes once its last descriptor closes.
//
// Numbers. A node keeps the inode number programs see (its shown number)
// for as long as the kernel holds it, whatever real file its name holds
// meanwhile: compression, expansion and repair beneath replace the real
// inode, and SQLite, `tail -F` or an editor must not see a move. A name
// first seen shows its real inode number (so hard links share theirs and a
// folder mounted again shows the same numbers), unless another node still
// shows that number for a file it held before: then it shows a number of
// its own, from a range no real file system hands out.
//
// Memory. Records live in a ViewTableMemory, so that a process taking over
// the mount finds them; the indexes by name and by shown number are rebuilt
// from them. Folders are reached by name from the root; only a bounded set
// of their descriptors is kept, so a tree of any size needs few.
class ViewNodeTable {
public:
    static constexpr uint64_t kRootId = 1;
    // Shown numbers of the view's own: far above what real file systems use.
    static constexpr uint64_t kFreshInodes = 0x7f00000000000000ull;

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

    // root: the real folder. memory: the tables of a view that served this
    // mount before (they are taken up as they stand), or null for new ones.
    explicit ViewNodeTable(std::shared_ptr<ViewFolder> root, std::shared_ptr<ViewTableMemory> memory = nullptr);
    ~ViewNodeTable();
    // False when no memory for the tables could be had.
    bool valid() const { return memory_ != nullptr; }
    const std::shared_ptr<ViewTableMemory>& memory() const { return memory_; }

    // The node for name in parent, made when new, its lookup count raised;
    // real: the entry's status now. 0 when parent is unknown or the table
    // is full. shown: the inode number the view shows for it.
    uint64_t remember(uint64_t parent, const std::string& name, const struct stat& real, ino_t& shown);
    // True when the kernel holds the node no more (its record is freed).
    bool forget(uint64_t node, uint64_t lookups);
    // The number the view shows for the node, real being its file's status
    // now (a file replaced beneath keeps its number); real's own number for
    // an unknown node.
    ino_t shownInode(uint64_t node, const struct stat& real);
    // The node the kernel holds for the entry, or 0.
    uint64_t nodeOfEntry(uint64_t parent, const std::string& name) const;
    // For listings: the number shown for the entry, when it has a node.
    ino_t shownInodeOfEntry(uint64_t parent, const std::string& name, ino_t real) const;

    // Where the node is now; nothing for an unknown node or one whose name
    // was removed (ENOENT for callers).
    std::optional<ViewLocation> locate(uint64_t node);
    // A folder node's descriptor, for entries inside it (opened by name
    // from the root when not kept); null when it cannot be reached.
    std::shared_ptr<ViewFolder> folderOf(uint64_t node);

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

    // Nodes the kernel holds, the root included.
    size_t size() const;

    // For a process that keeps the mount and serves nothing (it has no
    // index): the node of relativePath ("a/b/c"; empty for the root) in the
    // tables as they stand, found by one pass over the records. The
    // deepest folder node on the way is set too, with the depth it was
    // found at (0: the root). 0 when the kernel holds no node of the path.
    struct HeldPath {
        uint64_t node = 0;
        bool folder = false;
        uint64_t deepestFolder = kRootId;
        size_t deepestFolderDepth = 0;
    };
    static HeldPath heldPath(const ViewTableMemory& memory, const std::vector<std::string>& components);
    // Folder descriptors kept at most.
    size_t folderDescriptorLimit() const { return folderLimit_; }

private:
    using Record = ViewTableMemory::Record;
    // Open addressing of record numbers, by a hash of each record.
    struct Index {
        std::vector<uint32_t> slots;
        size_t count = 0;
    };
    struct KeptFolder {
        std::weak_ptr<ViewFolder> folder;
        std::shared_ptr<ViewFolder> kept;  // while among the last used
        std::list<uint64_t>::iterator use;  // in uses_, while kept
    };

    static uint64_t nameHash(uint32_t parent, const char* name, size_t length);
    uint64_t nameHashOf(uint32_t number) const;
    template <typename HashOf>
    void indexInsert(Index& index, uint32_t number, HashOf hashOf);
    template <typename HashOf>
    void indexErase(Index& index, uint32_t number, HashOf hashOf);
    uint32_t findByName(uint32_t parent, const std::string& name) const;
    void nameInsert(uint32_t number);
    void nameErase(uint32_t number);
    void exceptionInsert(uint32_t number);
    void exceptionErase(uint32_t number);

    Record* recordOf(uint64_t node) const;
    static uint64_t idOf(uint32_t number, const Record& record);
    uint32_t storeName(const std::string& name);
    void freeName(uint32_t unit, size_t length);
    uint64_t shownFor(uint32_t device, uint64_t real) const;
    void noteReal(uint32_t number, const struct stat& real);
    void detach(uint32_t number);
    void move(uint32_t number, uint32_t parent, const std::string& name);
    void applyJournal();
    void takeUp();
    std::shared_ptr<ViewFolder> keptFolder(uint64_t node);
    std::shared_ptr<ViewFolder> dropKept(std::unordered_map<uint64_t, KeptFolder>::iterator entry);
    std::shared_ptr<ViewFolder> keepFolder(uint64_t node, const std::shared_ptr<ViewFolder>& folder);

    std::shared_ptr<ViewFolder> root_;
    std::shared_ptr<ViewTableMemory> memory_;
    mutable std::mutex mutex_;  // guards everything below; never held across a system call
    Index byName_;
    // Records that show another number than their real one (replaced
    // beneath, or given one of the view's own), by real number (another name
    // of such a file shows the same) and by shown number (taken: no other
    // file may show it). Every other record shows its real number.
    std::unordered_multimap<uint64_t, uint32_t> carried_;
    std::unordered_multimap<uint64_t, uint32_t> taken_;
    uint32_t rootDevice_ = 0;
    std::vector<uint32_t> freeRecords_;
    std::vector<std::vector<uint32_t>> freeNames_;  // by length in units
    size_t live_ = 0;
    // Process-local caches, bounded: lost with the process, and rebuilt.
    struct Checked {
        FileIdentity identity;
        BVCompressedFileCheck::Result check;
    };
    std::unordered_map<uint64_t, Checked> checked_;
    std::unordered_map<uint64_t, FileIdentity> cached_;
    std::unordered_map<uint64_t, KeptFolder> folders_;
    std::list<uint64_t> uses_;  // nodes of kept folders, the least recently used first
    size_t folderLimit_ = 64;
};

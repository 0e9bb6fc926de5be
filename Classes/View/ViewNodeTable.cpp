#include "ViewNodeTable.h"

bool ViewNodeTable::FileIdentity::operator==(const FileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

ViewNodeTable::FileIdentity ViewNodeTable::FileIdentity::of(const struct stat& st)
{
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modified = st.st_mtim;
    identity.changed = st.st_ctim;
    return identity;
}

ViewNodeTable::ViewNodeTable(std::shared_ptr<ViewFolder> root)
{
    Node node;
    node.folder = std::move(root);
    node.lookups = 1;  // the kernel never forgets the root
    nodes_.emplace(kRootId, std::move(node));
}

void ViewNodeTable::name(uint64_t id, Node& node, Key key)
{
    auto [entry, added] = byName_.emplace(std::move(key), id);
    entry->second = id;
    node.key = &entry->first;
}

uint64_t ViewNodeTable::remember(uint64_t parent, const std::string& name, std::shared_ptr<ViewFolder> folder)
{
    std::lock_guard lock(mutex_);
    Key key {parent, name};
    auto found = byName_.find(key);
    if (found != byName_.end()) {
        Node& node = nodes_.at(found->second);
        ++node.lookups;
        node.folder = std::move(folder);
        return found->second;
    }
    const uint64_t id = nextId_++;
    Node& node = nodes_[id];
    node.lookups = 1;
    node.folder = std::move(folder);
    this->name(id, node, std::move(key));
    return id;
}

void ViewNodeTable::forget(uint64_t id, uint64_t lookups)
{
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end() || id == kRootId) {
        return;
    }
    Node& node = found->second;
    node.lookups = lookups >= node.lookups ? 0 : node.lookups - lookups;
    if (node.lookups > 0) {
        return;
    }
    if (node.key) {
        byName_.erase(*node.key);
    }
    nodes_.erase(found);
}

std::optional<ViewLocation> ViewNodeTable::locate(uint64_t id) const
{
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end() || (id != kRootId && !found->second.key)) {
        return std::nullopt;
    }
    const Node& node = found->second;
    if (node.folder) {
        return ViewLocation {node.folder, {}};
    }
    auto parent = nodes_.find(node.key->first);
    if (parent == nodes_.end() || !parent->second.folder) {
        return std::nullopt;
    }
    return ViewLocation {parent->second.folder, node.key->second};
}

std::shared_ptr<ViewFolder> ViewNodeTable::folderOf(uint64_t id) const
{
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end() || (id != kRootId && !found->second.key)) {
        return nullptr;
    }
    return found->second.folder;
}

void ViewNodeTable::detach(const Key& key)
{
    auto found = byName_.find(key);
    if (found == byName_.end()) {
        return;
    }
    nodes_.at(found->second).key = nullptr;
    byName_.erase(found);
}

void ViewNodeTable::renamed(uint64_t fromParent, const std::string& fromName, uint64_t toParent,
                            const std::string& toName)
{
    std::lock_guard lock(mutex_);
    const Key from {fromParent, fromName};
    Key to {toParent, toName};
    if (from == to) {
        return;
    }
    detach(to);  // whatever had the name is gone from it
    auto found = byName_.find(from);
    if (found == byName_.end()) {
        return;
    }
    const uint64_t id = found->second;
    byName_.erase(found);
    name(id, nodes_.at(id), std::move(to));
}

void ViewNodeTable::exchanged(uint64_t aParent, const std::string& aName, uint64_t bParent,
                              const std::string& bName)
{
    std::lock_guard lock(mutex_);
    Key a {aParent, aName};
    Key b {bParent, bName};
    auto foundA = byName_.find(a);
    auto foundB = byName_.find(b);
    const std::optional<uint64_t> idA = foundA == byName_.end() ? std::nullopt : std::optional(foundA->second);
    const std::optional<uint64_t> idB = foundB == byName_.end() ? std::nullopt : std::optional(foundB->second);
    detach(a);
    detach(b);
    if (idA) {
        name(*idA, nodes_.at(*idA), b);
    }
    if (idB) {
        name(*idB, nodes_.at(*idB), a);
    }
}

void ViewNodeTable::removed(uint64_t parent, const std::string& name)
{
    std::lock_guard lock(mutex_);
    detach(Key {parent, name});
}

bool ViewNodeTable::lastCheck(uint64_t id, const FileIdentity& now, BVCompressedFileCheck::Result& result) const
{
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end() || !found->second.checked || !(found->second.checked->identity == now)) {
        return false;
    }
    result = found->second.checked->check;
    return true;
}

void ViewNodeTable::rememberCheck(uint64_t id, const FileIdentity& now, const BVCompressedFileCheck::Result& result)
{
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end()) {
        return;
    }
    // A plain file is told from one attribute read; only what took a
    // check of the bytes is worth its room.
    if (result.kind == BVCompressedFileCheck::Kind::Plain) {
        found->second.checked.reset();
    } else {
        found->second.checked = std::make_unique<Checked>(Checked {now, result});
    }
}

bool ViewNodeTable::keepsPageCache(uint64_t id, const FileIdentity& now)
{
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end()) {
        return false;
    }
    // Times of change move with attribute edits that leave the bytes alone;
    // what the kernel caches is bytes, so only identity, size and
    // modification time decide.
    auto sameBytes = [](const FileIdentity& a, const FileIdentity& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    };
    Node& node = found->second;
    const bool keep = node.cached && sameBytes(*node.cached, now);
    if (node.cached) {
        *node.cached = now;
    } else {
        node.cached = std::make_unique<FileIdentity>(now);
    }
    return keep;
}

size_t ViewNodeTable::size() const
{
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

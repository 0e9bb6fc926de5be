/*
 * Turns a path into a small binary property list that remembers which item was there, and later
 * turns that list back into the place where the item is now. aliasWithPath gathers the path, the
 * identity and, where the kernel grants one, a file handle into a Record, and encode makes the
 * bytes that the object keeps. fullPath goes the other way: decode rebuilds the Record, and
 * resolve tries its ways of finding the item in a fixed order. No result is cached, so fullPath,
 * isEqual and hash look at the file system afresh on each call.
 */
#include "ZRAlias.h"

#include "FileDescriptor.h"
#include "MountTable.h"
#include "PropertyList.h"
#include "ViewMountState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>


#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

constexpr uint64_t kRecordVersion = 1;

// Who an item is, independent of where it is. The birth time tells a folder
// apart from a later one that was given the inode of a deleted one.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t type = 0;  // S_IFMT bits
    bool hasBirth = false;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;

    bool matches(const Identity& other) const
    {
        if (device != other.device || inode != other.inode || type != other.type) {
            return false;
        }
        // Birth times count only when both sides have one, so a record made where the file system
        // gave none still matches on device, inode and type.
        if (hasBirth && other.hasBirth) {
            return birthSeconds == other.birthSeconds && birthNanoseconds == other.birthNanoseconds;
        }
        return true;
    }
};

struct Record {
    std::string path;
    std::string name;
    std::string volume;
    // Stays 0 when the parent could not be read. It is reported by aliasInfo only; the search
    // climbs by the recorded path instead.
    uint64_t parentInode = 0;
    Identity identity;
    bool hasHandle = false;
    int handleType = 0;
    std::vector<uint8_t> handle;
    // Mount ids can be reused after an unmount, so resolveByHandle accepts this one only together
    // with the recorded device.
    uint64_t mountId = 0;
};

// Uses statx because plain stat has no birth time. With follow false a symbolic link is identified
// as itself, not as its target. Any failure, not only a missing item, gives nothing.
std::optional<Identity> identityOf(const std::string& path, bool follow)
{
    struct statx status {};
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
        return std::nullopt;
    }
    Identity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.type = status.stx_mode & S_IFMT;
    // The mask tells whether the file system really supplied a birth time; without this test a
    // zeroed field would be recorded as a real one.
    if (status.stx_mask & STATX_BTIME) {
        identity.hasBirth = true;
        identity.birthSeconds = status.stx_btime.tv_sec;
        identity.birthNanoseconds = status.stx_btime.tv_nsec;
    }
    return identity;
}

bool existsAt(const std::string& path)
{
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string parentOf(const std::string& path)
{
    // "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so a loop that climbs with
    // this must test for "/" itself.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name)
{
    // The root already ends in a slash; without this case its children would come out as "//name".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// An absolute path without trailing slashes; the working folder is put in
// front of a relative one.
std::string absolutePath(const std::string& path)
{
    std::string result = path;
    // An empty path ends as the working folder: "/home/u" joined with "" is "/home/u/", and the
    // loop below takes the slash off again. "." and ".." parts are kept as they are.
    if (result.empty() || result[0] != '/') {
        // Called with a null buffer, getcwd allocates the string, so it has to be freed here. It
        // fails when, for example, the working folder was deleted; the empty result then counts as
        // no item in aliasWithPath.
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) {
            return {};
        }
        result = joined(cwd, result);
        std::free(cwd);
    }
    // The size test keeps "/" from being stripped to an empty string.
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    return result;
}

// ---- the record's property list ------------------------------------------

std::optional<std::string> stringItem(const PropertyList& dict, const char* key)
{
    // A missing key and a value of another type both give nothing, so decode need not tell them
    // apart.
    const PropertyList* item = dict.find(key);
    return item && item->string() ? std::optional<std::string>(*item->string()) : std::nullopt;
}

std::optional<uint64_t> unsignedItem(const PropertyList& dict, const char* key)
{
    const PropertyList* item = dict.find(key);
    return item ? item->unsignedInteger() : std::nullopt;
}

std::optional<std::vector<uint8_t>> dataItem(const PropertyList& dict, const char* key)
{
    const PropertyList* item = dict.find(key);
    return item && item->data() ? std::optional<std::vector<uint8_t>>(*item->data()) : std::nullopt;
}

std::vector<uint8_t> encode(const Record& record)
{
    PropertyList::Dictionary dict;
    dict["version"] = PropertyList(uint64_t(kRecordVersion));
    dict["pathString"] = record.path;
    dict["targetNameString"] = record.name;
    dict["volumeNameString"] = record.volume;
    dict["parentDirID"] = PropertyList(uint64_t(record.parentInode));
    dict["nodeID"] = PropertyList(uint64_t(record.identity.inode));
    dict["filesystemID"] = PropertyList(uint64_t(record.identity.device));
    dict["fileMode"] = PropertyList(uint64_t(record.identity.type));
    // Optional parts are left out rather than written as zeros, so that decode can tell "not
    // known" from a real value.
    if (record.identity.hasBirth) {
        // A birth before 1970 has negative seconds; the cast wraps it, and the cast back to
        // int64_t in decode is its inverse.
        dict["birthSeconds"] = PropertyList(static_cast<uint64_t>(record.identity.birthSeconds));
        dict["birthNanoseconds"] = PropertyList(uint64_t(record.identity.birthNanoseconds));
    }
    if (record.hasHandle) {
        // Going through 32 bits first keeps a negative type from being sign-extended: -1 is stored
        // as 4294967295 and narrows back to -1 in decode.
        dict["handleType"] = PropertyList(uint64_t(static_cast<uint32_t>(record.handleType)));
        dict["handle"] = PropertyList(record.handle);
        dict["mountID"] = PropertyList(uint64_t(record.mountId));
    }
    return PropertyList(std::move(dict)).binaryBytes();
}

// Only binary property lists are records; anything else, including an
// XML list, reads as no record. The guarded reader refuses lists nested or
// cross-referenced beyond reason before the parser sees them.
std::optional<Record> decode(const std::vector<uint8_t>& bytes)
{
    static constexpr char kMagic[] = "bplist00";
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0) {
        return std::nullopt;
    }
    const auto root = PropertyList::readBytes(bytes.data(), bytes.size());
    if (!root || !root->dictionary()) {
        return std::nullopt;
    }
    auto path = stringItem(*root, "pathString");
    auto inode = unsignedItem(*root, "nodeID");
    auto device = unsignedItem(*root, "filesystemID");
    auto mode = unsignedItem(*root, "fileMode");
    // The path and the three identity numbers are required. A relative path is refused, since what
    // it names would depend on the working folder of whoever resolves it.
    if (!path || path->empty() || (*path)[0] != '/' || !inode || !device || !mode) {
        return std::nullopt;
    }
    Record record;
    record.path = *path;
    record.name = stringItem(*root, "targetNameString").value_or(lastComponent(*path));
    record.volume = stringItem(*root, "volumeNameString").value_or("");
    record.parentInode = unsignedItem(*root, "parentDirID").value_or(0);
    record.identity.device = *device;
    record.identity.inode = *inode;
    record.identity.type = static_cast<uint32_t>(*mode) & S_IFMT;
    auto birthSeconds = unsignedItem(*root, "birthSeconds");
    auto birthNanoseconds = unsignedItem(*root, "birthNanoseconds");
    if (birthSeconds && birthNanoseconds) {
        record.identity.hasBirth = true;
        record.identity.birthSeconds = static_cast<int64_t>(*birthSeconds);
        record.identity.birthNanoseconds = static_cast<uint32_t>(*birthNanoseconds);
    }
    auto handleType = unsignedItem(*root, "handleType");
    auto handle = dataItem(*root, "handle");
    auto mountId = unsignedItem(*root, "mountID");
    // The handle is taken whole or not at all, within the size the kernel accepts. A record that
    // fails here is still valid and resolves by path or by search.
    if (handleType && handle && mountId && !handle->empty() && handle->size() <= MAX_HANDLE_SZ) {
        record.hasHandle = true;
        record.handleType = static_cast<int>(*handleType);
        record.handle = std::move(*handle);
        record.mountId = *mountId;
    }
    return record;
}

// ---- resolution ----------------------------------------------------------

bool hasIdentity(const std::string& path, const Identity& identity)
{
    // Follows links because aliasWithPath recorded the identity of a link's target, not of the
    // link.
    auto found = identityOf(path, true);
    return found && found->matches(identity);
}

// Opening by handle needs CAP_DAC_READ_SEARCH; without it this step is
// skipped. The handle survives any move on its file system.
std::string resolveByHandle(const Record& record)
{
    if (!record.hasHandle) {
        return {};
    }
    std::string point;
    // open_by_handle_at needs a descriptor on the file system the handle came from, so the
    // recorded mount is looked up first. If it is no longer mounted under the same id, this step
    // gives up and the search takes over.
    for (const auto& mount : MountTable::read()) {
        if (mount.id == record.mountId && mount.device == record.identity.device) {
            point = mount.point;
            break;
        }
    }
    if (point.empty()) {
        return {};
    }
    FileDescriptor mountFd(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mountFd.get() < 0) {
        return {};
    }
    // struct file_handle ends in an array without a fixed size, so the buffer holds the header and
    // the handle bytes behind it.
    std::vector<unsigned char> storage(sizeof(struct file_handle) + record.handle.size());
    auto* handle = reinterpret_cast<struct file_handle*>(storage.data());
    handle->handle_bytes = static_cast<unsigned int>(record.handle.size());
    handle->handle_type = record.handleType;
    std::memcpy(handle->f_handle, record.handle.data(), record.handle.size());
    // O_PATH is enough, as only the item's location is wanted; its contents are not opened for
    // reading.
    FileDescriptor target(::open_by_handle_at(mountFd.get(), handle, O_PATH | O_CLOEXEC));
    if (target.get() < 0) {
        return {};
    }
    char link[PATH_MAX + 1];
    const std::string procPath = "/proc/self/fd/" + std::to_string(target.get());
    // readlink does not terminate the string, so the path below is built from the returned length.
    const ssize_t length = ::readlink(procPath.c_str(), link, PATH_MAX);
    if (length <= 0 || link[0] != '/') {
        return {};
    }
    const std::string path(link, static_cast<size_t>(length));
    // A deleted item or one outside this process's view gives a path that
    // does not lead back to it.
    return hasIdentity(path, record.identity) ? path : std::string();
}

// Breadth first, never following symbolic links nor leaving the device;
// `skip` is a folder whose subtree was already searched deeper.
std::string searchBelow(const std::string& root, const Identity& identity, const std::string& skip, int& budget)
{
    // Each folder is queued with its depth below root. With kSearchDepth 3, folders at depths 0, 1
    // and 2 are listed, so an item at root/a/b/item is found and one a level deeper is not.
    std::deque<std::pair<std::string, int>> folders{{root, 0}};
    while (!folders.empty() && budget > 0) {
        auto [folder, depth] = folders.front();
        folders.pop_front();
        // The budget belongs to the caller and is shared by all its searches. It is charged before
        // opening, so folders that cannot be read count too.
        --budget;
        DIR* directory = ::opendir(folder.c_str());
        if (!directory) {
            continue;
        }
        std::vector<std::string> subfolders;
        std::string found;
        while (dirent* entry = ::readdir(directory)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                continue;
            }
            const bool maybeFolder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
            // The inode number from the listing spares a statx for files that cannot match.
            // Possible folders are examined regardless, because they may have to be searched
            // themselves.
            if (!maybeFolder && entry->d_ino != identity.inode) {
                continue;
            }
            const std::string path = joined(folder, name);
            auto candidate = identityOf(path, false);
            // Something on another device is neither a match nor entered, which keeps the search
            // from crossing into other mounts.
            if (!candidate || candidate->device != identity.device) {
                continue;
            }
            if (candidate->matches(identity)) {
                // Leaves the loop instead of returning, so that the directory is closed first.
                found = path;
                break;
            }
            if (candidate->type == S_IFDIR && depth + 1 < ZRAlias::kSearchDepth && path != skip) {
                subfolders.push_back(path);
            }
        }
        ::closedir(directory);
        if (!found.empty()) {
            return found;
        }
        for (auto& subfolder : subfolders) {
            folders.emplace_back(std::move(subfolder), depth + 1);
        }
    }
    return {};
}

std::string searchNearby(const Record& record)
{
    // One budget covers the whole climb. For "/v/a/b/f" the search starts in "/v/a/b", goes on in
    // "/v/a" without entering "/v/a/b" again, and then in "/v", each with what the earlier ones
    // left over.
    int budget = ZRAlias::kSearchFolderBudget;
    std::string previous;
    std::string folder = parentOf(record.path);
    while (budget > 0) {
        auto status = identityOf(folder, false);
        // A recorded folder that is gone is passed over and the climb goes on, so an item whose
        // parent was renamed can still be found from an ancestor.
        if (status) {
            if (status->device != record.identity.device) {
                break;  // above the top of the volume
            }
            std::string found = searchBelow(folder, record.identity, previous, budget);
            if (!found.empty()) {
                return found;
            }
            previous = folder;
        }
        // The root is its own parent, so without this stop the loop would search it again and
        // again.
        if (folder == "/") {
            break;
        }
        folder = parentOf(folder);
    }
    return {};
}

std::string resolve(const Record& record)
{
    if (hasIdentity(record.path, record.identity)) {
        return record.path;
    }
    // A view mounted over a folder shows its own identity there, and a
    // mount point cannot be moved: the folder is still where it was. A
    // search would find it only under another name (the source of a bind
    // mount), never the one the user gave.
    if (ViewMountState::isMountedAt(record.path)) {
        return record.path;
    }
    // The handle goes first because it has no limit on depth or on the number of folders; the
    // search runs only when it yields nothing.
    std::string path = resolveByHandle(record);
    if (path.empty()) {
        path = searchNearby(record);
    }
    // Last resort: a different item now has the recorded path, as when a program saves by
    // replacing the file, which gives it a new inode.
    if (path.empty() && existsAt(record.path)) {
        path = record.path;
    }
    return path;
}

}  // namespace

std::unique_ptr<ZRAlias> ZRAlias::aliasWithPath(const std::string& path, CRError* error)
{
    const std::string absolute = absolutePath(path);
    auto identity = absolute.empty() ? std::nullopt : identityOf(absolute, true);
    if (!identity) {
        CRError::set(error, kStatusErrorDomain, kFileNotFoundStatus, "No item exists at " + path + ".");
        return nullptr;
    }
    Record record;
    record.path = absolute;
    record.name = lastComponent(absolute);
    record.identity = *identity;
    record.volume = MountTable::mountPointOf(absolute, dev_t(identity->device));
    if (auto parent = identityOf(parentOf(absolute), true)) {
        record.parentInode = parent->inode;
    }
    std::vector<unsigned char> storage(sizeof(struct file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<struct file_handle*>(storage.data());
    // On input this is the room available; on success the kernel sets it to the length used, which
    // is what the copy below relies on.
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    // Failure is no error, since not every file system offers handles; the record then does
    // without one. Links are followed so that the handle and the identity belong to the same item.
    if (::name_to_handle_at(AT_FDCWD, absolute.c_str(), handle, &mountId, AT_SYMLINK_FOLLOW) == 0) {
        record.hasHandle = true;
        record.handleType = handle->handle_type;
        record.handle.assign(handle->f_handle, handle->f_handle + handle->handle_bytes);
        record.mountId = static_cast<uint64_t>(mountId);
    }
    std::vector<uint8_t> bytes = encode(record);
    if (bytes.empty()) {
        // A record that could not be read back would find nothing later.
        CRError::set(error, kStatusErrorDomain, kParameterErrorStatus,
                     "No record can be made of " + path + ": its path is not UTF-8.");
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<ZRAlias>(new ZRAlias(std::move(bytes)));
}

std::unique_ptr<ZRAlias> ZRAlias::aliasWithData(const std::vector<uint8_t>& data)
{
    return std::unique_ptr<ZRAlias>(new ZRAlias(data));
}

std::unique_ptr<ZRAlias> ZRAlias::aliasWithCoder(const std::vector<uint8_t>& archive)
{
    static constexpr char kMagic[] = "bplist00";
    if (archive.size() < 8 || std::memcmp(archive.data(), kMagic, 8) != 0) {
        return nullptr;
    }
    const auto root = PropertyList::readBytes(archive.data(), archive.size());
    // The root must be a data object. The bytes inside it are not examined here; a bad record
    // shows only when it is resolved.
    if (!root || !root->data()) {
        return nullptr;
    }
    return aliasWithData(*root->data());
}

std::vector<uint8_t> ZRAlias::encodeWithCoder() const { return PropertyList(alias_).binaryBytes(); }

std::string ZRAlias::fullPath() const
{
    if (alias_.empty()) {
        return {};
    }
    auto record = decode(alias_);
    return record ? resolve(*record) : std::string();
}

std::optional<ZRAlias::Info> ZRAlias::aliasInfo() const
{
    auto record = alias_.empty() ? std::nullopt : decode(alias_);
    if (!record) {
        return std::nullopt;
    }
    Info info;
    info["pathString"] = record->path;
    info["targetNameString"] = record->name;
    info["volumeNameString"] = record->volume;
    info["nodeID"] = record->identity.inode;
    info["parentDirID"] = record->parentInode;
    info["filesystemID"] = record->identity.device;
    // True when the item's recorded mount point was the root itself.
    info["volumeIsBootVolume"] = record->volume == "/";
    return info;
}

bool ZRAlias::isEqual(const ZRAlias& other) const
{
    const std::string path = fullPath();
    // Without the test for an empty path, two aliases that both resolve to nothing would be equal.
    // As it is, such an alias does not even equal itself.
    return !path.empty() && path == other.fullPath();
}

// Hashes the resolved path, so equal aliases have equal hashes. The value changes when the item
// moves, so it must not be relied on as a stored key across moves.
size_t ZRAlias::hash() const { return std::hash<std::string>{}(fullPath()); }

/*
 * Gives the names the kernel has looked up their node ids and inode numbers, and finds a folder
 * descriptor and a name again from an id. Records and names lie in a table memory that can outlive
 * the process; the hash indexes, free lists, folder descriptors and check caches beside it are
 * local and are rebuilt or refilled. A lookup goes through remember(), which counts it, and the
 * record lives until forget() has given back as many. Changes of names made through the view must
 * be reported by renamed(), exchanged() and removed(), since noteReal() takes any other change of
 * a name's file for a replacement beneath. Public calls lock mutex_, while the private helpers
 * that touch the tables expect it held already.
 */
#include "ViewNodeTable.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

// Change time counts here too, so even an attribute edit makes two identities differ.
// keepsPageCache() leaves it out on purpose.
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

namespace {

constexpr uint8_t kFolder = 1;
constexpr uint8_t kNamed = 2;  // in the index by name; a removed name is not
// Number 0 stays unused, so that it can mean an empty index slot, a name not found, and, as a
// parent, a free record.
constexpr uint32_t kRootRecord = 1;
// One more than the whole units in NAME_MAX, so never fewer than unitsFor() asks for the longest
// name.
constexpr size_t kMaxNameUnits = (NAME_MAX + ViewTableMemory::kNameUnit) / ViewTableMemory::kNameUnit;
// Bounds of the process-local caches (entries).
constexpr size_t kMaxChecks = 4096;
constexpr size_t kMaxFolderDescriptors = 4096;

// Twelve bits of major number above twenty of minor: device 8:1 becomes 0x00800001. Bits beyond
// these are masked off. Records hold this form, so a device must be encoded before it is compared
// with one.
uint32_t encodeDevice(dev_t device) { return uint32_t((major(device) & 0xfff) << 20 | (minor(device) & 0xfffff)); }

// Rounds up, so a name one byte over a unit takes two. An empty name takes none, which storeName()
// refuses.
size_t unitsFor(size_t length) { return (length + ViewTableMemory::kNameUnit - 1) / ViewTableMemory::kNameUnit; }

// Spreads neighbouring record numbers over all 64 bits. The index looks only at the low bits of a
// hash, and without this the same name in folders 2 and 3 would land in nearly the same slot.
uint64_t mix(uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    return value ^ (value >> 33);
}

}  // namespace

ViewNodeTable::ViewNodeTable(std::shared_ptr<ViewFolder> root, std::shared_ptr<ViewTableMemory> memory)
    : root_(std::move(root)), memory_(memory ? std::move(memory) : std::shared_ptr<ViewTableMemory>(ViewTableMemory::create()))
{
    // Indexed by the length of a free piece in units, hence the one extra list; list 0 stays
    // empty.
    freeNames_.resize(kMaxNameUnits + 1);
    // A quarter of what the process may open: the rest is for the
    // clients' open files.
    struct rlimit limit {};
    // A limit of 1024 descriptors gives 256 folders. The result is held between 8 and
    // kMaxFolderDescriptors; with no limit, or a failed call, folderLimit_ keeps its initial
    // value.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        folderLimit_ = std::clamp<size_t>(size_t(limit.rlim_cur / 4), 8, kMaxFolderDescriptors);
    }
    // Without memory the table stays empty: recordOf() finds nothing, and so no node is ever made.
    if (!memory_) {
        return;
    }
    // The header and the root record are already filled in and must not be set up again, as that
    // would lose the nodes the kernel still refers to.
    if (memory_->wasInUse()) {
        takeUp();
        return;
    }
    struct stat st {};
    if (root_) {
        ::fstat(root_->fd, &st);
    }
    ViewTableMemory::Header& header = memory_->header();
    // storeName() can therefore return 0 for a failure.
    header.nameUnitsUsed = 1;  // unit 0 is no name
    header.nextFreshInode = kFreshInodes;
    Record& rootRecord = memory_->record(kRootRecord);
    rootRecord.flags = kFolder;
    rootRecord.device = encodeDevice(st.st_dev);
    rootRecord.real = rootRecord.shown = st.st_ino;
    rootRecord.lookups = 1;  // the kernel never forgets the root
    // The root is its own parent: the value must not be 0, which would mark the record as free.
    rootRecord.parent = kRootRecord;
    header.recordsUsed = kRootRecord + 1;
    rootDevice_ = rootRecord.device;
}

ViewNodeTable::~ViewNodeTable() = default;

// ---- taking up the tables of a process that died ------------------------

void ViewNodeTable::applyJournal()
{
    // Does the second half of move(), both in normal running and after a death in the middle of
    // it. It only assigns fixed values, so doing it twice gives the same record.
    ViewTableMemory::Journal& journal = memory_->header().journal;
    if (!journal.valid) {
        return;
    }
    Record& record = memory_->record(journal.record);
    record.parent = journal.parent;
    record.nameUnit = journal.nameUnit;
    record.nameLength = journal.nameLength;
    // exchanged() clears the flag before it calls move(), so it has to be set again here.
    record.flags |= kNamed;
    // Cleared last: a process that dies earlier leaves the journal valid, and the next one repeats
    // the whole step.
    journal.valid = 0;
}

void ViewNodeTable::takeUp()
{
    // Comes first, so that a half-moved record is indexed under its new place and the units of its
    // new name count as used.
    applyJournal();
    ViewTableMemory::Header& header = memory_->header();
    std::vector<bool> usedUnits(header.nameUnitsUsed, false);
    for (uint32_t number = kRootRecord + 1; number < header.recordsUsed; ++number) {
        Record& record = memory_->record(number);
        // Freed, or never finished: remember() stores the parent last, so a record without one
        // holds nothing worth keeping.
        if (record.parent == 0) {
            freeRecords_.push_back(number);
            continue;
        }
        ++live_;
        exceptionInsert(number);
        // A record whose name was removed is still live, because the kernel has not forgotten it,
        // but its name units were given back and may belong to another record by now.
        if (record.flags & kNamed) {
            nameInsert(number);
            for (size_t unit = 0; unit < unitsFor(record.nameLength); ++unit) {
                usedUnits[record.nameUnit + unit] = true;
            }
        }
    }
    rootDevice_ = memory_->record(kRootRecord).device;
    // Names of records freed or moved meanwhile: free again.
    for (size_t unit = 1; unit < usedUnits.size();) {
        if (usedUnits[unit]) {
            ++unit;
            continue;
        }
        // Gaps are cut into pieces of at most kMaxNameUnits, the longest a name can need. A gap
        // three units longer than that becomes one piece of the full length and one of three.
        size_t run = 0;
        while (unit + run < usedUnits.size() && !usedUnits[unit + run] && run < kMaxNameUnits) {
            ++run;
        }
        freeNames_[run].push_back(uint32_t(unit));
        unit += run;
    }
}

// ---- indexes ----------------------------------------------------------

uint64_t ViewNodeTable::nameHash(uint32_t parent, const char* name, size_t length)
{
    // The folder is part of the key, so equal names in different folders are different entries.
    return std::hash<std::string_view>()(std::string_view(name, length)) ^ mix(parent);
}

// Computed from the record as it stands. An entry can thus be found again only while parent and
// name are unchanged: nameErase() has to come before either is altered, and nameInsert() after.
uint64_t ViewNodeTable::nameHashOf(uint32_t number) const
{
    const Record& record = memory_->record(number);
    return nameHash(record.parent, memory_->nameAt(record.nameUnit), record.nameLength);
}

// Slots hold bare record numbers, and hashOf works out a hash anew whenever one is needed. There
// is no check for duplicates, so a caller must not insert a number that is already in. Sizes start
// at 1024 and double, which keeps them powers of two as the mask requires.
template <typename HashOf>
void ViewNodeTable::indexInsert(Index& index, uint32_t number, HashOf hashOf)
{
    // At most 70% full: linear probing stays short, and an index costs
    // under 12 bytes a node.
    if ((index.count + 1) * 10 > index.slots.size() * 7) {
        // The first insertion lands here as well, as an empty index has no slots. With 1024 slots,
        // the 717th entry makes it grow (7170 > 7168). The nested calls cannot grow it again,
        // since the new index is at least twice the old one.
        std::vector<uint32_t> old(std::max<size_t>(1024, index.slots.size() * 2), 0);
        old.swap(index.slots);
        index.count = 0;
        for (uint32_t kept : old) {
            if (kept != 0) {
                indexInsert(index, kept, hashOf);
            }
        }
    }
    const size_t mask = index.slots.size() - 1;
    size_t at = hashOf(number) & mask;
    // Ends because the load limit leaves empty slots.
    while (index.slots[at] != 0) {
        at = (at + 1) & mask;
    }
    index.slots[at] = number;
    ++index.count;
}

// Closes the gap instead of marking it, since a search stops at the first empty slot and would
// miss entries beyond a bare hole.
template <typename HashOf>
void ViewNodeTable::indexErase(Index& index, uint32_t number, HashOf hashOf)
{
    if (index.slots.empty()) {
        return;
    }
    const size_t mask = index.slots.size() - 1;
    size_t hole = hashOf(number) & mask;
    while (index.slots[hole] != number) {
        // The run ended without the number: it was not in the index.
        if (index.slots[hole] == 0) {
            return;
        }
        hole = (hole + 1) & mask;
    }
    // Later entries of the run move up into the hole unless their home is
    // after it (linear probing without tombstones).
    for (size_t next = (hole + 1) & mask; index.slots[next] != 0; next = (next + 1) & mask) {
        const size_t home = hashOf(index.slots[next]) & mask;
        // An entry may stay if its home lies after the hole and up to its own slot, counted round
        // the end. With 8 slots, hole 6 and an entry in slot 1, homes 7, 0 and 1 stay; home 6
        // moves, as a search from 6 would stop at the hole.
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            index.slots[hole] = index.slots[next];
            hole = next;
        }
    }
    index.slots[hole] = 0;
    --index.count;
}

// Returns 0 when there is no such name. Equal hashes are not enough: parent, length and bytes are
// all compared, the bytes last.
uint32_t ViewNodeTable::findByName(uint32_t parent, const std::string& name) const
{
    if (byName_.slots.empty()) {
        return 0;
    }
    const size_t mask = byName_.slots.size() - 1;
    for (size_t at = nameHash(parent, name.data(), name.size()) & mask; byName_.slots[at] != 0;
         at = (at + 1) & mask) {
        const Record& record = memory_->record(byName_.slots[at]);
        if (record.parent == parent && record.nameLength == name.size() &&
            std::memcmp(memory_->nameAt(record.nameUnit), name.data(), name.size()) == 0) {
            return byName_.slots[at];
        }
    }
    return 0;
}

void ViewNodeTable::nameInsert(uint32_t number)
{
    indexInsert(byName_, number, [this](uint32_t n) { return nameHashOf(n); });
}

void ViewNodeTable::nameErase(uint32_t number)
{
    indexErase(byName_, number, [this](uint32_t n) { return nameHashOf(n); });
}

void ViewNodeTable::exceptionInsert(uint32_t number)
{
    // Only nodes shown under another number than their file's are entered, so the common case
    // costs nothing. A file with real number 500 shown as 300 is found in carried_ under 500 and
    // in taken_ under 300.
    const Record& record = memory_->record(number);
    if (record.shown != record.real) {
        carried_.emplace(record.real, number);
        taken_.emplace(record.shown, number);
    }
}

void ViewNodeTable::exceptionErase(uint32_t number)
{
    // The keys are read from the record, so this must run before real or shown changes; otherwise
    // the old entries would stay behind.
    const Record& record = memory_->record(number);
    if (record.shown == record.real) {
        return;
    }
    for (auto* map : {&carried_, &taken_}) {
        for (auto [at, end] = map->equal_range(map == &carried_ ? record.real : record.shown); at != end; ++at) {
            // Several records can share a key, so only the entry of this very record goes.
            if (at->second == number) {
                map->erase(at);
                break;
            }
        }
    }
}

// ---- records ----------------------------------------------------------

ViewTableMemory::Record* ViewNodeTable::recordOf(uint64_t node) const
{
    if (!memory_) {
        return nullptr;
    }
    // The low half of an id is the record's number, the high half its generation.
    const uint64_t number = node & 0xffffffffu;
    if (number == 0 || number >= memory_->header().recordsUsed) {
        return nullptr;
    }
    Record& record = memory_->record(uint32_t(number));
    // A record used again has a new generation, so an id from its earlier life finds nothing
    // instead of a stranger's file.
    if (record.parent == 0 || (number != kRootRecord && record.generation != uint32_t(node >> 32))) {
        return nullptr;
    }
    return &record;
}

// Record 5 in generation 2 becomes 0x200000005; recordOf() takes it apart again.
uint64_t ViewNodeTable::idOf(uint32_t number, const Record& record)
{
    return number == kRootRecord ? kRootId : uint64_t(number) | uint64_t(record.generation) << 32;
}

// Returns the first unit of the stored name, or 0 when the name is empty, too long or finds no
// room. A freed piece of exactly the right length is preferred; pieces are not split, and the
// unused end of the area comes second.
uint32_t ViewNodeTable::storeName(const std::string& name)
{
    const size_t units = unitsFor(name.size());
    if (units == 0 || units > kMaxNameUnits) {
        return 0;
    }
    uint32_t unit = 0;
    if (!freeNames_[units].empty()) {
        unit = freeNames_[units].back();
        freeNames_[units].pop_back();
    } else {
        ViewTableMemory::Header& header = memory_->header();
        if (header.nameUnitsUsed + units > ViewTableMemory::kMaxNameUnits) {
            return 0;
        }
        unit = uint32_t(header.nameUnitsUsed);
        header.nameUnitsUsed += units;
    }
    // No terminator is written: the length in the record tells where the name ends.
    std::memcpy(memory_->nameAt(unit), name.data(), name.size());
    return unit;
}

// Takes the length in bytes the name was stored with, as that decides which list the piece goes
// to. The list is local; after a death takeUp() finds the free pieces from the gaps.
void ViewNodeTable::freeName(uint32_t unit, size_t length)
{
    if (unit != 0 && length != 0) {
        freeNames_[unitsFor(length)].push_back(unit);
    }
}

// Suppose a name shown as 300 now holds file 500. A second name of 500 on that device is then
// shown as 300 too, so both still look like one file. Another file whose real number is 300 gets a
// fresh number, as 300 is taken.
uint64_t ViewNodeTable::shownFor(uint32_t device, uint64_t real) const
{
    for (auto [at, end] = carried_.equal_range(real); at != end; ++at) {
        if (memory_->record(at->second).device == device) {
            return memory_->record(at->second).shown;  // another name of a file replaced beneath
        }
    }
    // A file system mounted inside the folder has numbers of its own, and
    // a real number may still be shown for a file that held it before it
    // was replaced: a number of the view's own then.
    if (device != rootDevice_ || taken_.count(real) != 0) {
        // The counter is in the shared header, so a process that takes the tables up goes on from
        // it and does not hand out a number twice.
        return memory_->header().nextFreshInode++;
    }
    return real;
}

void ViewNodeTable::noteReal(uint32_t number, const struct stat& real)
{
    // Whatever the name holds now is the file it held: replaced beneath
    // (the view's own changes of names are told to the table), it keeps
    // its number.
    Record& record = memory_->record(number);
    const uint32_t device = encodeDevice(real.st_dev);
    if (record.real != real.st_ino || record.device != device) {
        // A shown number of 0 means remember() is still building the record: it is in neither map
        // yet, and remember() enters it itself afterwards.
        if (record.shown != 0) {
            exceptionErase(number);
        }
        record.device = device;
        record.real = real.st_ino;
        if (record.shown != 0) {
            exceptionInsert(number);
        }
    }
    // A file may have replaced a folder or the other way round, so the kind is noted anew every
    // time.
    if (S_ISDIR(real.st_mode)) {
        record.flags |= kFolder;
    } else {
        record.flags &= uint8_t(~kFolder);
    }
}

// Finds or makes the node of a name and counts one lookup, which forget() must give back. Returns
// 0, with shown left alone, when the parent is unknown or no folder, or when there is no room for
// a record or name.
uint64_t ViewNodeTable::remember(uint64_t parent, const std::string& name, const struct stat& real, ino_t& shown)
{
    // Declared before the lock and so destroyed after it: a descriptor let go of here is closed
    // without mutex_ held.
    std::shared_ptr<ViewFolder> dropped;
    std::lock_guard lock(mutex_);
    Record* parentRecord = recordOf(parent);
    if (!parentRecord || !(parentRecord->flags & kFolder)) {
        return 0;
    }
    const uint32_t parentNumber = uint32_t(parent & 0xffffffffu);
    if (const uint32_t number = findByName(parentNumber, name); number != 0) {
        Record& record = memory_->record(number);
        // The count stops at its highest value, which forget() then takes as a node to keep for
        // good.
        if (record.lookups != UINT32_MAX) {
            ++record.lookups;
        }
        const bool wasFolder = record.flags & kFolder;
        noteReal(number, real);
        // The name held a folder and no longer does, so the descriptor kept for that folder must
        // not serve this node any more.
        if (auto kept = folders_.find(idOf(number, record));
            wasFolder && !(record.flags & kFolder) && kept != folders_.end()) {
            dropped = dropKept(kept);
        }
        shown = ino_t(record.shown);
        return idOf(number, record);
    }
    ViewTableMemory::Header& header = memory_->header();
    uint32_t number = 0;
    if (!freeRecords_.empty()) {
        number = freeRecords_.back();
        freeRecords_.pop_back();
    } else if (header.recordsUsed < ViewTableMemory::kMaxRecords) {
        number = uint32_t(header.recordsUsed++);
    } else {
        return 0;
    }
    const uint32_t unit = storeName(name);
    if (unit == 0) {
        // The number goes back, or it would be lost to this process.
        freeRecords_.push_back(number);
        return 0;
    }
    Record& record = memory_->record(number);
    // Changed at each use, so that old ids stop matching; when the count wraps it skips 0 and goes
    // on at 1.
    record.generation = record.generation + 1 == 0 ? 1 : record.generation + 1;
    record.nameUnit = unit;
    record.nameLength = uint16_t(name.size());
    record.flags = kNamed;
    // Zero keeps noteReal() from touching the exception maps. The order matters: shownFor() needs
    // the device and real number noteReal() sets, and exceptionInsert() needs the shown number.
    record.shown = 0;
    noteReal(number, real);
    record.shown = shownFor(record.device, record.real);
    exceptionInsert(number);
    record.lookups = 1;
    // Last: a process that dies before this leaves a free record.
    __atomic_store_n(&record.parent, parentNumber, __ATOMIC_RELEASE);
    // Only now, as the hash is made from the parent stored just above.
    nameInsert(number);
    ++live_;
    shown = ino_t(record.shown);
    return idOf(number, record);
}

// True only when the record was freed. The lookups are those the kernel gives back at once; more
// than were counted bring the count to 0 instead of wrapping round.
bool ViewNodeTable::forget(uint64_t node, uint64_t lookups)
{
    std::shared_ptr<ViewFolder> dropped;
    std::lock_guard lock(mutex_);
    Record* record = recordOf(node);
    const uint32_t number = uint32_t(node & 0xffffffffu);
    if (!record || number == kRootRecord) {
        return false;
    }
    if (record->lookups == UINT32_MAX) {
        return false;  // counted past what a record holds: kept for good
    }
    record->lookups = lookups >= record->lookups ? 0 : uint32_t(record->lookups - lookups);
    if (record->lookups > 0) {
        return false;
    }
    if (record->flags & kNamed) {
        // While the parent is still set, since the hash needs it.
        nameErase(number);
    }
    exceptionErase(number);
    // Marks the record free before its name units are handed out again, so that a process taking
    // up the tables does not see a live record with another's name.
    __atomic_store_n(&record->parent, 0u, __ATOMIC_RELEASE);
    if (record->flags & kNamed) {
        freeName(record->nameUnit, record->nameLength);
    }
    record->flags = 0;
    freeRecords_.push_back(number);
    --live_;
    // These caches are keyed by id, and this id will not come back with the next use of the
    // record.
    checked_.erase(node);
    cached_.erase(node);
    if (auto found = folders_.find(node); found != folders_.end()) {
        dropped = dropKept(found);
    }
    return true;
}

// Also notes which file the name holds now. An unknown node gets the real number; one whose name
// was removed keeps its shown number and takes no note of the file.
ino_t ViewNodeTable::shownInode(uint64_t node, const struct stat& real)
{
    std::lock_guard lock(mutex_);
    Record* record = recordOf(node);
    if (!record) {
        return real.st_ino;
    }
    if (record->flags & kNamed || node == kRootId) {
        noteReal(uint32_t(node & 0xffffffffu), real);
    }
    return ino_t(record->shown);
}

// Counts no lookup and makes no record, so the id is good only while the kernel holds the node
// anyway.
uint64_t ViewNodeTable::nodeOfEntry(uint64_t parent, const std::string& name) const
{
    std::lock_guard lock(mutex_);
    if (!recordOf(parent)) {
        return 0;
    }
    const uint32_t number = findByName(uint32_t(parent & 0xffffffffu), name);
    return number != 0 ? idOf(number, memory_->record(number)) : 0;
}

ino_t ViewNodeTable::shownInodeOfEntry(uint64_t parent, const std::string& name, ino_t real) const
{
    std::lock_guard lock(mutex_);
    if (!recordOf(parent)) {
        return real;
    }
    const uint32_t number = findByName(uint32_t(parent & 0xffffffffu), name);
    return number != 0 ? ino_t(memory_->record(number).shown) : real;
}

// ---- places -----------------------------------------------------------

std::optional<ViewLocation> ViewNodeTable::locate(uint64_t node)
{
    // A folder is answered by its own descriptor and an empty name, anything else by its parent's
    // descriptor and its name there. There is no answer for an unknown node, a removed name, or a
    // folder that cannot be opened.
    if (node == kRootId) {
        return ViewLocation {root_, {}};
    }
    uint64_t parent = 0;
    std::string name;
    {
        // Parent and name are copied out because the record may change as soon as the lock is
        // released, and folderOf() takes the lock itself.
        std::lock_guard lock(mutex_);
        const Record* record = recordOf(node);
        if (!record || !(record->flags & kNamed)) {
            return std::nullopt;
        }
        if (!(record->flags & kFolder)) {
            parent = idOf(record->parent, memory_->record(record->parent));
            name.assign(memory_->nameAt(record->nameUnit), record->nameLength);
        }
    }
    // No live parent has the id 0, so it tells here that the node is a folder.
    if (parent == 0) {
        auto folder = folderOf(node);
        return folder ? std::optional(ViewLocation {folder, {}}) : std::nullopt;
    }
    auto folder = folderOf(parent);
    return folder ? std::optional(ViewLocation {folder, name}) : std::nullopt;
}

std::shared_ptr<ViewFolder> ViewNodeTable::keptFolder(uint64_t node)
{
    // Called with mutex_ held. A folder found here moves to the end of uses_, which runs from the
    // least to the most recently used; splice leaves the stored iterator valid.
    auto found = folders_.find(node);
    if (found == folders_.end()) {
        return nullptr;
    }
    KeptFolder& entry = found->second;
    if (entry.kept) {
        uses_.splice(uses_.end(), uses_, entry.use);
        return entry.kept;
    }
    // Let go of, but still in use by an operation: the same descriptor,
    // so that all operations on one folder agree on it.
    std::shared_ptr<ViewFolder> folder = entry.folder.lock();
    if (!folder) {
        folders_.erase(found);
    }
    return folder;
}

std::shared_ptr<ViewFolder> ViewNodeTable::dropKept(std::unordered_map<uint64_t, KeptFolder>::iterator entry)
{
    // Handed back so that the caller can let it go after unlocking. The place in uses_ exists only
    // while the descriptor is kept, hence the test.
    std::shared_ptr<ViewFolder> dropped = std::move(entry->second.kept);
    if (dropped) {
        uses_.erase(entry->second.use);
    }
    folders_.erase(entry);
    return dropped;
}

std::shared_ptr<ViewFolder> ViewNodeTable::keepFolder(uint64_t node, const std::shared_ptr<ViewFolder>& folder)
{
    // To be called only after keptFolder() found nothing; a node already kept would get a second
    // place in uses_. Returns the folder pushed out, if any, for release outside the lock.
    KeptFolder& entry = folders_[node];
    entry.folder = folder;
    entry.kept = folder;
    entry.use = uses_.insert(uses_.end(), node);
    if (uses_.size() <= folderLimit_) {
        return nullptr;
    }
    // Over the bound: the least recently used lets go of its descriptor
    // (closed once no operation holds it any more).
    auto oldest = folders_.find(uses_.front());
    uses_.pop_front();
    std::shared_ptr<ViewFolder> evicted = std::move(oldest->second.kept);
    // Nobody else holds it, so the entry goes as well. Otherwise the entry stays with its weak
    // pointer, through which keptFolder() still finds the descriptor in use.
    if (evicted.use_count() == 1) {
        folders_.erase(oldest);
    }
    return evicted;
}

// Climbs to the nearest folder whose descriptor is at hand, then opens downwards. For a/b/c with
// only a kept, b is opened within a and c within b, and both are kept. Null when the node is not a
// named folder or a step cannot be opened.
std::shared_ptr<ViewFolder> ViewNodeTable::folderOf(uint64_t node)
{
    if (node == kRootId) {
        return root_;
    }
    uint64_t parent = 0;
    std::string name;
    uint32_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        const Record* record = recordOf(node);
        if (!record || !(record->flags & kNamed) || !(record->flags & kFolder)) {
            return nullptr;
        }
        if (auto kept = keptFolder(node)) {
            return kept;
        }
        parent = idOf(record->parent, memory_->record(record->parent));
        name.assign(memory_->nameAt(record->nameUnit), record->nameLength);
        generation = record->generation;
    }
    // Outside the lock: the call takes mutex_ itself, and opening may wait on the disk.
    auto parentFolder = folderOf(parent);
    if (!parentFolder) {
        return nullptr;
    }
    // O_PATH gives a place to start from without asking for read permission on the folder.
    // O_NOFOLLOW makes a symbolic link put in the folder's place fail instead of leading
    // elsewhere.
    const int fd = ::openat(parentFolder->fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    auto folder = std::make_shared<ViewFolder>(fd);
    std::shared_ptr<ViewFolder> evicted;
    {
        std::lock_guard lock(mutex_);
        const Record* record = recordOf(node);
        if (!record || record->generation != generation) {
            return folder;  // forgotten meanwhile: good for this call only
        }
        if (auto kept = keptFolder(node)) {
            // After the swap the caller gets the earlier descriptor, and the one just opened is
            // closed through evicted once the lock is gone.
            folder.swap(kept);  // another call opened it first
            evicted = std::move(kept);
        } else {
            evicted = keepFolder(node, folder);
        }
    }
    return folder;
}

// The record stays live for as long as the kernel refers to the node; it only can no longer be
// located by name. A second call does nothing.
void ViewNodeTable::detach(uint32_t number)
{
    Record& record = memory_->record(number);
    if (!(record.flags & kNamed)) {
        return;
    }
    nameErase(number);
    record.flags &= uint8_t(~kNamed);
    freeName(record.nameUnit, record.nameLength);
}

void ViewNodeTable::move(uint32_t number, uint32_t parent, const std::string& name)
{
    Record& record = memory_->record(number);
    // The new name is stored first, while the old one is still whole, as this is the step that can
    // fail.
    const uint32_t unit = storeName(name);
    if (unit == 0) {
        detach(number);  // no room for the name: the next lookup makes a node
        return;
    }
    // exchanged() has already taken the old name out and freed it, and clears the flag so that it
    // is not done twice.
    if (record.flags & kNamed) {
        nameErase(number);
        freeName(record.nameUnit, record.nameLength);
    }
    ViewTableMemory::Journal& journal = memory_->header().journal;
    journal.record = number;
    journal.parent = parent;
    journal.nameUnit = unit;
    journal.nameLength = uint16_t(name.size());
    // Set last and with release order, so that a valid journal has all its fields. A death before
    // this leaves the old place in force, one after it the new place.
    __atomic_store_n(&journal.valid, uint8_t(1), __ATOMIC_RELEASE);
    applyJournal();
    // After the journal is applied, as the hash must come from the new parent and name.
    nameInsert(number);
}

void ViewNodeTable::renamed(uint64_t fromParent, const std::string& fromName, uint64_t toParent,
                            const std::string& toName)
{
    std::lock_guard lock(mutex_);
    if (!recordOf(fromParent) || !recordOf(toParent)) {
        return;
    }
    const uint32_t fromFolder = uint32_t(fromParent & 0xffffffffu);
    const uint32_t toFolder = uint32_t(toParent & 0xffffffffu);
    // Going on would detach the node from the very name it keeps.
    if (fromFolder == toFolder && fromName == toName) {
        return;
    }
    // Before the move, or two records would hold one name and findByName() could return the wrong
    // one. This is done even if the moved name has no node.
    if (const uint32_t replaced = findByName(toFolder, toName)) {
        detach(replaced);  // whatever had the name is gone from it
    }
    // Records below a moved folder need no change: they name their parent by record number, which
    // stays the same.
    if (const uint32_t moved = findByName(fromFolder, fromName)) {
        move(moved, toFolder, toName);
    }
}

void ViewNodeTable::exchanged(uint64_t aParent, const std::string& aName, uint64_t bParent,
                              const std::string& bName)
{
    std::lock_guard lock(mutex_);
    if (!recordOf(aParent) || !recordOf(bParent)) {
        return;
    }
    const uint32_t aFolder = uint32_t(aParent & 0xffffffffu);
    const uint32_t bFolder = uint32_t(bParent & 0xffffffffu);
    const uint32_t a = findByName(aFolder, aName);
    const uint32_t b = findByName(bFolder, bName);
    // Either name may have no node; the other is then simply moved.
    if (a) {
        nameErase(a);
    }
    if (b) {
        nameErase(b);
    }
    // Both out of the index first, so that neither is found by the other's name.
    for (uint32_t number : {a, b}) {
        if (number) {
            Record& record = memory_->record(number);
            record.flags &= uint8_t(~kNamed);
            freeName(record.nameUnit, record.nameLength);
        }
    }
    if (a) {
        move(a, bFolder, bName);
    }
    if (b) {
        move(b, aFolder, aName);
    }
}

void ViewNodeTable::removed(uint64_t parent, const std::string& name)
{
    std::lock_guard lock(mutex_);
    if (!recordOf(parent)) {
        return;
    }
    if (const uint32_t number = findByName(uint32_t(parent & 0xffffffffu), name)) {
        detach(number);
    }
}

bool ViewNodeTable::lastCheck(uint64_t id, const FileIdentity& now, BVCompressedFileCheck::Result& result) const
{
    std::lock_guard lock(mutex_);
    auto found = checked_.find(id);
    if (found == checked_.end() || !(found->second.identity == now)) {
        return false;
    }
    // Written only on a match; otherwise the caller's result is left as it was.
    result = found->second.check;
    return true;
}

void ViewNodeTable::rememberCheck(uint64_t id, const FileIdentity& now, const BVCompressedFileCheck::Result& result)
{
    std::lock_guard lock(mutex_);
    if (!recordOf(id)) {
        return;
    }
    // A plain file is told from one attribute read; only what took a
    // check of the bytes is worth its room, and only so many: a check
    // forgotten is made again.
    if (result.kind == BVCompressedFileCheck::Kind::Plain) {
        checked_.erase(id);
        return;
    }
    // Only a new entry needs room; which one gives way is arbitrary.
    if (checked_.size() >= kMaxChecks && checked_.count(id) == 0) {
        checked_.erase(checked_.begin());
    }
    checked_[id] = Checked {now, result};
}

// Compares with the identity of the previous call and then stores this one. The first call for a
// node answers false, the next one true if the bytes have not changed in between.
bool ViewNodeTable::keepsPageCache(uint64_t id, const FileIdentity& now)
{
    std::lock_guard lock(mutex_);
    if (!recordOf(id)) {
        return false;
    }
    // Times of change move with attribute edits that leave the bytes alone;
    // what the kernel caches is bytes, so only identity, size and
    // modification time decide. Not known (forgotten to stay small, or by
    // a process that died): not kept.
    auto sameBytes = [](const FileIdentity& a, const FileIdentity& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    };
    auto found = cached_.find(id);
    const bool keep = found != cached_.end() && sameBytes(found->second, now);
    if (found == cached_.end() && cached_.size() >= kMaxChecks) {
        cached_.erase(cached_.begin());
    }
    cached_[id] = now;
    return keep;
}

size_t ViewNodeTable::size() const
{
    std::lock_guard lock(mutex_);
    // The root is not counted in live_.
    return live_ + 1;
}

// ---- for the keeper -------------------------------------------------------

ViewNodeTable::HeldPath ViewNodeTable::heldPath(const ViewTableMemory& memory,
                                                const std::vector<std::string>& components)
{
    // Looks for the node of the whole path and, besides, for the deepest folder on the way that
    // has one. It scans the records in order, since the indexes exist only in the serving process,
    // and takes no lock.
    HeldPath held;
    if (components.empty()) {
        held.node = kRootId;
        held.folder = true;
        return held;
    }
    // The records change while they are read (the serving process is
    // their writer): a record is taken only when its whole chain of
    // folders up to the root names the path, read field by field.
    const auto named = [&](const Record& record, const std::string& name) {
        return record.nameLength == name.size() && (record.flags & kNamed) &&
               std::memcmp(memory.nameAt(record.nameUnit), name.data(), name.size()) == 0;
    };
    // The depth at which the chain above number matches the path (number
    // being at depth `depth`), or false.
    const auto chainMatches = [&](uint32_t number, size_t depth) {
        // Climbs one component a step, so it ends after at most depth + 1 records even if parents
        // change under it. The first component must hang directly from the root.
        for (size_t level = depth;; --level) {
            const Record& record = memory.record(number);
            const uint32_t parent = __atomic_load_n(&record.parent, __ATOMIC_ACQUIRE);
            if (parent == 0 || !named(record, components[level])) {
                return false;
            }
            if (level == 0) {
                return parent == kRootRecord;
            }
            // The root came too early for this depth, or the number lies outside the records in
            // use.
            if (parent == kRootRecord || parent >= memory.header().recordsUsed) {
                return false;
            }
            number = parent;
        }
    };
    // Held to the table's capacity, whatever count the header shows at the moment.
    const uint64_t used = std::min<uint64_t>(memory.header().recordsUsed, ViewTableMemory::kMaxRecords);
    for (uint32_t number = kRootRecord + 1; number < used; ++number) {
        const Record& record = memory.record(number);
        if (record.parent == 0) {
            continue;
        }
        // Which component it may be: the last, or a folder on the way.
        for (size_t depth = components.size(); depth-- > 0;) {
            // The cheap test on length spares most records the climb.
            if (record.nameLength != components[depth].size()) {
                continue;
            }
            const bool last = depth + 1 == components.size();
            if (!last && !(record.flags & kFolder)) {
                continue;
            }
            if (!last && depth + 1 <= held.deepestFolderDepth) {
                continue;  // a deeper one is known already
            }
            if (!chainMatches(number, depth)) {
                continue;
            }
            if (last) {
                held.node = idOf(number, record);
                held.folder = record.flags & kFolder;
            } else {
                held.deepestFolder = idOf(number, record);
                // Counts components, not positions: for a/b/c, finding b gives 2, and a is then no
                // longer looked at.
                held.deepestFolderDepth = depth + 1;
            }
        }
    }
    return held;
}

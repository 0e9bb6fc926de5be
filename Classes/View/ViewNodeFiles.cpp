/*
 * Keeps open files by node to answer reads and writes, a compressed one through its contents.
 * reading and writing run inside settled, which repeats their work when a Change overlapped it;
 * reading stores what it opens through keep, while writing opens a named file anew for each
 * request. prepareHold opens a file that still has its name, and hold then pins it so that it can
 * be answered for without one. mutex_ guards entries_ and heldCount_ and is released while files
 * are opened; a timer thread's sweep lets go of idle files whose name has come to mean another
 * file.
 */
#include "ViewNodeFiles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// As many as folders: a quarter of what the process may open.
constexpr size_t kMaxKept = 4096;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

ViewNodeFiles::ViewNodeFiles(ViewFileAccess& files, ViewOpenFiles& openFiles, Locate locate)
    : files_(files), openFiles_(openFiles), locate_(std::move(locate))
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // A soft limit of 1024 gives 256, one of 20 gives 8 rather than 5, and one of 65536 gives
        // 4096 rather than 16384. With no limit, or none to be read, limit_ keeps its initial
        // value.
        limit_ = std::clamp<size_t>(size_t(limit.rlim_cur / 4), 8, kMaxKept);
    }
}

ViewNodeFiles::~ViewNodeFiles()
{
    {
        // Set under tickMutex_, so the thread cannot miss it between testing stopping_ and going
        // to sleep.
        std::lock_guard lock(tickMutex_);
        stopping_ = true;
    }
    tickWake_.notify_all();
    // Joined before mutex_ is taken: a sweep under way needs that mutex to finish, and joining
    // with it held would deadlock.
    if (ticks_.joinable()) {
        ticks_.join();
    }
    std::lock_guard lock(mutex_);
    for (auto& [node, entry] : entries_) {
        openFiles_.remove(node, entry.file.get());
    }
}

void ViewNodeFiles::startTicks()
{
    // Started by the first file kept, so only a process that serves has it.
    std::call_once(ticking_, [this] {
        ticks_ = std::thread([this] {
            std::unique_lock lock(tickMutex_);
            // The wait answers false when a tick has passed and true once stopping_ is set.
            // tickMutex_ is let go for the sweep, whose file system calls may take long.
            while (!tickWake_.wait_for(lock, kTick, [this] { return stopping_; })) {
                lock.unlock();
                sweep();
                lock.lock();
            }
        });
    });
}

// Whether the kept file is still the one its name leads to, now being the name's status. For a
// plain file device and inode are enough, since reads go to the file itself; a decompressing one
// also relies on what its check found, so its whole identity must be unchanged.
bool ViewNodeFiles::isNamesFile(const Entry& entry, const struct stat& now) const
{
    struct stat mine {};
    {
        const auto inUse = entry.file->use();
        if (::fstat(entry.file->descriptor(), &mine) != 0) {
            return false;
        }
        if (entry.file->decompresses() && !(ViewNodeTable::FileIdentity::of(now) == entry.identity)) {
            return false;  // an image written in place since its check
        }
    }
    return sameFile(mine, now);
}

ViewNodeFiles::Change::Change(ViewNodeFiles& files) : files_(files)
{
    // changing_ goes up before changes_. The other way round, settled could read the new changes_,
    // still see changing_ at 0, and accept an answer found in the middle of the change.
    files_.changing_.fetch_add(1);
    files_.changes_.fetch_add(1);
}

ViewNodeFiles::Change::~Change()
{
    files_.changes_.fetch_add(1);
    files_.changing_.fetch_sub(1);
}

// Runs find until no Change began or ended while it ran. If changes_ is 4 before and 5 after, a
// change began meanwhile, so the answer is dropped and find runs again; find must therefore bear
// being repeated. error is cleared for each round, so a failure from a dropped one does not
// linger.
ViewNodeFiles::File ViewNodeFiles::settled(const std::function<File(int&)>& find, int& error)
{
    // No lock across find: its open may wait for an engine's lease.
    for (;;) {
        const uint64_t before = changes_.load();
        if (changing_.load() != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        error = 0;
        File file = find(error);
        if (changes_.load() == before) {
            return file;
        }
    }
}

ViewNodeFiles::File ViewNodeFiles::reading(uint64_t node, int& error)
{
    return settled([&](int& failed) { return readingOnce(node, failed); }, error);
}

ViewNodeFiles::File ViewNodeFiles::writing(uint64_t node, int& error)
{
    return settled([&](int& failed) { return writingOnce(node, failed); }, error);
}

ViewNodeFiles::File ViewNodeFiles::readingOnce(uint64_t node, int& error)
{
    Entry found;
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(node); it != entries_.end()) {
            it->second.used = true;
            // A copy, whose shared pointer keeps the file open once the lock is released, even if
            // the entry is dropped meanwhile.
            found = it->second;
        }
    }
    // A held file is answered without asking its name, which may be gone or belong to another file
    // by now.
    if (found.file && found.held) {
        return found.file;
    }
    const std::optional<ViewLocation> where = locate_(node);
    struct stat now {};
    const int status = where ? where->status(now) : ENOENT;
    if (status != 0) {
        // Removed beneath while the view held its file: a program holding
        // it reads on in it.
        if (found.file && status == ENOENT) {
            return found.examined ? found.file : examine(node, found.file, error);
        }
        // A removed name's file not held here (held by a process that
        // served before) cannot be opened again.
        error = where ? status : EBADF;
        return nullptr;
    }
    // Failing this, the name has another file, the image was changed in place, or the entry came
    // from looked and was not examined: the file is opened afresh and replaces the kept one.
    if (found.file && found.examined && isNamesFile(found, now)) {
        return found.file;
    }
    std::unique_ptr<ViewOpenFile> opened;
    ViewNodeTable::FileIdentity identity;
    error = files_.openForClient(node, *where, O_RDONLY, opened, identity);
    if (error != 0) {
        return nullptr;
    }
    File file(std::move(opened));
    keep(node, file, O_RDONLY, identity);
    return file;
}

// Makes a readable file of one that looked kept unexamined and whose name is gone. No path leads
// to it any more, so its descriptor is duplicated; the new file gets a descriptor of its own, and
// looked keeps its one.
ViewNodeFiles::File ViewNodeFiles::examine(uint64_t node, const File& looked, int& error)
{
    FileDescriptor fd(::fcntl(looked->descriptor(), F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    BVCompressedFileCheck::Result check;
    if (!fd.valid()) {
        error = errno;
        return nullptr;
    }
    if ((error = ViewFileAccess::examine(fd.get(), false, st, check)) != 0) {
        return nullptr;
    }
    const int raw = fd.get();
    *fd.out() = -1;
    File file = std::make_shared<ViewOpenFile>(raw);
    using Kind = BVCompressedFileCheck::Kind;
    if (check.kind == Kind::Damaged ||
        (check.kind != Kind::Plain && check.kind != Kind::Rewritten && file->openContents(check) != 0)) {
        error = EIO;  // never bytes that may not be the file's
        return nullptr;
    }
    keep(node, file, O_RDONLY, ViewNodeTable::FileIdentity::of(st));
    return file;
}

// Only a held file is answered from entries_. One already writable and plain is given as it is, a
// decompressing one is replaced by a plain copy, and a plain one held for reading is opened again
// for this request, its entry left unchanged.
ViewNodeFiles::File ViewNodeFiles::writingOnce(uint64_t node, int& error)
{
    File held;
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(node); it != entries_.end() && it->second.held) {
            it->second.used = true;
            if (it->second.mode != O_RDONLY && !it->second.decompressing) {
                return it->second.file;
            }
            held = it->second.file;
        }
    }
    if (held) {
        return held->decompresses() ? writableCopy(node, held, error) : writableAgain(held, error);
    }
    const std::optional<ViewLocation> where = locate_(node);
    if (!where) {
        error = EBADF;
        return nullptr;
    }
    // Readers of the node's file kept here follow it to the file written
    // (ViewOpenFiles::followWriter), as readers opened by programs do.
    std::unique_ptr<ViewOpenFile> opened;
    ViewNodeTable::FileIdentity identity;
    error = files_.openForClient(node, *where, O_RDWR, opened, identity);
    if (error == EACCES) {
        error = files_.openForClient(node, *where, O_WRONLY, opened, identity);  // writable, not readable
    }
    if (error != 0) {
        return nullptr;
    }
    return File(std::move(opened));
}

ViewNodeFiles::File ViewNodeFiles::writableAgain(const File& held, int& error)
{
    // The file itself, through the descriptor held: its other names see
    // the write. (Opened for this request alone, as a named file is.)
    const std::string path = "/proc/self/fd/" + std::to_string(held->descriptor());
    const auto inUse = held->use();
    // Without O_NOFOLLOW, because the /proc entry is itself a link; following it reaches the open
    // file even when no name is left.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid() && errno == EACCES) {
        *fd.out() = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // writable, not readable
    }
    if (!fd.valid()) {
        error = errno == ENOENT ? EBADF : errno;  // no /proc here
        return nullptr;
    }
    const int raw = fd.get();
    *fd.out() = -1;
    return std::make_shared<ViewOpenFile>(raw);
}

// Turns a held compressed file into a plain nameless one and puts that in its entry. copyMutex_ is
// taken before mutex_ and lets one copy run at a time, while mutex_ is free during the copying.
// The entry is therefore checked twice: first for a copy another writer finished while this one
// waited, then for a node forgotten during the copy.
ViewNodeFiles::File ViewNodeFiles::writableCopy(uint64_t node, const File& held, int& error)
{
    std::lock_guard copying(copyMutex_);
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(node);
        if (it == entries_.end() || it->second.file != held) {
            // Copied by another writer meanwhile, or forgotten.
            if (it != entries_.end() && it->second.held && it->second.mode != O_RDONLY && !it->second.decompressing) {
                return it->second.file;
            }
            error = EBADF;
            return nullptr;
        }
    }
    // Beside the view's files, on their file system; it has no name.
    const std::optional<ViewLocation> root = locate_(ViewNodeTable::kRootId);
    struct stat st {};
    FileDescriptor copy(root ? ::openat(root->folder->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1);
    if (!copy.valid() || ::fstat(held->descriptor(), &st) != 0) {
        error = EBADF;  // no such files here: held as it was, read only
        return nullptr;
    }
    const auto inUse = held->use();
    std::vector<uint8_t> buffer(1 << 20);
    const uint64_t size = held->decompresses() ? held->contentSize() : uint64_t(st.st_size);
    // Goes on by what was read, not by what was asked: 2500000 bytes take reads of 1048576,
    // 1048576 and 402848 when none falls short. An empty file skips the loop and leaves an empty
    // copy. Contents ending before size give EIO, and a negative answer is an errno with its sign
    // turned.
    for (uint64_t at = 0; at < size;) {
        const ssize_t n = held->readContents(buffer.data(), size_t(std::min<uint64_t>(buffer.size(), size - at)),
                                             off_t(at));
        if (n <= 0 || !FileDescriptor::writeAllAt(copy.get(), buffer.data(), size_t(n), off_t(at))) {
            error = n < 0 ? int(-n) : EIO;
            return nullptr;
        }
        at += uint64_t(n);
    }
    ::fchmod(copy.get(), st.st_mode & 07777);
    const int raw = copy.get();
    *copy.out() = -1;
    File file = std::make_shared<ViewOpenFile>(raw);
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(node);
        if (it == entries_.end() || it->second.file != held) {
            error = EBADF;
            return nullptr;
        }
        openFiles_.remove(node, held.get());
        it->second.file = file;
        it->second.mode = O_RDWR;
        it->second.decompressing = false;
        openFiles_.add(node, file.get());
    }
    return file;
}

// Keeps a descriptor of the file a name leads to, without examining its bytes, so that it can
// still be read should the name go. Failures are silent, and anything but a regular file is let go
// again. O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
void ViewNodeFiles::looked(uint64_t node, const ViewLocation& where)
{
    {
        std::lock_guard lock(mutex_);
        if (entries_.count(node) != 0) {
            return;
        }
    }
    FileDescriptor fd(where.open(O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    const int raw = fd.get();
    *fd.out() = -1;
    File file = std::make_shared<ViewOpenFile>(raw);
    std::vector<File> dropped;  // closed once the lock is let go
    {
        std::lock_guard lock(mutex_);
        // Asked again, since the lock was free during the open and another thread may have made
        // the entry; its file stays, and this one is closed on return.
        if (entries_.count(node) != 0) {
            return;
        }
        Entry& entry = entries_[node];
        entry.file = file;
        entry.identity = ViewNodeTable::FileIdentity::of(st);
        entry.mode = O_RDONLY;
        // Until it is examined the entry is not in openFiles_, and readingOnce does not give its
        // file out as it is.
        entry.examined = false;
        makeRoom(node, dropped);
    }
    startTicks();
}

// Null when nothing is kept. The file may be one from looked, its bytes not examined, and asking
// for it does not count as a use.
ViewNodeFiles::File ViewNodeFiles::kept(uint64_t node)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(node);
    return it != entries_.end() ? it->second.file : nullptr;
}

// First half of holding a file, done while its name still leads to it; hold is the second. Answers
// a Hold without a file for a folder, for anything but a regular file and for a failed open, and
// hold then does nothing. A node already held gives back its own file and mode, so a writable copy
// is not lost.
ViewNodeFiles::Hold ViewNodeFiles::prepareHold(uint64_t node, const ViewLocation& where)
{
    Hold held;
    struct stat st {};
    if (where.isFolderItself() || where.status(st) != 0 || !S_ISREG(st.st_mode)) {
        return held;
    }
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(node); it != entries_.end() && it->second.held) {
            held.file = it->second.file;
            held.mode = it->second.mode;
            return held;
        }
    }
    // For reading (O_NONBLOCK: an engine's lease on it answers at once): if
    // the removal then fails, its close tells the engine of no writer; a
    // write to it opens it for writing for that request (writableAgain).
    std::unique_ptr<ViewOpenFile> opened;
    ViewNodeTable::FileIdentity identity;
    if (files_.openForClient(node, where, O_RDONLY | O_NONBLOCK, opened, identity) == 0) {
        held.file = std::move(opened);
        held.mode = O_RDONLY;
    }
    return held;
}

void ViewNodeFiles::hold(uint64_t node, const Hold& held)
{
    if (!held.file) {
        return;
    }
    File replaced;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[node];
        // Holding the same file again must not take it out of openFiles_ and add it once more.
        // heldCount_ likewise goes up only when the entry was not held before.
        if (entry.file != held.file) {
            if (entry.file) {
                openFiles_.remove(node, entry.file.get());
            }
            replaced = std::move(entry.file);
            entry.file = held.file;
            openFiles_.add(node, held.file.get());
        }
        entry.mode = held.mode;
        entry.decompressing = held.file->decompresses();
        heldCount_ += entry.held ? 0 : 1;
        entry.held = true;
        entry.used = true;
        entry.examined = true;
    }
    startTicks();
}

void ViewNodeFiles::keep(uint64_t node, File file, int mode, const ViewNodeTable::FileIdentity& identity)
{
    std::vector<File> dropped;  // closed once the lock is let go
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[node];
        if (entry.held) {
            return;  // its name went meanwhile: the held file stays
        }
        if (entry.file) {
            openFiles_.remove(node, entry.file.get());
            dropped.push_back(std::move(entry.file));
        }
        entry.file = file;
        entry.identity = identity;
        entry.mode = mode;
        entry.used = true;
        // openFiles_ is given a bare pointer, so whatever takes a file out of entries_ must remove
        // it there before the file can be closed.
        openFiles_.add(node, file.get());
        entry.examined = true;
        entry.decompressing = file->decompresses();
        makeRoom(node, dropped);
    }
    startTicks();
}

// Called with mutex_ held and node's entry already made. There are two bounds, limit_ for files
// not held and kDecompressing for the decompressing ones among them; with limit_ 256, a 257th
// unheld file makes one other go. Entries are dropped in the map's own order, not by last use, and
// neither node's own nor a held one goes.
void ViewNodeFiles::makeRoom(uint64_t node, std::vector<File>& dropped)
{
    // Over the bound: others that no program needs by their name go.
    size_t unheld = entries_.size() - heldCount_;
    size_t decompressing = 0;
    // Counted only when the new entry decompresses, as a plain one cannot have pushed that number
    // over its bound.
    if (entries_[node].decompressing) {
        for (const auto& [id, kept] : entries_) {
            decompressing += kept.decompressing && !kept.held ? 1 : 0;
        }
    }
    for (auto it = entries_.begin(); (unheld > limit_ || decompressing > kDecompressing) && it != entries_.end();) {
        // When only the decompressing bound is passed, plain entries are stepped over, since
        // dropping them would not help.
        const bool over = unheld > limit_ || it->second.decompressing;
        if (it->first == node || it->second.held || !over) {
            ++it;
            continue;
        }
        // The count is 0 when it was not taken above; without that test an unsigned value would
        // wrap round and the loop would go on emptying the table.
        decompressing -= it->second.decompressing && decompressing > 0 ? 1 : 0;
        openFiles_.remove(it->first, it->second.file.get());
        dropped.push_back(std::move(it->second.file));
        it = entries_.erase(it);
        --unheld;
    }
}

void ViewNodeFiles::dropIf(uint64_t node, const ViewOpenFile* file)
{
    File dropped;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(node);
    // sweep looked at the file with the lock released, so the entry may since have been replaced,
    // held or used, and then it stays. Comparing addresses is enough because sweep's own pointer
    // keeps the file alive, and its address from being used again.
    if (it == entries_.end() || it->second.file.get() != file || it->second.held || it->second.used) {
        return;
    }
    openFiles_.remove(node, file);
    dropped = std::move(it->second.file);
    entries_.erase(it);
}

void ViewNodeFiles::forgotten(uint64_t node)
{
    // Declared before the lock and so destroyed after it: a close that this brings about runs with
    // mutex_ released.
    File dropped;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(node);
    if (it == entries_.end()) {
        return;
    }
    openFiles_.remove(node, it->second.file.get());
    dropped = std::move(it->second.file);
    // Even a held file goes with its node. The count follows, or makeRoom's entries_.size() -
    // heldCount_ would come out too small.
    heldCount_ -= it->second.held ? 1 : 0;
    entries_.erase(it);
}

// A file is idle when a whole tick passed without a use: one used after the first sweep has its
// mark cleared by the second and can be dropped by the third at the earliest. Idle files are
// gathered under the lock and their names looked up without it, so that a slow file system does
// not hold up requests.
void ViewNodeFiles::sweep()
{
    std::vector<std::pair<uint64_t, File>> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto& [node, entry] : entries_) {
            if (!entry.used && !entry.held) {
                idle.emplace_back(node, entry.file);
            }
            entry.used = false;
        }
    }
    for (const auto& [node, file] : idle) {
        // A file stays while its name holds it (the next miss needs no
        // open) or its name is gone (a program may hold it).
        const std::optional<ViewLocation> where = locate_(node);
        struct stat now {};
        struct stat mine {};
        if (where && where->status(now) == 0) {
            const auto inUse = file->use();
            if (::fstat(file->descriptor(), &mine) != 0 || !sameFile(mine, now)) {
                dropIf(node, file.get());
            }
        }
    }
}

size_t ViewNodeFiles::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

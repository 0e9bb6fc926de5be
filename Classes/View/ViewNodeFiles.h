#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ViewFileAccess.h"
#include "ViewFolder.h"
#include "ViewNodeTable.h"
#include "ViewOpenFile.h"
#include "ViewOpenFiles.h"

// The files of nodes the kernel reads and writes without opening them.
// Once the view declines opens, the kernel sends no open and no release
// for files again: a read or a write comes with no handle, and is served
// here by one file a node, opened when the first one reaches the view.
//
// A node is a name. Its file is the one the name holds when a read
// reaches the view (a page-cache miss: one status of the name then tells
// a swap beneath, and the name's file is opened anew). A write, a
// truncation or an allocation goes to the name's file opened for writing
// for that request alone (a compressed one expanded first, as an open for
// writing does): the engine must not see a writer where no program writes,
// and no release tells when a program stops.
// Without opens the view does not know which programs hold a file; so
// before a name is removed or replaced through the view, its file is
// opened and held by its node until the kernel forgets the node, and reads
// and writes go on in it, as on a disk. A file looked up by name is held
// too, unread, so that a program holding it reads on when another removes
// it beneath the view.
//
// Bounded: at most limit() files are kept besides the held ones, of them
// at most kDecompressing readers of compressed files (each keeps up to
// four decompressed blocks: 256 KiB), and every
// tick a file not used since the last one lets go when its name holds
// another file now (so a file swapped beneath frees its space).
class ViewNodeFiles {
public:
    using File = std::shared_ptr<ViewOpenFile>;
    using Locate = std::function<std::optional<ViewLocation>(uint64_t node)>;
    static constexpr std::chrono::seconds kTick {5};
    static constexpr size_t kDecompressing = 32;

    ViewNodeFiles(ViewFileAccess& files, ViewOpenFiles& openFiles, Locate locate);
    ~ViewNodeFiles();
    ViewNodeFiles(const ViewNodeFiles&) = delete;
    ViewNodeFiles& operator=(const ViewNodeFiles&) = delete;

    // The file a read of node is served from; null with error set when
    // there is none (its name gone and nothing held).
    File reading(uint64_t node, int& error);
    // The file a write (truncation, allocation) of node goes to, open for
    // writing; null with error set. Not kept: the caller's until it is done.
    File writing(uint64_t node, int& error);
    // The node's file kept now, if any (a removed name's held file among
    // them): what a client holding the node holds.
    File kept(uint64_t node);

    // Before the name at where, node's, is removed or replaced: its file,
    // opened to be held (null when it is no plain or compressed file, or
    // cannot be opened). Once the name is gone, hold() it; if the removal
    // failed, drop it.
    struct Hold {
        File file;
        int mode = 0;  // O_RDONLY or O_RDWR
    };
    Hold prepareHold(uint64_t node, const ViewLocation& where);
    void hold(uint64_t node, const Hold& held);
    // A removal or replacement of a name through the view, from before its
    // call until its file is held and the tables say so: a read or a write
    // that finds a name and opens its file meanwhile may have the new file,
    // or none, so it waits for the change to end and is served again.
    class Change {
    public:
        explicit Change(ViewNodeFiles& files);
        ~Change();
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        ViewNodeFiles& files_;
    };
    // The kernel looked up node at where: its file is held unread.
    void looked(uint64_t node, const ViewLocation& where);
    // The kernel forgot the node.
    void forgotten(uint64_t node);

    // One tick's letting go, as described above; run by a thread of its
    // own every kTick once a file is kept.
    void sweep();
    size_t limit() const { return limit_; }
    size_t size() const;

private:
    struct Entry {
        File file;
        ViewNodeTable::FileIdentity identity;  // as opened: an image changed in place is read anew
        int mode = 0;       // the real file's access mode
        bool held = false;  // its name removed or replaced through the view
        bool used = true;   // since the last tick
        bool examined = true;  // false: opened at a lookup, its contents not set up
        bool decompressing = false;  // as kept: a reader of an image, with its block cache
    };
    void keep(uint64_t node, File file, int mode, const ViewNodeTable::FileIdentity& identity);
    File readingOnce(uint64_t node, int& error);
    File writingOnce(uint64_t node, int& error);
    // find's answer, had while no Change ran (found again if one did).
    File settled(const std::function<File(int&)>& find, int& error);
    bool isNamesFile(const Entry& entry, const struct stat& now) const;
    File examine(uint64_t node, const File& looked, int& error);
    // A held plain file held for reading, opened for writing for a write.
    File writableAgain(const File& held, int& error);
    // A held compressed file a write comes to: its contents copied into
    // a file of no name, which the node holds from then on, as an open for
    // writing expanded it before.
    File writableCopy(uint64_t node, const File& held, int& error);
    void dropIf(uint64_t node, const ViewOpenFile* file);
    void makeRoom(uint64_t node, std::vector<File>& dropped);  // under mutex_
    void startTicks();

    ViewFileAccess& files_;
    ViewOpenFiles& openFiles_;
    Locate locate_;
    size_t limit_ = 64;
    mutable std::mutex mutex_;  // guards entries_; never held across a system call
    std::mutex copyMutex_;      // one writable copy at a time
    std::unordered_map<uint64_t, Entry> entries_;
    size_t heldCount_ = 0;  // entries held for removed names
    std::atomic<uint64_t> changes_ {0};  // bumped as each Change begins and ends
    std::atomic<int> changing_ {0};      // Changes running
    std::once_flag ticking_;
    std::mutex tickMutex_;
    std::condition_variable tickWake_;
    bool stopping_ = false;
    std::thread ticks_;
};

#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BVFolderTimes.h"
#include "ReadLease.h"

// Puts a finished replacement in the place of a file that was examined,
// without losing anybody's change to the file:
//   - a read lease on the examined file, held from before the last check
//     until the swap is committed, so that a writer opening it meanwhile (of
//     any user) is noticed, and the open scan for the writers already there;
//   - the names exchanged in one step, so that the file displaced can be
//     checked and put back: when it is not the file examined (an editor
//     saved by rename) or a writer came in, the swap is undone;
//   - without name exchange, the file is moved aside, checked, and the
//     replacement linked in without replacing anything: a save made in
//     between keeps its name.
// The file is never reached by its path for anything but the names, and
// the folder that holds it keeps its times when nobody else changed it.
class BVFileSwap {
public:
    enum class Outcome {
        Swapped,
        // The file changed, was replaced or gained a writer: it is as the
        // other program left it, and the replacement is not in place.
        Undone,
        // A step failed: the file is as it was.
        Failed,
    };
    enum class Point { NamesSwapped, Synced };

    // path: the file; examined: a read-only descriptor of it as examined;
    // replacement: the finished replacement, named at replacementName or
    // without a name yet.
    BVFileSwap(std::string path, int examined, std::string replacementName, int replacement, bool replacementNamed);
    // The same with the two files' identities as the caller read them
    // through these descriptors.
    BVFileSwap(std::string path, int examined, const struct stat& examinedIdentity, std::string replacementName,
               int replacement, const struct stat& replacementIdentity, bool replacementNamed);
    ~BVFileSwap();
    BVFileSwap(const BVFileSwap&) = delete;
    BVFileSwap& operator=(const BVFileSwap&) = delete;

    // Takes the lease; false when a writer has the file open (or mapped) and
    // it must not be swapped. Where leases are unavailable, the open scan
    // alone decides.
    bool claim();
    // Whether a writer has come in since claim(): the lease broken or, only
    // where no lease could be had, a writer in the open scan.
    bool hasWriter() const;
    // Gives the lease up early, for a swap that must write the file itself.
    void release() { lease_.release(); }
    // Whether the path still names the examined file.
    bool pathNamesExamined() const;
    // For a caller that changed the folder itself before the swap (named
    // the replacement there), or that swaps many files of one folder (a
    // batch): the swap then reports its own changes to the caller's keeper,
    // and the caller puts the times back when it is done.
    void shareFolderTimes(BVFolderTimes& times) { folderTimes_ = &times; }
    // For a batch: the swap adds the paths whose folders it changed to the
    // list instead of syncing those folders itself; the batch syncs each
    // folder once, after its last swap and before it lets its record go.
    void collectFolderSyncs(std::vector<std::string>& paths) { folderSyncs_ = &paths; }

    // For a batch, before its first swap: makes each replacement durable
    // with one flush of each file system they lie on; where that flush fails
    // (or is not offered) each is synced on its own. notDurable(k) runs for
    // each replacement that cannot be made durable, while LastFailure tells
    // why: it must not be swapped. path names the file, for the log.
    // Answers the file systems flushed whole: everything done on them
    // before is on the disk too.
    struct Replacement {
        int descriptor;
        const std::string& path;
        dev_t volume = 0;  // the file system it lies on, when the caller knows it
    };
    static std::set<dev_t> flushReplacements(const std::vector<Replacement>& replacements,
                                             const std::function<void(size_t k)>& notDurable);
    // For a batch, after its last swap: the folders of the paths the swaps
    // collected, each synced once; where more than kFolderSyncsBeforeFlush
    // of them lie on one file system, one flush of that file system instead.
    // Folders on a file system in flushedSince (flushed whole after the
    // swaps) are on the disk already.
    static void syncFoldersOnce(const std::vector<std::string>& paths, const std::set<dev_t>& flushedSince = {});
    static constexpr size_t kFolderSyncsBeforeFlush = 4;

    // The swap proper. The lease is released when it ends, whatever the
    // outcome, so a waiting writer goes on into the file that has the name.
    Outcome swap(const std::function<void(Point)>& reached = {});

private:
    bool isExamined(const std::string& name) const;
    bool isReplacement(const std::string& name) const;
    bool writerCameIn() const;
    Outcome swapByExchange(const std::function<void(Point)>& reached);
    Outcome swapByMovingAside(const std::function<void(Point)>& reached);
    void removeIfOurReplacement(const std::string& name);
    void removeFormer(const std::string& name);
    std::string keepBeside(const std::string& from, const char* why);
    void syncFoldersOf(const std::string& a, const std::string& b);
    // A change of names in the folder kept (the file's) goes through its
    // keeper; one only in another folder (the private one of replacements)
    // leaves the kept folder's times alone and is made as it is.
    template <class Change>
    int changeIn(const std::string& name, Change&& change);

    std::string path_;
    int examined_;
    struct stat examinedIdentity_ {};
    std::string replacementName_;
    int replacement_;
    struct stat replacementIdentity_ {};
    bool replacementNamed_;
    ReadLease lease_;
    bool leased_ = false;
    std::unique_ptr<BVFolderTimes> ownFolderTimes_;
    BVFolderTimes* folderTimes_;
    std::vector<std::string>* folderSyncs_ = nullptr;
};

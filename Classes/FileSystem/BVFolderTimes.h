#pragma once

#include <sys/stat.h>

#include <string>

#include "FileDescriptor.h"

// Keeps the times of the folder that holds a file across the engine's own
// changes of names in it (naming a replacement, the swap, removing what it
// displaced), so that backups and `rsync -t` see no change that no user
// made. The folder is held by a descriptor from the start; before each change
// of ours the folder must still have the times our last change left, else
// somebody else changed it meanwhile and it keeps whatever times it has.
// Only a folder that nobody else touched gets its modification time back
// (its access time is left as it is; the status-change time cannot be set).
class BVFolderTimes {
public:
    // path: a file whose folder is kept.
    explicit BVFolderTimes(const std::string& path);
    BVFolderTimes(const BVFolderTimes&) = delete;
    BVFolderTimes& operator=(const BVFolderTimes&) = delete;

    // Around each change of ours to the folder's entries.
    void beforeOurChange();
    void afterOurChange();
    template <class Change>
    auto ours(Change&& change)
    {
        beforeOurChange();
        auto result = change();
        afterOurChange();
        return result;
    }
    // A name of ours stays in the folder (a copy kept beside a file): the
    // folder did change, and shows it.
    void keepChanges() { touchedByOthers_ = true; }
    // Puts the modification time back when only our changes moved it.
    // Answers whether it did.
    bool restore();

private:
    bool sameAsLastSeen(const struct stat& now) const;

    FileDescriptor folder_;
    struct stat original_ {};
    struct stat lastSeen_ {};
    bool known_ = false;
    bool touchedByOthers_ = false;
};

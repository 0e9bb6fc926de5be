#pragma once

#include <memory>
#include <string>

// Keeps the times of the folder that holds a file across the engine's own
// changes of names in it (naming a replacement, the swap, removing what it
// displaced), so that backups and `rsync -t` see no change that no user
// made. The folder is held by a descriptor from the start; before each change
// of ours the folder must still have the times our last change left, else
// somebody else changed it meanwhile and it keeps whatever times it has.
// Only a folder that nobody else touched gets its modification time back
// (its access time is left as it is; the status-change time cannot be set).
// Swaps running at once in one folder (the file tools' workers) share one
// record of it: their changes are all ours, each is made alone, and the last
// of them to finish puts the time back.
class BVFolderTimes {
public:
    // path: a file whose folder is kept.
    explicit BVFolderTimes(const std::string& path);
    ~BVFolderTimes() { restore(); }
    BVFolderTimes(const BVFolderTimes&) = delete;
    BVFolderTimes& operator=(const BVFolderTimes&) = delete;

    // One change of ours to the folder's entries, made while no other swap
    // of this process changes the folder.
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
    void keepChanges();
    // Done with the folder: puts its modification time back when only our
    // changes moved it and no other swap in it is still under way. Answers
    // whether it did. Later calls do nothing.
    bool restore();

    struct Record;

private:
    void beforeOurChange();
    void afterOurChange();

    std::shared_ptr<Record> record_;
    bool done_ = false;
};

#pragma once

#include <QObject>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The watched folders and the question every stage of the pipeline asks
// of them: which watched folder holds a path. The main thread replaces the
// list as a whole; the lookups may run on any thread and each works on one
// whole list, old or new. (The event stream over these folders builds on
// this class.)
class CRPathWatcher : public QObject {
    Q_OBJECT
public:
    using List = std::vector<std::string>;

    static CRPathWatcher& sharedWatcher();

    // Nothing (no list) and an empty list both watch nothing.
    void setWatchPaths(const std::optional<List>& paths);
    std::optional<List> watchPaths() const;

    // The longest watched folder that is the path itself or one of its
    // ancestors; for an existing non-folder its parent folder is what must
    // lie inside. A folder counts only at a component boundary: /a/b holds
    // /a/b/c but not /a/bc. Empty when none does.
    std::string watchedPathForPath(const std::string& path) const;
    bool isWatchingFolderForPath(const std::string& path) const { return !watchedPathForPath(path).empty(); }

    // Whether folder is path or one of its ancestors, at a component boundary.
    static bool folderHoldsPath(const std::string& folder, const std::string& path);

signals:
    void watchPathsChanged();

private:
    CRPathWatcher() = default;
    std::shared_ptr<const std::optional<List>> snapshot() const;

    mutable std::mutex snapshotMutex_;  // guards only the pointer
    std::shared_ptr<const std::optional<List>> watchPaths_ = std::make_shared<const std::optional<List>>();
};

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DistributedNotificationCenter;

// The user's own exclusions: folders ("excludedPaths.plist") and file
// extensions ("excludedExtensions.plist") in the application-support folder,
// written by the settings program. Each list is read again, as a whole, when
// its change message arrives; analysis threads ask isExcluded() meanwhile and
// always see one whole list, old or new.
class CRExclusionsProcessor {
public:
    using List = std::vector<std::string>;

    // The single instance over the application-support folder's lists and the
    // session bus. The helper makes it at start-up, once its application
    // object exists, so the lists are read and the messages heard from then on.
    static CRExclusionsProcessor& sharedExclusionsProcessor();

    // Reads the two files now and again on their messages from center (none:
    // no messages).
    CRExclusionsProcessor(std::string pathsFile, std::string extensionsFile, DistributedNotificationCenter* center);
    ~CRExclusionsProcessor();
    CRExclusionsProcessor(const CRExclusionsProcessor&) = delete;
    CRExclusionsProcessor& operator=(const CRExclusionsProcessor&) = delete;

    void readFiles();
    // Each re-reads one list; the list becomes nothing when its file cannot be read.
    void excludedPathsUpdate();
    void excludedExtensionsUpdate();

    // Whether the path (canonicalised first) lies under an excluded path (a
    // plain string prefix) or ends with an excluded extension, in any case.
    bool isExcluded(const std::string& path) const;
    // The entry that excludes the path, as isExcluded() decides it: "folder
    // /home/me/Private" or "extension .iso"; empty when none does.
    std::string exclusionMatchedForPath(const std::string& path) const;
    // The same for a path already canonical (a walk keeps one for each
    // entry): no resolution of every folder on the way.
    std::string exclusionMatchedForCanonicalPath(const std::string& canonical) const;

    // The lists as they are now; empty pointers for nothing. The lists stay
    // valid for as long as the caller holds them.
    std::shared_ptr<const List> excludedPaths() const;
    std::shared_ptr<const List> excludedExtensions() const;

    // How one entry of "excludedExtensions.plist" is kept: lower case, one
    // leading "."; nothing for an entry that leaves no extension.
    static std::optional<std::string> normalizedExtension(const std::string& entry);

private:
    std::string pathsFile_;
    std::string extensionsFile_;
    DistributedNotificationCenter* center_;
    uint64_t pathsToken_ = 0;
    uint64_t extensionsToken_ = 0;

    mutable std::mutex mutex_;  // guards only the two pointers
    std::shared_ptr<const List> excludedPaths_;
    std::shared_ptr<const List> excludedExtensions_;
};

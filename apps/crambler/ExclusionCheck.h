#pragma once

#include <memory>
#include <string>
#include <vector>

class CRExclusionsProcessor;

// The rules that keep the helper away from a path, applied by the file tools
// too: the built-in rules (the system's rule file, the program's own, the
// helper's folders), the user's excluded folders and extensions, and the
// run's --exclude patterns. Read once per run; safe to ask from any thread.
class ExclusionCheck {
public:
    // builtInAndUser = false (--no-exclusions) leaves only the patterns.
    ExclusionCheck(bool builtInAndUser, std::vector<std::string> patterns);
    ~ExclusionCheck();

    // Why the path must be left alone, naming the rule; empty when nothing
    // excludes it. canonicalPath is what the rules see (absolute, links of
    // its folders resolved); shownPath is what --exclude patterns with a "/"
    // are matched against. A folder is asked with isFolder, so that rules
    // ending in "/" ("/.git/") keep the walk out of it.
    std::string reasonToExclude(const std::string& canonicalPath, const std::string& shownPath, bool isFolder) const;

private:
    bool builtInAndUser_;
    std::vector<std::string> patterns_;
    std::unique_ptr<CRExclusionsProcessor> user_;
};

/*
 * Finds the first rule that excludes a path and words it as the reason. The constructor loads the
 * rule sources up front, and reasonToExclude then asks the run's patterns, the built-in rules and
 * the user's lists, in that order.
 */
#include "ExclusionCheck.h"

#include <fnmatch.h>

#include "CRExclusionRules.h"
#include "CRExclusionsProcessor.h"
#include "CRUtil.h"

ExclusionCheck::ExclusionCheck(bool builtInAndUser, std::vector<std::string> patterns)
    : builtInAndUser_(builtInAndUser), patterns_(std::move(patterns))
{
    if (builtInAndUser_) {
        CRExclusionRules::sharedExclusionRules();  // loaded now, not by the first worker
        // No messages: a run reads the lists once.
        user_ = std::make_unique<CRExclusionsProcessor>(CRUtil::pathToExclusionPathsFile(),
                                                        CRUtil::pathToExclusionExtensionsFile(), nullptr);
    }
}

// Defined here because unique_ptr needs the complete CRExclusionsProcessor to delete it, and the
// header only declares that class.
ExclusionCheck::~ExclusionCheck() = default;

std::string ExclusionCheck::reasonToExclude(const std::string& canonicalPath, const std::string& shownPath,
                                            bool isFolder) const
{
    // Searching from the second last character passes over a folder's trailing slash: "a/b/"
    // yields "b/", then "b".
    const size_t slash = shownPath.find_last_of('/', shownPath.size() > 1 ? shownPath.size() - 2 : 0);
    std::string name = slash == std::string::npos ? shownPath : shownPath.substr(slash + 1);
    if (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    for (const auto& pattern : patterns_) {
        const bool wholePath = pattern.find('/') != std::string::npos;
        if (::fnmatch(pattern.c_str(), (wholePath ? shownPath : name).c_str(), 0) == 0) {
            return "excluded by --exclude '" + pattern + "'";
        }
    }
    if (!builtInAndUser_) {
        return {};
    }
    const std::string asked = isFolder && !canonicalPath.ends_with('/') ? canonicalPath + "/" : canonicalPath;
    if (std::string rule = CRExclusionRules::sharedExclusionRules().ruleMatchedForPath(asked); !rule.empty()) {
        return "excluded by the built-in rules (" + rule + ")";
    }
    if (std::string entry = user_->exclusionMatchedForCanonicalPath(canonicalPath); !entry.empty()) {
        return "excluded by your exclusions (" + entry + ")";
    }
    return {};
}

#pragma once

#include <string>
#include <unordered_set>
#include <vector>

// The built-in rules for paths the program must leave alone: the system's
// rule file and the program's own "ExclusionRules.plist", merged. Loaded once
// when the single instance is made; only read afterwards, from any thread.
//
// A rule file is a property list whose root is a list of dictionaries; those
// whose "RuleType" is "Exclude" add each of their rule strings:
//   "PathEndsWithString", "PathBeginsWithString", "PathContainsString",
//   "PathExactlyEqualsString".
// Matching is literal and case-sensitive, with no regard for path components.
class CRExclusionRules {
public:
    static constexpr const char* kSystemRulesPath = "/etc/crambler/SystemCompressionRules.plist";
    static constexpr const char* kOwnRulesName = "ExclusionRules.plist";

    // The single instance, loaded from the system's file and the program's own.
    // (C++ cannot also offer a class-level mustExcludePath with the instance's
    // signature: call sharedExclusionRules().mustExcludePath(path).)
    static CRExclusionRules& sharedExclusionRules();

    // Loads the system's rules, the program's own and the helper's folders.
    CRExclusionRules();
    // Loads exactly these files, in order (tests, tools).
    explicit CRExclusionRules(const std::vector<std::string>& ruleFiles);
    CRExclusionRules(const CRExclusionRules&) = delete;
    CRExclusionRules& operator=(const CRExclusionRules&) = delete;

    // The system's file, the program's own, and the folders of the
    // helper's own files (application support and user defaults).
    void loadExclusionRules();
    // A missing or unreadable file adds nothing.
    void loadRulesAt(const std::string& path);

    void addRuleForPathSuffix(const std::string& rule) { suffixRules.insert(rule); }
    void addRuleForPathPrefix(const std::string& rule) { prefixRules.insert(rule); }
    void addRuleForPathComponent(const std::string& rule) { componentRules.insert(rule); }
    void addRuleForPathEqualsTo(const std::string& rule) { exactRules.insert(rule); }

    bool mustExcludePath(const std::string& path) const;
    bool suffixRuleMatchedForPath(const std::string& path) const;
    bool prefixRuleMatchedForPath(const std::string& path) const;
    bool componentRuleMatchedForPath(const std::string& path) const;
    bool exactRuleMatchedForPath(const std::string& path) const;
    // The first rule that excludes the path, in mustExcludePath's order,
    // said as a person reads it ("path contains \"/.git/\""); empty when
    // none does.
    std::string ruleMatchedForPath(const std::string& path) const;

    std::unordered_set<std::string> suffixRules;
    std::unordered_set<std::string> prefixRules;
    std::unordered_set<std::string> componentRules;
    std::unordered_set<std::string> exactRules;
};

/*
 * Gathers path rules into four sets and tells whether a path must be left uncompressed. The shared
 * instance reads the system's rule file and the helper's own, then adds the helper's data and
 * settings folders. Rules only ever exclude, so their loading order does not matter and one match
 * in any set decides. Matching is plain, case-sensitive string comparison without wildcards.
 */
#include "CRExclusionRules.h"

#include "CRHelperDefaults.h"
#include "CRUtil.h"
#include "PropertyList.h"
#include "StringAdditions.h"

namespace {

// A prefix rule for everything in the folder, under the name it was given
// and under its resolved name, which is how watched paths arrive.
void excludeFolder(CRExclusionRules& rules, const std::string& folder)
{
    // An empty name would become the prefix "/" and exclude every absolute path.
    if (folder.empty()) {
        return;
    }
    // The closing slash keeps the rule to the folder's contents: "/a/data/" covers "/a/data/x" but
    // not "/a/database".
    rules.addRuleForPathPrefix(folder + "/");
    const std::string resolved = stringByCanonicalizingPath(folder);
    if (!resolved.empty() && resolved != "/") {
        rules.addRuleForPathPrefix(resolved + "/");
    }
}

}  // namespace

CRExclusionRules& CRExclusionRules::sharedExclusionRules()
{
    // Made once even when first calls race; never destroyed.
    static CRExclusionRules* rules = new CRExclusionRules;
    return *rules;
}

// Delegates with no files so that the sets are reserved before loading starts. The constructor
// that takes files reads just those, without the standard rules or the helper's folders.
CRExclusionRules::CRExclusionRules() : CRExclusionRules(std::vector<std::string>{})
{
    loadExclusionRules();
}

CRExclusionRules::CRExclusionRules(const std::vector<std::string>& ruleFiles)
{
    for (auto* set : {&suffixRules, &prefixRules, &componentRules, &exactRules}) {
        set->reserve(50);
    }
    for (const auto& file : ruleFiles) {
        loadRulesAt(file);
    }
}

void CRExclusionRules::loadExclusionRules()
{
    loadRulesAt(kSystemRulesPath);
    loadRulesAt(CRUtil::resourcesFolder() + "/" + kOwnRulesName);
    // The helper's own files must stay plain wherever XDG_DATA_HOME and
    // XDG_CONFIG_HOME put them: the helper reads its database, watchdog and
    // settings directly, and a compressed one would read as garbage.
    excludeFolder(*this, CRUtil::applicationSupportFolder());
    const std::string defaults = CRHelperDefaults::defaultStorePath();
    // "/a/b/settings" has its last slash at 4 and yields "/a/b"; for "/settings" it is at 0, which
    // would leave an empty folder name.
    if (const size_t slash = defaults.rfind('/'); slash != std::string::npos && slash > 0) {
        excludeFolder(*this, defaults.substr(0, slash));
    }
}

void CRExclusionRules::loadRulesAt(const std::string& path)
{
    // Must stay alive through the loop, since rules points into it. A file that gives no array
    // adds no rules and raises no error.
    const auto file = PropertyList::readFile(path);
    const PropertyList::Array* rules = file ? file->array() : nullptr;
    if (!rules) {
        return;
    }
    for (const auto& rule : *rules) {
        const PropertyList* type = rule.find("RuleType");
        if (!type || !type->string() || *type->string() != "Exclude") {
            continue;
        }
        // Each path key becomes a rule of its own: a dictionary with both a prefix and a suffix
        // excludes paths matching either, not just those matching both.
        for (const auto& [key, value] : *rule.dictionary()) {
            const std::string* text = value.string();
            if (!text) {
                continue;
            }
            if (key == "PathEndsWithString") {
                addRuleForPathSuffix(*text);
            } else if (key == "PathBeginsWithString") {
                addRuleForPathPrefix(*text);
            } else if (key == "PathContainsString") {
                addRuleForPathComponent(*text);
            } else if (key == "PathExactlyEqualsString") {
                addRuleForPathEqualsTo(*text);
            }
        }
    }
}

bool CRExclusionRules::mustExcludePath(const std::string& path) const
{
    return suffixRuleMatchedForPath(path) || prefixRuleMatchedForPath(path) || componentRuleMatchedForPath(path) ||
           exactRuleMatchedForPath(path);
}

bool CRExclusionRules::suffixRuleMatchedForPath(const std::string& path) const
{
    for (const auto& rule : suffixRules) {
        if (path.ends_with(rule)) {
            return true;
        }
    }
    return false;
}

bool CRExclusionRules::prefixRuleMatchedForPath(const std::string& path) const
{
    for (const auto& rule : prefixRules) {
        if (path.starts_with(rule)) {
            return true;
        }
    }
    return false;
}

bool CRExclusionRules::componentRuleMatchedForPath(const std::string& path) const
{
    for (const auto& rule : componentRules) {
        // Matches anywhere, not by whole path components: "cache" also excludes "/a/mycaches/b".
        if (path.find(rule) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool CRExclusionRules::exactRuleMatchedForPath(const std::string& path) const
{
    return exactRules.count(path) != 0;
}

#include "CRExclusionRules.h"

#include "CRHelperDefaults.h"
#include "CRUtil.h"
#include "PropertyList.h"
#include "StringAdditions.h"

namespace {

// A prefix rule for everything in the folder, under the name it was given
// and under its resolved name, which is how watched paths arrive.
// Excludes every path that begins with the prefix, both as given and with
// its folder resolved (watched folders arrive resolved).
void excludePathPrefix(CRExclusionRules& rules, const std::string& prefix)
{
    const size_t slash = prefix.rfind('/');
    if (prefix.empty() || slash == std::string::npos || slash == 0) {
        return;
    }
    rules.addRuleForPathPrefix(prefix);
    const std::string resolved = stringByCanonicalizingPath(prefix.substr(0, slash));
    if (!resolved.empty() && resolved != "/") {
        rules.addRuleForPathPrefix(resolved + prefix.substr(slash));
    }
}

}  // namespace

CRExclusionRules& CRExclusionRules::sharedExclusionRules()
{
    // Made once even when first calls race; never destroyed.
    static CRExclusionRules* rules = new CRExclusionRules;
    return *rules;
}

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
    // The settings file is excluded by name (with the temporary files of
    // its atomic writes), not the whole configuration folder.
    if (const std::string support = CRUtil::applicationSupportFolder(); !support.empty()) {
        excludePathPrefix(*this, support + "/");
    }
    excludePathPrefix(*this, CRHelperDefaults::defaultStorePath());
}

void CRExclusionRules::loadRulesAt(const std::string& path)
{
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

std::string CRExclusionRules::ruleMatchedForPath(const std::string& path) const
{
    for (const auto& rule : suffixRules) {
        if (path.ends_with(rule)) {
            return "path ends with \"" + rule + "\"";
        }
    }
    for (const auto& rule : prefixRules) {
        if (path.starts_with(rule)) {
            return "path begins with \"" + rule + "\"";
        }
    }
    for (const auto& rule : componentRules) {
        if (path.find(rule) != std::string::npos) {
            return "path contains \"" + rule + "\"";
        }
    }
    if (exactRules.count(path) != 0) {
        return "path is \"" + path + "\"";
    }
    return {};
}

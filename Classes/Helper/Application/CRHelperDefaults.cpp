/*
 * Keeps stored values over a second dictionary of registered fallbacks and writes only the stored
 * ones to disk. The getters and setters of the settings take the mutex and then work through
 * valueForKey(), setValue() and synchronizeLocked(), which expect it held. A change sets a flag;
 * the file is written by setLastEventID() or synchronize(), and that write also carries the
 * changes still pending from other setters.
 */
#include "CRHelperDefaults.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "CRDefaultsController.h"
#include "SystemLog.h"

CRHelperDefaults& CRHelperDefaults::sharedHelperDefaults()
{
    static CRHelperDefaults* defaults = new CRHelperDefaults(defaultStorePath());
    return *defaults;
}

std::string CRHelperDefaults::defaultStorePath()
{
    std::string folder;
    // A relative path counts as unset, since it would make the store move with the working
    // directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        folder = config;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        folder = std::string(home) + "/.config";
    } else {
        return {};
    }
    return folder + "/" + kDomain + ".plist";
}

CRHelperDefaults::CRHelperDefaults(std::string storePath) : path_(std::move(storePath))
{
    registered_ = {
        {kLastEventIDKey, kEventIDNow},
        {kShouldRelaunchPrefsKey, false},
        {kUseSeamlessFileSwitchKey, true},
    };
    if (path_.empty()) {
        return;
    }
    CRError error;
    const auto stored = PropertyList::readFile(path_, &error);
    if (stored && stored->dictionary()) {
        values_ = *stored->dictionary();
    } else if (stored || (error.code != PropertyList::kErrorNotFound && error.code != PropertyList::kErrorEmpty)) {
        const std::string aside = path_ + ".damaged";
        CRLog("Could not read user defaults from %s (%s); starting from the registered defaults, the old file "
              "is kept as %s",
              path_.c_str(), stored ? "not a dictionary" : error.description.c_str(), aside.c_str());
        // Moved aside because the next write goes to the same path and would destroy the old
        // content.
        std::rename(path_.c_str(), aside.c_str());
    }
    std::lock_guard lock(mutex_);
    synchronizeLocked();
}

const PropertyList* CRHelperDefaults::valueForKey(const std::string& key) const
{
    // The pointer leads into one of the dictionaries, so it is good only while the lock is held
    // and the value is not replaced.
    if (const auto found = values_.find(key); found != values_.end()) {
        return &found->second;
    }
    if (const auto found = registered_.find(key); found != registered_.end()) {
        return &found->second;
    }
    return nullptr;
}

void CRHelperDefaults::setValue(const std::string& key, PropertyList value)
{
    values_[key] = std::move(value);
    changed_ = true;
}

uint64_t CRHelperDefaults::lastEventID() const
{
    std::lock_guard lock(mutex_);
    const PropertyList* value = valueForKey(kLastEventIDKey);
    if (const auto number = value ? value->unsignedInteger() : std::nullopt) {
        return *number;
    }
    // An id stored as a real still counts; a negative or non-numeric value falls through to "from
    // now on".
    if (const auto real = value ? value->real() : std::nullopt; real && *real >= 0) {
        return static_cast<uint64_t>(*real);
    }
    return kEventIDNow;
}

void CRHelperDefaults::setLastEventID(uint64_t eventID)
{
    std::lock_guard lock(mutex_);
    setValue(kLastEventIDKey, eventID);
    // Calling synchronize() here would deadlock: it takes the same mutex, which is not recursive.
    synchronizeLocked();
}

bool CRHelperDefaults::shouldRelaunchPrefs() const
{
    std::lock_guard lock(mutex_);
    const PropertyList* value = valueForKey(kShouldRelaunchPrefsKey);
    return value && CRDefaultsController::truthOf(*value);
}

void CRHelperDefaults::setShouldRelaunchPrefs(bool relaunch)
{
    std::lock_guard lock(mutex_);
    setValue(kShouldRelaunchPrefsKey, relaunch);
}

bool CRHelperDefaults::useSeamlessFileSwitch() const
{
    std::lock_guard lock(mutex_);
    const PropertyList* value = valueForKey(kUseSeamlessFileSwitchKey);
    return value && CRDefaultsController::truthOf(*value);
}

void CRHelperDefaults::setUseSeamlessFileSwitch(bool seamless)
{
    std::lock_guard lock(mutex_);
    setValue(kUseSeamlessFileSwitchKey, seamless);
}

bool CRHelperDefaults::synchronize()
{
    std::lock_guard lock(mutex_);
    return synchronizeLocked();
}

bool CRHelperDefaults::synchronizeLocked()
{
    if (!changed_) {
        return true;
    }
    // Reached only with a change pending, so without a store path the answer turns false once
    // something was set.
    if (path_.empty()) {
        return false;
    }
    std::error_code ignored;
    // The result is ignored because a folder that is still missing makes the write below fail, and
    // that failure is logged.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    CRError error;
    if (!PropertyList(values_).writeFile(path_, &error)) {
        CRLog("Could not write user defaults: %s", error.description.c_str());
        return false;
    }
    // Cleared only after a successful write, so that the next call tries a failed one again.
    changed_ = false;
    return true;
}

#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "PropertyList.h"

// The helper's own settings, in its user-defaults store: an XML property
// list at $XDG_CONFIG_HOME (else ~/.config) /com.brisvalenton.CramblerHelper.plist.
// Registered defaults answer for keys the store does not hold and are never
// written. Any thread may use it.
class CRHelperDefaults {
public:
    static constexpr const char* kDomain = "com.brisvalenton.CramblerHelper";
    static constexpr const char* kLastEventIDKey = "lastEventID";
    static constexpr const char* kShouldRelaunchPrefsKey = "shouldRelaunchPrefs";
    static constexpr const char* kUseSeamlessFileSwitchKey = "useSeamlessFileSwitch";
    // The event stream's "from now on".
    static constexpr uint64_t kEventIDNow = 18446744073709551615u;

    static CRHelperDefaults& sharedHelperDefaults();
    static std::string defaultStorePath();

    // Reads the store. A damaged store is logged, kept beside as
    // PATH.damaged and replaced by an empty one.
    explicit CRHelperDefaults(std::string storePath);
    CRHelperDefaults(const CRHelperDefaults&) = delete;
    CRHelperDefaults& operator=(const CRHelperDefaults&) = delete;

    uint64_t lastEventID() const;
    // Stores the id and saves the store at once.
    void setLastEventID(uint64_t eventID);
    bool shouldRelaunchPrefs() const;
    void setShouldRelaunchPrefs(bool relaunch);  // saved with the next synchronize
    bool useSeamlessFileSwitch() const;
    void setUseSeamlessFileSwitch(bool seamless);  // saved with the next synchronize

    // Writes the store when it changed since the last write; false when that failed.
    bool synchronize();

    const std::string& storePath() const { return path_; }

private:
    const PropertyList* valueForKey(const std::string& key) const;  // mutex_ held
    void setValue(const std::string& key, PropertyList value);
    bool synchronizeLocked();

    std::string path_;
    mutable std::mutex mutex_;
    PropertyList::Dictionary registered_;
    PropertyList::Dictionary values_;
    bool changed_ = false;
};

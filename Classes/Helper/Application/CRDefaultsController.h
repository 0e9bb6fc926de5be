#pragma once

#include <string>
#include <vector>

#include "CRError.h"
#include "PropertyList.h"

// The settings shared with the settings program: "defaults.plist" in the
// application-support folder, a dictionary of six booleans. Either program
// may rewrite the file at any time, so readers call reload() before acting
// on a value.
class CRDefaultsController {
public:
    static constexpr const char* kFirstRunKey = "firstRun";
    static constexpr const char* kFolderAliasesKey = "folderAliases";
    static constexpr const char* kActiveKey = "active";
    static constexpr const char* kRunAtLoginKey = "runAtLogin";
    static constexpr const char* kCheckUpdatesKey = "checkUpdates";
    static constexpr const char* kVisibleKey = "visible";
    // The watched folders the user wants stored compressed but not mounted
    // by a view: an array of their paths (`crambler folders add --no-view`).
    static constexpr const char* kFoldersWithoutViewKey = "foldersWithoutView";
    // Compress without waiting for the machine to be quiet (off when absent):
    // for a machine that is always busy, where the wait would never end.
    static constexpr const char* kIgnoreSystemLoadKey = "ignoreSystemLoad";

    // The process-wide controller over the application-support folder's file.
    static CRDefaultsController& sharedDefaultsController();

    // Reads the file; a missing or empty file (or an empty dictionary) is
    // then written with the built-in defaults, a file holding settings is
    // left untouched. A damaged file is logged and left as it is for its
    // owner to see; the built-in defaults are used instead.
    explicit CRDefaultsController(std::string fileName);
    CRDefaultsController(const CRDefaultsController&) = delete;
    CRDefaultsController& operator=(const CRDefaultsController&) = delete;

    const std::string& defaultsFileName() const { return fileName_; }

    // Re-reads the file. A missing file, an empty dictionary or a damaged
    // file gives the built-in defaults; answers false (with the reason in
    // error) only for a file that exists but cannot be read as a dictionary.
    bool reload(CRError* error = nullptr);
    // Writes the values atomically; logs "Could not write preferences to file: PATH" on failure.
    bool synchronize(CRError* error = nullptr);

    // Whether the last reload found a file it could not read.
    bool fileIsDamaged() const { return damaged_; }

    bool helperActive() const { return booleanForKey(kActiveKey); }
    bool visible() const { return booleanForKey(kVisibleKey); }
    bool checkForUpdates() const { return booleanForKey(kCheckUpdatesKey); }
    bool autorunAtLogin() const { return booleanForKey(kRunAtLoginKey); }
    bool firstRun() const { return booleanForKey(kFirstRunKey); }
    bool ignoreSystemLoad() const { return booleanForKey(kIgnoreSystemLoadKey); }

    // The folders of kFoldersWithoutViewKey; strings only.
    std::vector<std::string> foldersWithoutView() const;
    bool folderHasNoView(const std::string& folder) const;
    // Adds the folder to the list (noView) or takes it off, and writes the
    // file when that changed anything.
    bool setFolderHasNoView(const std::string& folder, bool noView, CRError* error = nullptr);

    // Store the value and write the file.
    bool setHelperActive(bool active);
    bool setVisible(bool visible);
    bool setAutorunAtLogin(bool autorun);
    // Also tells the helper that automatic updates were switched on or off
    // (without a bus the message is lost; the answer says only whether the file was written).
    bool setCheckForUpdates(bool check);
    bool setFirstRunDone();
    bool setIgnoreSystemLoad(bool ignore);

    const PropertyList::Dictionary& defaults() const { return defaults_; }
    const PropertyList::Dictionary& defaultValues() const { return defaultValues_; }

    // The truth of a settings value as the settings program writes it:
    // booleans, numbers (non-zero) and strings such as "YES", "true" or "1".
    static bool truthOf(const PropertyList& value);

private:
    bool booleanForKey(const std::string& key) const;
    bool setBoolean(const std::string& key, bool value);

    std::string fileName_;
    PropertyList::Dictionary defaultValues_;
    PropertyList::Dictionary defaults_;
    bool damaged_ = false;
    bool fileHeldSettings_ = false;  // as of the last reload
};

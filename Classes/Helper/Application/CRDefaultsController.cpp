/*
 * Keeps a dictionary of settings in memory and mirrors it to one property-list file shared with
 * another program. reload() replaces the memory copy with the file's content, or with the built-in
 * defaults when there is nothing usable; the setters change that copy and write all of it back
 * through synchronize(). Since a write stores the whole dictionary as last read, a reload()
 * belongs before a change, or newer values in the file give way to older ones. No lock guards this
 * state, so calls must not overlap.
 */
#include "CRDefaultsController.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "CRPreferenceCommunicator.h"
#include "CRUtil.h"
#include "SystemLog.h"

CRDefaultsController& CRDefaultsController::sharedDefaultsController()
{
    // A function-local static is created once even when first calls race.
    static CRDefaultsController* controller = new CRDefaultsController([] {
        const std::string folder = CRUtil::applicationSupportFolder();
        // An empty name stands for a missing folder: the settings then live in memory only and
        // synchronize() answers false.
        return folder.empty() ? std::string() : folder + "/defaults.plist";
    }());
    return *controller;
}

CRDefaultsController::CRDefaultsController(std::string fileName) : fileName_(std::move(fileName))
{
    defaultValues_ = {
        {kFirstRunKey, true},  {kFolderAliasesKey, PropertyList::Array{}},
        {kActiveKey, true},    {kRunAtLoginKey, true},
        {kCheckUpdatesKey, true}, {kVisibleKey, true},
    };
    CRError error;
    if (!reload(&error)) {
        // Overwriting it with the defaults would lose the user's settings.
        CRLog("Could not read preferences from file: %s", error.description.c_str());
        return;
    }
    // Only a file with nothing to keep is written: rewriting one that holds
    // settings changes nothing but its date, fails on a read-only file, and
    // could undo a write the settings program makes at that moment.
    if (!fileHeldSettings_) {
        synchronize();
    }
}

bool CRDefaultsController::reload(CRError* error)
{
    CRError readError;
    std::optional<PropertyList> file;
    if (!fileName_.empty()) {
        file = PropertyList::readFile(fileName_, &readError);
    }
    damaged_ = false;
    if (file && !file->dictionary()) {
        readError = {PropertyList::kErrorDomain, PropertyList::kErrorMalformed,
                     fileName_ + ": the settings are not a dictionary"};
        file.reset();
    }
    // An empty file holds nothing to lose: it counts as missing.
    if (!file && !fileName_.empty() && readError.code != PropertyList::kErrorNotFound &&
        readError.code != PropertyList::kErrorEmpty) {
        damaged_ = true;
        if (error) {
            *error = readError;
        }
    }
    defaults_.clear();
    // A file that is not a dictionary was dropped above, so the pointer can be dereferenced here
    // and in the copy below.
    fileHeldSettings_ = file && !file->dictionary()->empty();
    if (fileHeldSettings_) {
        defaults_ = *file->dictionary();
    } else {
        // The defaults replace everything here; a file that holds settings but lacks one key is
        // completed key by key in booleanForKey().
        defaults_ = defaultValues_;
    }
    return !damaged_;
}

bool CRDefaultsController::synchronize(CRError* error)
{
    CRError writeError;
    if (fileName_.empty()) {
        writeError = {PropertyList::kErrorDomain, PropertyList::kErrorWrite, "no application-support folder"};
    } else if (PropertyList(defaults_).writeFile(fileName_, &writeError)) {
        // The file was just replaced by a complete one, so damage found earlier no longer holds.
        damaged_ = false;
        return true;
    }
    CRLog("Could not write preferences to file: %s", fileName_.c_str());
    if (error) {
        *error = writeError;
    }
    return false;
}

bool CRDefaultsController::truthOf(const PropertyList& value)
{
    if (const auto boolean = value.boolean()) {
        return *boolean;
    }
    if (const auto integer = value.integer()) {
        return *integer != 0;
    }
    if (const auto real = value.real()) {
        return *real != 0.0;
    }
    if (const std::string* text = value.string()) {
        // Leading blanks and sign skipped, then Y, y, T, t or a digit other than 0.
        size_t i = text->find_first_not_of(" \t\n");
        if (i != std::string::npos && ((*text)[i] == '+' || (*text)[i] == '-')) {
            ++i;
        }
        // Skipping zeros makes "007" true through its 7, while "00" runs off the end and "0.5"
        // stops at the point, both false. A string of blanks leaves i at npos, which fails this
        // bound and the next one.
        while (i < text->size() && (*text)[i] == '0') {
            ++i;
        }
        if (i < text->size()) {
            const char c = (*text)[i];
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
    }
    return false;
}

std::vector<std::string> CRDefaultsController::foldersWithoutView() const
{
    std::vector<std::string> folders;
    const auto found = defaults_.find(kFoldersWithoutViewKey);
    if (found == defaults_.end() || !found->second.array()) {
        return folders;
    }
    for (const PropertyList& item : *found->second.array()) {
        // Items that are empty or not strings are passed over, so the next list change that is
        // written also drops them from the file.
        if (const std::string* folder = item.string(); folder && !folder->empty()) {
            folders.push_back(*folder);
        }
    }
    return folders;
}

bool CRDefaultsController::folderHasNoView(const std::string& folder) const
{
    for (const std::string& listed : foldersWithoutView()) {
        if (listed == folder) {
            return true;
        }
    }
    return false;
}

bool CRDefaultsController::setFolderHasNoView(const std::string& folder, bool noView, CRError* error)
{
    std::vector<std::string> folders = foldersWithoutView();
    const auto at = std::find(folders.begin(), folders.end(), folder);
    // Listed and wanted, or unlisted and unwanted: nothing changes and nothing is written. Past
    // this point a false noView means the folder was found, which the erase below relies on.
    if ((at != folders.end()) == noView) {
        return true;
    }
    if (noView) {
        folders.push_back(folder);
    } else {
        folders.erase(at);
    }
    PropertyList::Array array;
    for (const std::string& listed : folders) {
        array.emplace_back(listed);
    }
    // No empty array is kept, since a missing key reads the same in foldersWithoutView().
    if (array.empty()) {
        defaults_.erase(kFoldersWithoutViewKey);
    } else {
        defaults_[kFoldersWithoutViewKey] = PropertyList(std::move(array));
    }
    return synchronize(error);
}

bool CRDefaultsController::booleanForKey(const std::string& key) const
{
    // The file's values come first, then the built-in ones; a key in neither is false, as
    // ignoreSystemLoad is until it is set.
    auto found = defaults_.find(key);
    if (found == defaults_.end()) {
        found = defaultValues_.find(key);
        if (found == defaultValues_.end()) {
            return false;
        }
    }
    return truthOf(found->second);
}

bool CRDefaultsController::setBoolean(const std::string& key, bool value)
{
    // The new value stays in memory even when the write fails, until a reload() replaces it.
    defaults_[key] = value;
    return synchronize();
}

bool CRDefaultsController::setHelperActive(bool active) { return setBoolean(kActiveKey, active); }
bool CRDefaultsController::setVisible(bool visible) { return setBoolean(kVisibleKey, visible); }
bool CRDefaultsController::setAutorunAtLogin(bool autorun) { return setBoolean(kRunAtLoginKey, autorun); }
bool CRDefaultsController::setFirstRunDone() { return setBoolean(kFirstRunKey, false); }
bool CRDefaultsController::setIgnoreSystemLoad(bool ignore) { return setBoolean(kIgnoreSystemLoadKey, ignore); }

bool CRDefaultsController::setCheckForUpdates(bool check)
{
    // Written before the message goes out, so that a receiver that re-reads the file finds the new
    // value. The message is sent even when the write failed.
    const bool written = setBoolean(kCheckUpdatesKey, check);
    auto& communicator = CRPreferenceCommunicator::sharedCommunicatorController();
    if (check) {
        communicator.notifyAutomaticUpdatesEnabled();
    } else {
        communicator.notifyAutomaticUpdatesDisabled();
    }
    return written;
}
